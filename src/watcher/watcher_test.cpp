/*
 * Exercises the fingerprint and the watcher against real temporary directories, with one
 * configured second shortened to 20 ms so intervals of 1 pass quickly. The fixture writes one
 * alias and one users file and sends the "tolvan" logger to a memory handler so tests can count
 * log lines. load writes a configuration with the given reload intervals and loads both
 * directories directly. Tests wait on observable results or on the watcher's check counter, and
 * sleep for fixed spans only where they must show that something did not happen.
 */
#include "watcher/watcher.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "auth/auth.h"
#include "config/config.h"
#include "fetcher/fetcher.h"
#include "testing/files.h"
#include "value/log.h"
#include "value/testing/temp_dir.h"

namespace tolvan::watcher {
namespace {

namespace fs = std::filesystem;
using tolvan::testing::TempDir;

constexpr const char* kAlias = R"(name: hello
type: process
mode: inline
command: echo hi
output:
  single_value:
    source: "%stdOut"
    content-type: text/plain
)";

std::string alias_named(const std::string& name) {
  std::string text = kAlias;
  // Only the first "hello" is replaced, which is the name field; 5 is its length.
  text.replace(text.find("hello"), 5, name);
  return text;
}

// alice owns alice-key; the broken-auth test reuses that key for a second user.
constexpr const char* kUsers = R"(- username: alice
  api_keys: [alice-key]
  aliases: [hello]
)";

// One second of AuthReload/AliasReload in these tests.
constexpr std::chrono::milliseconds kSecond{20};

using tolvan::testing::eventually;

int count(const std::vector<std::string>& messages, const std::string& text) {
  return static_cast<int>(std::count(messages.begin(), messages.end(), text));
}

class ConfigWatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp.write("aliases.d/hello.yaml", kAlias);
    tmp.write("auth.d/users.yaml", kUsers);
    handler = std::make_shared<log::MemoryHandler>();
    // set_handlers replaces all handlers, so only the memory handler sees messages until TearDown
    // clears them.
    log::get_logger("tolvan").set_handlers({handler});
    log::get_logger("tolvan").set_level(log::INFO);
  }
  void TearDown() override {
    // The watcher is stopped before the handlers are cleared, so its thread cannot be logging
    // while they change.
    watcher.stop();
    log::get_logger("tolvan").set_handlers({});
  }

  void load(int auth_reload, int alias_reload) {
    const fs::path conf =
        tmp.write("tolvan.conf", "AliasDir " + (tmp / "aliases.d").string() + "\nAuthDir " +
                                     (tmp / "auth.d").string() + "\nAuthReload " +
                                     std::to_string(auth_reload) + "\nAliasReload " +
                                     std::to_string(alias_reload) + "\n");
    cfg.load(conf.string());
    // Aliases and users are loaded here without the reloader, so no reload outcome is recorded;
    // last_alias_reload and last_auth_reload then reflect only the watcher's own reloads.
    auto [aliases, errors] = cfg.load_aliases();
    ASSERT_EQ(errors, std::vector<std::string>{});
    cfg.apply_aliases(std::move(aliases));
    ASSERT_EQ(auth.load_auth_config(cfg.get("AuthDir")), std::vector<std::string>{});
  }

  // Waits until the watcher has taken `n` more fingerprints than now; each of them after the
  // call but the first.
  bool checks_pass(std::uint64_t n) {
    const std::uint64_t from = watcher.activity().checks;
    return eventually([&] { return watcher.activity().checks >= from + n; });
  }

  TempDir tmp;
  config::Config cfg;
  auth::Auth auth;
  fetcher::EngineClient engine;
  // The members are declared in dependency order: the reloader comes after what it refers to, and
  // the watcher after the reloader, so destruction stops the watcher first.
  Reloader reloader{cfg, auth, engine};
  ConfigWatcher watcher{reloader, kSecond};
  std::shared_ptr<log::MemoryHandler> handler;
};

TEST(TakeFingerprint, SeesEveryKindOfChangeToYamlEntriesAndNothingElse) {
  TempDir tmp;
  tmp.write("d/a.yaml", "x: 1\n");
  const Fingerprint base = take_fingerprint(tmp / "d");
  ASSERT_TRUE(base.readable);
  ASSERT_EQ(base.entries.size(), 1u);

  tmp.write("d/notes.txt", "ignored");
  // Suffix matching is case-sensitive, so this entry is ignored like the text file.
  tmp.write("d/b.YAML", "suffixes are case-sensitive");
  EXPECT_EQ(take_fingerprint(tmp / "d"), base) << "non-YAML entries are not watched";

  // "x: 12\n" is one byte longer than "x: 1\n", so the size differs even where the mtime
  // resolution hides the write.
  tmp.write("d/a.yaml", "x: 12\n");
  const Fingerprint resized = take_fingerprint(tmp / "d");
  EXPECT_NE(resized, base) << "content change";

  tmp.write("d/c.yml", "y: 2\n");
  const Fingerprint added = take_fingerprint(tmp / "d");
  EXPECT_NE(added, resized) << "new .yml file";

  fs::rename(tmp / "d/c.yml", tmp / "d/d.yml");
  const Fingerprint renamed = take_fingerprint(tmp / "d");
  EXPECT_NE(renamed, added) << "rename";

  // Same name, same size, replaced by another file: the inode tells them apart.
  tmp.write("d/e.yaml.new", "x: 12\n");
  // The temporary ".new" name is not a watched entry, so only the replacement itself shows up.
  fs::rename(tmp / "d/e.yaml.new", tmp / "d/a.yaml");
  EXPECT_NE(take_fingerprint(tmp / "d"), renamed) << "file replaced";

  EXPECT_FALSE(take_fingerprint(tmp / "missing").readable);
}

TEST(ConfigWatcherLifecycle, StopIsHarmlessWithoutStartAndTwice) {
  config::Config cfg;
  auth::Auth auth;
  fetcher::EngineClient engine;
  Reloader reloader(cfg, auth, engine);
  // The default one-second interval does not matter here, since no thread is started.
  ConfigWatcher w(reloader);
  w.stop();
  w.stop();
  EXPECT_FALSE(w.running());
}

TEST_F(ConfigWatcherTest, IntervalsOfZeroStartNoThread) {
  load(0, 0);
  watcher.start();
  // Both intervals are 0, so start returns before creating a thread.
  EXPECT_FALSE(watcher.running());
  watcher.stop();
}

TEST_F(ConfigWatcherTest, NewAliasFileIsLoadedAndRecorded) {
  load(0, 1);
  watcher.start();
  ASSERT_TRUE(watcher.running());
  tmp.write("aliases.d/second.yaml", alias_named("second"));

  ASSERT_TRUE(eventually([&] { return cfg.get_alias("second") != nullptr; }));
  // This is waited for separately because the new alias is visible before the outcome is recorded.
  ASSERT_TRUE(eventually([&] { return cfg.last_alias_reload().has_value(); }));
  EXPECT_TRUE(cfg.last_alias_reload()->success);
  EXPECT_EQ(count(handler->messages(), "Alias configuration reloaded successfully"), 1);
  // With AuthReload 0, auth is never checked, and load recorded nothing.
  EXPECT_FALSE(cfg.last_auth_reload().has_value()) << "AuthDir is not watched";

  watcher.stop();
  watcher.stop();
  EXPECT_FALSE(watcher.running());
}

TEST_F(ConfigWatcherTest, BrokenAuthKeepsOldUsersAndIsNotRetriedUntilTheNextChange) {
  load(1, 0);
  watcher.start();
  // Two users share one API key: the whole directory is refused.
  tmp.write("auth.d/zz.yaml", "- username: bob\n  api_keys: [alice-key]\n  aliases: [hello]\n");

  ASSERT_TRUE(eventually([&] { return cfg.last_auth_reload().has_value(); }));
  EXPECT_FALSE(cfg.last_auth_reload()->success);
  const std::vector<std::string> messages = handler->messages();
  const auto failures = std::count_if(messages.begin(), messages.end(), [](const std::string& m) {
    return m.rfind("Auth reload: ", 0) == 0;
  });
  EXPECT_GE(failures, 1);
  // Only alice remains.
  EXPECT_EQ(auth.users().size(), 1u) << "the previous users stay in force";

  // Unchanged directory: a few more checks pass without another attempt.
  ASSERT_TRUE(checks_pass(3));
  // No new lines at all, not even the "changed; reloading" line that check logs before any reload.
  EXPECT_EQ(handler->messages().size(), messages.size());

  // "bob-key" is shorter than "alice-key", so the size changes and the fingerprint differs.
  tmp.write("auth.d/zz.yaml", "- username: bob\n  api_keys: [bob-key]\n  aliases: [hello]\n");
  ASSERT_TRUE(eventually([&] { return auth.users().size() == 2; }));
  ASSERT_TRUE(eventually([&] { return cfg.last_auth_reload()->success; }));
  // The earlier attempt failed, so exactly one success line has been written.
  EXPECT_EQ(count(handler->messages(), "Auth configuration reloaded successfully"), 1);
}

TEST_F(ConfigWatcherTest, WaitsWhileAnotherReloadHoldsTheReloadLock) {
  load(0, 1);
  watcher.start();
  {
    // Holding the reload lock stands for another reload in progress; the watcher thread blocks
    // inside reload_aliases.
    std::lock_guard held(reloader.mutex());
    tmp.write("aliases.d/second.yaml", alias_named("second"));
    // The watcher has seen the change; a reload that ignored the lock would be done well
    // within a few more intervals.
    ASSERT_TRUE(eventually([&] { return watcher.activity().changes == 1; }));
    // 5 * kSecond is 100 ms, five alias intervals.
    std::this_thread::sleep_for(5 * kSecond);
    EXPECT_EQ(cfg.get_alias("second"), nullptr) << "reloaded while another reload was running";
  }
  // Once the lock is released, the blocked reload runs.
  EXPECT_TRUE(eventually([&] { return cfg.get_alias("second") != nullptr; }));
}

TEST_F(ConfigWatcherTest, AliasReloadIsRejectedWhenANewAliasImageCannotBePulled) {
  load(0, 0);
  const fs::path conf = tmp.write("tolvan.conf", "AliasDir " + (tmp / "aliases.d").string() +
                                                     "\nContainer 0\n"
                                                     "PrefetchImage on-config-change\n");
  cfg.load(conf.string());
  // The only alias present here is the process alias hello; this reload must succeed before the
  // failing one is tried.
  ASSERT_TRUE(reloader.reload_aliases());

  // No engine listens on this socket, so the new alias's image cannot be fetched.
  ::setenv("DOCKER_HOST", ("unix://" + (tmp / "no-engine.sock").string()).c_str(), 1);
  tmp.write("aliases.d/b.yaml",
            "{name: fresh, type: container, mode: inline, image: 'busybox:latest', "
            "volumes: [{source: /etc/hosts, target: /h, mode: ro}], "
            "output: {single_value: {source: '%stdOut', content-type: text/plain}}}");
  const std::size_t logged = handler->messages().size();
  EXPECT_FALSE(reloader.reload_aliases());
  ::unsetenv("DOCKER_HOST");
  std::vector<std::string> errors;
  const std::vector<std::string> messages = handler->messages();
  for (std::size_t i = logged; i < messages.size(); ++i) {
    // 14 is the length of "Alias reload: ".
    if (messages[i].starts_with("Alias reload: ")) errors.push_back(messages[i].substr(14));
  }
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(
      errors[0].starts_with("Failed to prefetch image 'busybox:latest' for alias(es) fresh: ") ||
      errors[0].starts_with("Cannot reach Docker to prefetch changed alias images: "))
      << errors[0];
  EXPECT_EQ(cfg.get_alias("fresh"), nullptr);
  // The previous set stays in force after the rejected reload.
  EXPECT_NE(cfg.get_alias("hello"), nullptr);
  EXPECT_FALSE(cfg.last_alias_reload()->success);
}

TEST_F(ConfigWatcherTest, StopWakesTheThreadPromptlyAndRestartWorks) {
  load(1, 1);
  watcher.start();
  watcher.start();  // restarts instead of leaking a second thread
  EXPECT_TRUE(watcher.running());
  watcher.stop();
  EXPECT_FALSE(watcher.running());
  // Read after stop, so any later change to the count could only come from a thread that is still
  // alive.
  const std::uint64_t checks = watcher.activity().checks;
  tmp.write("aliases.d/second.yaml", alias_named("second"));
  std::this_thread::sleep_for(5 * kSecond);
  EXPECT_EQ(cfg.get_alias("second"), nullptr) << "a stopped watcher reloaded";
  EXPECT_EQ(watcher.activity().checks, checks) << "a stopped watcher still checks";
}

}  // namespace
}  // namespace tolvan::watcher
