#pragma once

// The configuration store: the settings (the configuration file merged with command-line
// overrides, as one immutable snapshot) and the applied alias definitions.
//
// Every settings key is one row of `setting_keys()`: its name, its command-line option, the
// kind of value it takes (which also gives the problem text of a bad value) and its default.
// The file parser, the command-line overrides, the defaults and the typed `Settings` view all
// read that table; the defaults are also named constants below, for the code that must fall
// back to them without a loaded configuration.
//
// Failure: `load` raises ConfigError carrying every problem found; `load_aliases` and
// `reload_aliases` return their problems as messages.
// Thread-safety: request threads call `get`, `settings`, `get_alias` and `get_all_aliases`
// while a reload may replace the alias set; the settings and the set are immutable snapshots
// replaced whole, so a reader sees the old one or the new one, never a mixture. `load` runs at
// startup only.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "validator/alias_definition.h"
#include "value/value.h"

namespace tolvan::config {

class ConfigError : public std::runtime_error {
 public:
  explicit ConfigError(std::vector<std::string> errors);
  const std::vector<std::string>& errors() const { return errors_; }

 private:
  std::vector<std::string> errors_;
};

inline constexpr std::string_view kDefaultConfigPath = "/etc/tolvan/tolvan.conf";

// The defaults of the settings that have one; a key not named here is unset by default.
inline constexpr std::string_view kDefaultAliasDir = "/etc/tolvan/aliases.d";
inline constexpr std::string_view kDefaultAuthDir = "/etc/tolvan/auth.d";
inline constexpr std::string_view kDefaultSharedDir = "/tmp/tolvan";
inline constexpr std::string_view kDefaultLogDir = "/var/log/tolvan";
inline constexpr std::string_view kDefaultAppLog = "/var/log/tolvan/app.log";
inline constexpr std::string_view kDefaultAuditLog = "/var/log/tolvan/audit.log";
inline constexpr std::string_view kDefaultLogLevel = "warn";
inline constexpr std::string_view kDefaultPidFile = "/run/tolvan/tolvan.pid";
inline constexpr std::string_view kDefaultListenAddress = "127.0.0.1";
inline constexpr std::int64_t kDefaultListenPort = 8080;
inline constexpr bool kDefaultSslEnabled = false;
inline constexpr std::int64_t kDefaultAuthReload = 0;
inline constexpr std::int64_t kDefaultAliasReload = 0;
inline constexpr std::string_view kDefaultRefreshImage = "no";
inline constexpr std::string_view kDefaultPrefetchImage = "no";
inline constexpr std::int64_t kDefaultMaxConcurrentRuns = 64;
inline constexpr std::int64_t kDefaultMaxOutputSize = std::int64_t{256} << 20;
inline constexpr bool kDefaultConsole = true;
inline constexpr std::int64_t kDefaultJobRetention = 600;
inline constexpr std::int64_t kDefaultMaxJobs = 1000;

/// The settings as typed values. A key that may be unset is an optional; every other key
/// always holds a value (its default when neither the file nor the command line sets it).
struct Settings {
  std::string pid_file;
  std::string auth_dir;
  std::string alias_dir;
  std::string shared_dir;
  std::optional<std::string> external_dir;
  std::string listen_address;
  std::int64_t listen_port = 0;
  bool ssl_enabled = false;
  std::optional<std::string> ssl_cert;
  std::optional<std::string> ssl_key;
  std::string log_level;  // lower case
  std::string log_dir;
  std::string audit_log;
  std::string app_log;  // as written: "path [level] [format]", see parse_app_log
  std::optional<std::string> logs_api_key;
  std::optional<std::string> health_api_key;
  std::int64_t auth_reload = 0;             // seconds; 0: not watched
  std::int64_t alias_reload = 0;            // seconds; 0: not watched
  std::optional<std::string> container;     // unset: detect
  std::optional<std::int64_t> max_timeout;  // seconds; unset or 0: no cap
  std::string refresh_image;                // lower case
  std::string prefetch_image;               // lower case
  std::int64_t max_concurrent_runs = 0;
  std::optional<std::string> container_network;
  std::int64_t max_output_size = 0;  // bytes
  std::optional<std::string> metrics_api_key;
  bool console = true;             // serve the web console and the / redirect
  std::int64_t job_retention = 0;  // seconds an ended job is kept
  std::int64_t max_jobs = 0;       // jobs kept at most

  /// The settings with every default applied.
  static const Settings& defaults();

  /// The value of a key as the configuration's generic form: text, integer or boolean, null
  /// when the key is unset or unknown.
  Value get(std::string_view key) const;
};

/// What a key's value must be; each kind has its own problem text for a bad value.
enum class ValueKind {
  Text,           // any text
  Port,           // an integer from 1 to 65535
  Seconds,        // a whole number of seconds, 0 or more
  Positive,       // an integer of 1 or more
  Size,           // bytes, with an optional K, M or G suffix
  Boolean,        // true/false, yes/no, on/off, 1/0 (any case)
  Address,        // an IPv4 or IPv6 address or a host name
  AppLog,         // "path [level] [format]"
  LogLevel,       // a level word
  RefreshImage,   // one of the RefreshImage policies
  PrefetchImage,  // one of the PrefetchImage policies
};

/// Where a key's value lives in `Settings`.
using SettingMember = std::variant<std::string Settings::*, std::optional<std::string> Settings::*,
                                   std::int64_t Settings::*,
                                   std::optional<std::int64_t> Settings::*, bool Settings::*>;

/// One settings key.
struct SettingKey {
  std::string_view key;      // as written in the configuration file
  std::string_view option;   // its command-line option ("--pid-file"); empty: none
  std::string_view metavar;  // the option's value in the help text
  ValueKind kind;
  /// An optional key has no default and may be unset: `Key ""` in the file and an empty
  /// override. A key that is not optional always has `fallback`.
  bool optional = false;
  Value fallback;  // null for an optional key
  SettingMember member;
};

/// Every settings key: first those with a command-line option, in help-text order (also the
/// order overrides are collected and checked in), then the others.
const std::vector<SettingKey>& setting_keys();

/// An alias definition as applied: immutable, shared by every request that uses it.
using AliasPtr = std::shared_ptr<const validator::AliasDefinition>;

/// A set of alias definitions: name to definition, in load order, each name once.
class AliasSet {
 public:
  using Entry = std::pair<std::string, AliasPtr>;

  /// Adds `definition` under its name; false (and nothing added) when the name is taken.
  bool add(AliasPtr definition);
  /// The definition of that name, or nullptr.
  AliasPtr find(std::string_view name) const;
  bool contains(std::string_view name) const { return index_.find(name) != index_.end(); }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  std::vector<Entry>::const_iterator begin() const { return entries_.begin(); }
  std::vector<Entry>::const_iterator end() const { return entries_.end(); }
  /// The Value form: name to definition mapping, in load order.
  Mapping to_mapping() const;

 private:
  std::vector<Entry> entries_;
  std::map<std::string, std::size_t, std::less<>> index_;
};

/// Command-line overrides: (configuration key, text as typed), applied in this order, which is
/// also the order of their error messages.
using Overrides = std::vector<std::pair<std::string, std::string>>;

/// What `parse_app_log` makes of an AppLog value "path [level] [format]".
struct AppLogParts {
  std::string path;
  std::optional<std::string> level;   // lower-cased level word, or none
  std::optional<std::string> format;  // "json", "plain" or "text", or none
  std::vector<std::string> unrecognised;
};

/// Splits an AppLog value on blanks: the path, then at most a level word and a format word.
AppLogParts parse_app_log(std::string_view text);

/// The command-line option that overrides a key ("ListenPort" -> "--listen-port"), as
/// messages about overrides name it.
std::string option_name_for_key(std::string_view key);

/// Does the service run inside a container. `container_setting` is the Container value: null
/// means detect ("/.dockerenv", "/run/.containerenv", or a `container` environment variable);
/// otherwise its text form, lower-cased, of "1" or "true" means yes and anything else no.
bool running_in_container(const Value& container_setting);
/// The same with the markers given (file paths and the environment variable's name), so the
/// detection can be tried on any machine.
bool running_in_container(const Value& container_setting, const std::string& dockerenv_path,
                          const std::string& containerenv_path, const char* env_name);

/// Outcome of a startup or reload, kept for the health endpoint.
struct Outcome {
  bool success = false;
  std::chrono::system_clock::time_point at;
};

class Config {
 public:
  /// Reads the file (or only the defaults when `path` is absent and the default file is
  /// missing), then applies the overrides in their order (a key given twice: the later wins).
  /// Throws ConfigError with the file's problems in line order, then the overrides' problems in
  /// the overrides' order.
  void load(const std::optional<std::string>& path = std::nullopt,
            const Overrides& cli_overrides = {});

  /// The value of a key, or null when unset (and for every key before `load`).
  Value get(std::string_view key) const;

  /// The loaded settings as one snapshot; the defaults before `load`. Never null.
  std::shared_ptr<const Settings> settings() const;

  /// The applied definition, or nullptr when no alias has that name. The definition stays
  /// valid, as it was, however the applied set changes later.
  AliasPtr get_alias(std::string_view name) const;
  /// Every applied definition in its Value form, in load order.
  std::vector<Value> get_all_aliases() const;
  /// The applied set as one snapshot.
  std::shared_ptr<const AliasSet> aliases() const;

  /// Reads and validates AliasDir: (aliases, errors).
  std::pair<AliasSet, std::vector<std::string>> load_aliases() const;
  void apply_aliases(AliasSet aliases);
  /// Checks a freshly loaded set against the applied one before it replaces it: its problems
  /// block the reload.
  using ReloadGate =
      std::function<std::vector<std::string>(const AliasSet& previous, const AliasSet& fresh)>;
  /// Loads afresh and swaps the new set in whole only when neither the load nor `gate` (when
  /// given) reports a problem; returns the problems.
  std::vector<std::string> reload_aliases(const ReloadGate& gate = {});

  void record_startup_success();
  void record_auth_reload(bool success);
  void record_alias_reload(bool success);
  std::optional<Outcome> startup_outcome() const;
  std::optional<Outcome> last_auth_reload() const;
  std::optional<Outcome> last_alias_reload() const;

  // The implementation adds its own private members below.

 private:
  /// Error messages of one alias definition, each prefixed with where it came from.
  void check_definition(const std::string& file, std::size_t index, Value definition,
                        AliasSet& aliases, std::map<std::string, std::string>& first_file,
                        std::vector<std::string>& errors) const;
  void load_alias_file(const std::string& dir, const std::string& file, AliasSet& aliases,
                       std::map<std::string, std::string>& first_file,
                       std::vector<std::string>& errors) const;

  // The loaded settings; null until `load`. Replaced whole.
  std::atomic<std::shared_ptr<const Settings>> settings_;
  // The applied alias set; never null. Replaced whole, never edited in place.
  std::atomic<std::shared_ptr<const AliasSet>> aliases_{std::make_shared<const AliasSet>()};
  // Recorded outcomes; null until first recorded.
  std::atomic<std::shared_ptr<const Outcome>> startup_;
  std::atomic<std::shared_ptr<const Outcome>> auth_reload_;
  std::atomic<std::shared_ptr<const Outcome>> alias_reload_;
  // Serialises alias reloads, so two reloads never compare against the same previous set.
  std::mutex reload_mutex_;
};

/// The store the HTTP layer and the executor still read directly; the program hands it to
/// everything else.
extern Config config;

}  // namespace tolvan::config
