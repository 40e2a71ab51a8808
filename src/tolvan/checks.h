#pragma once

// The checks the program runs once before it serves (and the check mode runs without side
// effects): the configuration file's presence, container mode and engine, descriptors, TLS
// material, AuthDir, AliasDir, SharedDir and LogDir.
//
// Failure: each check returns its findings as messages and never throws; the caller decides
// what is fatal.
// Thread-safety: the checks may run on any thread.

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "value/value.h"

namespace tolvan::config {
class Config;
class AliasSet;
}  // namespace tolvan::config
namespace tolvan::auth {
class Auth;
}
namespace tolvan::fetcher {
class EngineClient;
}

namespace tolvan::service::detail {

/// "Config file not found: {path}. Starting with default settings." when the default path is
/// in use and nothing exists there; nullopt otherwise.
std::optional<std::string> missing_config_warning(const std::string& config_path, bool is_default);

/// The places that tell a containerised process; replaced by tests.
struct ContainerMarkers {
  std::string dockerenv = "/.dockerenv";
  std::string containerenv = "/run/.containerenv";
  std::string env_name = "container";
};

bool is_running_in_container(const Value& container_setting, const ContainerMarkers& markers = {});

/// "Running on {container|host} ({DETECTED|configured})".
std::string container_mode_description(const Value& container_setting,
                                       const ContainerMarkers& markers = {});

/// The notice for a containerised gateway without ExternalDir; nullopt otherwise.
std::optional<std::string> external_dir_startup_warning(const Value& container_setting,
                                                        const Value& external_dir,
                                                        const ContainerMarkers& markers = {});

/// Descriptors one execution in progress may hold (request connection, output pipes, pidfd,
/// spooled output, engine connections), and those the service holds besides its executions.
inline constexpr long DESCRIPTORS_PER_RUN = 8;
inline constexpr long DESCRIPTORS_BASE = 64;

/// The descriptor limit (RLIMIT_NOFILE) before and after `raise_descriptor_limit`.
struct DescriptorLimit {
  unsigned long long before = 0;  // soft limit at the call
  unsigned long long soft = 0;    // soft limit now
  unsigned long long hard = 0;
};

/// Raises the soft descriptor limit to the hard one (commands get the original soft limit
/// back, see the executor). Never throws; on failure the soft limit stays as it was.
DescriptorLimit raise_descriptor_limit() noexcept;

/// "The descriptor limit (RLIMIT_NOFILE) is {soft}, but MaxConcurrentRuns {n} needs about
/// {need} ..." when `soft` is below DESCRIPTORS_BASE + DESCRIPTORS_PER_RUN * max_runs; nullopt
/// otherwise (also when `max_runs` is not a positive integer).
std::optional<std::string> descriptor_limit_warning(const Value& max_runs, unsigned long long soft);

/// Whether the container engine named by the environment answers a ping. Never throws.
bool docker_socket_available() noexcept;

/// One error when the gateway runs in a container, some alias is a container alias and the
/// engine cannot be reached, ending with "Reason: " and why; empty otherwise (on the host the
/// socket is not tested).
std::vector<std::string> validate_docker_socket(const Value& container_setting,
                                                const std::vector<Value>& aliases,
                                                const ContainerMarkers& markers = {});

/// The startup image pulls, only when some alias is a container alias, through `engine`.
std::vector<std::string> run_startup_fetcher(const std::vector<Value>& aliases,
                                             const Value& refresh_default,
                                             const Value& prefetch_default,
                                             fetcher::EngineClient& engine);

/// Problems of the TLS certificate and private key, in a fixed order: unreadable certificate,
/// unreadable key, expired certificate, key not matching the certificate.
std::vector<std::string> validate_ssl(const std::string& cert_path, const std::string& key_path);

/// The certificate's subject common name (nullopt when it has none) and its subject
/// alternative names as "DNS:{name}" / "IP:{address}"; (nullopt, {}) on any failure.
std::pair<std::optional<std::string>, std::vector<std::string>> get_cert_info(
    const std::string& cert_path);

/// Loads AuthDir into `auth` as startup does: its problems (an exception counts as one), or,
/// when it loaded cleanly but holds no user and no JWT public key, "No authentication
/// configured: ...".
std::vector<std::string> load_auth(const config::Config& cfg, auth::Auth& auth);

/// Reads and validates AliasDir as startup does, without applying it: the aliases (name to
/// definition) and their problems, or, when it read cleanly and holds none, "No aliases
/// configured in ...".
std::pair<config::AliasSet, std::vector<std::string>> load_aliases(const config::Config& cfg);

/// LogDir's mode when the service creates it.
inline constexpr mode_t kLogDirMode = 0700;

/// Creates SharedDir (mode 0711) and LogDir (mode 0700) when missing; a null or empty value
/// stands for the directory's default. One message per
/// directory that cannot be made or opened, is not owned by the effective user, is writable by
/// group or others, or is a symbolic link another user owns: other local users must not be
/// able to replace what the service writes there. Without `create_missing` a missing directory
/// is left missing and not reported (the check mode creates nothing).
std::vector<std::string> prepare_private_dirs(const Value& shared_dir, const Value& log_dir,
                                              bool create_missing = true);

}  // namespace tolvan::service::detail
