/*
 * Implements the two helpers declared in files.h: read_text_file streams a file through a 64 KiB
 * stack buffer into a TextFile, recording the errno, the cap being passed, or the offset of the
 * first invalid UTF-8 byte, and split_path cuts a string at each slash.
 */
#include "value/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "value/unique_fd.h"
#include "value/value.h"

namespace tolvan {

TextFile read_text_file(const std::filesystem::path& path, std::size_t cap) {
  TextFile out;
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    out.error = errno;
    return out;
  }
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      out.error = errno;
      return out;
    }
    if (n == 0) break;
    out.text.append(buffer, static_cast<std::size_t>(n));
    // The check runs after each append, so text may pass the cap by up to one buffer; a file of
    // exactly `cap` bytes is read whole (8 bytes with cap 8 is ok).
    if (out.text.size() > cap) {
      out.too_large = true;
      return out;
    }
  }
  out.invalid_utf8 = utf8_first_invalid(out.text);
  return out;
}

std::vector<std::string> split_path(std::string_view rel) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  // The `<=` gives an empty or slash-ended input one last pass; the empty pieces that pass and
  // runs of slashes produce are skipped.
  while (start <= rel.size()) {
    const std::size_t slash = rel.find('/', start);
    const std::size_t end = slash == std::string_view::npos ? rel.size() : slash;
    if (end > start) parts.emplace_back(rel.substr(start, end - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return parts;
}

}  // namespace tolvan
