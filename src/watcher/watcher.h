#pragma once

// The configuration watcher: reloads AuthDir and AliasDir when their files change, so an
// operator can drop in a new alias or key file without sending SIGHUP.
//
// `start` starts one background thread when AuthReload or AliasReload is above 0. Every N
// seconds (each directory on its own interval) it takes a fingerprint of the directory (name,
// size, modification time and inode of each `.yaml`/`.yml` entry) and, when it differs from the
// previous one, reloads that directory exactly as SIGHUP does: the same log messages and the
// same outcome recorded on the configuration store. A failed reload is not retried until the
// fingerprint changes again.
//
// Failure: nothing here throws to the caller; a reload that fails is logged and recorded.
// Thread-safety: every reload of auth or aliases, from the watcher or from SIGHUP, goes through
// one `Reloader` and runs under its lock, so two reloads never run at the same time. `start`
// and `stop` may be called from any thread; `stop` is idempotent and may be called without
// `start`.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tolvan::config {
class Config;
}
namespace tolvan::auth {
class Auth;
}
namespace tolvan::fetcher {
class EngineClient;
}

namespace tolvan::watcher {

/// What a reload reloaded.
enum class Reloaded { Auth, Aliases };

/// The reload routine the watcher and the SIGHUP handler share: reloads AuthDir into `auth`
/// and AliasDir into `cfg`, one reload at a time, logging and recording each outcome.
/// An alias reload also pulls the images the new set makes due (PrefetchImage
/// "on-config-change") through `engine`; a pull that fails for a new or changed image blocks
/// that reload. `cfg`, `auth` and `engine` must outlive the reloader.
class Reloader {
 public:
  using Observer = std::function<void(Reloaded what, bool success)>;

  Reloader(config::Config& cfg, auth::Auth& auth, fetcher::EngineClient& engine)
      : cfg_(cfg), auth_(auth), engine_(engine) {}
  Reloader(const Reloader&) = delete;
  Reloader& operator=(const Reloader&) = delete;

  /// Called after every reload with its outcome, while the reload lock is still held;
  /// replaces the previous observer. For the program's metrics. Must not throw.
  void set_observer(Observer observer);

  /// Reloads AuthDir, logs "Auth configuration reloaded successfully" or one
  /// "Auth reload: {e}" error line per problem, and records the outcome on the configuration
  /// store. A directory that cannot be read counts as a failed reload. Returns whether it
  /// succeeded.
  bool reload_auth() noexcept;

  /// Reloads AliasDir (the new set replaces the old one only when it has no error), logs
  /// "Alias configuration reloaded successfully" or one "Alias reload: {e}" line per problem,
  /// and records the outcome. Returns whether it succeeded.
  bool reload_aliases() noexcept;

  /// Auth, then aliases, under one hold of the reload lock; neither failure stops the other.
  void reload_all() noexcept;

  /// The lock every reload holds, so two reloads never run at the same time.
  std::mutex& mutex() { return mutex_; }

  const config::Config& config() const { return cfg_; }

 private:
  bool reload_auth_locked() noexcept;
  bool reload_aliases_locked() noexcept;
  void notify(Reloaded what, bool success) noexcept;

  config::Config& cfg_;
  auth::Auth& auth_;
  fetcher::EngineClient& engine_;
  std::mutex mutex_;
  Observer observer_;  // guarded by mutex_
};

/// One `.yaml`/`.yml` entry of a watched directory, as far as change detection needs it.
struct EntryStamp {
  std::string name;
  std::uintmax_t size = 0;
  std::int64_t mtime_ns = 0;
  std::uintmax_t inode = 0;
  bool operator==(const EntryStamp&) const = default;
};

/// What a directory looked like: its entries sorted by name, or `readable` false when the
/// directory could not be listed (missing, not a directory, no permission).
struct Fingerprint {
  bool readable = false;
  std::vector<EntryStamp> entries;
  bool operator==(const Fingerprint&) const = default;
};

/// Takes the fingerprint of `dir`. Symbolic links are followed, so replacing the target of a
/// linked file counts as a change. Never throws.
Fingerprint take_fingerprint(const std::filesystem::path& dir) noexcept;

class ConfigWatcher {
 public:
  /// Reloads through `reloader`, which must outlive the watcher. `second` is how long one
  /// second of AuthReload and AliasReload lasts: a real second in the service, shorter in
  /// tests.
  explicit ConfigWatcher(Reloader& reloader,
                         std::chrono::milliseconds second = std::chrono::seconds(1))
      : reloader_(reloader), second_(second) {}
  ~ConfigWatcher();
  ConfigWatcher(const ConfigWatcher&) = delete;
  ConfigWatcher& operator=(const ConfigWatcher&) = delete;

  /// Reads AuthDir, AuthReload, AliasDir and AliasReload from the reloader's configuration,
  /// takes the first fingerprints before returning, and starts the watching thread when either
  /// interval is above 0. A watcher that is already running is stopped first.
  void start();

  /// Wakes the thread and waits for it; a reload in progress finishes first.
  void stop() noexcept;

  /// Whether the watching thread runs.
  bool running() const;

  /// How many fingerprints the thread has taken, and how many of them differed from the one
  /// before (counted before the reload they start). Lets a test wait for checks instead of
  /// for time.
  struct Activity {
    std::uint64_t checks = 0;
    std::uint64_t changes = 0;
  };
  Activity activity() const;

 private:
  struct Watched {
    std::string key;   // "AuthDir" or "AliasDir"
    int interval = 0;  // seconds; 0 means not watched
    Fingerprint last;
  };

  void run(std::vector<Watched> watched);
  void check(Watched& watched);

  Reloader& reloader_;
  const std::chrono::milliseconds second_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_requested_ = false;  // guarded by mutex_
  Activity activity_;            // guarded by mutex_
  std::thread thread_;           // joinable while watching
  std::mutex lifecycle_mutex_;   // serialises start and stop
};

}  // namespace tolvan::watcher
