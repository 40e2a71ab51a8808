// The Unix process around the service: daemon, PID file, the error line written before
// logging exists, and reaping of orphaned descendants.

#include "tolvan/lifecycle.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <variant>

namespace tolvan::service::detail {
namespace {

void flush_standard_streams() {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(stdout);
  std::fflush(stderr);
}

// One fork of the two: the role of the calling process, or why the fork failed.
std::variant<DaemonRole, std::string> fork_once(int which) {
  flush_standard_streams();
  const pid_t pid = ::fork();
  if (pid < 0) return "daemon fork #" + std::to_string(which) + " failed: " + std::strerror(errno);
  // The parent leaves without running exit hooks or destructors: they belong to the child.
  return pid > 0 ? DaemonRole::Leaver : DaemonRole::Daemon;
}

}  // namespace

std::variant<DaemonRole, std::string> daemonize() {
  const auto in_daemon = [](const std::variant<DaemonRole, std::string>& forked) {
    const DaemonRole* role = std::get_if<DaemonRole>(&forked);
    return role != nullptr && *role == DaemonRole::Daemon;
  };
  if (auto first = fork_once(1); !in_daemon(first)) return first;
  ::setsid();
  if (auto second = fork_once(2); !in_daemon(second)) return second;

  flush_standard_streams();
  const int null_fd = ::open("/dev/null", O_RDWR);
  if (null_fd < 0) return DaemonRole::Daemon;
  ::dup2(null_fd, STDIN_FILENO);
  ::dup2(null_fd, STDOUT_FILENO);
  ::dup2(null_fd, STDERR_FILENO);
  if (null_fd > STDERR_FILENO) ::close(null_fd);
  return DaemonRole::Daemon;
}

std::optional<std::string> write_pid(const std::string& path) {
  // Written to a fresh file beside the PID file and renamed over it: a symbolic link planted
  // at the path (in a directory others may write to) is replaced, never written through.
  const std::filesystem::path target(path);
  const std::filesystem::path dir = target.parent_path();
  const std::string tmp =
      (dir / ("." + target.filename().string() + "." + std::to_string(::getpid()) + ".tmp"))
          .string();
  int err = 0;
  ::unlink(tmp.c_str());  // left by an earlier process with the same id
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    err = errno;
  } else {
    const std::string text = std::to_string(::getpid());
    if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
      err = errno != 0 ? errno : EIO;
    }
    // Readable by everyone whatever the file creation mask, as PID files are.
    if (err == 0 && ::fchmod(fd, 0644) != 0) err = errno;
    if (::close(fd) != 0 && err == 0) err = errno;
    if (err == 0 && ::rename(tmp.c_str(), path.c_str()) != 0) err = errno;
    if (err != 0) ::unlink(tmp.c_str());
  }
  if (err == 0) return std::nullopt;
  return "cannot write PID file " + path + ": " + std::strerror(err);
}

void remove_pid(const std::string& path) noexcept {
  ::unlink(path.c_str());
}

void log_pre_init_error(std::string_view msg, const std::string& path) noexcept {
  try {
    std::error_code ec;
    const std::filesystem::path parent = std::filesystem::path(path).parent_path();
    if (!parent.empty()) std::filesystem::create_directories(parent, ec);

    const std::time_t now = std::time(nullptr);
    struct tm local {};
    char stamp[64] = "";
    if (::localtime_r(&now, &local) != nullptr) {
      std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S,000", &local);
    }
    std::string line = std::string(stamp) + " ERROR tolvan " + std::string(msg) + "\n";
    const int fd =
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return;
    // One write, so concurrent writers never split the line.
    [[maybe_unused]] const ssize_t n = ::write(fd, line.data(), line.size());
    ::close(fd);
  } catch (...) {
  }
}

int reap_orphans() noexcept {
  int reaped = 0;
  const pid_t self = ::getpid();
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return 0;
  while (const dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;

    char path[64];
    std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
    std::FILE* f = std::fopen(path, "re");
    if (f == nullptr) continue;
    char buf[1024];
    const std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    buf[n] = '\0';
    // "pid (comm) state ppid pgrp ..."; comm may hold spaces and parentheses.
    const char* close = std::strrchr(buf, ')');
    if (close == nullptr) continue;
    char state = 0;
    long ppid = 0;
    long pgrp = 0;
    if (std::sscanf(close + 1, " %c %ld %ld", &state, &ppid, &pgrp) != 3) continue;
    if (state != 'Z' || ppid != self) continue;
    // Commands the executor starts lead their own process group and are waited for by it.
    if (pgrp == pid) continue;
    int status = 0;
    if (::waitpid(static_cast<pid_t>(pid), &status, WNOHANG) > 0) ++reaped;
  }
  ::closedir(proc);
  return reaped;
}

}  // namespace tolvan::service::detail
