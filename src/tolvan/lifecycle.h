#pragma once

// The Unix process around the service: daemon, PID file, the error line written before
// logging exists, and reaping of orphaned descendants. Nothing here ends the process: a
// failure is returned to the program, which reports it on every channel it still has and then
// ends.
//
// Thread-safety: `daemonize` must run while the process has a single thread.

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "config/config.h"

namespace tolvan::service::detail {

/// Where `log_pre_init_error` writes: the default AppLog.
inline constexpr std::string_view PRE_INIT_LOG_PATH = config::kDefaultAppLog;

/// Which process `daemonize` returned in.
enum class DaemonRole {
  Daemon,  // the detached daemon: carry on
  Leaver,  // a parent left behind: end at once with status 0, without exit hooks (_exit)
};

/// Double fork and setsid; in the daemon, standard input, output and error then go to
/// /dev/null. Returns the role of the calling process, or, when a fork fails, the message
/// "daemon fork #N failed: {reason}" (the process that gets it ends with status 1).
std::variant<DaemonRole, std::string> daemonize();

/// Writes the process id (decimal, no line break). Returns nullopt, or on failure the message
/// "cannot write PID file {path}: {reason}".
std::optional<std::string> write_pid(const std::string& path);

/// Deletes the PID file; errors are ignored.
void remove_pid(const std::string& path) noexcept;

/// Appends "{local time} ERROR tolvan {msg}" to `path`, creating its directory; every error is
/// ignored and nothing goes to the console.
void log_pre_init_error(std::string_view msg,
                        const std::string& path = std::string(PRE_INIT_LOG_PATH)) noexcept;

/// Reaps zombie children that are not process-group leaders. The executor starts every
/// command in a process group of its own and waits for it itself, so a zombie that leads its
/// own group is left alone; the others are orphans re-parented to this process (as PID 1 or a
/// subreaper). Returns how many were reaped. Never throws.
int reap_orphans() noexcept;

}  // namespace tolvan::service::detail
