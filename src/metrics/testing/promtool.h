#pragma once

// Prometheus' own linter on an exposition, for tests only. promtool comes with Debian's
// prometheus package, which scripts/setup installs.

#include <stdio.h>
#include <sys/wait.h>

#include <string>
#include <utility>

namespace tolvan::metrics::testing {

/// `promtool check metrics` on the file at `path`: its exit status (127 when promtool is
/// missing, -1 when it could not be run) and everything it printed.
inline std::pair<int, std::string> promtool_check(const std::string& path) {
  FILE* pipe = ::popen(("promtool check metrics < '" + path + "' 2>&1").c_str(), "r");
  if (pipe == nullptr) return {-1, "cannot run promtool"};
  std::string output;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe))
    output += buffer;
  const int status = ::pclose(pipe);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

}  // namespace tolvan::metrics::testing
