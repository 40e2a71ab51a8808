#pragma once

// File helpers shared by volume and stream preservation. Each returns the operating system's
// error text instead of throwing.

#include <cstdint>
#include <string>
#include <string_view>

#include "value/value.h"

namespace tolvan::preserve {

/// `base` and `name` joined with one "/".
std::string join_path(std::string_view base, std::string_view name);

/// The configured LogDir, or the default when it is null or empty.
std::string resolve_log_dir(const Value& log_dir);

struct CopyOutcome {
  bool skipped_link = false;  // the source is a symbolic link and was left alone
  std::string error;          // empty on success
};

// Destinations are given as LogDir and a "/"-separated path `rel` beneath it. LogDir is created
// (mode 0700, missing parents with the default mode) when missing, and refused when it is not
// owned by the effective user or is writable by group or others. The directories of `rel` are
// opened one by one beneath it without following links (a symbolic link is refused), and
// created with mode 0700 when missing; `rel` may not hold "." or ".." components. Whatever the
// file creation mask, a stream file is mode 0600 and a copied file keeps only its owner's bits.

/// Copies the regular file `src` to `rel` beneath `log_dir` with its owner's permission bits
/// (rwx) and its access and modification times. The copy is written beside the destination
/// and renamed over it, so an existing file is replaced whatever its permissions (a symbolic
/// link there is replaced, never followed). A symbolic link at `src` is never followed; any
/// other non-regular file is an error.
CopyOutcome copy_regular_file(const std::string& src, const std::string& log_dir,
                              const std::string& rel);

/// Writes `content` to `rel` beneath `log_dir`, replacing an existing file. The content is
/// written to a file beside the destination and renamed over it when complete, so the
/// destination never holds part of it: on failure it is left as it was. Returns the error
/// text, empty on success.
std::string write_file(const std::string& log_dir, const std::string& rel,
                       std::string_view content);

/// The same with the first `size` bytes of the file `from` (read with pread, so its position
/// is left alone) as content.
std::string write_file_from(const std::string& log_dir, const std::string& rel, int from,
                            std::uint64_t size);

}  // namespace tolvan::preserve
