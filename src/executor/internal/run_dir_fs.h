#pragma once

// File access confined to one run directory. Paths from templates are first resolved
// lexically (`inside_run_dir`): one that leads outside is refused before anything is touched.
// Every later open is resolved by the kernel beneath the run directory's descriptor, so a
// symbolic link left in the run directory (the commands run with other rights than the
// gateway) cannot make the gateway read or write anything outside it.
//
// Failure: `PathError` for a path that leads outside; `FsError` for file-system failures,
// whose message names the path and the system's reason. `open` reports through errno instead.
// Thread-safety: a RunDirFs is used by the one execution that owns it.

#include <sys/types.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "value/unique_fd.h"

namespace tolvan::executor::detail {

/// A path that leads outside the run directory.
class PathError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// A file-system failure inside the run directory.
class FsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// `rel` (a rendered template) joined to `run_dir` and normalised lexically, as a path relative
/// to the run directory without trailing "/" ("" for the run directory itself). Throws
/// PathError "{what} '{rel}' leads outside the run directory" when it does (or a PathError
/// naming a NUL character in it).
std::string inside_run_dir(const std::string& run_dir, const std::string& rel,
                           std::string_view what);

/// `path` lexically normalised, without trailing "/" (but "/" stays "/").
std::string normalise(const std::string& path);

class RunDirFs {
 public:
  /// Opens the run directory; FsError when it is missing or is a symbolic link.
  explicit RunDirFs(std::string run_dir);
  /// Uses `fd`, the run directory at `run_dir` as created and opened (without following
  /// links) by workspace::create.
  RunDirFs(std::string run_dir, UniqueFd fd);

  const std::string& path() const { return path_; }
  int fd() const { return fd_.get(); }

  /// Opens `rel` (relative to the run directory, "" for itself) with `flags`, resolving every
  /// component beneath the run directory. Links are followed, unless `no_symlinks` (ELOOP
  /// then), when they resolve inside the run directory: relative targets, absolute targets
  /// that name a place inside it (its path as given or its canonical path), chains of links.
  /// Returns -1 with errno set on failure: EXDEV when the path leads outside, ELOOP after 40
  /// links.
  UniqueFd open(const std::string& rel, int flags, mode_t mode = 0, bool no_symlinks = false) const;

  /// Creates the directory `rel` with every missing parent; existing ones are fine. Each
  /// directory made is mode 0755 (whatever the file creation mask) and belongs to the run
  /// directory's owner.
  void make_dirs(const std::string& rel) const;

  /// Creates the parent directories of `rel`, then creates or truncates the file and writes
  /// `content`. A file made here is mode 0644 and belongs to the run directory's owner; an
  /// existing one must be a regular file with no other hard link.
  void write_file(const std::string& rel, std::string_view content) const;

  /// The message of an FsError for `rel` and errno `err`.
  std::string describe(std::string_view action, const std::string& rel, int err) const;

 private:
  /// Gives what was just created, open as `fd`, `mode` and the run directory's owner.
  void settle(int fd, mode_t mode, const std::string& rel) const;
  UniqueFd resolve(const std::string& rel, int flags, mode_t mode) const;
  /// `absolute` relative to the run directory ("" for itself), or nullopt when outside.
  std::optional<std::string> beneath(const std::string& absolute) const;

  std::string path_;
  std::vector<std::string> roots_;  // the run directory's absolute and canonical paths
  UniqueFd fd_;
  // The run directory's owner when it is not the gateway's user (an alias with `user`).
  bool foreign_owner_ = false;
  uid_t owner_uid_ = 0;
  gid_t owner_gid_ = 0;
};

/// Reads an open file to its end; FsError naming `what` on failure.
std::string read_all(int fd, std::string_view what);

}  // namespace tolvan::executor::detail
