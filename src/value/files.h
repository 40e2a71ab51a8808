#pragma once

// Reading a small text file whole, and splitting a relative path into its components.
//
// Failure: read_text_file never throws for the file's sake (only std::bad_alloc); it reports
// what went wrong in its result and leaves the wording of the error to the caller.
// Thread-safety: pure functions.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tolvan {

struct TextFile {
  /// The bytes read: the whole file, or, when too_large, the first more-than-`cap` of them.
  std::string text;
  /// errno of the failed open or read; 0 when the file was read.
  int error = 0;
  /// The file holds more than `cap` bytes; reading stopped as soon as that was certain.
  bool too_large = false;
  /// Offset of the first byte that does not start a valid UTF-8 sequence; npos when the text
  /// is valid UTF-8. Checked only for a file read whole (no error, not too large).
  std::size_t invalid_utf8 = std::string::npos;

  bool ok() const { return error == 0 && !too_large && invalid_utf8 == std::string::npos; }
};

/// Reads the file at `path` (following links, interrupted reads resumed) up to `cap` bytes,
/// and checks that it is UTF-8 text.
TextFile read_text_file(const std::filesystem::path& path, std::size_t cap);

/// The non-empty components of a "/"-separated path, in order: "a//b/" gives {"a", "b"}. "."
/// and ".." are kept as components; judging them is the caller's business.
std::vector<std::string> split_path(std::string_view rel);

}  // namespace tolvan
