/*
 * Polls the auth and alias directories on a background thread and reloads whichever one's YAML
 * entries change. Every reload, whether from the poller or from elsewhere, goes through one
 * Reloader, which serialises reloads under its mutex. take_fingerprint reduces a directory to a
 * sorted list of per-entry stamps. start takes the first fingerprints; run then sleeps until the
 * earliest due directory, and check compares a fresh fingerprint with the last one and calls the
 * matching Reloader method. run_reload turns exceptions into error lines, logs the outcome, then
 * records it and passes it to the observer.
 */
#include "watcher/watcher.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "auth/auth.h"
#include "config/config.h"
#include "fetcher/fetcher.h"
#include "value/log.h"
#include "value/value.h"

namespace tolvan::watcher {

namespace {

using Clock = std::chrono::steady_clock;

log::Logger& logger() {
  return log::get_logger("tolvan");
}

bool has_yaml_suffix(std::string_view name) {
  return name.ends_with(".yaml") || name.ends_with(".yml");
}

// Zero and negative values both mean "not watched": -5 gives 0, while 10^12 is capped at
// 31,536,000 seconds, which still fits in an int.
int interval_of(std::int64_t seconds) {
  if (seconds <= 0) return 0;
  // Far beyond any sensible interval; keeps the time arithmetic from overflowing.
  return static_cast<int>(std::min<std::int64_t>(seconds, 365LL * 24 * 3600));
}

// One reload: `load` returns its problems (an exception counts as one, and leaves the previous
// state in force like any other); the outcome is logged under `what` and handed to `record`.
template <typename Load, typename Record>
bool run_reload(std::string_view what, const Load& load, const Record& record) noexcept {
  std::vector<std::string> errors;
  try {
    errors = load();
  } catch (const std::exception& e) {
    errors = {e.what()};
  } catch (...) {
    errors = {"unexpected failure"};
  }
  // Logging and recording are each wrapped on their own, so a throwing logger cannot stop the
  // outcome from being recorded, and nothing escapes the noexcept function.
  try {
    if (errors.empty()) {
      logger().info(std::string(what) + " configuration reloaded successfully");
    } else {
      for (const std::string& e : errors)
        logger().error(std::string(what) + " reload: " + e);
    }
  } catch (...) {
  }
  try {
    record(errors.empty());
  } catch (...) {
  }
  return errors.empty();
}

}  // namespace

void Reloader::set_observer(Observer observer) {
  std::lock_guard lock(mutex_);
  observer_ = std::move(observer);
}

void Reloader::notify(Reloaded what, bool success) noexcept {
  // Only the reload paths call this, and they already hold mutex_, so the observer is read under
  // the same lock set_observer takes.
  if (observer_) observer_(what, success);
}

bool Reloader::reload_auth() noexcept {
  std::lock_guard lock(mutex_);
  return reload_auth_locked();
}

bool Reloader::reload_aliases() noexcept {
  std::lock_guard lock(mutex_);
  return reload_aliases_locked();
}

void Reloader::reload_all() noexcept {
  std::lock_guard lock(mutex_);
  // The _locked variants are used because std::mutex is not recursive; calling reload_auth here
  // would block forever on the lock already held.
  reload_auth_locked();
  reload_aliases_locked();
}

bool Reloader::reload_auth_locked() noexcept {
  return run_reload(
      "Auth", [&] { return auth_.load_auth_config(cfg_.get("AuthDir")); },
      [&](bool ok) {
        cfg_.record_auth_reload(ok);
        notify(Reloaded::Auth, ok);
      });
}

bool Reloader::reload_aliases_locked() noexcept {
  // A new set is applied only once the images it makes due could be pulled.
  const auto pull_due_images = [this, prefetch = cfg_.get("PrefetchImage")](
                                   const config::AliasSet& previous,
                                   const config::AliasSet& fresh) {
    // PrefetchImage is captured by value when the lambda is built, so it is read once per reload.
    // Both alias sets are passed as mappings so the fetcher can compare old with new.
    return fetcher::reload_pull(previous.to_mapping(), fresh.to_mapping(), prefetch, engine_);
  };
  return run_reload(
      "Alias", [&] { return cfg_.reload_aliases(pull_due_images); },
      [&](bool ok) {
        cfg_.record_alias_reload(ok);
        notify(Reloaded::Aliases, ok);
      });
}

Fingerprint take_fingerprint(const std::filesystem::path& dir) noexcept {
  Fingerprint fp;
  try {
    std::error_code ec;
    std::filesystem::directory_iterator it(dir, ec);
    // An unlistable directory yields readable false with no entries, so a missing directory
    // compares equal to any other missing one.
    if (ec) return fp;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
      // An error partway through returns the empty fingerprint rather than a partial list that
      // could look like deleted files.
      if (ec) return Fingerprint{};
      const std::string name = it->path().filename().string();
      if (!has_yaml_suffix(name)) continue;
      EntryStamp stamp{.name = name};
      struct stat st {};
      // A dangling link or an entry that vanished mid-scan is still part of the picture.
      if (::stat(it->path().c_str(), &st) == 0) {
        // When stat fails, the stamp keeps size, mtime and inode at 0, so the name alone still
        // counts.
        stamp.size = static_cast<std::uintmax_t>(st.st_size);
        // For example, tv_sec 2 and tv_nsec 5 give 2,000,000,005.
        stamp.mtime_ns =
            static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
        stamp.inode = st.st_ino;
      }
      fp.entries.push_back(std::move(stamp));
    }
    // Sorting makes equality independent of the order in which the directory lists its entries.
    std::sort(fp.entries.begin(), fp.entries.end(),
              [](const EntryStamp& a, const EntryStamp& b) { return a.name < b.name; });
    fp.readable = true;
  } catch (...) {
    return Fingerprint{};
  }
  return fp;
}

ConfigWatcher::~ConfigWatcher() {
  stop();
}

bool ConfigWatcher::running() const {
  std::lock_guard lock(mutex_);
  return thread_.joinable() && !stop_requested_;
}

ConfigWatcher::Activity ConfigWatcher::activity() const {
  std::lock_guard lock(mutex_);
  return activity_;
}

void ConfigWatcher::start() {
  std::lock_guard lifecycle(lifecycle_mutex_);
  {
    std::unique_lock lock(mutex_);
    if (thread_.joinable()) {
      stop_requested_ = true;
      // The thread needs mutex_ to see the flag, and check takes it too, so the lock must be
      // released before joining or the join would never return.
      lock.unlock();
      wake_.notify_all();
      thread_.join();
    }
    // This is reset only after any old thread has been joined, so that thread cannot miss its
    // stop.
    stop_requested_ = false;
  }

  const std::shared_ptr<const config::Settings> settings = reloader_.config().settings();
  std::vector<Watched> watched;
  for (const auto& [dir_key, interval] : {std::pair{"AuthDir", settings->auth_reload},
                                          std::pair{"AliasDir", settings->alias_reload}}) {
    if (interval_of(interval) == 0) continue;
    watched.push_back({.key = dir_key,
                       .interval = interval_of(interval),
                       .last = take_fingerprint(to_text(settings->get(dir_key)))});
  }
  // With neither directory watched, no thread is made, and running() stays false because thread_
  // is not joinable.
  if (watched.empty()) return;

  for (const Watched& w : watched) {
    logger().info("Watching " + w.key + " " + to_text(settings->get(w.key)) + " every " +
                  std::to_string(w.interval) + " s");
  }
  std::lock_guard lock(mutex_);
  // The watched list moves into the thread; only that thread touches it afterwards, so Watched
  // needs no lock.
  thread_ = std::thread([this, w = std::move(watched)]() mutable { run(std::move(w)); });
}

void ConfigWatcher::stop() noexcept {
  std::lock_guard lifecycle(lifecycle_mutex_);
  std::thread thread;
  {
    std::lock_guard lock(mutex_);
    stop_requested_ = true;
    thread = std::move(thread_);
  }
  wake_.notify_all();
  // Moving thread_ out first makes running() false at once. A stop run on the watching thread
  // itself cannot join it, so that thread is detached and exits when it sees the flag.
  if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) thread.join();
  if (thread.joinable()) thread.detach();
}

void ConfigWatcher::run(std::vector<Watched> watched) {
  std::vector<Clock::time_point> due;
  const Clock::time_point started = Clock::now();
  // With an interval of 3 and second_ of 20 ms, the first check comes 60 ms after start.
  for (const Watched& w : watched)
    due.push_back(started + w.interval * second_);

  for (;;) {
    {
      std::unique_lock lock(mutex_);
      // due is never empty, because start creates no thread for an empty list.
      const Clock::time_point next = *std::min_element(due.begin(), due.end());
      wake_.wait_until(lock, next, [this] { return stop_requested_; });
      if (stop_requested_) return;
    }
    const Clock::time_point now = Clock::now();
    for (std::size_t i = 0; i < watched.size(); ++i) {
      if (due[i] > now) continue;
      // The next check is an interval after this one, however long the reload takes.
      due[i] = now + watched[i].interval * second_;
      check(watched[i]);
    }
  }
}

void ConfigWatcher::check(Watched& w) {
  // The path is looked up on each check rather than kept from start.
  const std::string dir = to_text(reloader_.config().get(w.key));
  Fingerprint fp = take_fingerprint(dir);
  // A directory that becomes unreadable differs from its readable fingerprint, so its
  // disappearance also triggers a reload.
  const bool changed = fp != w.last;
  {
    std::lock_guard lock(mutex_);
    ++activity_.checks;
    if (changed) ++activity_.changes;
  }
  if (!changed) return;
  // Remembered before reloading: a failed reload waits for the next change.
  w.last = std::move(fp);
  logger().info(w.key + " " + dir + " changed; reloading");
  // Any other key is AliasDir, the only other key start adds.
  if (w.key == "AuthDir") {
    reloader_.reload_auth();
  } else {
    reloader_.reload_aliases();
  }
}

}  // namespace tolvan::watcher
