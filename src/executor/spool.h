#pragma once

// Outputs of a run kept once: a captured stream, a collected file or a folder's zip archive is
// held in memory while it is small and in an unlinked file (mode 0600) once it outgrows
// kMemoryBytes, and is answered to the client from there.
//
// Failure: `append` and the readers throw std::system_error when the file cannot be made,
// written or read.
// Thread-safety: a spool is filled by one thread; once filled, its const readers may run on any
// thread at once.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvan::executor {

class Spool {
 public:
  /// Up to this many bytes stay in memory.
  static constexpr std::size_t kMemoryBytes = 64 * 1024;

  /// `dir` is where the file is made once the content outgrows memory (SharedDir).
  explicit Spool(std::string dir);
  ~Spool();
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;

  const std::string& dir() const { return dir_; }

  /// Appends `bytes` at the end.
  void append(std::string_view bytes);
  /// Total bytes appended.
  std::uint64_t size() const { return size_; }
  /// Whether the content lives in a file (else `memory()` holds all of it).
  bool in_file() const { return fd_ >= 0; }
  /// The content while it is in memory.
  std::string_view memory() const { return memory_; }

  /// Reads up to `n` bytes at `offset` into `buf`; 0 at the end.
  std::size_t read_at(std::uint64_t offset, char* buf, std::size_t n) const;
  /// The whole content as one string.
  std::string str() const;
  /// A new descriptor of the file positioned at its start, owned by the caller; -1 while the
  /// content is in memory.
  int open_reader() const;
  /// The descriptor of the file (pread only), -1 while in memory.
  int fd() const;

 private:
  void flush() const;

  std::string dir_;
  mutable std::string memory_;  // all of the content, or (with a file) bytes not yet written
  int fd_ = -1;
  std::uint64_t size_ = 0;
  mutable std::uint64_t written_ = 0;  // bytes in the file
};

/// One collected output: a file's text, or a folder's zip archive itself (not base64; empty
/// when the folder does not exist).
struct SpooledFile {
  std::string source;  // as declared
  std::shared_ptr<Spool> content;
  bool folder = false;
};

/// The outputs of a completed run, for answering without copying them: the decoded streams and
/// the collected files and folders in declaration order.
struct SpooledOutputs {
  std::shared_ptr<Spool> out;
  std::shared_ptr<Spool> err;
  std::vector<SpooledFile> files;

  /// The last collected output of `source`; nullptr when there is none.
  const SpooledFile* file(std::string_view source) const;
};

/// The length of the end of `bytes` that starts a UTF-8 sequence the next bytes could complete
/// (0 to 3): cutting it off leaves only whole characters and complete invalid parts.
std::size_t utf8_incomplete_tail(std::string_view bytes);

}  // namespace tolvan::executor
