/*
 * Reads the service settings from a key-value file and from command-line overrides into a Settings
 * value, then publishes it as an atomic shared snapshot. setting_keys is the single table of keys,
 * each naming its option, value kind, optionality, default and the Settings member it fills.
 * key_rules pairs each entry with a converter chosen by its kind. load starts from
 * Settings::defaults, applies the file through read_file and then the overrides, both through
 * convert_into, and stores the result only if no message was collected; otherwise it throws
 * ConfigError with every message. Readers go through get or settings, which load the current
 * snapshot.
 */
#include "config/config.h"

#include <arpa/inet.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <type_traits>
#include <variant>

#include "fetcher/fetcher.h"
#include "value/log.h"

namespace tolvan::config {

namespace {

// Joins the messages with newlines to form the runtime_error text of ConfigError.
std::string join_lines(const std::vector<std::string>& errors) {
  std::string joined;
  for (const std::string& e : errors) {
    if (!joined.empty()) joined += '\n';
    joined += e;
  }
  return joined;
}

bool is_blank(char c) {
  return c == ' ' || c == '\t';
}

// Strips spaces and tabs only; other whitespace, such as a carriage return, stays part of the
// text.
std::string_view strip_blanks(std::string_view s) {
  while (!s.empty() && is_blank(s.front()))
    s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back()))
    s.remove_suffix(1);
  return s;
}

// Splits on runs of spaces and tabs, dropping empty words, so leading, trailing or repeated blanks
// produce no empty entries.
std::vector<std::string> split_blanks(std::string_view s) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && is_blank(s[i]))
      ++i;
    const std::size_t start = i;
    while (i < s.size() && !is_blank(s[i]))
      ++i;
    if (i > start) words.emplace_back(s.substr(start, i - start));
  }
  return words;
}

// A converted value, or the problem text that follows "{Key} " in a message.
using Converted = std::variant<Value, std::string>;
using Converter = std::function<Converted(const std::string&)>;

std::string got(const std::string& raw) {
  return ", got '" + raw + "'";
}

// Accepts an optional sign followed by decimal digits only; a bare sign, empty text or any other
// character gives nullopt. The bound is checked before each multiply and refuses once n exceeds
// 922337203685477579, so the result always fits in int64.
std::optional<std::int64_t> parse_integer(const std::string& raw) {
  std::size_t i = 0;
  bool negative = false;
  if (i < raw.size() && (raw[i] == '+' || raw[i] == '-')) negative = raw[i++] == '-';
  if (i == raw.size()) return std::nullopt;
  std::int64_t n = 0;
  for (; i < raw.size(); ++i) {
    if (raw[i] < '0' || raw[i] > '9') return std::nullopt;
    if (n > (INT64_MAX - 9) / 10) return std::nullopt;
    n = n * 10 + (raw[i] - '0');
  }
  return negative ? -n : n;
}

Converted as_text(const std::string& raw) {
  return Value(raw);
}

// The range is 1 to 65535, so 0 and 65536 are refused.
Converted as_port(const std::string& raw) {
  const auto n = parse_integer(raw);
  if (!n || *n < 1 || *n > 65535) return "must be an integer from 1 to 65535" + got(raw);
  return Value(*n);
}

// 0 is allowed, which check_definition reads as no cap for MaxTimeout.
Converted as_seconds(const std::string& raw) {
  const auto n = parse_integer(raw);
  if (!n || *n < 0) return "must be a whole number of seconds (0 or more)" + got(raw);
  return Value(*n);
}

Converted as_positive(const std::string& raw) {
  const auto n = parse_integer(raw);
  if (!n || *n < 1) return "must be an integer of 1 or more" + got(raw);
  return Value(*n);
}

// Bytes, with an optional K, M or G suffix (powers of 1024); 1 or more.
Converted as_size(const std::string& raw) {
  const auto problem = [&] {
    return "must be a size such as 1048576, 512K, 256M or 1G" + got(raw);
  };
  if (raw.empty()) return problem();
  std::string digits = raw;
  const std::string_view suffixes = "KMG";
  const std::size_t suffix = suffixes.find(digits.back());
  // The suffix position picks the shift: K gives 10, M 20, G 30, and none 0. Worked: 512K gives
  // 512 << 10 = 524288. Only upper-case suffixes count.
  const int shift = suffix == std::string_view::npos ? 0 : 10 * static_cast<int>(suffix + 1);
  if (shift != 0) digits.pop_back();
  // The digit check refuses a sign, which parse_integer alone would accept.
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) {
    return problem();
  }
  const auto n = parse_integer(digits);
  // The bound INT64_MAX >> shift keeps the shifted result within int64.
  if (!n || *n < 1 || *n > (INT64_MAX >> shift)) return problem();
  return Value(*n << shift);
}

// The match is case-insensitive, so TRUE, Yes, On and 1 all give true.
Converted as_boolean(const std::string& raw) {
  const std::string word = to_lower(raw);
  if (word == "true" || word == "yes" || word == "on" || word == "1") return Value(true);
  if (word == "false" || word == "no" || word == "off" || word == "0") return Value(false);
  return "must be true or false" + got(raw);
}

// The allowed set is captured by value, and accepted words are stored lowercased; the message
// lists the words through sorted_literal.
Converter one_of(std::set<std::string> allowed) {
  return [allowed = std::move(allowed)](const std::string& raw) -> Converted {
    const std::string word = to_lower(raw);
    if (allowed.contains(word)) return Value(word);
    return "must be one of " +
           sorted_literal(std::vector<std::string>(allowed.begin(), allowed.end())) + got(raw);
  };
}

// Accepts up to 253 characters, with one trailing dot allowed. Each dot-separated label must be 1
// to 63 letters, digits or hyphens, not starting or ending with a hyphen, so a..b and -a fail.
bool is_host_name(std::string_view s) {
  if (s.empty() || s.size() > 253) return false;
  if (s.back() == '.') s.remove_suffix(1);
  std::size_t start = 0;
  while (start <= s.size()) {
    std::size_t end = s.find('.', start);
    if (end == std::string_view::npos) end = s.size();
    const std::string_view label = s.substr(start, end - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
      return false;
    }
    for (char c : label) {
      const bool ok =
          (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
      if (!ok) return false;
    }
    start = end + 1;
  }
  return true;
}

// Literal addresses are tried first, then host names; the value stored is the raw text unchanged.
Converted as_address(const std::string& raw) {
  unsigned char buffer[16];
  if (::inet_pton(AF_INET, raw.c_str(), buffer) == 1) return Value(raw);
  if (::inet_pton(AF_INET6, raw.c_str(), buffer) == 1) return Value(raw);
  if (is_host_name(raw)) return Value(raw);
  return "must be an IPv4 or IPv6 address or a host name" + got(raw);
}

// Each problem starts with a colon so convert_into writes AppLog: unrecognised word, with one
// message per line.
Converted as_app_log(const std::string& raw) {
  const AppLogParts parts = parse_app_log(raw);
  if (parts.unrecognised.empty()) return Value(raw);
  // Several words may be wrong; the caller splits them into one message each.
  std::string problems;
  for (const std::string& w : parts.unrecognised) {
    if (!problems.empty()) problems += '\n';
    problems += ": unrecognised word '" + w + "' (expected a level or json/plain)";
  }
  return problems;
}

// Every ValueKind has a case; the trailing return only serves values outside the enumerators.
Converter converter_for(ValueKind kind) {
  switch (kind) {
    case ValueKind::Text:
      return as_text;
    case ValueKind::Port:
      return as_port;
    case ValueKind::Seconds:
      return as_seconds;
    case ValueKind::Positive:
      return as_positive;
    case ValueKind::Size:
      return as_size;
    case ValueKind::Boolean:
      return as_boolean;
    case ValueKind::Address:
      return as_address;
    case ValueKind::AppLog:
      return as_app_log;
    // Accepts the words from log::level_words, lowercased.
    case ValueKind::LogLevel: {
      std::set<std::string> words;
      for (const std::string_view word : log::level_words())
        words.emplace(word);
      return one_of(std::move(words));
    }
    case ValueKind::RefreshImage:
      return one_of(fetcher::REFRESH_IMAGE_VALUES);
    case ValueKind::PrefetchImage:
      return one_of(fetcher::PREFETCH_IMAGE_VALUES);
  }
  return as_text;
}

// A settings key with the converter of its kind.
struct KeyRule {
  const SettingKey* key;
  Converter convert;
};

// Built once on first use; each rule points into the static table returned by setting_keys.
const std::vector<KeyRule>& key_rules() {
  static const std::vector<KeyRule> rules = [] {
    std::vector<KeyRule> out;
    for (const SettingKey& key : setting_keys())
      out.push_back({&key, converter_for(key.kind)});
    return out;
  }();
  return rules;
}

// A linear, case-sensitive search, so listenport is an unknown key.
const KeyRule* find_rule(std::string_view key) {
  for (const KeyRule& rule : key_rules()) {
    if (rule.key->key == key) return &rule;
  }
  return nullptr;
}

// Stores `value` (null: unset) into the member of `key`.
void assign(Settings& settings, const SettingKey& key, const Value& value) {
  // key.member is a variant of member pointers, and the branch is chosen at compile time by the
  // member's type; any member that is neither text nor integer is treated as a bool. A null value
  // is read as unset only by the two optional branches.
  std::visit(
      [&](auto member) {
        using Member = std::remove_reference_t<decltype(settings.*member)>;
        if constexpr (std::is_same_v<Member, std::string>) {
          settings.*member = value.as_string();
        } else if constexpr (std::is_same_v<Member, std::optional<std::string>>) {
          settings.*member =
              value.is_null() ? std::nullopt : std::optional<std::string>(value.as_string());
        } else if constexpr (std::is_same_v<Member, std::int64_t>) {
          settings.*member = value.as_int();
        } else if constexpr (std::is_same_v<Member, std::optional<std::int64_t>>) {
          settings.*member =
              value.is_null() ? std::nullopt : std::optional<std::int64_t>(value.as_int());
        } else {
          settings.*member = value.as_bool();
        }
      },
      key.member);
}

// The mirror of assign: an empty optional reads as a null Value.
Value read(const Settings& settings, const SettingKey& key) {
  return std::visit(
      [&](auto member) -> Value {
        const auto& field = settings.*member;
        using Member = std::remove_cvref_t<decltype(field)>;
        if constexpr (std::is_same_v<Member, std::optional<std::string>> ||
                      std::is_same_v<Member, std::optional<std::int64_t>>) {
          return field ? Value(*field) : Value();
        } else {
          return Value(field);
        }
      },
      key.member);
}

// Converts `raw` for `rule` into `settings`, or appends "{where}: {Key} {problem}" messages.
void convert_into(const KeyRule& rule, const std::string& raw, const std::string& where,
                  Settings& settings, std::vector<std::string>& errors) {
  Converted converted = rule.convert(raw);
  if (const Value* value = std::get_if<Value>(&converted)) {
    assign(settings, *rule.key, *value);
    return;
  }
  // A problem text may hold several lines, and each line becomes its own message.
  std::istringstream problems(std::get<std::string>(converted));
  for (std::string problem; std::getline(problems, problem);) {
    // A problem that starts with ":" reads as "AppLog: ...", the others as "ListenPort must ...".
    const char* sep = problem.starts_with(":") ? "" : " ";
    errors.push_back(where + ": " + std::string(rule.key->key) + sep + problem);
  }
}

// Errors are collected and reading continues, so one pass reports every bad line of the file.
void read_file(const std::string& path, Settings& settings, std::vector<std::string>& errors) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    errors.push_back(path + ": cannot read: " + std::generic_category().message(errno));
    return;
  }
  std::map<std::string, std::size_t> first_line;
  std::string line;
  // Counting starts at 1 for the first line, and a trailing CR is dropped so CRLF files read the
  // same.
  for (std::size_t number = 1; std::getline(in, line); ++number) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::string_view text = strip_blanks(line);
    if (text.empty() || text.front() == '#') continue;
    // The key is the first run of non-blank characters and the stripped rest is the value, so
    // ListenPort followed by spaces, 8080 and more spaces gives ListenPort and 8080.
    std::size_t key_end = 0;
    while (key_end < text.size() && !is_blank(text[key_end]))
      ++key_end;
    const std::string key(text.substr(0, key_end));
    std::string value(strip_blanks(text.substr(key_end)));
    const std::string where = path + ":" + std::to_string(number);

    // Unknown keys are reported before the duplicate check and are never recorded, so a repeated
    // unknown key is reported as unknown each time.
    const KeyRule* rule = find_rule(key);
    if (rule == nullptr) {
      errors.push_back(where + ": unknown key '" + key + "'");
      continue;
    }
    // The first setting of a key wins; a second ListenPort is reported with the line of the first
    // and is not converted.
    if (auto [it, inserted] = first_line.emplace(key, number); !inserted) {
      errors.push_back(where + ": duplicate key '" + key + "' (first set on line " +
                       std::to_string(it->second) + ")");
      continue;
    }
    // One pair of surrounding quotes is removed; a lone quote stays as text.
    const bool quoted = value.size() >= 2 && value.front() == '"' && value.back() == '"';
    if (quoted) value = value.substr(1, value.size() - 2);
    if (value.empty()) {
      // A bare `Key` is always a mistake. `Key ""` of an optional key is the empty text where
      // the key takes any text (`Container ""` is an explicit choice: not in a container), and
      // unsets a key that cannot be empty (`MaxTimeout ""`).
      if (quoted && rule->key->optional) {
        Converted empty = rule->convert(value);
        const Value* converted = std::get_if<Value>(&empty);
        // Container with an empty quoted value converts to empty text, while MaxTimeout with one
        // fails as_seconds and so is stored as null.
        assign(settings, *rule->key, converted != nullptr ? *converted : Value());
        continue;
      }
      errors.push_back(where + ": missing value for '" + key + "'");
      continue;
    }
    convert_into(*rule, value, where, settings, errors);
  }
  // A read error part-way through keeps the messages already gathered and adds one more.
  if (in.bad()) {
    errors.push_back(path + ": cannot read: " + std::generic_category().message(errno));
  }
}

}  // namespace

// what() returns all messages joined by newlines, and the list is also kept separately.
ConfigError::ConfigError(std::vector<std::string> errors)
    : std::runtime_error(join_lines(errors)), errors_(std::move(errors)) {}

// The process-wide configuration instance.
Config config;

const std::vector<SettingKey>& setting_keys() {
  using K = ValueKind;
  using S = Settings;
  const auto text = [](std::string_view v) { return Value(std::string(v)); };
  // Column order: key, option, option placeholder, kind, optional, default, member. An empty
  // option lets option_name_for_key derive one. Optional entries default to null, and only
  // optional keys can be unset by an empty value in the file or the overrides.
  static const std::vector<SettingKey> keys{
      {"PidFile", "--pid-file", "PATH", K::Text, false, text(kDefaultPidFile), &S::pid_file},
      {"AuthDir", "--auth-dir", "DIR", K::Text, false, text(kDefaultAuthDir), &S::auth_dir},
      {"AliasDir", "--alias-dir", "DIR", K::Text, false, text(kDefaultAliasDir), &S::alias_dir},
      {"SharedDir", "--shared-dir", "DIR", K::Text, false, text(kDefaultSharedDir), &S::shared_dir},
      {"ExternalDir", "--external-dir", "DIR", K::Text, true, Value(), &S::external_dir},
      {"ListenAddress", "--listen-address", "ADDR", K::Address, false, text(kDefaultListenAddress),
       &S::listen_address},
      {"ListenPort", "--listen-port", "PORT", K::Port, false, Value(kDefaultListenPort),
       &S::listen_port},
      {"SslEnabled", "--ssl-enabled", "true|false|1|0", K::Boolean, false,
       Value(kDefaultSslEnabled), &S::ssl_enabled},
      {"SslCert", "--ssl-cert", "PATH", K::Text, true, Value(), &S::ssl_cert},
      {"SslKey", "--ssl-key", "PATH", K::Text, true, Value(), &S::ssl_key},
      {"LogLevel", "--log-level", "LEVEL", K::LogLevel, false, text(kDefaultLogLevel),
       &S::log_level},
      {"LogDir", "--log-dir", "DIR", K::Text, false, text(kDefaultLogDir), &S::log_dir},
      {"AuditLog", "--audit-log", "PATH", K::Text, false, text(kDefaultAuditLog), &S::audit_log},
      {"AppLog", "--app-log", "SPEC", K::AppLog, false, text(kDefaultAppLog), &S::app_log},
      {"LogsApiKey", "--logs-api-key", "KEY", K::Text, true, Value(), &S::logs_api_key},
      {"HealthApiKey", "--health-api-key", "KEY", K::Text, true, Value(), &S::health_api_key},
      {"AuthReload", "--auth-reload", "SECONDS", K::Seconds, false, Value(kDefaultAuthReload),
       &S::auth_reload},
      {"AliasReload", "--alias-reload", "SECONDS", K::Seconds, false, Value(kDefaultAliasReload),
       &S::alias_reload},
      {"Container", "--container", "0|1", K::Text, true, Value(), &S::container},
      {"MaxTimeout", "--max-timeout", "SECONDS", K::Seconds, true, Value(), &S::max_timeout},
      {"RefreshImage", "--refresh-image", "always|on-start|no", K::RefreshImage, false,
       text(kDefaultRefreshImage), &S::refresh_image},
      {"PrefetchImage", "--prefetch-image", "on-start|on-config-change|no", K::PrefetchImage, false,
       text(kDefaultPrefetchImage), &S::prefetch_image},
      {"MaxConcurrentRuns", "", "", K::Positive, false, Value(kDefaultMaxConcurrentRuns),
       &S::max_concurrent_runs},
      {"ContainerNetwork", "", "", K::Text, true, Value(), &S::container_network},
      {"MaxOutputSize", "", "", K::Size, false, Value(kDefaultMaxOutputSize), &S::max_output_size},
      {"MetricsApiKey", "", "", K::Text, true, Value(), &S::metrics_api_key},
      {"Console", "", "", K::Boolean, false, Value(kDefaultConsole), &S::console},
      {"JobRetention", "", "", K::Seconds, false, Value(kDefaultJobRetention), &S::job_retention},
      {"MaxJobs", "", "", K::Positive, false, Value(kDefaultMaxJobs), &S::max_jobs},
  };
  return keys;
}

// Built once by passing each key's default through assign, so the table is the single source of
// default values.
const Settings& Settings::defaults() {
  static const Settings settings = [] {
    Settings s;
    for (const SettingKey& key : setting_keys())
      assign(s, key, key.fallback);
    return s;
  }();
  return settings;
}

// An unknown key reads as null rather than failing.
Value Settings::get(std::string_view key) const {
  const KeyRule* rule = find_rule(key);
  return rule == nullptr ? Value() : read(*this, *rule->key);
}

// The first word is the path. Each of the next two words may be a log level or json, plain or
// text, and a later word of the same sort replaces an earlier one. Every word from the fourth on
// is unrecognised. Worked: app.log debug json gives level debug and format json, and app.log json
// debug extra leaves extra unrecognised.
AppLogParts parse_app_log(std::string_view text) {
  AppLogParts parts;
  const std::vector<std::string> words = split_blanks(text);
  if (words.empty()) return parts;
  parts.path = words[0];
  for (std::size_t i = 1; i < words.size(); ++i) {
    const std::string word = to_lower(words[i]);
    if (i > 2) {
      parts.unrecognised.push_back(words[i]);
    } else if (log::level_from_word(word).has_value()) {
      parts.level = word;
    } else if (word == "json" || word == "plain" || word == "text") {
      parts.format = word;
    } else {
      parts.unrecognised.push_back(words[i]);
    }
  }
  return parts;
}

// A key with its own option returns it, such as --listen-port for ListenPort.
std::string option_name_for_key(std::string_view key) {
  if (const KeyRule* rule = find_rule(key); rule != nullptr && !rule->key->option.empty()) {
    return std::string(rule->key->option);
  }
  // Keys without an option of their own: the same spelling rule, "MaxConcurrentRuns" ->
  // "--max-concurrent-runs".
  std::string name = "--";
  // Each capital after the first becomes a hyphen plus its lower case; all other characters,
  // digits included, are copied.
  for (std::size_t i = 0; i < key.size(); ++i) {
    const char c = key[i];
    if (c >= 'A' && c <= 'Z') {
      if (i > 0) name += '-';
      name += static_cast<char>(c - 'A' + 'a');
    } else {
      name += c;
    }
  }
  return name;
}

void Config::load(const std::optional<std::string>& path, const Overrides& cli_overrides) {
  // Starting from the defaults means any key absent from both the file and the overrides keeps its
  // default.
  Settings settings = Settings::defaults();
  std::vector<std::string> errors;

  const std::string file = path.value_or(std::string(kDefaultConfigPath));
  struct stat st {};
  // A missing default file is skipped silently, while a missing explicit path or any other stat
  // error is reported with the errno text.
  if (::stat(file.c_str(), &st) != 0) {
    // Only the default file may be missing: then the defaults alone apply.
    if (errno != ENOENT || file != kDefaultConfigPath) {
      errors.push_back(file + ": cannot read: " + std::generic_category().message(errno));
    }
  } else if (S_ISDIR(st.st_mode)) {
    errors.push_back(file + ": is a directory");
  } else {
    read_file(file, settings, errors);
  }

  // Overrides run after the file, so an override replaces a file value for the same key.
  for (const auto& [key, raw] : cli_overrides) {
    const KeyRule* rule = find_rule(key);
    const std::string where = option_name_for_key(key);
    if (rule == nullptr) {
      errors.push_back(where + ": unknown key '" + key + "'");
      continue;
    }
    // An empty override unsets an optional key; in the file, only a quoted empty value does this.
    if (raw.empty()) {
      if (rule->key->optional) {
        assign(settings, *rule->key, Value());
      } else {
        errors.push_back(where + ": missing value for '" + key + "'");
      }
      continue;
    }
    convert_into(*rule, raw, where, settings, errors);
  }

  // On any message nothing is stored, so a failed reload leaves the previous settings in place.
  if (!errors.empty()) throw ConfigError(std::move(errors));
  settings_.store(std::make_shared<const Settings>(std::move(settings)));
}

// Before the first successful load this returns null, whereas settings() falls back to the
// defaults.
Value Config::get(std::string_view key) const {
  const std::shared_ptr<const Settings> settings = settings_.load();
  return settings ? settings->get(key) : Value();
}

std::shared_ptr<const Settings> Config::settings() const {
  static const std::shared_ptr<const Settings> defaults =
      std::make_shared<const Settings>(Settings::defaults());
  std::shared_ptr<const Settings> settings = settings_.load();
  return settings ? settings : defaults;
}

}  // namespace tolvan::config
