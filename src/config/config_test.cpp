/*
 * Tests the configuration store end to end: reading a settings file merged with command-line
 * overrides, the typed `Settings` snapshot, the helper parsers, loading the alias directory, gated
 * alias reloads and the recorded outcomes. Most tests write files into a `TempDir`, load a fresh
 * `Config` and then check values through `get` or `settings`. Problems are checked as the exact,
 * ordered message list a `ConfigError` carries, which `load_errors` extracts. The `AliasTest`
 * fixture points AliasDir at the temporary `aliases` folder and pins Container to "0", so the
 * machine running the tests never changes their results.
 */
#include "config/config.h"

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "value/testing/temp_dir.h"
#include "value/yaml.h"

namespace tolvan::config {
namespace {

namespace fs = std::filesystem;
using tolvan::testing::TempDir;

// Turns a failed `load` into its full message list, so a test can compare every problem at once;
// an empty result means the load succeeded. Any exception other than ConfigError is not caught and
// fails the test.
std::vector<std::string> load_errors(Config& c, const std::optional<std::string>& path,
                                     const Overrides& overrides = {}) {
  try {
    c.load(path, overrides);
  } catch (const ConfigError& e) {
    return e.errors();
  }
  return {};
}

TEST(ConfigLoad, EmptyFileGivesTheDefaults) {
  TempDir tmp;
  const std::string path = tmp.write("tolvan.conf", "# nothing set\n\n").string();
  Config c;
  ASSERT_TRUE(load_errors(c, path).empty());
  // Every key's value after a file that sets nothing: optional keys come back null, the rest as
  // their defaults. MaxOutputSize is 256 × 1024 × 1024 = 268435456, the same as
  // `kDefaultMaxOutputSize`. The unknown key NoSuchKey must also read as null.
  const std::pair<const char*, Value> expected[] = {
      {"AliasDir", Value("/etc/tolvan/aliases.d")},
      {"AuthDir", Value("/etc/tolvan/auth.d")},
      {"SharedDir", Value("/tmp/tolvan")},
      {"ExternalDir", Value()},
      {"LogDir", Value("/var/log/tolvan")},
      {"AppLog", Value("/var/log/tolvan/app.log")},
      {"AuditLog", Value("/var/log/tolvan/audit.log")},
      {"LogLevel", Value("warn")},
      {"PidFile", Value("/run/tolvan/tolvan.pid")},
      {"ListenAddress", Value("127.0.0.1")},
      {"ListenPort", Value(8080)},
      {"SslEnabled", Value(false)},
      {"SslCert", Value()},
      {"SslKey", Value()},
      {"HealthApiKey", Value()},
      {"LogsApiKey", Value()},
      {"AuthReload", Value(0)},
      {"AliasReload", Value(0)},
      {"MaxTimeout", Value()},
      {"RefreshImage", Value("no")},
      {"PrefetchImage", Value("no")},
      {"Container", Value()},
      {"MaxConcurrentRuns", Value(64)},
      {"ContainerNetwork", Value()},
      {"MaxOutputSize", Value(256 * 1024 * 1024)},
      {"JobRetention", Value(600)},
      {"MaxJobs", Value(1000)},
      {"NoSuchKey", Value()},
  };
  for (const auto& [key, value] : expected) {
    const Value actual = c.get(key);
    EXPECT_EQ(actual, value) << key;
    // Kind is compared as well as value, so ListenPort must come back as an integer and SslEnabled
    // as a boolean, not just as an equal value.
    EXPECT_EQ(actual.kind(), value.kind()) << key;
  }
}

TEST(ConfigLoad, ValuesAreConvertedAndKeepTheirText) {
  TempDir tmp;
  // Each line exercises one lexical rule: a comment after leading blanks, a tab as the separator,
  // trailing blanks with a CRLF ending, a `#` inside a value that does not start a comment, quotes
  // that keep inner blanks, and upper-case words.
  const std::string path = tmp.write("tolvan.conf",
                                     "  # indented comment\n"
                                     "ListenAddress\t::1\n"
                                     "ListenPort    9000  \r\n"
                                     "SslEnabled On\n"
                                     "LogLevel INFO\n"
                                     "RefreshImage ALWAYS\n"
                                     "Container TRUE\n"
                                     "HealthApiKey k#1 with # inside\n"
                                     "LogsApiKey \"  padded  \"\n"
                                     "MaxTimeout 0\n"
                                     "AppLog /tmp/app.log DEBUG json\n")
                               .string();
  Config c;
  ASSERT_EQ(load_errors(c, path), std::vector<std::string>{});
  EXPECT_EQ(c.get("ListenAddress"), Value("::1"));
  EXPECT_EQ(c.get("ListenPort"), Value(9000));
  EXPECT_TRUE(c.get("ListenPort").is_int());
  EXPECT_EQ(c.get("SslEnabled"), Value(true));
  // LogLevel and RefreshImage are stored lower-cased, while Container (a Text key) keeps the case
  // it was written in.
  EXPECT_EQ(c.get("LogLevel"), Value("info"));
  EXPECT_EQ(c.get("RefreshImage"), Value("always"));
  EXPECT_EQ(c.get("Container"), Value("TRUE"));
  EXPECT_EQ(c.get("HealthApiKey"), Value("k#1 with # inside"));
  EXPECT_EQ(c.get("LogsApiKey"), Value("  padded  "));
  // An explicit 0 is a real value, not an unset key.
  EXPECT_EQ(c.get("MaxTimeout"), Value(0));
  // AppLog is checked word by word but stored exactly as written, case included.
  EXPECT_EQ(c.get("AppLog"), Value("/tmp/app.log DEBUG json"));
}

TEST(Settings, TypedViewAgreesWithGetAndStartsFromTheDefaults) {
  Config c;
  // Before `load`, `get` is null for every key while `settings()` already returns the defaults;
  // the two views only agree after a load.
  EXPECT_TRUE(c.get("SharedDir").is_null()) << "nothing is set before load";
  EXPECT_EQ(c.settings()->shared_dir, kDefaultSharedDir);
  EXPECT_EQ(c.settings()->max_output_size, kDefaultMaxOutputSize);

  TempDir tmp;
  const std::string path = tmp.write("tolvan.conf",
                                     "ListenPort 9000\n"
                                     "SslEnabled yes\n"
                                     "MaxTimeout 30\n"
                                     "Container \"\"\n"
                                     "MaxOutputSize 1K\n"
                                     "LogLevel DEBUG\n")
                               .string();
  // The overrides set keys the file leaves alone, so the snapshot merges both sources.
  ASSERT_EQ(load_errors(c, path, {{"SharedDir", "/srv/shared"}, {"SslCert", "/c.pem"}}),
            std::vector<std::string>{});
  const std::shared_ptr<const Settings> s = c.settings();
  EXPECT_EQ(s->listen_port, 9000);
  EXPECT_TRUE(s->ssl_enabled);
  EXPECT_EQ(s->max_timeout, std::optional<std::int64_t>(30));
  // `Container ""` in the file is a present empty text, not nullopt.
  EXPECT_EQ(s->container, std::optional<std::string>(""));
  // "1K" is 1 × 1024 = 1024 bytes.
  EXPECT_EQ(s->max_output_size, 1024);
  EXPECT_EQ(s->log_level, "debug");
  EXPECT_EQ(s->shared_dir, "/srv/shared");
  EXPECT_EQ(s->ssl_cert, std::optional<std::string>("/c.pem"));
  EXPECT_EQ(s->external_dir, std::nullopt);
  EXPECT_EQ(s->log_dir, kDefaultLogDir);

  // Cross-checks every row of the key table: the snapshot's `get` matches the store's `get` in
  // value and kind; a key has a null fallback exactly when it is optional; and where the row names
  // an option, `option_name_for_key` derives that same option.
  for (const SettingKey& key : setting_keys()) {
    const Value value = c.get(key.key);
    EXPECT_EQ(s->get(key.key), value) << key.key;
    EXPECT_EQ(s->get(key.key).kind(), value.kind()) << key.key;
    // Only an optional key may be unset; every other one falls back to its default.
    EXPECT_EQ(key.fallback.is_null(), key.optional) << key.key;
    if (!key.option.empty()) {
      EXPECT_EQ(option_name_for_key(key.key), key.option);
    }
  }
}

// One bad line per problem kind. Every problem is collected in line order rather than stopping at
// the first one.
TEST(ConfigLoad, EveryBadLineIsReportedWithItsLocation) {
  TempDir tmp;
  const std::string path = tmp.write("tolvan.conf",
                                     "Listenport 80\n"              // 1
                                     "ListenPort\n"                 // 2
                                     "ListenPort 0\n"               // 3
                                     "ListenPort 1\n"               // 4
                                     "SslEnabled maybe\n"           // 5
                                     "LogLevel loud\n"              // 6
                                     "AuthReload -1\n"              // 7
                                     "AliasReload 1.5\n"            // 8
                                     "MaxTimeout soon\n"            // 9
                                     "RefreshImage daily\n"         // 10
                                     "PrefetchImage always\n"       // 11
                                     "MaxConcurrentRuns 0\n"        // 12
                                     "ListenAddress not_a host!\n"  // 13
                                     "AppLog /x.log loud xml\n"     // 14
                                     "PidFile \"\"\n"               // 15
                                     "ExternalDir \"\"\n")          // 16: empty, fine
                               .string();
  Config c;
  const std::string p = path + ":";
  EXPECT_EQ(load_errors(c, path),
            (std::vector<std::string>{
                p + "1: unknown key 'Listenport'",
                p + "2: missing value for 'ListenPort'",
                p + "3: duplicate key 'ListenPort' (first set on line 2)",
                p + "4: duplicate key 'ListenPort' (first set on line 2)",
                p + "5: SslEnabled must be true or false, got 'maybe'",
                p + "6: LogLevel must be one of ['critical', 'debug', 'error', 'info', 'trace', "
                    "'warn', 'warning'], got 'loud'",
                p + "7: AuthReload must be a whole number of seconds (0 or more), got '-1'",
                p + "8: AliasReload must be a whole number of seconds (0 or more), got '1.5'",
                p + "9: MaxTimeout must be a whole number of seconds (0 or more), got 'soon'",
                p + "10: RefreshImage must be one of ['always', 'no', 'on-start'], got 'daily'",
                p + "11: PrefetchImage must be one of ['no', 'on-config-change', 'on-start'], "
                    "got 'always'",
                p + "12: MaxConcurrentRuns must be an integer of 1 or more, got '0'",
                p + "13: ListenAddress must be an IPv4 or IPv6 address or a host name, got "
                    "'not_a host!'",
                p + "14: AppLog: unrecognised word 'loud' (expected a level or json/plain)",
                p + "14: AppLog: unrecognised word 'xml' (expected a level or json/plain)",
                p + "15: missing value for 'PidFile'",
            }));
  // A rejected load leaves the store as it was.
  EXPECT_TRUE(c.get("ListenPort").is_null());
}

// Zero, one above 65535, a word, a negative number and digits too long for a 64-bit integer all
// get the same range message; a fresh Config per case keeps the cases independent.
TEST(ConfigLoad, PortRange) {
  TempDir tmp;
  for (const char* bad : {"0", "65536", "http", "-5", "99999999999999999999999"}) {
    const std::string path = tmp.write("p.conf", std::string("ListenPort ") + bad + "\n").string();
    Config c;
    EXPECT_EQ(load_errors(c, path),
              std::vector<std::string>{
                  path + ":1: ListenPort must be an integer from 1 to 65535, got '" + bad + "'"});
  }
  // The top of the range is accepted.
  const std::string path = tmp.write("p.conf", "ListenPort 65535\n").string();
  Config c;
  EXPECT_TRUE(load_errors(c, path).empty());
  EXPECT_EQ(c.get("ListenPort"), Value(65535));
}

// JobRetention is a Seconds key, so 0 is allowed; MaxJobs is Positive, so 1 is its minimum.
TEST(ConfigLoad, JobKeysTakeSecondsAndACount) {
  TempDir tmp;
  Config c;
  const std::string path = tmp.write("j.conf", "JobRetention 0\nMaxJobs 1\n").string();
  EXPECT_TRUE(load_errors(c, path).empty());
  EXPECT_EQ(c.get("JobRetention"), Value(0));
  EXPECT_EQ(c.get("MaxJobs"), Value(1));
  // The same store loads again after a successful load; both bad lines are reported together.
  const std::string bad = tmp.write("b.conf", "JobRetention -1\nMaxJobs 0\n").string();
  EXPECT_EQ(load_errors(c, bad),
            (std::vector<std::string>{
                bad + ":1: JobRetention must be a whole number of seconds (0 or more), got '-1'",
                bad + ":2: MaxJobs must be an integer of 1 or more, got '0'"}));
}

TEST(ConfigLoad, MaxOutputSizeTakesBytesOrPowersOf1024) {
  TempDir tmp;
  // Suffixes are powers of 1024: 512K = 524288, 256M = 268435456, and 3G = 3 × 2^30 = 3221225472,
  // which still fits an int64.
  const std::vector<std::pair<std::string, std::int64_t>> good = {{"1", 1},
                                                                  {"1048576", 1048576},
                                                                  {"512K", 512 * 1024},
                                                                  {"256M", 256 << 20},
                                                                  {"1G", std::int64_t{1} << 30},
                                                                  {"3G", std::int64_t{3} << 30}};
  for (const auto& [text, bytes] : good) {
    const std::string path = tmp.write("s.conf", "MaxOutputSize " + text + "\n").string();
    Config c;
    EXPECT_TRUE(load_errors(c, path).empty()) << text;
    EXPECT_EQ(c.get("MaxOutputSize"), Value(bytes)) << text;
  }
  // Rejected: zero with or without a suffix, a sign, a fraction, the unknown suffix T, a
  // lower-case k, a bare suffix, an inner blank, a two-letter suffix, a plus sign, digits past
  // int64, and 9000000000G. That last one overflows only after scaling: 9000000000 × 1073741824 ≈
  // 9.66e18, above the int64 maximum of about 9.22e18.
  for (const char* bad : {"0", "0K", "-1", "1.5M", "1T", "1k", "M", "12 M", "1KB", "+5",
                          "99999999999999999999", "9000000000G"}) {
    const std::string path =
        tmp.write("s.conf", std::string("MaxOutputSize ") + bad + "\n").string();
    Config c;
    EXPECT_EQ(load_errors(c, path),
              std::vector<std::string>{path +
                                       ":1: MaxOutputSize must be a size such as 1048576, "
                                       "512K, 256M or 1G, got '" +
                                       bad + "'"});
  }
  Config c;
  // An empty file plus the override "2M" gives 2 × 2^20 = 2097152 bytes, so size overrides go
  // through the same parser.
  EXPECT_EQ(load_errors(c, tmp.write("s.conf", "").string(), {{"MaxOutputSize", "2M"}}),
            std::vector<std::string>{});
  EXPECT_EQ(c.get("MaxOutputSize"), Value(2 << 20));
}

TEST(ConfigLoad, OverridesBeatTheFileAndAreCheckedTheSameWay) {
  TempDir tmp;
  const std::string path =
      tmp.write("tolvan.conf", "ListenPort 9000\nExternalDir /srv/ext\nLogLevel debug\n").string();
  Config c;
  // An empty override unsets ExternalDir even though the file set it; LogLevel comes from the file
  // untouched; Container keeps "1" as text.
  ASSERT_TRUE(load_errors(c, path,
                          {{"ListenPort", "9100"},
                           {"ExternalDir", ""},
                           {"SslEnabled", "false"},
                           {"Container", "1"}})
                  .empty());
  EXPECT_EQ(c.get("ListenPort"), Value(9100));
  EXPECT_TRUE(c.get("ExternalDir").is_null());
  EXPECT_EQ(c.get("SslEnabled"), Value(false));
  EXPECT_EQ(c.get("LogLevel"), Value("debug"));
  EXPECT_EQ(c.get("Container"), Value("1"));

  // The file's problems first, then the overrides' in the order given (the command line's
  // option order), not sorted by key.
  const std::string bad = tmp.write("bad.conf", "SslEnabled perhaps\n").string();
  Config d;
  // File problems carry "path:line"; override problems carry the option name and no line. They
  // follow the order given, and PidFile is first here although it does not sort first. "/a.log
  // json info extra" fills both the format and the level slots, so only "extra" is left over.
  EXPECT_EQ(
      load_errors(d, bad,
                  {{"PidFile", ""},
                   {"ListenPort", "x"},
                   {"AppLog", "/a.log json info extra"},
                   {"MaxConcurrentRuns", "-1"}}),
      (std::vector<std::string>{
          bad + ":1: SslEnabled must be true or false, got 'perhaps'",
          "--pid-file: missing value for 'PidFile'",
          "--listen-port: ListenPort must be an integer from 1 to 65535, got 'x'",
          "--app-log: AppLog: unrecognised word 'extra' (expected a level or json/plain)",
          "--max-concurrent-runs: MaxConcurrentRuns must be an integer of 1 or more, got '-1'",
      }));

  // A key given twice: the later text wins.
  Config e;
  // Each override is checked even when a later one replaces it, so the bad "x" is still reported
  // although the valid "9200" follows. The same store then loads successfully after the failed
  // load.
  ASSERT_TRUE(load_errors(e, path, {{"ListenPort", "x"}, {"ListenPort", "9200"}}).size() == 1);
  ASSERT_TRUE(load_errors(e, path, {{"ListenPort", "9200"}, {"ListenPort", "9300"}}).empty());
  EXPECT_EQ(e.get("ListenPort"), Value(9300));
}

TEST(ConfigLoad, QuotedEmptyValueIsTheEmptyTextAndOnlyAnEmptyOverrideUnsets) {
  TempDir tmp;
  const std::string path =
      tmp.write("tolvan.conf", "Container \"\"\nExternalDir \"\"\nMaxTimeout \"\"\n").string();
  Config c;
  // In the file, a quoted empty value is an empty text for text keys. For the numeric MaxTimeout
  // it means unset.
  ASSERT_EQ(load_errors(c, path), std::vector<std::string>{});
  // `Container ""` is an explicit setting, not detection: on the host even where every
  // container marker is present.
  EXPECT_EQ(c.get("Container"), Value(""));
  EXPECT_TRUE(c.get("Container").is_string());
  const std::string marker = tmp.write("marker", "").string();
  const char* env = "TOLVAN_TEST_CONTAINER_MARKER";
  ::setenv(env, "1", 1);
  // The same marker file stands in for both the docker and the podman paths, and the environment
  // variable is set. The explicit empty Container still answers no.
  EXPECT_FALSE(running_in_container(c.get("Container"), marker, marker, env));
  ::unsetenv(env);
  EXPECT_EQ(c.get("ExternalDir"), Value(""));
  EXPECT_TRUE(c.get("MaxTimeout").is_null());  // a number cannot be empty: unset

  // Only an empty override turns Container and ExternalDir into null; the file's quoted empty does
  // not.
  Config d;
  ASSERT_EQ(load_errors(d, path, {{"Container", ""}, {"ExternalDir", ""}}),
            std::vector<std::string>{});
  EXPECT_TRUE(d.get("Container").is_null());
  EXPECT_TRUE(d.get("ExternalDir").is_null());
}

TEST(ConfigLoad, UnreadablePaths) {
  TempDir tmp;
  Config c;
  const std::string missing = (tmp / "missing.conf").string();
  // An explicit path that is missing is an error, with the system's error text appended; only an
  // absent path falls back to the defaults.
  EXPECT_EQ(load_errors(c, missing),
            std::vector<std::string>{missing + ": cannot read: No such file or directory"});
  EXPECT_EQ(load_errors(c, tmp.path().string()),
            std::vector<std::string>{tmp.path().string() + ": is a directory"});
}

TEST(ParseAppLog, Words) {
  struct Row {
    const char* text;
    std::string path;
    std::optional<std::string> level, format;
    std::vector<std::string> unrecognised;
  };
  // Level and format may come in either order and any case ("Json" becomes "json", "INFO" becomes
  // "info"), separated by tabs or several blanks. A word left over once a slot is filled, or a
  // word that fits neither slot, goes to `unrecognised`.
  const Row rows[] = {
      {"/var/log/app.log", "/var/log/app.log", std::nullopt, std::nullopt, {}},
      {"/a.log INFO", "/a.log", "info", std::nullopt, {}},
      {"/a.log Json warn", "/a.log", "warn", "json", {}},
      {"/a.log\ttext", "/a.log", std::nullopt, "text", {}},
      {"/a.log plain loud", "/a.log", std::nullopt, "plain", {"loud"}},
      {"/a.log info json more", "/a.log", "info", "json", {"more"}},
      {"/dev/stderr  trace", "/dev/stderr", "trace", std::nullopt, {}},
  };
  for (const Row& row : rows) {
    const AppLogParts parts = parse_app_log(row.text);
    EXPECT_EQ(parts.path, row.path) << row.text;
    EXPECT_EQ(parts.level, row.level) << row.text;
    EXPECT_EQ(parts.format, row.format) << row.text;
    EXPECT_EQ(parts.unrecognised, row.unrecognised) << row.text;
  }
}

TEST(OptionNameForKey, FollowsTheCommandLine) {
  // Each capital after the first starts a new hyphen-separated lower-case word, behind a "--"
  // prefix.
  EXPECT_EQ(option_name_for_key("ListenPort"), "--listen-port");
  EXPECT_EQ(option_name_for_key("SslEnabled"), "--ssl-enabled");
  EXPECT_EQ(option_name_for_key("HealthApiKey"), "--health-api-key");
  EXPECT_EQ(option_name_for_key("MaxTimeout"), "--max-timeout");
  EXPECT_EQ(option_name_for_key("MaxConcurrentRuns"), "--max-concurrent-runs");
}

TEST(RunningInContainer, ExplicitSettingAndDetection) {
  TempDir tmp;
  const std::string none = (tmp / "absent").string();
  const char* env = "TOLVAN_TEST_CONTAINER_MARKER";
  ::unsetenv(env);
  // Text, boolean and integer forms all count as yes, with the markers absent and the variable
  // unset, so the answer comes from the setting alone.
  for (const Value& yes : {Value("1"), Value("TRUE"), Value(true), Value(1)}) {
    EXPECT_TRUE(running_in_container(yes, none, none, env)) << to_literal(yes);
  }
  // "yes" counts as no, because only "1" and "true" mean yes. Each of these wins over a marker
  // file at both paths.
  for (const Value& no : {Value("0"), Value("false"), Value("yes"), Value(""), Value(false)}) {
    // An explicit "no" wins over every marker.
    const std::string marker = tmp.write("marker", "").string();
    EXPECT_FALSE(running_in_container(no, marker, marker, env)) << to_literal(no);
  }
  // With no setting, no markers and no variable, the answer is no.
  EXPECT_FALSE(running_in_container(Value(), none, none, env));
  EXPECT_TRUE(running_in_container(Value(), tmp.write(".dockerenv", "").string(), none, env));
  // The podman marker counts even when it is a directory, so only its existence is tested.
  fs::create_directories(tmp / "run/.containerenv");
  EXPECT_TRUE(running_in_container(Value(), none, (tmp / "run/.containerenv").string(), env));
  ::setenv(env, "", 1);
  EXPECT_TRUE(running_in_container(Value(), none, none, env));
  ::unsetenv(env);
}

// ---------------------------------------------------------------------------------------------
// Alias loading

constexpr const char* kHello =
    "name: hello\n"
    "type: process\n"
    "mode: inline\n"
    "command: echo hi\n"
    "output:\n"
    "  single_value: {source: '%stdOut', content-type: text/plain}\n";

// Builds one process alias as a flow-style YAML mapping. `extra` is spliced before the closing
// brace, so it must begin with ", ".
std::string process_alias(const std::string& name, const std::string& extra = "") {
  return "{name: " + name +
         ", type: process, mode: inline, command: echo hi, "
         "output: {single_value: {source: '%stdOut', content-type: text/plain}}" +
         extra + "}";
}

// Builds one container alias whose volume list holds `volume` as given.
std::string container_alias(const std::string& name, const std::string& volume) {
  return "{name: " + name +
         ", type: container, mode: inline, image: 'busybox:latest', "
         "volumes: [" +
         volume +
         "], "
         "output: {single_value: {source: '%stdOut', content-type: text/plain}}}";
}

class AliasTest : public ::testing::Test {
 protected:
  void load(const Overrides& overrides = {}) {
    // The fixture's own overrides come first, so a test's overrides, appended after them, replace
    // AliasDir or Container.
    Overrides all{{"AliasDir", (tmp_ / "aliases").string()}, {"Container", "0"}};
    all.insert(all.end(), overrides.begin(), overrides.end());  // the later wins
    // An empty file, so the settings are the defaults plus the overrides.
    const std::string path = tmp_.write("tolvan.conf", "").string();
    config_.load(path, all);
  }
  // Alias names in the order `get_all_aliases` returns them.
  std::vector<std::string> names(const std::vector<Value>& aliases) {
    std::vector<std::string> out;
    for (const Value& a : aliases)
      out.push_back(a.at("name").as_string());
    return out;
  }

  TempDir tmp_;
  Config config_;
};

TEST_F(AliasTest, FilesAreReadInNameOrderAndOtherEntriesIgnored) {
  // Only .yaml and .yml files are read, with case-sensitive extensions, so c.txt and d.YAML are
  // skipped and their broken YAML causes no error. The directory named dir.yaml is not descended
  // into.
  tmp_.write("aliases/b.yml", "- " + process_alias("b1") + "\n- " + process_alias("b2") + "\n");
  tmp_.write("aliases/a.yaml", kHello);
  tmp_.write("aliases/c.txt", "not: [yaml");
  tmp_.write("aliases/d.YAML", "not: [yaml");
  tmp_.write("aliases/dir.yaml/inner.yaml", kHello);
  load();

  // `load_aliases` only reads and validates; `get_alias` sees nothing until `apply_aliases` swaps
  // the set in.
  auto [aliases, errors] = config_.load_aliases();
  EXPECT_EQ(errors, std::vector<std::string>{});
  config_.apply_aliases(std::move(aliases));
  // a.yaml sorts before b.yml, so hello comes before b1 and b2, which keep their order within the
  // file.
  EXPECT_EQ(names(config_.get_all_aliases()), (std::vector<std::string>{"hello", "b1", "b2"}));
  const AliasPtr hello = config_.get_alias("hello");
  ASSERT_NE(hello, nullptr);
  EXPECT_EQ(hello->to_value().at("command"), Value("echo hi"));
  // The applied value carries `_exit_code_map` although the YAML never wrote it.
  EXPECT_TRUE(hello->to_value().as_mapping().contains("_exit_code_map"));
  EXPECT_EQ(config_.get_alias("nope"), nullptr);
}

TEST_F(AliasTest, EveryProblemNamesItsFileAndAlias) {
  // Numeric prefixes fix the reading order, so 0-first.yaml defines hello before 4-dup.yaml
  // repeats it.
  tmp_.write("aliases/1-bad-yaml.yaml", "name: [unclosed\n");
  tmp_.write("aliases/2-scalar.yaml", "just text\n");
  tmp_.write("aliases/3-list.yaml",
             "- 42\n- " + process_alias("broken", ", timeout: 0") + "\n- {type: process}\n");
  tmp_.write("aliases/4-dup.yaml",
             "- " + process_alias("hello") + "\n- " + process_alias("hello") + "\n");
  tmp_.write("aliases/0-first.yaml", kHello);
  // A name that is not a usable text is one problem, reported once.
  tmp_.write("aliases/5-names.yaml",
             "- " + process_alias("5") + "\n- " + process_alias("false") + "\n");
  // One byte past `kMaxYamlBytes` of comment characters: rejected for size even though it is valid
  // YAML.
  tmp_.write("aliases/6-huge.yaml", std::string(kMaxYamlBytes + 1, '#'));
  load();

  auto [aliases, errors] = config_.load_aliases();
  ASSERT_GE(errors.size(), 7u);
  // Only the prefix is checked, because the YAML parser's wording follows it.
  EXPECT_TRUE(errors[0].starts_with("1-bad-yaml.yaml: invalid YAML: ")) << errors[0];
  const std::vector<std::string> rest(errors.begin() + 1, errors.end());
  // A named alias is identified by its name, an unnamed item by its index. A missing-fields item
  // reports every missing field, and both copies in 4-dup.yaml point to the first file. A numeric
  // name is reported as the wrong type, while `false` counts as a missing name.
  EXPECT_EQ(rest, (std::vector<std::string>{
                      "2-scalar.yaml: expected an alias mapping or a list of alias mappings",
                      "3-list.yaml: item 0 is not a mapping",
                      "3-list.yaml: alias 'broken': timeout must be a positive integer, got 0",
                      "3-list.yaml: item 2: missing mandatory field 'name'",
                      "3-list.yaml: item 2: missing mandatory field 'mode'",
                      "3-list.yaml: item 2: process alias missing mandatory field 'command'",
                      "3-list.yaml: item 2: missing mandatory field 'output'",
                      "4-dup.yaml: duplicate alias name 'hello' (first defined in 0-first.yaml)",
                      "4-dup.yaml: duplicate alias name 'hello' (first defined in 0-first.yaml)",
                      "5-names.yaml: item 0: 'name' must be a string, got 5",
                      "5-names.yaml: item 1: missing mandatory field 'name'",
                      "6-huge.yaml: invalid YAML: document is larger than the 4 MiB limit for "
                      "one file; split it into several files",
                  }));
  // The valid definition is still returned; the caller decides what errors mean.
  EXPECT_EQ(aliases.size(), 1u);
  EXPECT_TRUE(aliases.contains("hello"));
}

TEST_F(AliasTest, MaxTimeoutCapsAliasTimeoutsAndZeroMeansNoCap) {
  tmp_.write("aliases/a.yaml", process_alias("slow", ", timeout: 30"));
  // An alias timeout of 30 is above a MaxTimeout of 20, so the alias is refused; loading again
  // with 0 removes the cap and the same file passes.
  load({{"MaxTimeout", "20"}});
  EXPECT_EQ(config_.load_aliases().second,
            std::vector<std::string>{"a.yaml: alias 'slow': timeout 30 exceeds MaxTimeout 20"});
  load({{"MaxTimeout", "0"}});
  EXPECT_EQ(config_.load_aliases().second, std::vector<std::string>{});
}

TEST_F(AliasTest, RunDirectoryVolumesNeedExternalDirInAContainer) {
  // "rel" mounts the relative source data/in.txt, which is taken against SharedDir; "abs" mounts
  // an absolute path, which never needs ExternalDir.
  tmp_.write("aliases/c.yaml",
             "- " + container_alias("rel", "{source: data/in.txt, target: /data, content: x}") +
                 "\n- " + container_alias("abs", "{source: /etc/hosts, target: /h, mode: ro}") +
                 "\n");
  const std::string message =
      "c.yaml: alias 'rel': mounts a SharedDir-relative volume, which needs ExternalDir when "
      "running in a container";

  // In a container without ExternalDir, only "rel" fails and it is left out of the set; setting
  // ExternalDir or leaving the container makes both aliases valid.
  load({{"Container", "1"}});
  auto [aliases, errors] = config_.load_aliases();
  EXPECT_EQ(errors, std::vector<std::string>{message});
  EXPECT_FALSE(aliases.contains("rel"));

  load({{"Container", "1"}, {"ExternalDir", "/host/shared"}});
  EXPECT_EQ(config_.load_aliases().second, std::vector<std::string>{});
  load({{"Container", "0"}});
  EXPECT_EQ(config_.load_aliases().second, std::vector<std::string>{});
}

TEST_F(AliasTest, MissingAliasDir) {
  // A missing AliasDir gives one problem and an empty set.
  load({{"AliasDir", (tmp_ / "nowhere").string()}});
  auto [aliases, errors] = config_.load_aliases();
  EXPECT_TRUE(aliases.empty());
  EXPECT_EQ(errors,
            std::vector<std::string>{"AliasDir does not exist: " + (tmp_ / "nowhere").string()});
}

TEST_F(AliasTest, ReloadWithOneBrokenFileKeepsThePreviousSetWhole) {
  tmp_.write("aliases/a.yaml", kHello);
  tmp_.write("aliases/b.yaml", process_alias("second"));
  // The first reload applies a and b; the snapshot and one definition are held to compare against
  // later.
  load();
  EXPECT_EQ(config_.reload_aliases(), std::vector<std::string>{});
  const std::shared_ptr<const AliasSet> before = config_.aliases();
  const AliasPtr held = config_.get_alias("second");
  ASSERT_NE(held, nullptr);

  // a.yaml changes validly, b.yaml breaks: nothing of the new load may be applied.
  tmp_.write("aliases/a.yaml", process_alias("hello", ", timeout: 5"));
  tmp_.write("aliases/b.yaml", "name: [broken\n");
  tmp_.write("aliases/c.yaml", process_alias("third"));
  // The broken b.yaml blocks the whole reload: the valid change to a.yaml and the new c.yaml are
  // not applied either.
  const std::vector<std::string> errors = config_.reload_aliases();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].starts_with("b.yaml: invalid YAML: ")) << errors[0];
  // The applied pointer is the very same snapshot, not an equal copy.
  EXPECT_EQ(config_.aliases(), before);
  EXPECT_EQ(names(config_.get_all_aliases()), (std::vector<std::string>{"hello", "second"}));
  EXPECT_EQ(config_.get_alias("hello")->to_value().find("timeout"), nullptr);
  EXPECT_EQ(config_.get_alias("third"), nullptr);

  // Fixed: the new set replaces the old whole; a definition held from before stays usable.
  tmp_.write("aliases/b.yaml", process_alias("renamed"));
  EXPECT_EQ(config_.reload_aliases(), std::vector<std::string>{});
  EXPECT_EQ(names(config_.get_all_aliases()),
            (std::vector<std::string>{"hello", "renamed", "third"}));
  EXPECT_EQ(config_.get_alias("hello")->to_value().at("timeout"), Value(5));
  EXPECT_EQ(config_.get_alias("second"), nullptr);
  EXPECT_EQ(held->to_value().at("name"), Value("second"));
}

TEST_F(AliasTest, ReloadIsRejectedWhenTheGateReportsProblems) {
  tmp_.write("aliases/a.yaml", kHello);
  load();
  ASSERT_EQ(config_.reload_aliases(), std::vector<std::string>{});

  tmp_.write("aliases/b.yaml", process_alias("fresh"));
  std::size_t previous_size = 0;
  std::size_t fresh_size = 0;
  // The gate sees the applied set (1 alias) and the fresh set (2 aliases); its problems are
  // returned as they are and block the swap.
  const auto refuse = [&](const AliasSet& previous, const AliasSet& fresh) {
    previous_size = previous.size();
    fresh_size = fresh.size();
    return std::vector<std::string>{"not now"};
  };
  EXPECT_EQ(config_.reload_aliases(refuse), std::vector<std::string>{"not now"});
  EXPECT_EQ(previous_size, 1u);
  EXPECT_EQ(fresh_size, 2u);
  EXPECT_EQ(names(config_.get_all_aliases()), std::vector<std::string>{"hello"});

  // A gate with no problems lets the fresh set in.
  const auto accept = [](const AliasSet&, const AliasSet&) { return std::vector<std::string>{}; };
  EXPECT_EQ(config_.reload_aliases(accept), std::vector<std::string>{});
  EXPECT_EQ(names(config_.get_all_aliases()), (std::vector<std::string>{"hello", "fresh"}));
}

TEST(ConfigOutcomes, RecordedOutcomesAreKept) {
  Config c;
  // Nothing is recorded before the first call.
  EXPECT_FALSE(c.startup_outcome().has_value());
  EXPECT_FALSE(c.last_auth_reload().has_value());
  EXPECT_FALSE(c.last_alias_reload().has_value());
  c.record_startup_success();
  c.record_auth_reload(false);
  c.record_alias_reload(true);
  ASSERT_TRUE(c.startup_outcome().has_value());
  EXPECT_TRUE(c.startup_outcome()->success);
  EXPECT_FALSE(c.last_auth_reload()->success);
  EXPECT_TRUE(c.last_alias_reload()->success);
  // A later record replaces the earlier outcome.
  c.record_alias_reload(false);
  EXPECT_FALSE(c.last_alias_reload()->success);
}

}  // namespace
}  // namespace tolvan::config
