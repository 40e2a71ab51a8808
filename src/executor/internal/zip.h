#pragma once

// A zip archive writer into a spool: deflate-compressed entries with Unix permission bits and
// DOS modification times (local time, 2-second resolution), no directory entries. Zip64
// records are added only when sizes, offsets or the entry count need them, so an empty archive
// is the 22-byte end record. Entries are compressed part by part into a spool of their own
// and then copied behind their header, so no entry is ever held whole in memory.
//
// Failure: `add` throws std::runtime_error when zlib fails (out of memory), and passes on what
// `read` or the spools throw.
// Thread-safety: one writer per thread.

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <zlib.h>

#include "executor/spool.h"

namespace tolvan::executor::detail {

class ZipWriter {
 public:
  /// Writes the archive to `out`.
  explicit ZipWriter(Spool& out);
  ~ZipWriter();
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  /// Gives the next part of an entry's content into `buf` (at most `size` bytes) and returns
  /// its length; 0 at the end.
  using Reader = std::function<std::size_t(char* buf, std::size_t size)>;

  /// Appends one file under `name` ("/"-separated) with the content `read` gives. `mode` is
  /// the st_mode of the file.
  void add(std::string_view name, const Reader& read, std::time_t mtime, mode_t mode);
  /// The same with content at hand.
  void add(std::string_view name, std::string_view data, std::time_t mtime, mode_t mode);

  /// Writes the central directory; the writer is then spent.
  void finish();

 private:
  struct Entry {
    std::string name;
    std::uint32_t crc = 0;
    std::uint64_t compressed = 0;
    std::uint64_t size = 0;
    std::uint64_t offset = 0;
    std::uint16_t dos_time = 0;
    std::uint16_t dos_date = 0;
    std::uint32_t external_attr = 0;
  };

  z_stream stream_{};
  Spool& out_;
  std::vector<Entry> entries_;
};

}  // namespace tolvan::executor::detail
