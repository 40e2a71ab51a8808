#include "workspace/workspace.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <string>
#include <system_error>

#include "value/codec.h"
#include "value/log.h"

namespace tolvan::workspace {

namespace fs = std::filesystem;

namespace {

bool is_type(const Value& alias_config, std::string_view type) {
  const Value* t = alias_config.find("type");
  return t != nullptr && t->is_string() && t->as_string() == type;
}

// The entries of a sequence field; nothing when absent, null, empty or not a sequence.
const Sequence& entries_of(const Value& alias_config, std::string_view key) {
  static const Sequence kNone;
  const Value* v = alias_config.find(key);
  if (v == nullptr || !v->is_sequence()) return kNone;
  return v->as_sequence();
}

// The text of a source that is present and not empty; empty otherwise.
std::string source_text(const Value& holder) {
  const Value* source = holder.find("source");
  if (source == nullptr || source->is_null()) return {};
  return to_text(*source);
}

bool has_no_source(const Value& volume) {
  const Value* source = volume.find("source");
  return source == nullptr || source->is_null();
}

// Empties the directory open as `dir_fd`, never following links: every entry is examined
// without following, and subdirectories are opened relative to their parent with
// O_NOFOLLOW, so a link swapped in cannot lead the removal elsewhere. Errors are ignored.
void remove_contents(int dir_fd) {
  UniqueFd list_fd(::dup(dir_fd));
  if (!list_fd) return;
  DIR* dir = ::fdopendir(list_fd.get());
  if (dir == nullptr) return;
  list_fd.release();  // the stream owns it now
  while (const dirent* entry = ::readdir(dir)) {
    const char* name = entry->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    struct stat st {};
    if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
      {
        const UniqueFd child(
            ::openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (child) remove_contents(child.get());
      }
      ::unlinkat(dir_fd, name, AT_REMOVEDIR);
      continue;
    }
    ::unlinkat(dir_fd, name, 0);
  }
  ::closedir(dir);
}

[[noreturn]] void throw_fs(const std::string& what, const std::string& path, int err) {
  throw fs::filesystem_error(what, fs::path(path), std::error_code(err, std::generic_category()));
}

std::string octal_mode(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// Gives the directory open as `fd` exactly `mode` and, when given, to `owner`.
int settle(int fd, mode_t mode, const std::optional<Owner>& owner) {
  if (::fchmod(fd, mode) != 0) return errno;
  if (owner && ::fchown(fd, owner->uid, owner->gid) != 0) return errno;
  return 0;
}

// Creates `name` in `at` and opens it without following links, with exactly `mode` and
// `owner`. Returns the descriptor or -1 with errno set; a directory made here that cannot be
// opened or settled is removed again.
int make_dir_at(int at, const char* name, mode_t mode, const std::optional<Owner>& owner) {
  if (::mkdirat(at, name, 0700) != 0) return -1;
  UniqueFd fd(::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  const int err = fd ? settle(fd.get(), mode, owner) : errno;
  if (err == 0) return fd.release();
  fd.reset();
  ::unlinkat(at, name, AT_REMOVEDIR);
  errno = err;
  return -1;
}

}  // namespace

UniqueFd open_private_dir(const std::string& path, mode_t mode, std::string_view what) {
  const std::string named = std::string(what) + " " + path;
  bool made = false;
  struct stat link_st {};
  if (::lstat(path.c_str(), &link_st) != 0) {
    if (errno != ENOENT) throw_fs("cannot open " + named, path, errno);
    const fs::path parent = fs::path(path).lexically_normal().parent_path();
    std::error_code ec;
    if (!parent.empty()) fs::create_directories(parent, ec);
    if (ec) throw fs::filesystem_error("cannot create " + named, parent, ec);
    // 0700 first: the directory is never open to others before its mode is set below.
    if (::mkdir(path.c_str(), 0700) == 0) {
      made = true;
    } else if (errno != EEXIST) {
      throw_fs("cannot create " + named, path, errno);
    }
    if (::lstat(path.c_str(), &link_st) != 0) throw_fs("cannot open " + named, path, errno);
  }
  const uid_t euid = ::geteuid();
  if (S_ISLNK(link_st.st_mode) && link_st.st_uid != euid && link_st.st_uid != 0) {
    throw UnsafeDirError(named + " is a symbolic link owned by uid " +
                         std::to_string(link_st.st_uid));
  }
  UniqueFd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) throw_fs("cannot open " + named, path, errno);
  struct stat st {};
  if (::fstat(dir.get(), &st) != 0) throw_fs("cannot open " + named, path, errno);
  if (st.st_uid != euid) {
    throw UnsafeDirError(named + " is owned by uid " + std::to_string(st.st_uid) +
                         ", not by the gateway's user (uid " + std::to_string(euid) + ")");
  }
  if (made && ::fchmod(dir.get(), mode) != 0) throw_fs("cannot create " + named, path, errno);
  if (!made && (st.st_mode & 022) != 0) {
    throw UnsafeDirError(named + " is writable by group or others (mode " + octal_mode(st.st_mode) +
                         ")");
  }
  return dir;
}

namespace detail {

bool has_file_output_sources(const Value& alias_config) {
  const Value* output = alias_config.find("output");
  if (output == nullptr || !output->is_mapping()) return false;
  std::vector<std::string> sources;
  if (const Value* single = output->find("single_value"); single != nullptr) {
    if (std::string s = source_text(*single); !s.empty()) sources.push_back(std::move(s));
  }
  for (const Value& entry : entries_of(*output, "multiple_values")) {
    if (std::string s = source_text(entry); !s.empty()) sources.push_back(std::move(s));
  }
  for (const std::string& source : sources) {
    if (source.front() != '%') return true;
  }
  return false;
}

}  // namespace detail

bool needs_external_dir(const Value& alias_config) {
  if (!is_type(alias_config, "container")) return false;
  for (const Value& volume : entries_of(alias_config, "volumes")) {
    if (has_no_source(volume)) return true;
    const std::string source = source_text(volume);
    if (source.empty() || source.front() != '/') return true;
  }
  return false;
}

bool needs_auto_dir(const Value& alias_config) {
  if (!is_type(alias_config, "container")) return false;
  for (const Value& volume : entries_of(alias_config, "volumes")) {
    if (has_no_source(volume)) return true;
  }
  return false;
}

bool needs_run_dir(const Value& alias_config) {
  if (is_type(alias_config, "process")) {
    const Value* files = alias_config.find("files");
    if (files != nullptr && files->truthy()) return true;
    return detail::has_file_output_sources(alias_config);
  }
  if (is_type(alias_config, "container")) {
    return needs_external_dir(alias_config) || detail::has_file_output_sources(alias_config);
  }
  return false;
}

RunDir create(const std::string& shared_dir, const Value& alias_config,
              std::string_view correlation_id, const std::optional<Owner>& owner) {
  const UniqueFd shared = open_private_dir(shared_dir, kSharedDirMode, "SharedDir");
  // An ID that could name anything but one entry of SharedDir gets a fresh name instead.
  const std::string name =
      is_plain_file_name(correlation_id) ? std::string(correlation_id) : random_uuid();
  RunDir result;
  result.run_dir = (fs::path(shared_dir) / name).string();
  // Never an existing entry: whatever is there belongs to another execution, or was put there.
  result.fd = UniqueFd(make_dir_at(shared.get(), name.c_str(), kRunDirMode, owner));
  if (!result.fd) throw_fs("cannot create run directory", result.run_dir, errno);
  if (needs_auto_dir(alias_config)) {
    std::string auto_dir = result.run_dir + "/auto";
    const UniqueFd made(make_dir_at(result.fd.get(), "auto", kAutoDirMode, owner));
    if (!made) {
      // The caller gets no run directory to clean up, so the one made here must not stay
      // behind (a full SharedDir may have room for it but not for "auto").
      const int err = errno;
      result.fd = UniqueFd();
      ::unlinkat(shared.get(), name.c_str(), AT_REMOVEDIR);
      throw_fs("cannot create directory", auto_dir, err);
    }
    result.auto_dir = std::move(auto_dir);
  }
  return result;
}

void cleanup(const std::string& run_dir) noexcept {
  if (run_dir.empty()) return;
  try {
    // O_NOFOLLOW: a run directory that is itself a link is left in place, target untouched.
    UniqueFd fd(::open(run_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return;
    remove_contents(fd.get());
    fd.reset();
    ::rmdir(run_dir.c_str());
  } catch (const std::exception& e) {
    log::get_logger("tolvan").debug(std::string("Run-dir cleanup error (ignored): ") + e.what());
  } catch (...) {
    log::get_logger("tolvan").debug("Run-dir cleanup error (ignored): unknown error");
  }
}

}  // namespace tolvan::workspace
