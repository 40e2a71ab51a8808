#pragma once

// Run directories: one directory per execution under SharedDir, named after the request's
// correlation ID (or a random UUID), created before the command runs and removed after it.
//
// Layout: {shared_dir}/{name}/ holds input, volume and output files; {shared_dir}/{name}/auto/
// holds the files of container volumes that declare no `source`.
//
// Modes, whatever the file creation mask: SharedDir 0711 when the gateway makes it (a command
// run as another user may pass through to its own run directory, nobody may list it); a run
// directory 0700, owned by the alias's user when it runs as one; "auto" 0755 inside it (the
// run directory is what keeps other users out; a container's own user may still read what is
// bound into it).
//
// Safety: SharedDir must belong to the gateway's effective user and be writable by nobody else,
// so no other local user can rename or replace a run directory. A run directory is created and
// opened relative to an open SharedDir descriptor without following links, and handed back
// open, so everything written into it goes through that descriptor.
//
// Failure: the `needs_*` decisions never throw. `create` and `open_private_dir` throw
// std::filesystem::filesystem_error when a directory cannot be created or opened, and
// UnsafeDirError when SharedDir is not the gateway's own. `cleanup` never throws and never
// follows a symbolic link.
// Thread-safety: no state besides the file system; all functions may run concurrently.

#include <sys/types.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "value/unique_fd.h"
#include "value/value.h"

namespace tolvan::workspace {

/// Mode of SharedDir when the gateway creates it, of a run directory, and of "auto".
inline constexpr mode_t kSharedDirMode = 0711;
inline constexpr mode_t kRunDirMode = 0700;
inline constexpr mode_t kAutoDirMode = 0755;

/// A directory the gateway keeps for itself belongs to another user, is writable by group or
/// others, or is a symbolic link another user owns. The message names the directory.
class UnsafeDirError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// Who a run directory and what is created in it belong to.
struct Owner {
  uid_t uid = 0;
  gid_t gid = 0;
};

/// What `create` made.
struct RunDir {
  std::string run_dir;                  // shared directory joined with the name; always set
  std::optional<std::string> auto_dir;  // run_dir + "/auto" when created, otherwise none
  UniqueFd fd;                          // the run directory, open (O_DIRECTORY, close-on-exec)
};

/// Opens the directory `path`, which the gateway keeps for itself (SharedDir, LogDir). When it
/// is missing it is created with exactly `mode` (missing parents with the default mode).
/// Refuses, with UnsafeDirError "{what} {path} ...", a directory that is not owned by the
/// effective user or is writable by group or others, and a symbolic link owned by another user
/// (one owned by the effective user or root is followed). Throws
/// std::filesystem::filesystem_error when it cannot be created or opened.
UniqueFd open_private_dir(const std::string& path, mode_t mode, std::string_view what);

/// Does this alias need a run directory: a process alias with `files` or a file output, a
/// container alias with a run-directory volume or a file output.
bool needs_run_dir(const Value& alias_config);

/// Does this container alias mount a volume whose host path lies in the run directory (a volume
/// without `source` or with a relative one). Such an alias needs ExternalDir when the service
/// itself runs in a container.
bool needs_external_dir(const Value& alias_config);

/// Does this container alias have a volume without `source`.
bool needs_auto_dir(const Value& alias_config);

/// Creates the run directory (and "auto" when `needs_auto_dir`) in SharedDir, which is opened
/// with `open_private_dir` (and so created, mode 0711, when missing). The name is
/// `correlation_id`, or a fresh UUID when it is empty (or not a plain file name). An existing
/// entry of that name is never reused: the call fails with EEXIST. With `owner`, the run
/// directory and "auto" are given to that user. Throws as `open_private_dir` does, and
/// std::filesystem::filesystem_error when a directory cannot be created; a run directory this
/// call made is removed again before that.
RunDir create(const std::string& shared_dir, const Value& alias_config,
              std::string_view correlation_id = {}, const std::optional<Owner>& owner = {});

/// Removes the run directory and everything in it, ignoring what cannot be removed. Links
/// inside are removed as links; a run directory that is itself a link is left alone. Does
/// nothing for an empty path. Never throws.
void cleanup(const std::string& run_dir) noexcept;

namespace detail {

/// Is any declared output source a file or folder path rather than a "%" source.
bool has_file_output_sources(const Value& alias_config);

}  // namespace detail

}  // namespace tolvan::workspace
