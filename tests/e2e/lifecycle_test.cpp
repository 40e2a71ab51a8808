// The gateway as a Unix process: reload on SIGHUP, graceful shutdown on SIGTERM and SIGINT,
// the PID file, daemon mode, the configuration watcher, and life as PID 1.

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/e2e/support.h"

namespace tolvan::e2e {
namespace {

using nlohmann::json;

constexpr const char* kLaterAlias = R"(name: later
type: process
mode: inline
command: "echo added later"
output:
  single_value:
    source: "%stdOut"
    content-type: text/plain
)";

std::string pid_file_text(const Gateway& gw) {
  return read_file(gw.path("tolvan.pid"));
}

TEST(Reload, SighupReopensTheLogAndReloadsAuthAndAliasesIndependently) {
  Gateway gw;
  ASSERT_TRUE(gw.start()) << gw.err();
  // The alias is not loaded yet, so this 404 is the baseline that shows the later 200 comes from
  // the reload.
  EXPECT_EQ(gw.run_alias("later").status, 404);

  gw.write("aliases.d/later.yaml", kLaterAlias);
  gw.write("auth.d/carol.yaml", "- username: carol\n  api_keys: [carol-key]\n  aliases: [later]\n");
  // After the rename the gateway still writes to the renamed file until it reopens its logs, so
  // the SIGHUP notice is expected in app.log.1 and the reload messages in a new app.log.
  fs::rename(gw.path("app.log"), gw.path("app.log.1"));  // as a log rotation does
  gw.signal(SIGHUP);

  // The alias reload message is awaited first; the auth message is then looked up in the same new
  // app.log without waiting again.
  ASSERT_TRUE(gw.log_shows("Alias configuration reloaded successfully")) << gw.app_log();
  EXPECT_NE(gw.app_log().find("Auth configuration reloaded successfully"), std::string::npos);
  // The notice is logged before the log files are reopened, which is why it is looked for in the
  // rotated file.
  EXPECT_NE(read_file(gw.path("app.log.1"))
                .find("SIGHUP received — reopening log files and reloading configuration"),
            std::string::npos);
  // The body keeps echo's trailing newline, because the output source is the command's raw stdout.
  EXPECT_EQ(gw.run_alias("later").body, "added later\n");
  // carol exists only through the auth file written after startup, so a 200 shows that the auth
  // reload took effect.
  EXPECT_EQ(gw.run_alias("later", "carol-key").status, 200);

  // A broken AuthDir keeps the keys in force; the alias reload still happens.
  gw.write("auth.d/zz-broken.yaml",
           "- username: dave\n  api_keys: [carol-key]\n  aliases: [later]\n");
  // Removing the alias file gives the second reload a visible effect on the alias set. The broken
  // auth file above gives dave the key carol already holds, which the test expects to fail the
  // whole auth reload.
  fs::remove(gw.path("aliases.d/later.yaml"));
  gw.signal(SIGHUP);
  // Passes only once a second success line exists. The search restarts at first + 1, which skips
  // the first reload's line. If no line exists yet, first is npos, npos + 1 wraps to 0, and the
  // second search still fails.
  ASSERT_TRUE(eventually([&] {
    const std::string log = gw.app_log();
    const std::size_t first = log.find("Alias configuration reloaded successfully");
    return log.find("Alias configuration reloaded successfully", first + 1) != std::string::npos;
  })) << gw.app_log();
  const std::string log = gw.app_log();
  const std::size_t auth_error = log.find("ERROR tolvan Auth reload: ");
  ASSERT_NE(auth_error, std::string::npos) << log;
  // In one SIGHUP the auth reload is expected to fail before the alias reload completes, so the
  // error must come before the last alias success line.
  EXPECT_LT(auth_error, log.rfind("Alias configuration reloaded successfully"));
  // 403 rather than 401: the old auth set still recognises carol-key, but echo is not among
  // carol's aliases.
  EXPECT_EQ(gw.run_alias("echo?text=x", "carol-key").status, 403) << "carol's key still works";
  EXPECT_EQ(gw.run_alias("later").status, 404) << "the alias set was replaced";

  // /health reports the last outcome of each reload separately, so a failed auth reload and a
  // successful alias reload show up side by side.
  const json health = json::parse(gw.request("GET", "/health").body);
  EXPECT_EQ(health["auth_reload"]["success"], false);
  EXPECT_EQ(health["alias_reload"]["success"], true);
}

TEST(Reload, WatcherPicksUpANewAliasFile) {
  Gateway gw;
  // With AliasReload on, no signal is sent; the test polls until the new file is served.
  gw.add_config("AliasReload 1");
  ASSERT_TRUE(gw.start()) << gw.err();
  gw.write("aliases.d/later.yaml", kLaterAlias);
  EXPECT_TRUE(eventually([&] { return gw.run_alias("later").status == 200; })) << gw.app_log();
  EXPECT_NE(gw.app_log().find("Alias configuration reloaded successfully"), std::string::npos);
}

TEST(Shutdown, SigtermAndSigintLetRunningRequestsFinishAndRemoveThePidFile) {
  struct Row {
    int signal;
    std::string logged;
  };
  // Each signal gets its own gateway, because a shutdown ends the process.
  for (const Row& row : {Row{SIGTERM, "SIGTERM received — initiating graceful shutdown"},
                         Row{SIGINT, "SIGINT (Ctrl-C) received — initiating graceful shutdown"}}) {
    Gateway gw;
    ASSERT_TRUE(gw.start()) << gw.err();
    // The PID file holds exactly the decimal PID, with nothing else.
    EXPECT_EQ(pid_file_text(gw), std::to_string(gw.pid())) << "no line break, nothing else";

    // The slow run is started on another thread so the test can send signals while it is still in
    // progress.
    auto running = std::async(std::launch::async, [&] { return gw.run_alias("slow?secs=2"); });
    // The request is in progress once the gateway has a shell running for it.
    ASSERT_TRUE(eventually([&] { return !children_of(gw.pid()).empty(); }));
    // The signal is sent only after the run's shell exists as a child of the gateway, so the
    // shutdown begins with a run in flight.
    gw.signal(row.signal);
    gw.signal(row.signal);  // a second signal during the shutdown changes nothing

    // A 200 with the full output shows that the shutdown waited for the running command instead of
    // cutting it off.
    const HttpResponse r = running.get();
    EXPECT_EQ(r.status, 200) << row.logged;
    EXPECT_EQ(r.body, "done\n");
    // A graceful shutdown exits with status 0 even though a signal triggered it.
    EXPECT_EQ(gw.wait_exit(), 0) << gw.err();
    EXPECT_FALSE(fs::exists(gw.path("tolvan.pid")));
    const std::string log = gw.app_log();
    EXPECT_NE(log.find(row.logged), std::string::npos) << log;
    EXPECT_NE(log.find("INFO tolvan Tolvan shutdown complete"), std::string::npos) << log;
  }
}

// Each test gets the subreaper flag for its own duration, so processes orphaned by the daemon's
// exiting parents can be waited for here.
class Daemon : public ::testing::Test {
 protected:
  // The daemon's parent chain exits; as a subreaper this test process inherits the daemon
  // and can collect its exit status.
  void SetUp() override { ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0), 0); }
  // Reaps every exited inherited child so none leaks into later tests. The loop stops when waitpid
  // returns 0 (children still running) or -1 (no children left).
  void TearDown() override {
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    ::prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0);
  }

  // Exit statuses of inherited processes, collected until `want` shows up or time runs out.
  static std::multiset<int> collect_until(int want) {
    // A multiset, because several inherited processes can exit with the same status and each must
    // be counted.
    std::multiset<int> seen;
    // The result of eventually is ignored; a timeout shows up to the caller as the wanted status
    // missing from the set.
    eventually([&] {
      int status = 0;
      // Drains every exited child on each poll, not just one.
      while (::waitpid(-1, &status, WNOHANG) > 0)
        seen.insert(exit_code(status));
      return seen.count(want) > 0;
    });
    return seen;
  }
};

TEST_F(Daemon, DetachesAndServesUnderItsOwnPid) {
  Gateway gw;
  const std::string conf = gw.write_config().string();
  // With --daemon the launched process returns 0 once it has handed off; the server itself runs
  // under another PID.
  ASSERT_EQ(gw.run({"--config", conf, "--daemon"}), 0) << gw.err();
  // The PID file can be written after the launcher has exited, so the test polls until it has
  // content.
  ASSERT_TRUE(eventually([&] { return !pid_file_text(gw).empty(); }));
  const pid_t daemon = std::stoi(pid_file_text(gw));
  // If an ASSERT returns early, the destructor SIGKILLs the daemon so it cannot outlive the test.
  // The pid is set to -1 once the daemon has been reaped, so that PID is never killed afterwards.
  struct KillOnFailure {
    pid_t pid;
    ~KillOnFailure() {
      if (pid > 0) ::kill(pid, SIGKILL);
    }
  } guard{daemon};
  EXPECT_NE(daemon, gw.pid());
  // A standard error pointing at /dev/null shows that the daemon left the terminal.
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(daemon) + "/fd/2"), "/dev/null");
  // getsid(0) is this test process's own session.
  EXPECT_NE(::getsid(daemon), ::getsid(0)) << "detached from the launching session";
  // Requests can fail while the daemon is still starting, so an exception counts as "not yet".
  ASSERT_TRUE(eventually([&] {
    try {
      return gw.run_alias("echo?text=daemon").body == "daemon";
    } catch (const std::exception&) {
      return false;
    }
  }));

  ::kill(daemon, SIGTERM);
  int status = 0;
  // waitpid can wait for the daemon only because the fixture made this process its subreaper.
  ASSERT_TRUE(eventually([&] { return ::waitpid(daemon, &status, WNOHANG) == daemon; }));
  guard.pid = -1;
  EXPECT_EQ(exit_code(status), 0);
  EXPECT_FALSE(fs::exists(gw.path("tolvan.pid")));
}

TEST_F(Daemon, UnwritablePidFileEndsTheDaemonWithStatusOneAndIsReportedInTheAppLog) {
  Gateway gw;
  const std::string conf = gw.write_config().string();
  // The launcher still exits 0: the PID file is written after detaching, so the failure happens in
  // the daemon.
  ASSERT_EQ(gw.run({"--config", conf, "--daemon", "--pid-file",
                    gw.path("missing-dir/tolvan.pid").string()}),
            0);
  // Other inherited processes may report 0, so collection continues until a status of 1 appears.
  const std::multiset<int> statuses = collect_until(1);
  EXPECT_EQ(statuses.count(1), 1u) << "the daemon failed";
  EXPECT_EQ(gw.err(), "") << "the terminal was left before the PID file was written";
  // The daemon's standard error is the null device; the AppLog is where the operator looks.
  const std::string message = "cannot write PID file " +
                              gw.path("missing-dir/tolvan.pid").string() +
                              ": No such file or directory";
  // The suffix is the system's message for ENOENT, because missing-dir is never created.
  EXPECT_NE(gw.app_log().find(message), std::string::npos) << gw.app_log();
}

TEST_F(Daemon, StartupErrorsAreReportedBeforeDetaching) {
  Gateway gw;
  const std::string conf = gw.write_config().string();
  const std::string cert = gw.path("missing.crt").string();
  // The key file holds junk, but the missing certificate is enough to fail. Status 1 comes from
  // the launched process itself, before any detach.
  EXPECT_EQ(gw.run({"--config", conf, "--daemon", "--ssl-enabled", "true", "--ssl-cert", cert,
                    "--ssl-key", gw.write("k.pem", "x").string()}),
            1);
  EXPECT_NE(gw.err().find("ERROR: Cannot load SSL certificate " + cert + ": "), std::string::npos)
      << gw.err();
  int status = 0;
  // -1 from waitpid means this process has no children at all, own or inherited, so nothing was
  // forked off.
  EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1) << "no daemon was left running";
}

TEST(Pid1, OrphansAreReapedAndCommandStatusesAreKept) {
  // Skips unless running as root and unshare can actually create a PID namespace; the probe runs
  // `true` in one.
  if (::geteuid() != 0 ||
      std::system("unshare --pid --fork --mount-proc true >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "needs a PID namespace (root and unshare)";
  }
  Gateway gw;
  gw.write("aliases.d/orphan.yaml", R"(name: orphan
type: process
mode: inline
command: "sleep 1 >/dev/null 2>&1 & echo started"
output:
  single_value:
    source: "%stdOut"
    content-type: text/plain
)");
  // --fork makes the gateway PID 1 of a new PID namespace, and --kill-child kills it if unshare
  // dies.
  gw.set_launcher({"unshare", "--pid", "--fork", "--mount-proc", "--kill-child"});
  ASSERT_TRUE(gw.start()) << gw.err();
  // unshare's only child is the gateway, PID 1 of the new namespace.
  std::vector<std::pair<long, ProcStat>> kids;
  // Polls until unshare has exactly one child, the gateway.
  ASSERT_TRUE(eventually([&] {
    kids = children_of(gw.pid());
    return kids.size() == 1;
  }));
  // This is the gateway's PID as seen from the test's namespace, used for /proc lookups and for
  // the final SIGTERM.
  const long gateway = kids[0].first;

  // The shell backgrounds sleep and exits at once, so sleep outlives its parent and is re-parented
  // to the namespace's PID 1.
  EXPECT_EQ(gw.run_alias("orphan").body, "started\n");
  bool adopted = false;
  for (const auto& [pid, st] : children_of(gateway))
    adopted |= st.comm == "sleep";
  EXPECT_TRUE(adopted) << "the background job was not re-parented to the gateway";
  // Each run must still report its own exit code 3 as 422, so the gateway's reaping of orphans
  // must not collect a command's status before the run does. Three runs make a lucky pass less
  // likely.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(gw.run_alias("exit?code=3").status, 422) << "an exit status was taken away";
  }
  // Once the orphaned sleep ends, the gateway must reap it, leaving no zombie child.
  EXPECT_TRUE(eventually([&] { return children_of(gateway).empty(); }))
      << "a zombie was left behind";

  ::kill(static_cast<pid_t>(gateway), SIGTERM);
  EXPECT_EQ(gw.wait_exit(), 0) << gw.err();
}

}  // namespace
}  // namespace tolvan::e2e
