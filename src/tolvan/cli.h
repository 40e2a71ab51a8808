#pragma once

// The command line of the `tolvan` program. The options that override settings are the
// configuration's keys that have an option (`config::setting_keys`), in the table's order.
//
// Failure: `parse_command_line` reports usage errors on its error stream and never throws.

#include <iosfwd>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace tolvan::service {

struct CommandLine {
  bool daemon = false;
  /// --check-config: check everything startup checks, serve nothing.
  bool check_config = false;
  /// --config as typed; nullopt when not given.
  std::optional<std::string> config;
  /// (configuration key, value as typed) for each override given, in the table's order.
  std::vector<std::pair<std::string, std::string>> overrides;
};

/// Parses argv. Returns the command line, or the exit status the program ends with: 0 after
/// --help or --version (printed on `out`), 2 after a usage error (printed on `err`).
std::variant<CommandLine, int> parse_command_line(int argc, const char* const* argv,
                                                  std::ostream& out, std::ostream& err);

}  // namespace tolvan::service
