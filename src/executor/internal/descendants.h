#pragma once

// Everything one process run starts, so that a run stopped at its time limit leaves nothing
// running: a background child that called setsid, a double fork whose middle process has
// exited, a daemon the command started on its way out.
//
// Each run gets a control group of its own, a child of the gateway's own group, when this host
// lets the gateway make one: cgroup v2 (killed whole with cgroup.kill, or frozen, killed and
// thawed on kernels without it), else the cgroup v1 freezer hierarchy (frozen, killed, thawed).
// The shell joins the group before it execs, and everything it starts is born into it; no
// setsid or double fork leaves it. Without a writable hierarchy (a read-only /sys/fs/cgroup in
// a container, ProtectControlGroups under systemd) the shell is made a child subreaper, so
// orphaned descendants stay below it, and at the kill /proc is walked for the run's processes:
// the shell's descendants, members of its process group, of any group or session led by one of
// them, and holders of the run's pipes. They are stopped as they are found, so none can fork
// behind the walk, and then killed.
//
// A run whose command ends by itself is left alone: what it started keeps running (aliases may
// start daemons), moved back to the gateway's own group before the run's group is removed.
//
// Thread-safety: one RunContainment per run; any number may be used concurrently.

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "value/unique_fd.h"

namespace tolvan::executor::detail {

enum class Containment {
  CgroupV2,  // a cgroup v2 group per run
  CgroupV1,  // a group per run in the cgroup v1 freezer hierarchy
  ProcWalk,  // no group: the shell is a subreaper, /proc is walked at the kill
};

/// The mechanism new runs use: the first of cgroup v2, cgroup v1 and the /proc walk that works
/// on this host. Decided on first use and logged once.
Containment containment() noexcept;

/// Whether this host offers `mode` to the gateway.
bool containment_available(Containment mode) noexcept;

/// The directory below which runs' groups of `mode` are made (the gateway's own group); empty
/// when the mode has no groups or is not available.
std::string containment_parent(Containment mode);

/// Makes new runs use `mode` (when available; otherwise the /proc walk), or the detected
/// mechanism again with nullopt. For tests.
void force_containment(std::optional<Containment> mode) noexcept;

/// Removes the empty groups kept for later runs; the next run makes a new one. The executor
/// calls it when it goes, tests before they count the groups left.
void release_spare_groups() noexcept;

class RunContainment {
 public:
  /// Gives the run a group: an empty one left by an earlier run, or a new one. Never throws:
  /// when no group can be made, this run is tracked through /proc instead (with a warning).
  RunContainment() noexcept;
  /// Ends the run's group. A group left empty by a run that ended by itself is kept for a
  /// later run (a bounded number of them). Otherwise it is removed: processes still in it after
  /// a normal end move to the gateway's own group first; a group that cannot be removed yet is
  /// retried when later runs start.
  ~RunContainment();
  RunContainment(const RunContainment&) = delete;
  RunContainment& operator=(const RunContainment&) = delete;

  Containment mode() const { return mode_; }

  /// The descriptor the child writes "0" to, to join the run's group before it execs; -1 when
  /// there is no group. Close-on-exec; open until the run ends.
  int join_fd() const { return join_.get(); }
  /// Whether the child must make itself a child subreaper (the /proc walk needs it).
  bool wants_subreaper() const { return mode_ == Containment::ProcWalk; }

  /// After the clone: `join_errno` is 0 when the child joined the group (it then made itself a
  /// subreaper instead, and this run falls back to the /proc walk).
  void started(int join_errno) noexcept;

  /// Kills `leader` (the run's shell, exited or not but not yet reaped, so its id and its
  /// process group id are still ours) and every process of the run. `pipe_inodes` are the
  /// inodes of the run's output pipes: a process holding one belongs to the run (used by the
  /// /proc walk). Bounded in time; never throws.
  void kill_all(pid_t leader, const std::vector<ino_t>& pipe_inodes) noexcept;

 private:
  Containment mode_ = Containment::ProcWalk;
  std::string dir_;           // the run's group directory; empty without one
  std::string parent_procs_;  // cgroup.procs of the gateway's own group
  UniqueFd join_;             // the group's cgroup.procs, for writing
  UniqueFd procs_;            // the same, for reading (cgroup v2 only)
  bool killed_ = false;
};

/// The run's processes found by walking /proc, stopped (SIGSTOP) as they are found and then
/// killed: `leader` and its descendants through parent links, members of its process group,
/// members of groups and sessions led by any of them, and (on the first pass) processes
/// holding one of `pipe_inodes`. Repeats until a pass finds nothing new, at most a bounded
/// number of passes. The gateway itself and PID 1 are never signalled. Returns how many
/// processes were killed. Exposed for tests.
int kill_run_by_proc_walk(pid_t leader, const std::vector<ino_t>& pipe_inodes) noexcept;

}  // namespace tolvan::executor::detail
