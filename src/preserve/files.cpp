#include "preserve/internal/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "preserve/preserve.h"
#include "value/files.h"
#include "value/unique_fd.h"

namespace tolvan::preserve {

namespace fs = std::filesystem;

namespace {

std::string errno_text(int err) {
  return std::generic_category().message(err);
}

// Writes all of `data`; returns errno on failure, 0 when done.
int write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return 0;
}

// Distinguishes the temporary files of concurrent writes in this process.
unsigned long next_temp_number() {
  static std::atomic<unsigned long> counter{0};
  return counter.fetch_add(1, std::memory_order_relaxed);
}

// The destination directory of a `rel` beneath LogDir, open, and the file's name in it; or
// the reason there is none.
struct DestDir {
  UniqueFd fd;
  std::string leaf;
  std::string error;
};

// Opens LogDir as a directory the service keeps for itself: created 0700 when missing, refused
// when another user could change what is in it. Returns the descriptor, or -1 and `error`.
int open_log_dir(const std::string& log_dir, std::string& error) {
  struct stat link_st {};
  bool made = false;
  if (::lstat(log_dir.c_str(), &link_st) != 0) {
    if (errno != ENOENT) {
      error = errno_text(errno);
      return -1;
    }
    const fs::path parent = fs::path(log_dir).lexically_normal().parent_path();
    std::error_code ec;
    if (!parent.empty()) fs::create_directories(parent, ec);
    if (ec) {
      error = ec.message();
      return -1;
    }
    if (::mkdir(log_dir.c_str(), 0700) == 0) {
      made = true;
    } else if (errno != EEXIST) {
      error = errno_text(errno);
      return -1;
    }
    if (::lstat(log_dir.c_str(), &link_st) != 0) {
      error = errno_text(errno);
      return -1;
    }
  }
  const uid_t euid = ::geteuid();
  if (S_ISLNK(link_st.st_mode) && link_st.st_uid != euid && link_st.st_uid != 0) {
    error = "LogDir is a symbolic link owned by uid " + std::to_string(link_st.st_uid);
    return -1;
  }
  UniqueFd dir(::open(log_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat st {};
  if (!dir || ::fstat(dir.get(), &st) != 0) {
    error = errno_text(errno);
    return -1;
  }
  if (st.st_uid != euid) {
    error = "LogDir is owned by uid " + std::to_string(st.st_uid) +
            ", not by the service's user (uid " + std::to_string(euid) + ")";
    return -1;
  }
  if (made) ::fchmod(dir.get(), 0700);
  if (!made && (st.st_mode & 022) != 0) {
    error = "LogDir is writable by group or others";
    return -1;
  }
  return dir.release();
}

// Opens (creating with mode 0700 when missing) the directory `name` in `at`, never following a
// link. Returns the descriptor or -1 and `error`.
int open_subdir(int at, const std::string& name, std::string& error) {
  const bool made = ::mkdirat(at, name.c_str(), 0700) == 0;
  if (!made && errno != EEXIST) {
    error = errno_text(errno);
    return -1;
  }
  UniqueFd dir(::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) {
    struct stat st {};
    const int err = errno;
    const bool link =
        ::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
    error = link ? "'" + name + "' is a symbolic link" : errno_text(err);
    return -1;
  }
  struct stat st {};
  // Made here: exactly 0700. Left by an earlier run of the same ID: closed to others again
  // (best effort; a read-only LogDir still takes the copy attempt and reports that).
  if (made) {
    ::fchmod(dir.get(), 0700);
  } else if (::fstat(dir.get(), &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & 077) != 0) {
    ::fchmod(dir.get(), 0700);
  }
  return dir.release();
}

DestDir open_dest_dir(const std::string& log_dir, const std::string& rel) {
  DestDir out;
  std::vector<std::string> parts = split_path(rel);
  for (const std::string& part : parts) {
    if (part == "." || part == "..") {
      out.error = "it leads outside LogDir";
      return out;
    }
  }
  if (parts.empty()) {
    out.error = "no file name";
    return out;
  }
  out.leaf = parts.back();
  parts.pop_back();
  UniqueFd fd(open_log_dir(log_dir, out.error));
  for (const std::string& part : parts) {
    if (!fd) break;
    fd = UniqueFd(open_subdir(fd.get(), part, out.error));
  }
  out.fd = std::move(fd);
  return out;
}

// Writes `rel` beneath `log_dir` through a fresh temporary file beside it (mode 0600 until
// `fill` sets another), which `fill` writes and which is renamed over the destination only once
// complete. On a full or failing file system the half-written copy is removed, so a preserved
// file is whole or absent, and an earlier complete one stays as it was. Returns "" or the
// error text.
template <typename Fill>
std::string replace_file(const std::string& log_dir, const std::string& rel, const Fill& fill) {
  DestDir dest = open_dest_dir(log_dir, rel);
  if (!dest.fd) return dest.error;
  const UniqueFd dir = std::move(dest.fd);
  const std::string stem = "." + dest.leaf.substr(0, 200) + ".";
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    tmp = stem + std::to_string(::getpid()) + "-" + std::to_string(next_temp_number());
    fd = ::openat(dir.get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                  0600);
    if (fd < 0 && errno != EEXIST) return errno_text(errno);
  }
  if (fd < 0) return errno_text(EEXIST);
  UniqueFd out(fd);
  int err = fill(out.get());
  if (const int close_err = out.close_now(); err == 0) err = close_err;
  if (err == 0 && ::renameat(dir.get(), tmp.c_str(), dir.get(), dest.leaf.c_str()) != 0) {
    err = errno;
  }
  if (err != 0) ::unlinkat(dir.get(), tmp.c_str(), 0);
  return err == 0 ? std::string() : errno_text(err);
}

int copy_content(int from, int to) {
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(from, buffer, sizeof buffer);
    if (n == 0) return 0;
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (const int err = write_all(to, buffer, static_cast<std::size_t>(n)); err != 0) return err;
  }
}

}  // namespace

std::string join_path(std::string_view base, std::string_view name) {
  if (base.empty()) return std::string(name);
  std::string joined(base);
  if (joined.back() != '/') joined += '/';
  joined += name;
  return joined;
}

std::string resolve_log_dir(const Value& log_dir) {
  if (log_dir.is_null()) return std::string(kDefaultLogDir);
  std::string text = to_text(log_dir);
  return text.empty() ? std::string(kDefaultLogDir) : text;
}

CopyOutcome copy_regular_file(const std::string& src, const std::string& log_dir,
                              const std::string& rel) {
  struct stat link_st {};
  if (::lstat(src.c_str(), &link_st) == 0 && S_ISLNK(link_st.st_mode)) return {true, {}};

  // O_NONBLOCK keeps a named pipe from blocking the open; O_NOFOLLOW closes the gap between
  // the check above and the open.
  UniqueFd in(::open(src.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!in) return {false, errno_text(errno)};
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return {false, errno_text(errno)};
  if (!S_ISREG(st.st_mode)) return {false, "not a regular file"};
  // Back to blocking reads for the copy itself.
  ::fcntl(in.get(), F_SETFL, ::fcntl(in.get(), F_GETFL) & ~O_NONBLOCK);

  std::string error = replace_file(log_dir, rel, [&](int out) {
    int e = copy_content(in.get(), out);
    // Only the owner's permission bits travel: a preserved file is the service's to read, and
    // set-user-ID, set-group-ID and sticky bits of a file from a run directory must not
    // reappear on a copy owned by the service.
    if (e == 0 && ::fchmod(out, st.st_mode & 0700) != 0) e = errno;
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (e == 0 && ::futimens(out, times) != 0) e = errno;
    return e;
  });
  return {false, std::move(error)};
}

std::string write_file(const std::string& log_dir, const std::string& rel,
                       std::string_view content) {
  return replace_file(log_dir, rel, [&](int out) {
    int e = write_all(out, content.data(), content.size());
    if (e == 0 && ::fchmod(out, 0600) != 0) e = errno;
    return e;
  });
}

std::string write_file_from(const std::string& log_dir, const std::string& rel, int from,
                            std::uint64_t size) {
  return replace_file(log_dir, rel, [&](int out) {
    char buffer[65536];
    for (std::uint64_t at = 0; at < size;) {
      const std::size_t want =
          static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buffer, size - at));
      const ssize_t n = ::pread(from, buffer, want, static_cast<off_t>(at));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return errno;
      if (n == 0) return EIO;  // shorter than it was
      if (const int e = write_all(out, buffer, static_cast<std::size_t>(n)); e != 0) return e;
      at += static_cast<std::uint64_t>(n);
    }
    return ::fchmod(out, 0600) == 0 ? 0 : errno;
  });
}

}  // namespace tolvan::preserve
