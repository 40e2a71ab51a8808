#include "executor/internal/descendants.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "executor/internal/runner.h"
#include "value/unique_fd.h"

namespace tolvan::executor::detail {

namespace {

using namespace std::chrono_literals;

// Groups are named "tolvan-run-{gateway pid}-{sequence}", so those of a gateway that is gone
// can be told from those of one that runs.
constexpr const char* kPrefix = "tolvan-run-";
// Kill passes over a group or /proc; each finds what the previous one missed.
constexpr int kMaxPasses = 50;
// How long a group is given to freeze, per pass.
constexpr auto kFreezeWait = 200ms;
// Groups that could not be removed yet (their processes were still dying); bounded.
constexpr std::size_t kMaxLingering = 1000;
// Empty groups of finished runs kept for later runs; bounded.
constexpr std::size_t kMaxSpareGroups = 64;

std::string errno_text(int err) {
  return std::strerror(err);
}

// ---------------------------------------------------------------------------------------------
// Small file helpers (cgroup files are tiny; /proc files are read in one go).

bool read_small(const std::string& path, std::string& out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  out.clear();
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return true;
}

bool write_small(const std::string& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

std::vector<pid_t> read_pids(const std::string& procs_file) {
  std::vector<pid_t> pids;
  std::string text;
  if (!read_small(procs_file, text)) return pids;
  const char* p = text.c_str();
  while (*p != '\0') {
    char* end = nullptr;
    const long v = std::strtol(p, &end, 10);
    if (end == p) break;
    if (v > 0) pids.push_back(static_cast<pid_t>(v));
    p = end;
    while (*p == '\n' || *p == ' ')
      ++p;
  }
  return pids;
}

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = s.find(sep, start);
    out.push_back(s.substr(start, at - start));
    if (at == std::string::npos) return out;
    start = at + 1;
  }
}

// ---------------------------------------------------------------------------------------------
// Hierarchies

struct Hierarchy {
  bool usable = false;
  std::string parent;  // the gateway's own group: runs' groups are made below it
  std::string why;     // why not usable
  bool has_kill = false;
  bool has_freeze = false;
  // Files of a run's group that freeze and thaw it, and what they read once frozen.
  const char* freeze_file = nullptr;
  const char* freeze_on = nullptr;
  const char* thaw = nullptr;
  const char* frozen_file = nullptr;
  const char* frozen_text = nullptr;
};

// The mount of the hierarchy: (mount point, root of the mount).
std::optional<std::pair<std::string, std::string>> find_mount(bool v2) {
  std::string text;
  if (!read_small("/proc/self/mountinfo", text)) return std::nullopt;
  for (const std::string& line : split(text, '\n')) {
    const std::vector<std::string> f = split(line, ' ');
    const auto sep = std::find(f.begin(), f.end(), "-");
    if (sep == f.end() || f.end() - sep < 4 || f.size() < 5) continue;
    const std::string& type = sep[1];
    if (v2 ? type != "cgroup2" : type != "cgroup") continue;
    if (!v2) {
      const std::vector<std::string> opts = split(sep[3], ',');
      if (std::find(opts.begin(), opts.end(), "freezer") == opts.end()) continue;
    }
    if (f[3].find('\\') != std::string::npos || f[4].find('\\') != std::string::npos) continue;
    return std::make_pair(f[4], f[3]);
  }
  return std::nullopt;
}

// The gateway's own group in the hierarchy, from /proc/self/cgroup.
std::optional<std::string> own_group(bool v2) {
  std::string text;
  if (!read_small("/proc/self/cgroup", text)) return std::nullopt;
  for (const std::string& line : split(text, '\n')) {
    const std::size_t a = line.find(':');
    const std::size_t b = a == std::string::npos ? a : line.find(':', a + 1);
    if (b == std::string::npos) continue;
    const std::string controllers = line.substr(a + 1, b - a - 1);
    const std::string path = line.substr(b + 1);
    if (v2) {
      if (line.compare(0, a, "0") == 0 && controllers.empty()) return path;
    } else {
      const std::vector<std::string> names = split(controllers, ',');
      if (std::find(names.begin(), names.end(), "freezer") != names.end()) return path;
    }
  }
  return std::nullopt;
}

Hierarchy detect(bool v2) {
  Hierarchy h;
  const char* name = v2 ? "cgroup v2" : "cgroup v1 freezer";
  const auto mount = find_mount(v2);
  const auto own = own_group(v2);
  if (!mount || !own) {
    h.why = std::string("no ") + name + " hierarchy";
    return h;
  }
  const auto& [point, root] = *mount;
  std::string rel;
  if (root == "/") {
    rel = *own;
  } else if (own->compare(0, root.size(), root) == 0 &&
             (own->size() == root.size() || (*own)[root.size()] == '/')) {
    rel = own->substr(root.size());
  } else {
    h.why = std::string("the gateway's ") + name + " group is not below the mount at " + point;
    return h;
  }
  if (rel.find("(deleted)") != std::string::npos) {
    h.why = std::string("the gateway's ") + name + " group has been removed";
    return h;
  }
  h.parent = point + (rel == "/" ? "" : rel);
  while (h.parent.size() > 1 && h.parent.back() == '/')
    h.parent.pop_back();

  // A probe group: can one be made here, and what does it offer?
  const std::string probe = h.parent + "/" + kPrefix + std::to_string(::getpid()) + "-probe";
  if (::mkdir(probe.c_str(), 0700) != 0 && errno != EEXIST) {
    h.why = "cannot create a group in " + h.parent + ": " + errno_text(errno);
    return h;
  }
  if (v2) {
    h.has_kill = ::access((probe + "/cgroup.kill").c_str(), W_OK) == 0;
    h.has_freeze = ::access((probe + "/cgroup.freeze").c_str(), W_OK) == 0;
    h.freeze_file = "cgroup.freeze", h.freeze_on = "1", h.thaw = "0";
    h.frozen_file = "cgroup.events", h.frozen_text = "frozen 1";
  } else {
    h.has_freeze = ::access((probe + "/freezer.state").c_str(), W_OK) == 0;
    h.freeze_file = "freezer.state", h.freeze_on = "FROZEN", h.thaw = "THAWED";
    h.frozen_file = "freezer.state", h.frozen_text = "FROZEN";
  }
  ::rmdir(probe.c_str());
  if (!v2 && !h.has_freeze) {
    h.why = "the cgroup v1 freezer hierarchy offers no freezer.state";
    return h;
  }
  h.usable = true;
  return h;
}

const Hierarchy& hierarchy(Containment mode) {
  static const Hierarchy v2 = detect(true);
  static const Hierarchy v1 = detect(false);
  return mode == Containment::CgroupV2 ? v2 : v1;
}

// -1: no forced mode; otherwise the forced Containment.
std::atomic<int> g_forced{-1};

// ---------------------------------------------------------------------------------------------
// Group removal

// Removes the group `dir`, first moving what is still in it to `parent_procs` when `evacuate`.
// `attempts` tries, with a growing pause between them. True when the group is gone.
bool remove_group(const std::string& dir, const std::string& parent_procs, bool evacuate,
                  int attempts) {
  auto pause = 1ms;
  for (int i = 0; i < attempts; ++i) {
    if (::rmdir(dir.c_str()) == 0 || errno == ENOENT) return true;
    if (errno != EBUSY) {
      app_log().warning("Cannot remove the control group " + dir + ": " + errno_text(errno));
      return true;  // nothing a retry would change
    }
    if (evacuate) {
      for (const pid_t pid : read_pids(dir + "/cgroup.procs"))
        write_small(parent_procs, std::to_string(pid));
    }
    if (i + 1 < attempts) {
      std::this_thread::sleep_for(pause);
      pause = std::min(pause * 2, 64ms);
    }
  }
  return false;
}

std::mutex g_lingering_mutex;
std::vector<std::pair<std::string, std::string>> g_lingering;  // (group, parent's procs file)

void linger(const std::string& dir, const std::string& parent_procs) {
  std::lock_guard lock(g_lingering_mutex);
  if (g_lingering.size() >= kMaxLingering) {
    app_log().warning("Cannot remove the control group " + dir + ": it still holds processes");
    return;
  }
  g_lingering.emplace_back(dir, parent_procs);
}

void retry_lingering() {
  std::unique_lock lock(g_lingering_mutex, std::try_to_lock);
  if (!lock.owns_lock() || g_lingering.empty()) return;
  std::erase_if(g_lingering, [](const auto& entry) {
    return remove_group(entry.first, entry.second, /*evacuate=*/true, 1);
  });
}

// ---------------------------------------------------------------------------------------------
// Spare groups
//
// Making a group and removing it again costs a run more than the rest of its bookkeeping, so
// the group of a run that ended by itself and left nothing behind is kept, with its
// cgroup.procs open, and handed to a later run. A group that held processes at its end (a
// killed run, a daemon that had to be moved out) is removed as before.

struct SpareGroup {
  std::string dir;
  Containment mode = Containment::ProcWalk;
  UniqueFd join;   // cgroup.procs, written by a new run's shell
  UniqueFd procs;  // cgroup.procs, read to see whether the group is empty
};

class SpareGroups {
 public:
  std::optional<SpareGroup> take(Containment mode) {
    std::lock_guard lock(mutex_);
    for (auto it = groups_.rbegin(); it != groups_.rend(); ++it) {
      if (it->mode != mode) continue;
      SpareGroup group = std::move(*it);
      groups_.erase(std::next(it).base());
      return group;
    }
    return std::nullopt;
  }

  // False, leaving `group` with the caller, when enough are kept already.
  bool keep(SpareGroup& group) {
    std::lock_guard lock(mutex_);
    if (groups_.size() >= kMaxSpareGroups) return false;
    groups_.push_back(std::move(group));
    return true;
  }

  std::vector<SpareGroup> take_all() {
    std::lock_guard lock(mutex_);
    return std::exchange(groups_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<SpareGroup> groups_;
};

SpareGroups& spares() {
  // Never destroyed: runs may still end while the program exits.
  static auto* const groups = new SpareGroups;
  return *groups;
}

// Whether nothing is left in a finished run's group. cgroup v2 answers a reread of the open
// cgroup.procs; v1 serves a list cached when the file was opened, so it is read afresh.
bool group_is_empty(const SpareGroup& group) {
  if (group.mode == Containment::CgroupV1) {
    std::string text;
    return read_small(group.dir + "/cgroup.procs", text) && text.empty();
  }
  if (!group.procs) return false;
  char byte;
  ssize_t n;
  do {
    n = ::pread(group.procs.get(), &byte, 1, 0);
  } while (n < 0 && errno == EINTR);
  return n == 0;
}

// A new group for a run, with its cgroup.procs open; nullopt (with a warning) when it cannot be
// made.
std::optional<SpareGroup> make_group(const Hierarchy& h, Containment mode) {
  static std::atomic<unsigned long long> sequence{0};
  SpareGroup group;
  group.mode = mode;
  group.dir = h.parent + "/" + kPrefix + std::to_string(::getpid()) + "-" +
              std::to_string(sequence.fetch_add(1, std::memory_order_relaxed) + 1);
  if (::mkdir(group.dir.c_str(), 0700) != 0) {
    app_log().warning("Cannot create the control group " + group.dir + " (" + errno_text(errno) +
                      "); this run is tracked through /proc");
    return std::nullopt;
  }
  const std::string procs = group.dir + "/cgroup.procs";
  group.join.reset(::open(procs.c_str(), O_WRONLY | O_CLOEXEC));
  if (!group.join) {
    app_log().warning("Cannot open " + procs + " (" + errno_text(errno) +
                      "); this run is tracked through /proc");
    ::rmdir(group.dir.c_str());
    return std::nullopt;
  }
  // Without it the group is simply not kept for another run.
  if (mode == Containment::CgroupV2) group.procs.reset(::open(procs.c_str(), O_RDONLY | O_CLOEXEC));
  return group;
}

// Groups of gateways that are gone (a crash leaves them behind) are removed on first use.
void sweep_stale(const Hierarchy& h) {
  DIR* d = ::opendir(h.parent.c_str());
  if (d == nullptr) return;
  const std::string prefix = kPrefix;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    const long owner = std::strtol(name.c_str() + prefix.size(), nullptr, 10);
    if (owner <= 0 || owner == ::getpid()) continue;
    if (::kill(static_cast<pid_t>(owner), 0) == 0 || errno != ESRCH) continue;
    remove_group(h.parent + "/" + name, h.parent + "/cgroup.procs", /*evacuate=*/true, 1);
  }
  ::closedir(d);
}

Containment detected() {
  static const Containment mode = [] {
    for (const Containment m : {Containment::CgroupV2, Containment::CgroupV1}) {
      const Hierarchy& h = hierarchy(m);
      if (!h.usable) continue;
      sweep_stale(h);
      app_log().info(std::string("Process runs are contained in a control group each, below ") +
                     h.parent + (m == Containment::CgroupV2 ? " (cgroup v2)" : " (cgroup v1)"));
      return m;
    }
    app_log().info("No control group can be made for process runs (" +
                   hierarchy(Containment::CgroupV2).why + "; " +
                   hierarchy(Containment::CgroupV1).why +
                   "); the processes of a run stopped at its time limit are found through /proc");
    return Containment::ProcWalk;
  }();
  return mode;
}

// Freezes the group, kills what is in it and thaws it, until it is empty. Frozen processes
// can neither fork nor exit, so the ids read are the group's and none is missed.
bool freeze_kill_thaw(const std::string& dir, const Hierarchy& h) {
  for (int pass = 0; pass < kMaxPasses; ++pass) {
    bool frozen = false;
    if (h.has_freeze && write_small(dir + "/" + h.freeze_file, h.freeze_on)) {
      const auto until = std::chrono::steady_clock::now() + kFreezeWait;
      std::string state;
      while (!(frozen = read_small(dir + "/" + h.frozen_file, state) &&
                        state.find(h.frozen_text) != std::string::npos) &&
             std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(1ms);
      }
    }
    const std::vector<pid_t> pids = read_pids(dir + "/cgroup.procs");
    for (const pid_t pid : pids)
      ::kill(pid, SIGKILL);
    if (h.has_freeze) write_small(dir + "/" + h.freeze_file, h.thaw);
    if (pids.empty()) return true;
    std::this_thread::sleep_for(frozen ? 1ms : 5ms);
  }
  return false;
}

// ---------------------------------------------------------------------------------------------
// The /proc walk

struct ProcInfo {
  pid_t pid = 0;
  pid_t ppid = 0;
  pid_t pgrp = 0;
  pid_t session = 0;
  unsigned long long start = 0;  // start time in clock ticks since boot: the process's identity
};

bool read_stat(pid_t pid, ProcInfo& info) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[1024];
  const ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return false;
  buf[n] = '\0';
  // "pid (comm) state ppid pgrp session tty tpgid flags minflt cminflt majflt cmajflt utime
  // stime cutime cstime priority nice threads itrealvalue starttime ..."; comm may hold anything.
  const char* close = std::strrchr(buf, ')');
  if (close == nullptr) return false;
  char state = 0;
  int ppid = 0;
  int pgrp = 0;
  int session = 0;
  unsigned long long start = 0;
  if (std::sscanf(close + 1,
                  " %c %d %d %d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %*d %*d %llu",
                  &state, &ppid, &pgrp, &session, &start) != 5) {
    return false;
  }
  info = ProcInfo{pid, ppid, pgrp, session, start};
  return true;
}

std::vector<ProcInfo> scan_proc() {
  std::vector<ProcInfo> out;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return out;
  while (const dirent* e = ::readdir(d)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    ProcInfo info;
    if (read_stat(static_cast<pid_t>(pid), info)) out.push_back(info);
  }
  ::closedir(d);
  return out;
}

bool holds_pipe(pid_t pid, const std::vector<ino_t>& inodes) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return false;
  bool found = false;
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    char link[64];
    const ssize_t n = ::readlinkat(::dirfd(d), e->d_name, link, sizeof link - 1);
    if (n <= 0) continue;
    link[n] = '\0';
    unsigned long long ino = 0;
    if (std::sscanf(link, "pipe:[%llu]", &ino) == 1 &&
        std::find(inodes.begin(), inodes.end(), static_cast<ino_t>(ino)) != inodes.end()) {
      found = true;
      break;
    }
  }
  ::closedir(d);
  return found;
}

std::atomic<bool> g_no_pidfd_open{false};

// One process of the run, held by a pidfd so that the signals reach it and not a process that
// has taken over its id.
struct Member {
  unsigned long long start = 0;
  int pidfd = -1;
};

void signal_member(pid_t pid, const Member& m, int sig) {
  if (m.pidfd >= 0) {
    syscall(SYS_pidfd_send_signal, m.pidfd, sig, nullptr, 0);
  } else {
    ::kill(pid, sig);
  }
}

}  // namespace

int kill_run_by_proc_walk(pid_t leader, const std::vector<ino_t>& pipe_inodes) noexcept {
  try {
    const pid_t self = ::getpid();
    std::map<pid_t, Member> members;

    // Takes `p` into the run and stops it. False when it has gone or its id was reused.
    const auto adopt = [&](const ProcInfo& p) {
      Member m{p.start, -1};
      if (!g_no_pidfd_open.load(std::memory_order_relaxed)) {
        m.pidfd = static_cast<int>(syscall(SYS_pidfd_open, p.pid, 0));
        if (m.pidfd < 0 && errno == ENOSYS) g_no_pidfd_open.store(true);
        if (m.pidfd < 0 && errno == ESRCH) return false;
      }
      ProcInfo again;
      if (!read_stat(p.pid, again) || again.start != p.start) {
        if (m.pidfd >= 0) ::close(m.pidfd);
        return false;
      }
      signal_member(p.pid, m, SIGSTOP);
      members.emplace(p.pid, m);
      return true;
    };

    ProcInfo first;
    if (read_stat(leader, first)) adopt(first);
    const auto belongs = [&](const ProcInfo& p) {
      return members.count(p.ppid) != 0 || p.pgrp == leader || members.count(p.pgrp) != 0 ||
             members.count(p.session) != 0;
    };
    for (int pass = 0; pass < kMaxPasses; ++pass) {
      const std::vector<ProcInfo> procs = scan_proc();
      bool grew = false;
      // A child may be listed before its parent: go over the list until it adds nothing.
      for (bool changed = true; changed;) {
        changed = false;
        for (const ProcInfo& p : procs) {
          if (p.pid == self || p.pid <= 1 || members.count(p.pid) != 0 || !belongs(p)) continue;
          if (adopt(p)) changed = grew = true;
        }
        if (!changed && pass == 0 && !pipe_inodes.empty()) {
          // Processes holding the run's pipes, whatever became of their ancestors.
          for (const ProcInfo& p : procs) {
            if (p.pid == self || p.pid <= 1 || members.count(p.pid) != 0) continue;
            if (holds_pipe(p.pid, pipe_inodes) && adopt(p)) changed = grew = true;
          }
        }
      }
      if (!grew && pass > 0) break;
    }
    int killed = 0;
    for (auto& [pid, m] : members) {
      signal_member(pid, m, SIGKILL);
      if (m.pidfd >= 0) ::close(m.pidfd);
      ++killed;
    }
    return killed;
  } catch (...) {
    ::kill(-leader, SIGKILL);
    return 0;
  }
}

Containment containment() noexcept {
  const int forced = g_forced.load(std::memory_order_relaxed);
  if (forced >= 0) {
    const auto mode = static_cast<Containment>(forced);
    return containment_available(mode) ? mode : Containment::ProcWalk;
  }
  try {
    return detected();
  } catch (...) {
    return Containment::ProcWalk;
  }
}

bool containment_available(Containment mode) noexcept {
  if (mode == Containment::ProcWalk) return true;
  try {
    return hierarchy(mode).usable;
  } catch (...) {
    return false;
  }
}

std::string containment_parent(Containment mode) {
  if (!containment_available(mode) || mode == Containment::ProcWalk) return {};
  return hierarchy(mode).parent;
}

void force_containment(std::optional<Containment> mode) noexcept {
  g_forced.store(mode ? static_cast<int>(*mode) : -1, std::memory_order_relaxed);
}

RunContainment::RunContainment() noexcept {
  try {
    retry_lingering();
    const Containment mode = containment();
    if (mode == Containment::ProcWalk) return;
    const Hierarchy& h = hierarchy(mode);
    std::optional<SpareGroup> group = spares().take(mode);
    if (!group) group = make_group(h, mode);
    if (!group) return;
    dir_ = std::move(group->dir);
    join_ = std::move(group->join);
    procs_ = std::move(group->procs);
    parent_procs_ = h.parent + "/cgroup.procs";
    mode_ = mode;
  } catch (...) {
    mode_ = Containment::ProcWalk;
  }
}

RunContainment::~RunContainment() {
  if (dir_.empty()) return;
  try {
    if (!killed_ && mode_ != Containment::ProcWalk) {
      SpareGroup group{dir_, mode_, std::move(join_), std::move(procs_)};
      if (group_is_empty(group) && spares().keep(group)) return;
    }
    join_.reset();
    procs_.reset();
    // After a kill the processes are on their way out and are waited for; after a normal end
    // what the command left running moves to the gateway's group.
    if (!remove_group(dir_, parent_procs_, /*evacuate=*/!killed_, killed_ ? 9 : 4)) {
      linger(dir_, parent_procs_);
    }
  } catch (...) {
  }
}

void RunContainment::started(int join_errno) noexcept {
  if (join_errno == 0 || dir_.empty()) return;
  app_log().warning("The command could not join the control group " + dir_ + " (" +
                    errno_text(join_errno) + "); this run is tracked through /proc");
  mode_ = Containment::ProcWalk;
}

void release_spare_groups() noexcept {
  // Runs at exit too, when the hierarchies and the logger may be gone already: the groups are
  // empty, so a plain rmdir does, and one that fails is swept by the next gateway.
  try {
    for (const SpareGroup& group : spares().take_all())
      ::rmdir(group.dir.c_str());
  } catch (...) {
  }
}

void RunContainment::kill_all(pid_t leader, const std::vector<ino_t>& pipe_inodes) noexcept {
  killed_ = true;
  try {
    if (mode_ != Containment::ProcWalk) {
      const Hierarchy& h = hierarchy(mode_);
      // The shell and its process group at once: nothing of theirs can be outside the group.
      ::kill(-leader, SIGKILL);
      if (h.has_kill && write_small(dir_ + "/cgroup.kill", "1")) return;
      if (freeze_kill_thaw(dir_, h)) return;
      app_log().warning("The control group " + dir_ +
                        " still holds processes after the kill; walking /proc for them");
    }
  } catch (...) {
  }
  kill_run_by_proc_walk(leader, pipe_inodes);
  ::kill(-leader, SIGKILL);
}

}  // namespace tolvan::executor::detail
