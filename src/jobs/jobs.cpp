/*
 * Keeps asynchronous jobs in a map guarded by one mutex, and writes each ended job's answer to its
 * own file under the store's directory so it can be read back on request. admit, start and finish
 * move a job from hidden to visible to ended, while find, list, result and remove answer only the
 * job's owner. A timer thread, started by the constructor, sleeps on a condition variable until
 * the earliest retention expiry or waiter deadline, then forgets expired jobs and fires due
 * waiters. Jobs and waiters are taken out under the lock, but files are removed and callbacks run
 * only after the lock is released.
 */
#include "jobs/jobs.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <system_error>

#include "value/json.h"
#include "value/log.h"
#include "value/unique_fd.h"
#include "value/value.h"

namespace tolvan::jobs {

namespace {

// The logger reference is looked up once, on first use, and then cached in a function-local
// static.
log::Logger& app_log() {
  static log::Logger& logger = log::get_logger("tolvan");
  return logger;
}

// errno is read at the throw, so this must be called right after the failing system call, before
// anything else can change errno.
[[noreturn]] void fail(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// Loops because write may accept only part of the bytes; EINTR retries the same call, and any
// other error throws with the path.
void write_all(int fd, std::string_view bytes, const std::string& path) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail("cannot write " + path);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// The first line of a stored answer: its status line and headers.
std::string head_line(const Result& result) {
  // Headers become two-element sequences rather than a mapping, so their order and any repeated
  // names survive; parse_head reads them back as pairs.
  Sequence headers;
  for (const auto& [name, value] : result.headers)
    headers.emplace_back(Sequence{name, value});
  // A missing reason is stored as null, which parse_head leaves unset instead of turning it into
  // an empty string.
  const Value head = Mapping{{"status", result.status},
                             {"reason", result.reason ? Value(*result.reason) : Value()},
                             {"headers", std::move(headers)}};
  // The trailing newline ends the head: result() splits the file at its first newline, so
  // everything after it is body.
  return to_json(head) + "\n";
}

Result parse_head(std::string_view line) {
  const Value head = parse_json(line);
  Result result;
  // Fields absent from the head fall back to status 500, no reason and no headers; a header pair
  // with fewer than two items throws from at().
  result.status = static_cast<int>(head.get_or("status", Value(500)).as_int());
  const Value reason = head.get_or("reason", Value());
  if (reason.is_string()) result.reason = reason.as_string();
  const Value headers = head.get_or("headers", Value(Sequence{}));
  for (const Value& pair : headers.as_sequence()) {
    const Sequence& kv = pair.as_sequence();
    result.headers.emplace_back(kv.at(0).as_string(), kv.at(1).as_string());
  }
  return result;
}

}  // namespace

// Every enumerator returns from inside the switch; the final return only covers a value outside
// the enum.
const char* status_name(Status status) {
  switch (status) {
    case Status::Running:
      return "running";
    case Status::Finished:
      return "finished";
    case Status::Cancelled:
      return "cancelled";
  }
  return "running";
}

// Clearing the directory never throws: a failure is only logged, and the store still starts.
JobStore::JobStore(Settings settings) : settings_(std::move(settings)) {
  std::error_code ec;
  std::filesystem::remove_all(settings_.dir, ec);
  if (ec) {
    app_log().warning("Cannot remove the stored job results in " + settings_.dir.string() + ": " +
                      ec.message());
  }
  // timer_ is declared last, so every other member is already built when the thread starts reading
  // settings_ and the shared state.
  timer_ = std::thread([this] { timer_loop(); });
}

// stopping_ is set under the lock so the timer loop cannot miss it between its check and its wait;
// join waits for any callbacks the loop is running, and release_waiters then calls whatever is
// left.
JobStore::~JobStore() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  timer_.join();
  release_waiters();
}

bool JobStore::admit(const std::string& id, std::string owner, std::string alias,
                     std::shared_ptr<executor::RunControl> control, std::shared_ptr<void> keep) {
  std::optional<Job> evicted;
  std::string evicted_id;
  {
    std::lock_guard lock(mutex_);
    if (jobs_.contains(id)) return false;
    // Eviction picks the non-running job with the earliest ended_at. With max_jobs 2, where a
    // ended at 5 s and b at 3 s, b is forgotten. Running jobs are never evicted, so a store full
    // of them refuses.
    if (jobs_.size() >= settings_.max_jobs) {
      auto oldest = jobs_.end();
      for (auto it = jobs_.begin(); it != jobs_.end(); ++it) {
        if (it->second.status == Status::Running) continue;
        if (oldest == jobs_.end() || it->second.ended_at < oldest->second.ended_at) oldest = it;
      }
      if (oldest == jobs_.end()) return false;
      evicted_id = oldest->first;
      // The evicted job leaves the map here, but its keep hold is dropped only when evicted goes
      // out of scope, after the lock is released.
      evicted = take(evicted_id);
    }
    Job job;
    job.owner = std::move(owner);
    job.alias = std::move(alias);
    job.started = std::chrono::system_clock::now();
    job.control = std::move(control);
    job.keep = std::move(keep);
    jobs_.emplace(id, std::move(job));
  }
  if (evicted && evicted->stored) forget_files(evicted_id);
  return true;
}

void JobStore::start(const std::string& id) {
  std::lock_guard lock(mutex_);
  const auto it = jobs_.find(id);
  if (it == jobs_.end()) return;
  // Until this point find, list, result and remove treat the job as absent; started is reset so it
  // marks when the run began, not when it was admitted.
  it->second.visible = true;
  it->second.started = std::chrono::system_clock::now();
}

void JobStore::discard(const std::string& id) noexcept {
  // The taken job and callbacks are held in locals, so the job's holds are released and the
  // callbacks run after the lock is dropped.
  std::optional<Job> gone;
  std::vector<std::function<void()>> waiting;
  {
    std::lock_guard lock(mutex_);
    gone = take(id);
    waiting = take_waiters(id);
  }
  for (auto& then : waiting)
    then();
}

void JobStore::finish(const std::string& id, const Result& result,
                      std::optional<std::int64_t> exit_code, bool cancelled) noexcept {
  bool stored = false;
  // The file is written before the lock is taken, so slow storage never blocks other callers; a
  // write failure leaves stored false and the job kept without an answer.
  if (settings_.retention_seconds > 0) {
    try {
      store_file(id, result);
      stored = true;
    } catch (const std::exception& e) {
      app_log().error(std::string("Cannot store the result of job ") + id + ": " + e.what());
    }
  }
  std::optional<Job> gone;
  bool orphaned_file = false;
  std::vector<std::function<void()>> waiting;
  {
    std::lock_guard lock(mutex_);
    const auto it = jobs_.find(id);
    if (it != jobs_.end()) {
      Job& job = it->second;
      job.status = cancelled ? Status::Cancelled : Status::Finished;
      job.finished = std::chrono::system_clock::now();
      // ended_at uses the steady clock so retention and eviction ignore wall-clock changes, while
      // finished keeps wall time for JobInfo.
      job.ended_at = SteadyClock::now();
      job.http_status = result.status;
      job.exit_code = exit_code;
      job.stored = stored;
      job.control.reset();
      // With no retention the job is forgotten the moment it ends, and no file was written for it.
      if (settings_.retention_seconds <= 0) gone = take(id);
    } else {
      // If the job was removed or discarded while its answer was being written, the new file
      // belongs to no job and is unlinked below.
      orphaned_file = stored;  // forgotten meanwhile
    }
    waiting = take_waiters(id);
  }
  // Wakes the timer so it recomputes its next wake-up with this job's new expiry.
  wake_.notify_all();
  if (orphaned_file) forget_files(id);
  for (auto& then : waiting)
    then();
}

std::optional<JobInfo> JobStore::find(const std::string& id, const std::string& owner) const {
  std::lock_guard lock(mutex_);
  const auto it = jobs_.find(id);
  // A job of another owner and one not yet started both give the same nullopt as a missing job, so
  // callers cannot tell these cases apart.
  if (it == jobs_.end() || !it->second.visible || it->second.owner != owner) return std::nullopt;
  const Job& job = it->second;
  return JobInfo{id,           job.alias,       job.status,   job.started,
                 job.finished, job.http_status, job.exit_code};
}

std::vector<JobInfo> JobStore::list(const std::string& owner) const {
  std::vector<JobInfo> out;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, job] : jobs_) {
      if (!job.visible || job.owner != owner) continue;
      out.push_back(JobInfo{id, job.alias, job.status, job.started, job.finished, job.http_status,
                            job.exit_code});
    }
  }
  // Sorted outside the lock; stable_sort keeps the map's id order among jobs that started at the
  // same instant.
  std::stable_sort(out.begin(), out.end(),
                   [](const JobInfo& a, const JobInfo& b) { return a.started > b.started; });
  return out;
}

std::optional<Result> JobStore::result(const std::string& id, const std::string& owner) const {
  {
    std::lock_guard lock(mutex_);
    const auto it = jobs_.find(id);
    // Checked under the lock, but the file is read after the lock is released, so the job may be
    // forgotten in between; that case shows up as ENOENT below.
    if (it == jobs_.end() || !it->second.visible || it->second.owner != owner ||
        it->second.status == Status::Running || !it->second.stored) {
      return std::nullopt;
    }
  }
  const std::string path = (settings_.dir / id).string();
  // O_NOFOLLOW makes the open fail if a symbolic link stands at the path.
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) {
    if (errno == ENOENT) return std::nullopt;  // forgotten meanwhile
    fail("cannot open " + path);
  }
  // The head is gathered across reads until its newline; a head growing past 1 MiB without one
  // counts as a malformed file.
  constexpr std::size_t kHeadLimit = 1 << 20;
  std::string buf(64 * 1024, '\0');
  std::string head;
  std::optional<Result> result;
  auto body = std::make_shared<executor::Spool>(settings_.spool_dir);
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail("cannot read " + path);
    if (n == 0) break;
    std::string_view part(buf.data(), static_cast<std::size_t>(n));
    if (!result) {
      // On the chunk holding the newline, substr(0, nl) completes the head and the bytes after the
      // newline go to the body; with npos the whole chunk joins the head.
      const std::size_t nl = part.find('\n');
      head.append(part.substr(0, nl));
      if (nl == std::string_view::npos) {
        if (head.size() > kHeadLimit) throw std::runtime_error("malformed result file " + path);
        continue;
      }
      result = parse_head(head);
      part.remove_prefix(nl + 1);
    }
    body->append(part);
  }
  // An empty file, or one with no newline at all, never yields a head.
  if (!result) throw std::runtime_error("malformed result file " + path);
  // The spool decides whether the body stayed in memory: a small body is copied into body, a large
  // one is handed over as body_spool.
  if (body->in_file()) {
    result->body_spool = std::move(body);
  } else {
    result->body = std::string(body->memory());
  }
  return result;
}

JobStore::Removal JobStore::remove(const std::string& id, const std::string& owner) {
  std::optional<Job> gone;
  std::vector<std::function<void()>> waiting;
  {
    std::lock_guard lock(mutex_);
    const auto it = jobs_.find(id);
    if (it == jobs_.end() || !it->second.visible || it->second.owner != owner) {
      return Removal::NotFound;
    }
    // A running job is only asked to stop and stays in the store; its later finish call records it
    // as cancelled and wakes its waiters.
    if (it->second.status == Status::Running) {
      if (it->second.control) it->second.control->cancel();
      return Removal::Cancelling;
    }
    gone = take(id);
    waiting = take_waiters(id);
  }
  // gone is always set here, since the job was found under the same lock.
  if (gone->stored) forget_files(id);
  for (auto& then : waiting)
    then();
  return Removal::Forgotten;
}

void JobStore::when_ended(const std::string& id, SteadyClock::time_point deadline,
                          std::function<void()> then) {
  {
    std::lock_guard lock(mutex_);
    const auto it = jobs_.find(id);
    // A waiter is queued only for a running job, and only while the store is neither stopping nor
    // released; otherwise then runs at once on the caller's thread, outside the lock.
    if (it != jobs_.end() && it->second.status == Status::Running && !stopping_ && !released_) {
      waiters_.push_back({id, deadline, std::move(then)});
      // Wakes the timer, which might otherwise sleep past this deadline.
      wake_.notify_all();
      return;
    }
  }
  then();
}

void JobStore::release_waiters() noexcept {
  std::vector<Waiter> all;
  {
    std::lock_guard lock(mutex_);
    // Setting released_ under the same lock as the swap means no waiter can be queued afterwards
    // and then left uncalled.
    released_ = true;
    all.swap(waiters_);
  }
  for (Waiter& w : all)
    w.then();
}

Counts JobStore::counts() const {
  Counts c;
  std::lock_guard lock(mutex_);
  for (const auto& [id, job] : jobs_) {
    switch (job.status) {
      case Status::Running:
        ++c.running;
        break;
      case Status::Finished:
        ++c.finished;
        break;
      case Status::Cancelled:
        ++c.cancelled;
        break;
    }
  }
  return c;
}

std::optional<JobStore::Job> JobStore::take(const std::string& id) {
  const auto it = jobs_.find(id);
  if (it == jobs_.end()) return std::nullopt;
  Job job = std::move(it->second);
  jobs_.erase(it);
  return job;
}

// Compacts waiters_ in place: entries for id are moved out and the rest slide forward over them.
// With waiters x, y, x and id x, two callbacks are returned and only y remains.
std::vector<std::function<void()>> JobStore::take_waiters(const std::string& id) {
  std::vector<std::function<void()>> out;
  auto keep = waiters_.begin();
  for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
    if (it->id == id) {
      out.push_back(std::move(it->then));
    } else {
      if (keep != it) *keep = std::move(*it);
      ++keep;
    }
  }
  waiters_.erase(keep, waiters_.end());
  return out;
}

// A file that is already gone is not an error; any other unlink failure is logged, never thrown.
void JobStore::forget_files(const std::string& id) const noexcept {
  const std::string path = (settings_.dir / id).string();
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    app_log().warning("Cannot remove the stored result " + path + ": " + std::strerror(errno));
  }
}

void JobStore::store_file(const std::string& id, const Result& result) const {
  const std::string dir = settings_.dir.string();
  // A mkdir failing with EEXIST falls through to the lstat check; only ENOENT, meaning the parent
  // is missing, creates the parent first.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno == ENOENT) {
    // SharedDir itself is missing (no run has needed it yet): made as at startup.
    std::error_code ec;
    std::filesystem::create_directories(settings_.dir.parent_path(), ec);
    if (!ec) ::chmod(settings_.dir.parent_path().c_str(), 0711);
    ::mkdir(dir.c_str(), 0700);
  }
  struct stat st {};
  // lstat is used rather than stat, so a symbolic link at the directory's path is not a directory
  // and fails here.
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) fail("cannot create " + dir);
  // The answer goes to a hidden temporary name and is renamed over the final one, so result()
  // never opens a partly written file.
  const std::string temp = dir + "/." + id + ".part";
  const std::string path = dir + "/" + id;
  ::unlink(temp.c_str());
  // O_EXCL refuses an existing file, which is why any leftover temporary from an earlier failed
  // attempt is unlinked just before.
  const UniqueFd fd(
      ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) fail("cannot create " + temp);
  try {
    write_all(fd.get(), head_line(result), temp);
    if (result.body_spool) {
      std::string buf(64 * 1024, '\0');
      const executor::Spool& body = *result.body_spool;
      // The spool is copied by offset in 64 KiB chunks; a zero-byte read ends the copy early.
      for (std::uint64_t at = 0; at < body.size();) {
        const std::size_t n = body.read_at(at, buf.data(), buf.size());
        if (n == 0) break;
        write_all(fd.get(), std::string_view(buf.data(), n), temp);
        at += n;
      }
    } else {
      write_all(fd.get(), result.body, temp);
    }
    // Any failure, the rename included, unlinks the temporary in the catch and rethrows to finish,
    // which logs it.
    if (::rename(temp.c_str(), path.c_str()) != 0) fail("cannot rename " + temp);
  } catch (...) {
    ::unlink(temp.c_str());
    throw;
  }
}

void JobStore::timer_loop() {
  std::unique_lock lock(mutex_);
  // A negative retention counts as zero, so an ended job expires on the next pass.
  const auto retention =
      std::chrono::seconds(std::max<std::int64_t>(0, settings_.retention_seconds));
  while (!stopping_) {
    const auto now = SteadyClock::now();
    std::vector<std::pair<std::string, Job>> expired;
    std::vector<std::function<void()>> due;
    auto next = SteadyClock::time_point::max();
    // Each pass computes next as the earliest pending expiry or deadline; a job that ended at t
    // with 600 s retention contributes t + 600 s.
    for (auto it = jobs_.begin(); it != jobs_.end();) {
      if (it->second.status != Status::Running) {
        const auto expiry = it->second.ended_at + retention;
        if (expiry <= now) {
          expired.emplace_back(it->first, std::move(it->second));
          it = jobs_.erase(it);
          continue;
        }
        next = std::min(next, expiry);
      }
      ++it;
    }
    auto keep = waiters_.begin();
    for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
      if (it->deadline <= now) {
        due.push_back(std::move(it->then));
      } else {
        next = std::min(next, it->deadline);
        if (keep != it) *keep = std::move(*it);
        ++keep;
      }
    }
    waiters_.erase(keep, waiters_.end());
    // When anything expired or fell due, the lock is dropped for file removal and callbacks, then
    // the loop rescans instead of sleeping, since the state may have changed meanwhile.
    if (!expired.empty() || !due.empty()) {
      lock.unlock();
      for (const auto& [id, job] : expired) {
        if (job.stored) forget_files(id);
      }
      expired.clear();
      for (auto& then : due)
        then();
      due.clear();
      lock.lock();
      continue;
    }
    // With neither ended jobs nor waiters left, the thread sleeps until finish, when_ended or the
    // destructor notifies it.
    if (next == SteadyClock::time_point::max()) {
      wake_.wait(lock);
    } else {
      wake_.wait_until(lock, next);
    }
  }
}

}  // namespace tolvan::jobs
