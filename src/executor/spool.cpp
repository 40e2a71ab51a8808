/*
 * Buffers appended bytes in a string until they pass kMemoryBytes, then moves them to an unlinked
 * file and keeps only the unwritten tail in memory. flush writes that tail with pwrite at
 * `written_`, so the descriptor's position never matters. Every file reader flushes first, which
 * is why the buffer and counter are mutable in const methods. utf8_incomplete_tail tells a caller
 * how many trailing bytes to hold back before cutting output at a character boundary.
 */
#include "executor/spool.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <system_error>

#include "workspace/workspace.h"

namespace tolvan::executor {

namespace {

// errno is read when the exception is built, so call this straight after the failing call.
[[noreturn]] void fail(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// An unlinked file in `dir` that nobody else can open: O_TMPFILE where the file system has
// it, otherwise a private name removed at once. `dir` is SharedDir, the gateway's own: made
// (mode 0711) when it has gone missing, refused when another user could change it.
int make_spool_file(const std::string& dir) {
  const UniqueFd shared = workspace::open_private_dir(dir, workspace::kSharedDirMode, "SharedDir");
  // Opening "." of the checked directory with O_TMPFILE gives a nameless file; file systems
  // without it fail here and take the mkostemp path.
  int fd = ::openat(shared.get(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  std::string name = dir + "/.spool-XXXXXX";
  fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) fail("cannot make an output spool file in " + dir);
  ::unlink(name.c_str());
  return fd;
}

}  // namespace

Spool::Spool(std::string dir) : dir_(std::move(dir)) {}

Spool::~Spool() {
  if (fd_ >= 0) ::close(fd_);
}

void Spool::append(std::string_view bytes) {
  if (bytes.empty()) return;
  memory_.append(bytes);
  size_ += bytes.size();
  // The file is made only once memory passes the limit: 65,537 buffered bytes trigger it, 65,536
  // do not. After that, pending bytes are written whenever they reach 64 KiB.
  if (fd_ < 0 && memory_.size() > kMemoryBytes) fd_ = make_spool_file(dir_);
  if (fd_ >= 0 && memory_.size() >= kMemoryBytes) flush();
}

void Spool::flush() const {
  if (fd_ < 0 || memory_.empty()) return;
  std::size_t done = 0;
  while (done < memory_.size()) {
    // Short writes loop; `written_` and the buffer change only after all bytes are written, so a
    // thrown error leaves them consistent.
    const ssize_t n = ::pwrite(fd_, memory_.data() + done, memory_.size() - done,
                               static_cast<off_t>(written_ + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail("cannot write an output spool file");
    done += static_cast<std::size_t>(n);
  }
  written_ += done;
  memory_.clear();
}

std::size_t Spool::read_at(std::uint64_t offset, char* buf, std::size_t n) const {
  if (offset >= size_) return 0;
  // Clamped to what remains, e.g. size 100, offset 90, n 50 gives 10.
  if (static_cast<std::uint64_t>(n) > size_ - offset) n = static_cast<std::size_t>(size_ - offset);
  if (fd_ < 0) {
    memory_.copy(buf, n, static_cast<std::size_t>(offset));
    return n;
  }
  flush();
  for (;;) {
    const ssize_t got = ::pread(fd_, buf, n, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) fail("cannot read an output spool file");
    return static_cast<std::size_t>(got);
  }
}

std::string Spool::str() const {
  if (fd_ < 0) return memory_;
  std::string all(static_cast<std::size_t>(size_), '\0');
  std::uint64_t at = 0;
  while (at < size_) {
    const std::size_t n = read_at(at, all.data() + at, static_cast<std::size_t>(size_ - at));
    // A file shorter than `size_` ends the loop, and the resize trims the unread part.
    if (n == 0) break;
    at += n;
  }
  all.resize(static_cast<std::size_t>(at));
  return all;
}

int Spool::fd() const {
  flush();
  return fd_;
}

int Spool::open_reader() const {
  if (fd_ < 0) return -1;
  flush();
  // A description of its own, so the reader's position is not shared with anyone.
  const std::string self = "/proc/self/fd/" + std::to_string(fd_);
  int reader = ::open(self.c_str(), O_RDONLY | O_CLOEXEC);
  if (reader < 0) {
    reader = ::fcntl(fd_, F_DUPFD_CLOEXEC, 3);
    if (reader < 0) fail("cannot open an output spool file");
    // The duplicate shares its offset with `fd_`, which only pread and pwrite use, so rewinding it
    // is harmless.
    if (::lseek(reader, 0, SEEK_SET) < 0) {
      ::close(reader);
      fail("cannot rewind an output spool file");
    }
  }
  return reader;
}

const SpooledFile* SpooledOutputs::file(std::string_view source) const {
  // Searching from the end makes the last output with that source win.
  for (auto it = files.rbegin(); it != files.rend(); ++it) {
    if (it->source == source) return &*it;
  }
  return nullptr;
}

// For "E2 82" at the end: 0x82 is a continuation, 0xE2 needs three bytes, 0x82 fits its range, so
// 2 is returned.
std::size_t utf8_incomplete_tail(std::string_view bytes) {
  const std::size_t size = bytes.size();
  for (std::size_t back = 1; back <= 3 && back <= size; ++back) {
    const auto b0 = static_cast<unsigned char>(bytes[size - back]);
    if ((b0 & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    std::size_t len;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      len = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      len = 3;
      if (b0 == 0xE0) lo = 0xA0;
      if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      len = 4;
      if (b0 == 0xF0) lo = 0x90;
      if (b0 == 0xF4) hi = 0x8F;
    } else {
      return 0;
    }
    if (back >= len) return 0;  // complete (or judged by the bytes it has)
    for (std::size_t k = 1; k < back; ++k) {
      const auto b = static_cast<unsigned char>(bytes[size - back + k]);
      const bool ok = k == 1 ? (b >= lo && b <= hi) : (b & 0xC0) == 0x80;
      if (!ok) return 0;  // already invalid: nothing later can change it
    }
    return back;
  }
  return 0;
}

}  // namespace tolvan::executor
