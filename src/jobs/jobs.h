#pragma once

// The job store: runs started asynchronously, kept with their answers for a while.
//
// A job is added when an asynchronous run is admitted (`admit`), becomes visible once its run
// has started (`start`), and ends with the answer the synchronous request would have had
// (`finish`). That answer is stored as a file of its own under the store's directory (mode
// 0600, written beside its place and renamed in; the directory, 0700, is made when the first
// answer is stored), never held in memory. A finished job is kept `retention` seconds after its
// end, then forgotten together with its file; with 0 it is forgotten as soon as it ends. At
// most `max_jobs` are kept: admitting one more forgets the job that finished first, and is
// refused when every kept job is still running. Every job belongs to one owner; a job asked for
// by anyone else does not exist for them.
//
// The store's directory is removed when the store is made: answers never outlive the gateway
// that ran them.
//
// Failure: storing an answer that cannot be written logs the problem and keeps the job
// without it (its result then reads as missing); no call throws for a missing job.
// Thread-safety: every member may be called from any thread at once. Callbacks given to
// `when_ended` run on the thread that ends the job or on the store's own timer thread, never
// under the store's lock.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "executor/run_control.h"
#include "executor/spool.h"

namespace tolvan::jobs {

enum class Status { Running, Finished, Cancelled };

/// "running", "finished" or "cancelled".
const char* status_name(Status status);

/// An answer as the client gets it: status line, headers and body (from `body_spool` when set).
struct Result {
  int status = 200;
  std::optional<std::string> reason;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::shared_ptr<const executor::Spool> body_spool;
};

/// What is known of a job, as of the call.
struct JobInfo {
  std::string id;
  std::string alias;
  Status status = Status::Running;
  std::chrono::system_clock::time_point started;
  std::optional<std::chrono::system_clock::time_point> finished;
  std::optional<int> http_status;
  std::optional<std::int64_t> exit_code;
};

struct Settings {
  /// Where answers are stored (SharedDir/.jobs).
  std::filesystem::path dir;
  /// Where a loaded answer's large body is spooled (SharedDir).
  std::string spool_dir;
  std::int64_t retention_seconds = 600;
  std::size_t max_jobs = 1000;
};

/// The store's numbers of kept jobs, by status (jobs admitted but not started count as running).
struct Counts {
  std::uint64_t running = 0;
  std::uint64_t finished = 0;
  std::uint64_t cancelled = 0;
};

class JobStore {
 public:
  /// Removes `settings.dir` and whatever is in it.
  explicit JobStore(Settings settings);
  /// Stops the timer thread; callbacks still pending are called first.
  ~JobStore();
  JobStore(const JobStore&) = delete;
  JobStore& operator=(const JobStore&) = delete;

  /// Makes room for a new job `id` of `owner`, not visible yet. When `max_jobs` are kept, the
  /// job that finished first is forgotten; false, with nothing changed, when all are running.
  /// `keep` is held as long as the job is kept (the job's hold on its id); `control` is how a
  /// DELETE stops its run.
  bool admit(const std::string& id, std::string owner, std::string alias,
             std::shared_ptr<executor::RunControl> control, std::shared_ptr<void> keep);
  /// The job's run has started: it is visible from now on, `started` now.
  void start(const std::string& id);
  /// Forgets a job whose run never started (its request was refused).
  void discard(const std::string& id) noexcept;
  /// The run ended with `result`: stores it and wakes those waiting for the end. The job is
  /// `cancelled` when its run was stopped by `cancel`.
  void finish(const std::string& id, const Result& result, std::optional<std::int64_t> exit_code,
              bool cancelled) noexcept;

  /// The job, when it exists, has started and belongs to `owner`.
  std::optional<JobInfo> find(const std::string& id, const std::string& owner) const;
  /// The jobs of `owner`, newest first.
  std::vector<JobInfo> list(const std::string& owner) const;
  /// The stored answer of an ended job of `owner`; nullopt when there is none. Throws
  /// std::system_error when the stored file cannot be read.
  std::optional<Result> result(const std::string& id, const std::string& owner) const;

  enum class Removal { NotFound, Cancelling, Forgotten };
  /// A running job of `owner` is cancelled (its run is asked to stop; it ends later); an ended
  /// one is forgotten with its answer.
  Removal remove(const std::string& id, const std::string& owner);

  /// Calls `then` once the job `id` has ended or been forgotten, or at `deadline`, whichever
  /// comes first; at once (on this thread) when it is not running.
  void when_ended(const std::string& id, std::chrono::steady_clock::time_point deadline,
                  std::function<void()> then);
  /// Calls every pending `when_ended` callback now, and later ones at once (the gateway is
  /// shutting down).
  void release_waiters() noexcept;

  Counts counts() const;
  const Settings& settings() const { return settings_; }

 private:
  using SteadyClock = std::chrono::steady_clock;

  struct Job {
    std::string owner;
    std::string alias;
    Status status = Status::Running;
    bool visible = false;
    std::chrono::system_clock::time_point started;
    std::optional<std::chrono::system_clock::time_point> finished;
    SteadyClock::time_point ended_at;  // for retention and eviction
    std::optional<int> http_status;
    std::optional<std::int64_t> exit_code;
    bool stored = false;
    std::shared_ptr<executor::RunControl> control;
    std::shared_ptr<void> keep;
  };
  struct Waiter {
    std::string id;
    SteadyClock::time_point deadline;
    std::function<void()> then;
  };

  // Call with the lock held; the job's file is removed and its hold released by the caller,
  // outside the lock, through the returned job.
  std::optional<Job> take(const std::string& id);
  void forget_files(const std::string& id) const noexcept;
  void store_file(const std::string& id, const Result& result) const;
  std::vector<std::function<void()>> take_waiters(const std::string& id);
  void timer_loop();

  const Settings settings_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::map<std::string, Job> jobs_;
  std::vector<Waiter> waiters_;
  bool stopping_ = false;
  bool released_ = false;  // waiters are not kept any more
  std::thread timer_;
};

}  // namespace tolvan::jobs
