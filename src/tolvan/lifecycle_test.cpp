/*
 * Tests the process-level pieces of the service: writing and removing the PID file, the log line
 * written before logging exists, signal names, a full reload through `watcher::Reloader`,
 * `SignalDispatcher` and `detail::reap_orphans`. The PID file tests check the exact file contents,
 * its mode and which files are left in the directory. The reload test captures the "tolvan" logger
 * in memory to check the order of its messages. The reaping test runs in a forked child because it
 * makes the process a subreaper and forks its own children.
 */
#include "tolvan/lifecycle.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "auth/auth.h"
#include "config/config.h"
#include "fetcher/fetcher.h"
#include "testing/files.h"
#include "tolvan/signals.h"
#include "value/log.h"
#include "value/testing/temp_dir.h"
#include "watcher/watcher.h"

namespace tolvan::service {
namespace {

using tolvan::testing::read_file;
using tolvan::testing::TempDir;

TEST(WritePid, WritesTheBareProcessIdAndRemoveIgnoresAMissingFile) {
  // The check happens at compile time, so the noexcept promise is part of what is tested.
  static_assert(noexcept(detail::remove_pid({})));
  TempDir tmp;
  const std::string path = (tmp / "tolvan.pid").string();
  // The stale text is longer than any process id, so an exact match below shows the file was
  // replaced whole, with no tail left behind.
  tmp.write("tolvan.pid", "stale content that is longer than any pid\n");
  EXPECT_EQ(detail::write_pid(path), std::nullopt);
  EXPECT_EQ(read_file(path), std::to_string(::getpid()));
  detail::remove_pid(path);
  EXPECT_FALSE(std::filesystem::exists(path));
  // A second removal, with the file already gone, must pass silently.
  detail::remove_pid(path);
}

TEST(WritePid, ALinkPlantedAtThePathIsReplacedNotWrittenThrough) {
  TempDir tmp;
  const auto victim = tmp.write("victim.conf", "precious\n");
  const std::string path = (tmp / "tolvan.pid").string();
  std::filesystem::create_symlink(victim, path);
  // A restrictive umask would leave the file readable only by its owner; the mode check below
  // shows fchmod sets 0644 anyway.
  const mode_t old_mask = ::umask(077);
  EXPECT_EQ(detail::write_pid(path), std::nullopt);
  ::umask(old_mask);
  EXPECT_EQ(read_file(victim), "precious\n");
  EXPECT_FALSE(std::filesystem::is_symlink(path));
  EXPECT_EQ(read_file(path), std::to_string(::getpid()));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u) << "readable by all whatever the umask";
  // Nothing but the PID file and the untouched target is left.
  std::vector<std::string> names;
  // Listing the directory shows that no temporary file was left behind after the rename.
  for (const auto& e : std::filesystem::directory_iterator(tmp.path())) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"tolvan.pid", "victim.conf"}));
}

TEST(WritePid, UnwritablePathReturnsTheMessageForTheCallerToReport) {
  TempDir tmp;
  const std::string path = (tmp / "no-such-dir" / "tolvan.pid").string();
  // The temporary file cannot be opened in a missing directory, and its errno text ends the
  // message.
  EXPECT_EQ(detail::write_pid(path),
            "cannot write PID file " + path + ": No such file or directory");
}

TEST(LogPreInitError, AppendsOneStampedLineAndNeverFails) {
  TempDir tmp;
  const std::string no_path;
  static_assert(noexcept(detail::log_pre_init_error("", no_path)));
  const auto path = tmp / "var/log/tolvan/app.log";
  detail::log_pre_init_error("Configuration file not found: /x.conf", path.string());
  detail::log_pre_init_error("second", path.string());
  // Two lines, each stamped, with milliseconds always written as ",000"; the directories on the
  // way were created by the call.
  const std::regex line(
      R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},000 ERROR tolvan Configuration file not found: /x\.conf
\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},000 ERROR tolvan second
)");
  EXPECT_TRUE(std::regex_match(read_file(path), line)) << read_file(path);

  // A directory that cannot be created (its parent is a file): silently nothing.
  tmp.write("file", "");
  // create_directories fails into its error code and open fails, so the call just returns; the
  // test passes as long as nothing throws or crashes.
  detail::log_pre_init_error("lost", (tmp / "file/sub/app.log").string());
}

TEST(SignalDisplayName, NamesCtrlCForSigint) {
  EXPECT_EQ(detail::signal_display_name(SIGINT), "SIGINT (Ctrl-C)");
  EXPECT_EQ(detail::signal_display_name(SIGTERM), "SIGTERM");
}

TEST(ReloadAll, BrokenAuthDirDoesNotStopTheAliasReload) {
  TempDir tmp;
  tmp.write("aliases.d/hello.yaml", R"(name: hello
type: process
mode: inline
command: echo hi
output: {single_value: {source: "%stdOut", content-type: text/plain}}
)");
  tmp.write("auth.d/users.yaml", "- username: alice\n  api_keys: [k1]\n  aliases: [hello]\n");
  const auto conf = tmp.write("tolvan.conf", "AliasDir " + (tmp / "aliases.d").string() +
                                                 "\nAuthDir " + (tmp / "auth.d").string() + "\n");
  config::Config cfg;
  cfg.load(conf.string());
  auth::Auth auth;
  ASSERT_EQ(auth.load_auth_config(cfg.get("AuthDir")), std::vector<std::string>{});

  auto handler = std::make_shared<log::MemoryHandler>();
  log::get_logger("tolvan").set_handlers({handler});
  log::get_logger("tolvan").set_level(log::INFO);
  tmp.write("auth.d/users.yaml",
            "- username: alice\n  aliases: []\n");  // aliases must not be empty
  fetcher::EngineClient engine;
  watcher::Reloader(cfg, auth, engine).reload_all();
  log::get_logger("tolvan").set_handlers({});

  const std::vector<std::string> messages = handler->messages();
  ASSERT_GE(messages.size(), 2u);
  // Every message before the last is an auth reload message, so the auth failure is logged first
  // and the alias reload still runs and succeeds.
  for (std::size_t i = 0; i + 1 < messages.size(); ++i) {
    EXPECT_EQ(messages[i].rfind("Auth reload: ", 0), 0u) << messages[i];
  }
  EXPECT_EQ(messages.back(), "Alias configuration reloaded successfully");
  ASSERT_TRUE(cfg.last_auth_reload() && cfg.last_alias_reload());
  EXPECT_FALSE(cfg.last_auth_reload()->success);
  EXPECT_TRUE(cfg.last_alias_reload()->success);
  EXPECT_EQ(auth.users().size(), 1u) << "the previous users stay in force";
  EXPECT_NE(cfg.get_alias("hello"), nullptr);
}

TEST(SignalDispatcher, RunsHandlersOneAtATimeOnItsOwnThread) {
  // SIGHUP and SIGUSR2 end a process by default, so they must be blocked before being sent to the
  // test process.
  SignalDispatcher::block_signals({SIGHUP, SIGUSR2});
  std::mutex mutex;
  std::vector<int> received;
  std::atomic<int> active{0};
  std::atomic<bool> overlapped{false};
  std::thread::id handler_thread;
  SignalDispatcher dispatcher;
  dispatcher.start({SIGHUP, SIGUSR2}, [&](int signum) {
    // fetch_add returns the previous count; anything other than 0 means another handler call is
    // still running.
    if (active.fetch_add(1) != 0) overlapped = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    {
      std::lock_guard lock(mutex);
      received.push_back(signum);
      handler_thread = std::this_thread::get_id();
    }
    active.fetch_sub(1);
  });
  ::kill(::getpid(), SIGHUP);
  // The pause lets SIGHUP be taken before SIGUSR2 is sent, which fixes the expected order.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ::kill(::getpid(), SIGUSR2);  // arrives while the first handler still runs
  // Waits at most 200 rounds of 10 ms, about two seconds, for both signals.
  for (int i = 0; i < 200; ++i) {
    {
      std::lock_guard lock(mutex);
      if (received.size() == 2) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  dispatcher.stop();
  // A second stop must be harmless.
  dispatcher.stop();
  std::lock_guard lock(mutex);
  EXPECT_EQ(received, (std::vector<int>{SIGHUP, SIGUSR2}));
  EXPECT_FALSE(overlapped);
  EXPECT_NE(handler_thread, std::this_thread::get_id());
}

// Runs in a forked child: the test process must not become a subreaper itself.
int reap_scenario() {
  // As a subreaper, this process inherits the orphaned grandchild below; each return code from 10
  // to 15 names the step that went wrong.
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) return 10;
  // A process that leaves an orphan behind, as a command's background job does.
  const pid_t parent = ::fork();
  if (parent == 0) {
    // The grandchild is left without its parent, which exits at once.
    if (::fork() == 0) _exit(0);
    _exit(0);
  }
  int status = 0;
  // Waiting for the direct child here leaves the grandchild as the only orphan.
  if (::waitpid(parent, &status, 0) != parent) return 11;
  // A command as the executor starts it: leader of its own process group, waited for by the
  // executor. The reaper must leave its exit status alone.
  const pid_t command = ::fork();
  if (command == 0) {
    ::setpgid(0, 0);
    _exit(7);
  }
  ::setpgid(command, command);
  // Give both time to die; then one orphan is reaped and the command's status is still ours.
  int reaped = 0;
  // Polls up to 100 times at 20 ms until the orphan has died and been reaped.
  for (int i = 0; i < 100 && reaped == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    reaped += detail::reap_orphans();
  }
  if (reaped != 1) return 12;
  if (::waitpid(command, &status, 0) != command) return 13;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 7) return 14;
  // Nothing is left to reap, and the command's status was already collected by waitpid above.
  if (detail::reap_orphans() != 0) return 15;
  return 0;
}

TEST(ReapOrphansDeathTest, ReapsOrphansButNotTheExecutorsCommands) {
  // Exit status 0 means every step of the scenario passed.
  EXPECT_EXIT(std::exit(reap_scenario()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tolvan::service
