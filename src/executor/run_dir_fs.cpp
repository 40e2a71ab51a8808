#include "executor/internal/run_dir_fs.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <vector>

#include "value/files.h"
#include "value/value.h"

namespace tolvan::executor::detail {

namespace fs = std::filesystem;

namespace {

// Set once the kernel has shown that it lacks openat2; the component walk is used then.
std::atomic<bool> g_no_openat2{false};

// Without openat2, and for runs that forbid links: walk the components without following any
// link. Every link is refused as if it led outside.
int open_without_links(int dirfd, const std::string& rel, int flags, mode_t mode) {
  const std::vector<std::string> parts = split_path(rel);
  if (parts.empty()) return fcntl(dirfd, F_DUPFD_CLOEXEC, 3);
  UniqueFd current;
  int at = dirfd;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const std::string& part = parts[i];
    if (part == "..") {
      errno = EXDEV;
      return -1;
    }
    struct stat st;
    if (fstatat(at, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
      errno = ELOOP;
      return -1;
    }
    const bool last = i + 1 == parts.size();
    const int fd = last ? openat(at, part.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode)
                        : openat(at, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    if (last) return fd;
    current.reset(fd);
    at = fd;
  }
  return -1;
}

// How many links one path may pass through, as the kernel allows.
constexpr int kMaxLinkHops = 40;

std::string read_link(int at, const std::string& name) {
  std::string target(256, '\0');
  for (;;) {
    const ssize_t n = readlinkat(at, name.c_str(), target.data(), target.size());
    if (n < 0) return {};
    if (static_cast<std::size_t>(n) < target.size()) {
      target.resize(static_cast<std::size_t>(n));
      return target;
    }
    target.resize(target.size() * 2);
  }
}

bool is_link_at(int at, const std::string& name) {
  struct stat st;
  return fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

}  // namespace

std::string normalise(const std::string& path) {
  std::string s = fs::path(path).lexically_normal().string();
  while (s.size() > 1 && s.back() == '/')
    s.pop_back();
  return s;
}

std::string inside_run_dir(const std::string& run_dir, const std::string& rel,
                           std::string_view what) {
  const auto refuse = [&] {
    return PathError(std::string(what) + " " + quote_literal(rel) +
                     " leads outside the run directory");
  };
  if (rel.find('\0') != std::string::npos) {
    throw PathError(std::string(what) + " " + quote_literal(rel) + " holds a NUL character");
  }
  const fs::path base = normalise(run_dir);
  const fs::path full = (base / rel).lexically_normal();
  std::string inner = full.lexically_relative(base).string();
  if (inner.empty() || inner == ".." || inner.starts_with("../")) throw refuse();
  while (!inner.empty() && inner.back() == '/')
    inner.pop_back();
  if (inner == ".") inner.clear();
  return inner;
}

RunDirFs::RunDirFs(std::string run_dir)
    : RunDirFs(run_dir,
               UniqueFd(::open(run_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC))) {
}

RunDirFs::RunDirFs(std::string run_dir, UniqueFd fd)
    : path_(std::move(run_dir)), fd_(std::move(fd)) {
  const auto fail = [&] {
    return FsError("cannot open run directory " + quote_literal(path_) + ": " +
                   std::strerror(errno));
  };
  if (!fd_) throw fail();
  struct stat st {};
  if (::fstat(fd_.get(), &st) != 0) throw fail();
  foreign_owner_ = st.st_uid != ::geteuid();
  owner_uid_ = st.st_uid;
  owner_gid_ = st.st_gid;
  std::error_code ec;
  roots_.push_back(normalise(fs::absolute(path_, ec).string()));
  const fs::path canonical = fs::canonical(path_, ec);
  if (!ec && canonical.string() != roots_.front()) roots_.push_back(canonical.string());
}

void RunDirFs::settle(int fd, mode_t mode, const std::string& rel) const {
  if (::fchmod(fd, mode) != 0 || (foreign_owner_ && ::fchown(fd, owner_uid_, owner_gid_) != 0)) {
    throw FsError(describe("cannot set the owner and mode of", rel, errno));
  }
}

std::optional<std::string> RunDirFs::beneath(const std::string& absolute) const {
  const std::string target = normalise(absolute);
  for (const std::string& root : roots_) {
    if (target == root) return std::string();
    if (root == "/") return target.substr(1);
    if (target.size() > root.size() && target.starts_with(root) && target[root.size()] == '/') {
      return target.substr(root.size() + 1);
    }
  }
  return std::nullopt;
}

// Resolves `rel` one component at a time from directories held open beneath the run directory,
// reading each link itself: a relative target goes on from the link's directory, an absolute
// one is taken only when it names a place inside the run directory (as %sharedDir paths do) and
// then goes on from the run directory. ".." never leaves the run directory: it drops the last
// directory held. So the answer depends on where each link leads at the moment it is read,
// never on the command renaming things between a check and the open.
UniqueFd RunDirFs::resolve(const std::string& rel, int flags, mode_t mode) const {
  std::vector<UniqueFd> held;  // directories below the run directory, in path order
  std::vector<std::string> pending = split_path(rel);
  std::reverse(pending.begin(), pending.end());  // the next component is at the back
  int hops = 0;
  const auto at = [&] { return held.empty() ? fd_.get() : held.back().get(); };
  const auto fail = [](int err) {
    errno = err;
    return UniqueFd();
  };
  if (pending.empty()) return UniqueFd(::openat(fd_.get(), ".", flags | O_CLOEXEC, mode));
  while (!pending.empty()) {
    const std::string part = std::move(pending.back());
    pending.pop_back();
    if (part == ".") {
      if (pending.empty()) return UniqueFd(::openat(at(), ".", flags | O_CLOEXEC, mode));
      continue;
    }
    if (part == "..") {
      if (held.empty()) return fail(EXDEV);
      held.pop_back();
      if (pending.empty()) return UniqueFd(::openat(at(), ".", flags | O_CLOEXEC, mode));
      continue;
    }
    bool link = false;
    if (pending.empty()) {
      UniqueFd fd(::openat(at(), part.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode));
      if (fd) {
        struct stat st;
        if ((flags & O_PATH) == 0 || (fstat(fd.get(), &st) == 0 && !S_ISLNK(st.st_mode))) {
          return fd;
        }
        link = true;
      } else if (errno == ELOOP || errno == ENOTDIR || errno == EEXIST) {
        const int err = errno;
        if (!is_link_at(at(), part)) return fail(err);
        link = true;
      } else {
        return UniqueFd();
      }
    } else {
      UniqueFd fd(::openat(at(), part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
      if (!fd) return UniqueFd();
      struct stat st;
      if (fstat(fd.get(), &st) != 0) return UniqueFd();
      if (S_ISDIR(st.st_mode)) {
        held.push_back(std::move(fd));
        continue;
      }
      if (!S_ISLNK(st.st_mode)) return fail(ENOTDIR);
      link = true;
    }
    if (!link) continue;
    if (++hops > kMaxLinkHops) return fail(ELOOP);
    const std::string target = read_link(at(), part);
    if (target.empty()) return fail(ENOENT);
    std::string next = target;
    if (target.starts_with('/')) {
      const std::optional<std::string> inside = beneath(target);
      if (!inside) return fail(EXDEV);
      held.clear();
      next = *inside;
      if (next.empty()) next = ".";
    }
    std::vector<std::string> more = split_path(next);
    pending.insert(pending.end(), more.rbegin(), more.rend());
  }
  return fail(ENOENT);
}

UniqueFd RunDirFs::open(const std::string& rel, int flags, mode_t mode, bool no_symlinks) const {
  const std::string path = rel.empty() ? "." : rel;
  // The kernel's walk beneath the run directory answers most opens at once; a link with an
  // absolute target stops it (EXDEV) and is then resolved component by component.
  if (!g_no_openat2.load(std::memory_order_relaxed)) {
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
    how.mode = (flags & O_CREAT) != 0 ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS | (no_symlinks ? RESOLVE_NO_SYMLINKS : 0);
    for (int attempt = 0;; ++attempt) {
      const long fd = syscall(SYS_openat2, fd_.get(), path.c_str(), &how, sizeof how);
      if (fd >= 0) return UniqueFd(static_cast<int>(fd));
      // A concurrent rename makes the kernel refuse the walk; it asks to retry.
      if (errno == EAGAIN && attempt < 8) continue;
      if (errno == EXDEV && !no_symlinks) return resolve(rel, flags, mode);
      if (errno != ENOSYS) return UniqueFd();
      g_no_openat2.store(true, std::memory_order_relaxed);
      break;
    }
  }
  if (no_symlinks) return UniqueFd(open_without_links(fd_.get(), rel, flags, mode));
  return resolve(rel, flags, mode);
}

std::string RunDirFs::describe(std::string_view action, const std::string& rel, int err) const {
  const std::string full = rel.empty() ? path_ : path_ + "/" + rel;
  const std::string reason =
      err == EXDEV ? "it leads outside the run directory" : std::strerror(err);
  return std::string(action) + " " + quote_literal(full) + ": " + reason;
}

void RunDirFs::make_dirs(const std::string& rel) const {
  std::string prefix;
  UniqueFd parent;
  for (const std::string& part : split_path(rel)) {
    const std::string next = prefix.empty() ? part : prefix + "/" + part;
    UniqueFd dir = open(next, O_PATH | O_DIRECTORY);
    if (!dir && errno == ENOENT) {
      const int at = parent ? parent.get() : fd_.get();
      if (mkdirat(at, part.c_str(), 0700) == 0) {
        const UniqueFd made(
            openat(at, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!made) throw FsError(describe("cannot create directory", next, errno));
        settle(made.get(), 0755, next);
      } else if (errno != EEXIST) {
        throw FsError(describe("cannot create directory", next, errno));
      }
      dir = open(next, O_PATH | O_DIRECTORY);
    }
    if (!dir) throw FsError(describe("cannot create directory", next, errno));
    parent = std::move(dir);
    prefix = next;
  }
}

void RunDirFs::write_file(const std::string& rel, std::string_view content) const {
  const std::size_t slash = rel.rfind('/');
  if (slash != std::string::npos) make_dirs(rel.substr(0, slash));
  UniqueFd fd = open(rel, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (fd) {
    settle(fd.get(), 0644, rel);
  } else if (errno == EEXIST) {
    // Written twice (two entries name it): truncated in place, but only a plain file of its
    // own. O_NONBLOCK: a named pipe must not hold the run up before the check.
    fd = open(rel, O_WRONLY | O_NONBLOCK);
    if (!fd) throw FsError(describe("cannot write", rel, errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) throw FsError(describe("cannot write", rel, errno));
    if (!S_ISREG(st.st_mode) || st.st_nlink != 1) {
      throw FsError("cannot write " + quote_literal(path_ + "/" + rel) + ": not a plain file");
    }
    if (::ftruncate(fd.get(), 0) != 0) throw FsError(describe("cannot write", rel, errno));
  } else {
    throw FsError(describe("cannot write", rel, errno));
  }
  std::size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::write(fd.get(), content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw FsError(describe("cannot write", rel, errno));
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd.release()) != 0) throw FsError(describe("cannot write", rel, errno));
}

std::string read_all(int fd, std::string_view what) {
  std::string data;
  struct stat st;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    data.reserve(static_cast<std::size_t>(st.st_size));
  }
  constexpr std::size_t kChunk = 64 * 1024;
  for (;;) {
    const std::size_t used = data.size();
    data.resize(used + kChunk);
    const ssize_t n = ::read(fd, data.data() + used, kChunk);
    if (n < 0 && errno == EINTR) {
      data.resize(used);
      continue;
    }
    if (n < 0) {
      const int err = errno;
      throw FsError("cannot read " + std::string(what) + ": " + std::strerror(err));
    }
    data.resize(used + static_cast<std::size_t>(n));
    if (n == 0) return data;
  }
}

}  // namespace tolvan::executor::detail
