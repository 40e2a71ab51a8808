#pragma once

// The version of the running program, as --version, the startup line and /health show it.
//
// Failure: `resolve_version` never throws; a source that cannot be read is skipped.
// Thread-safety: `version_info` may be called from any thread.

#include <optional>
#include <string>

namespace tolvan::service {

struct VersionInfo {
  /// Shown by --version, in the startup line and by /health.
  std::string version;
  /// The installed package that supplied the version; nullopt when the build's own version
  /// (or "unknown") is used.
  std::optional<std::string> found_pkg;
};

/// Where the version comes from: the installed Debian package that ships the running
/// executable (a package named tolvan*), else the first of "tolvan", "tolvan-pure",
/// "tolvan-dbg" that is installed, else the version compiled into the build, else "unknown".
struct VersionSources {
  std::string dpkg_status = "/var/lib/dpkg/status";
  std::string dpkg_info_dir = "/var/lib/dpkg/info";
  /// The executable's path; empty means /proc/self/exe.
  std::string executable;
  /// The build's version; empty means none.
  std::string build_version;
};

VersionInfo resolve_version(const VersionSources& sources) noexcept;

/// The version of this process, resolved once on first use.
const VersionInfo& version_info();

}  // namespace tolvan::service
