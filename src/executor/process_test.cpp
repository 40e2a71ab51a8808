// Process runs with real /bin/sh one-liners.

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "executor/executor.h"
#include "executor/internal/descendants.h"
#include "executor/test_support.h"
#include "value/testing/scoped.h"

namespace tolvan::executor {
namespace {

namespace fs = std::filesystem;
using testing_support::ExecutorTest;
using testing_support::keys;
using testing_support::read_file;

const std::vector<std::string> kCompletedKeys{"success", "returncode", "pid",
                                              "stdout",  "stderr",     "file_outputs"};
const std::vector<std::string> kTimedOutKeys{"success", "timed_out", "returncode", "pid", "error"};
const std::vector<std::string> kFailedKeys{"success", "error", "pid"};

// A process alias around `command`, with optional further YAML lines (indented by two).
std::string process_alias(const std::string& name, const std::string& command,
                          const std::string& more = "") {
  return "- name: " + name +
         "\n  type: process\n  mode: inline\n  command: " + quote_literal(command) +
         "\n  output: {single_value: {source: '%stdOut', content-type: text/plain}}\n" + more;
}

// State of a process from /proc: 'Z' for a zombie, '\0' when it is gone.
char process_state(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return '\0';
  const auto paren = line.rfind(')');
  return paren + 2 < line.size() ? line[paren + 2] : '\0';
}

pid_t read_pid(const fs::path& file) {
  return static_cast<pid_t>(std::stol(read_file(file)));
}

// Whether a process (not necessarily our child) has ended or ends within a few seconds: a
// process killed a moment ago may still be on its way out. One that is not being killed, like
// the 30-second sleeps below, is still there when the wait gives up.
bool has_ended(pid_t pid) {
  const int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return errno == ESRCH;
  pollfd p{fd, POLLIN, 0};
  const int ready = poll(&p, 1, 5000);
  close(fd);
  return ready == 1;
}

TEST_F(ExecutorTest, CompletedRunsReportStatusAndBothStreams) {
  const struct {
    const char* command;
    int returncode;
    const char* out;
    const char* err;
  } cases[] = {
      {"echo out; echo err >&2; exit 3", 3, "out\n", "err\n"},
      {"printf 'a\\r\\nb\\rc\\n'; printf 'x\\r\\n' >&2", 0, "a\nb\nc\n", "x\n"},
      {"echo before; kill -9 $$", -9, "before\n", ""},
  };
  for (const auto& c : cases) {
    use_aliases(process_alias("p", c.command));
    const Value r = run("p");
    EXPECT_EQ(keys(r), kCompletedKeys) << c.command;
    EXPECT_EQ(r.at("success"), Value(true)) << to_literal(r);
    EXPECT_EQ(r.at("returncode"), Value(c.returncode)) << c.command;
    EXPECT_EQ(r.at("stdout"), Value(c.out)) << c.command;
    EXPECT_EQ(r.at("stderr"), Value(c.err)) << c.command;
    EXPECT_GT(r.at("pid").as_int(), 0);
    EXPECT_EQ(r.at("file_outputs"), Value(Mapping{}));
  }
}

TEST_F(ExecutorTest, TimeLimitKillsTheCommandAndReportsTheResolvedLimit) {
  use_aliases(process_alias("slow", "echo partial; sleep 30", "  timeout: 1\n"));
  const Value r = run("slow");
  EXPECT_EQ(keys(r), kTimedOutKeys);
  EXPECT_EQ(r.at("success"), Value(false));
  EXPECT_EQ(r.at("timed_out"), Value(true));
  EXPECT_TRUE(r.at("returncode").is_null());
  EXPECT_EQ(r.at("error"), Value("Command timed out after 1 seconds"));
  const pid_t pid = static_cast<pid_t>(r.at("pid").as_int());
  EXPECT_GT(pid, 0);
  EXPECT_EQ(process_state(pid), '\0') << "the shell must be killed and reaped";
}

// Background children of the command hold its pipes after the shell has gone. The whole
// process group is killed at the limit, so the request ends and nothing keeps running.
TEST_F(ExecutorTest, BackgroundChildrenHoldingThePipesAreKilledAtTheLimit) {
  const fs::path pid_file = tmp_ / "grandchild.pid";
  use_aliases(process_alias("bg", "sleep 30 & echo $! > " + pid_file.string() + "; echo started",
                            "  timeout: 1\n"));
  const Value r = run("bg");
  EXPECT_EQ(keys(r), kTimedOutKeys);
  EXPECT_TRUE(has_ended(read_pid(pid_file))) << "the background child is still running";
}

// Every way of tracking a run that this host offers, each forced in turn.
std::vector<detail::Containment> available_containments() {
  std::vector<detail::Containment> out;
  for (const auto mode : {detail::Containment::CgroupV2, detail::Containment::CgroupV1,
                          detail::Containment::ProcWalk}) {
    if (detail::containment_available(mode)) out.push_back(mode);
  }
  return out;
}

const char* containment_name(detail::Containment mode) {
  switch (mode) {
    case detail::Containment::CgroupV2:
      return "cgroup v2";
    case detail::Containment::CgroupV1:
      return "cgroup v1";
    case detail::Containment::ProcWalk:
      break;
  }
  return "/proc walk";
}

// The pid a command wrote to `file`, waiting for a background writer; 0 when none came.
pid_t wait_pid_file(const fs::path& file) {
  for (int i = 0; i < 500; ++i) {
    const std::string text = read_file(file);
    if (!text.empty() && text.back() == '\n') return static_cast<pid_t>(std::stol(text));
    usleep(10000);
  }
  return 0;
}

// Groups of runs of this process still present below `parent`, once the empty ones kept for
// later runs are released.
int run_groups_left(const std::string& parent) {
  if (parent.empty()) return 0;
  detail::release_spare_groups();
  int n = 0;
  const std::string prefix = "tolvan-run-" + std::to_string(getpid()) + "-";
  for (const auto& e : fs::directory_iterator(parent)) {
    if (e.path().filename().string().rfind(prefix, 0) == 0) ++n;
  }
  return n;
}

class ForcedContainment {
 public:
  explicit ForcedContainment(detail::Containment mode) { detail::force_containment(mode); }
  ~ForcedContainment() { detail::force_containment(std::nullopt); }
};

// Descendants that left the process group are killed at the limit as well: one that called
// setsid, the survivor of a double fork, and a daemon that did both and closed the pipes;
// whether the shell is still running at the limit or has already exited. Without a control
// group, such a daemon whose shell has exited has nothing left that ties it to the run.
TEST_F(ExecutorTest, EveryDescendantIsKilledAtTheLimit) {
  const std::string daemon =
      "(setsid sh -c 'echo $$ > {C}; exec sleep 1000' </dev/null >/dev/null 2>&1 &); ";
  const struct {
    const char* label;
    std::string command;
    bool walk_finds_daemon;
  } cases[] = {
      {"shell still running",
       "setsid sleep 1000 & echo $! > {A}; (sh -c 'sleep 1000 & echo $! > {B}' &); " + daemon +
           "sleep 1000",
       true},
      {"shell exited",
       "setsid sleep 1000 & echo $! > {A}; (sh -c 'sleep 1000 & echo $! > {B}' &); " + daemon +
           "sleep 0.3; exit 0",
       false},
  };
  for (const auto mode : available_containments()) {
    ForcedContainment forced(mode);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(containment_name(mode)) + ", " + c.label);
      const fs::path files[] = {tmp_ / "a.pid", tmp_ / "b.pid", tmp_ / "c.pid"};
      for (const auto& f : files)
        fs::remove(f);
      std::string command = c.command;
      for (std::size_t at; (at = command.find("{A}")) != std::string::npos;)
        command.replace(at, 3, files[0].string());
      for (std::size_t at; (at = command.find("{B}")) != std::string::npos;)
        command.replace(at, 3, files[1].string());
      for (std::size_t at; (at = command.find("{C}")) != std::string::npos;)
        command.replace(at, 3, files[2].string());
      use_aliases(process_alias("escape", command, "  timeout: 1\n"));
      const Value r = run("escape");
      EXPECT_EQ(keys(r), kTimedOutKeys) << to_literal(r);
      for (const auto& f : files) {
        const pid_t pid = wait_pid_file(f);
        ASSERT_GT(pid, 0) << f << " was never written";
        const bool reachable =
            mode != detail::Containment::ProcWalk || c.walk_finds_daemon || f != files[2];
        if (reachable) {
          EXPECT_TRUE(has_ended(pid)) << f.filename() << ": " << pid << " is still running";
        }
        kill(pid, SIGKILL);
      }
      EXPECT_EQ(run_groups_left(detail::containment_parent(mode)), 0);
    }
  }
}

// A command that ends by itself may leave a daemon behind; it keeps running, outside the run's
// group, and the group is removed.
TEST_F(ExecutorTest, ADaemonStartedByACompletedRunKeepsRunning) {
  for (const auto mode : available_containments()) {
    ForcedContainment forced(mode);
    SCOPED_TRACE(containment_name(mode));
    const fs::path pid_file = tmp_ / "daemon.pid";
    fs::remove(pid_file);
    use_aliases(process_alias("starts-daemon",
                              "(setsid sh -c 'echo $$ > " + pid_file.string() +
                                  "; exec sleep 1000' </dev/null >/dev/null 2>&1 &); echo started",
                              "  timeout: 5\n"));
    const Value r = run("starts-daemon");
    EXPECT_EQ(r.at("success"), Value(true)) << to_literal(r);
    const pid_t daemon = wait_pid_file(pid_file);
    ASSERT_GT(daemon, 0);
    const char state = process_state(daemon);
    EXPECT_TRUE(state != '\0' && state != 'Z') << "the daemon has ended";
    EXPECT_EQ(read_file("/proc/" + std::to_string(daemon) + "/cgroup").find("tolvan-run-"),
              std::string::npos);
    EXPECT_EQ(run_groups_left(detail::containment_parent(mode)), 0);
    kill(daemon, SIGKILL);
  }
}

// The group of a run that left nothing behind serves the next run; a group that still held a
// process at the end of its run (here a daemon, moved out) is removed, never handed on.
TEST_F(ExecutorTest, AGroupLeftEmptyServesALaterRunAndOneThatHeldADaemonDoesNot) {
  const std::string where = "grep -o 'tolvan-run-[0-9-]*' /proc/self/cgroup";
  const fs::path pid_file = tmp_ / "daemon.pid";
  for (const auto mode : available_containments()) {
    if (mode == detail::Containment::ProcWalk) continue;
    ForcedContainment forced(mode);
    SCOPED_TRACE(containment_name(mode));
    detail::release_spare_groups();
    fs::remove(pid_file);
    use_aliases(process_alias("where", where) +
                process_alias("starts-daemon", "(setsid sh -c 'echo $$ > " + pid_file.string() +
                                                   "; exec sleep 1000' </dev/null >/dev/null "
                                                   "2>&1 &); " +
                                                   where));
    const Value first = run("where");
    const Value second = run("where");
    ASSERT_EQ(first.at("success"), Value(true)) << to_literal(first);
    EXPECT_NE(first.at("stdout"), Value("")) << "the command ran outside a group of its own";
    EXPECT_EQ(second.at("stdout"), first.at("stdout"));

    const Value with_daemon = run("starts-daemon");
    const pid_t daemon = wait_pid_file(pid_file);
    ASSERT_GT(daemon, 0);
    EXPECT_EQ(with_daemon.at("stdout"), first.at("stdout"));
    const Value after = run("where");
    EXPECT_NE(after.at("stdout"), with_daemon.at("stdout"));
    EXPECT_EQ(read_file("/proc/" + std::to_string(daemon) + "/cgroup").find("tolvan-run-"),
              std::string::npos);
    kill(daemon, SIGKILL);
    EXPECT_EQ(run_groups_left(detail::containment_parent(mode)), 0);
  }
}

TEST_F(ExecutorTest, UnknownUserStartsNothing) {
  const fs::path marker = tmp_ / "marker";
  use_aliases(
      process_alias("as-nobody", "touch " + marker.string(), "  user: no-such-user-tolvan\n"));
  const Value r = run("as-nobody");
  EXPECT_EQ(keys(r), kFailedKeys);
  EXPECT_EQ(r.at("success"), Value(false));
  EXPECT_EQ(r.at("error"), Value("unknown user 'no-such-user-tolvan'"));
  EXPECT_TRUE(r.at("pid").is_null());
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_EQ(
      messages_at(log::ERROR),
      std::vector<std::string>{"Process execution error: unknown user 'no-such-user-tolvan'"});
}

// The command runs with the user's ids and the user's groups only: a supplementary group of
// the gateway must not reach it.
TEST_F(ExecutorTest, UserSwitchSetsTheUsersIdsAndGroupsOnly) {
  if (geteuid() != 0) GTEST_SKIP() << "switching users needs root";
  std::vector<gid_t> saved(static_cast<std::size_t>(getgroups(0, nullptr)));
  ASSERT_GE(getgroups(static_cast<int>(saved.size()), saved.data()), 0);
  const gid_t planted = 4242;
  ASSERT_EQ(setgroups(1, &planted), 0);

  use_aliases(process_alias("ids", "id -u; id -g; id -G", "  user: nobody\n"));
  const Value r = run("ids");
  ASSERT_EQ(setgroups(saved.size(), saved.data()), 0);

  ASSERT_EQ(r.at("success"), Value(true)) << to_literal(r);
  EXPECT_EQ(r.at("stdout"), Value("65534\n65534\n65534\n"));
}

TEST_F(ExecutorTest, NoOtherDescriptorOfTheGatewayReachesTheCommand) {
  const int fd = open("/dev/null", O_RDONLY);  // deliberately inheritable
  ASSERT_GE(fd, 0);
  ASSERT_EQ(dup2(fd, 57), 57);
  close(fd);
  use_aliases(
      process_alias("fds", "if [ -e /proc/$$/fd/57 ]; then echo leaked; else echo closed; fi"));
  const Value r = run("fds");
  close(57);
  EXPECT_EQ(r.at("stdout"), Value("closed\n")) << to_literal(r);
}

TEST_F(ExecutorTest, UncreatableSharedDirPropagatesWithoutClosingStage) {
  tmp_.write("occupied", "a file where a directory should be");
  configure("", (tmp_ / "occupied" / "shared").string());
  use_aliases(process_alias("p", "echo hi",
                            "  preserveStreams: true\n"
                            "  files: [{location: in.txt, content: x}]\n") +
              process_alias("plain", "echo hi"));
  EXPECT_THROW(run("p"), std::filesystem::filesystem_error);
  EXPECT_FALSE(fs::exists(log_dir()));
  // SharedDir is only needed for a run directory.
  EXPECT_EQ(run("plain").at("stdout"), Value("hi\n"));
}

TEST_F(ExecutorTest, SharedDirMarkerIsTheRunDirectoryOnlyWhenThereIsOne) {
  // No files and no file outputs: no run directory, the marker stays as written.
  use_aliases(process_alias("plain", "echo %sharedDir"));
  Value r = run("plain");
  EXPECT_EQ(r.at("stdout"), Value("%sharedDir\n"));
  EXPECT_FALSE(fs::exists(run_dir()));

  use_aliases(process_alias("with-file", "cat %sharedDir/sub/in.txt; echo; echo $WHERE",
                            "  parameters: {p: {validator: '[a-z]+'}}\n"
                            "  environment: {WHERE: '%sharedDir'}\n"
                            "  files:\n"
                            "    - {location: sub/in.txt, content: 'stale'}\n"
                            "    - {location: sub/in.txt, content: '{p} in %sharedDir'}\n"));
  r = run("with-file", Mapping{{"p", "hello"}});
  ASSERT_EQ(r.at("success"), Value(true)) << to_literal(r);
  const std::string dir = run_dir().string();
  EXPECT_EQ(r.at("stdout"), Value("hello in " + dir + "\n" + dir + "\n"));
  EXPECT_FALSE(fs::exists(run_dir()));
}

TEST_F(ExecutorTest, OutputDirectoriesExistBeforeTheCommandStarts) {
  use_aliases(
      process_alias("prepared",
                    "cd %sharedDir && [ -d out ] && [ -z \"$(ls -A out)\" ] && [ -d sub ] && "
                    "[ ! -e sub/f.txt ] && [ ! -e %stdOut ] && echo ready",
                    "  output:\n    multiple_values:\n"
                    "      - {parameter_name: a, source: out/}\n"
                    "      - {parameter_name: b, source: sub/f.txt}\n"
                    "      - {parameter_name: c, source: '%stdOut'}\n"));
  const Value r = run("prepared");
  EXPECT_EQ(r.at("stdout"), Value("ready\n")) << to_literal(r);
  EXPECT_EQ(r.at("file_outputs").at("sub/f.txt"), Value(""));
  EXPECT_FALSE(fs::exists(run_dir()));
}

TEST_F(ExecutorTest, TemplatePathsLeadingOutsideTheRunDirectoryFailBeforeTheCommand) {
  const fs::path marker = tmp_ / "marker";
  const std::string touch = "touch " + marker.string();
  const std::string param = "  parameters: {p: {validator: '.*'}}\n";
  const struct {
    const char* label;
    std::string more;
    std::string p;
    std::string error;
  } cases[] = {
      {"input location", param + "  files: [{location: '{p}', content: x}]\n", "../escaped.txt",
       "input file location '../escaped.txt' leads outside the run directory"},
      {"absolute input location", param + "  files: [{location: '{p}', content: x}]\n",
       (tmp_ / "escaped.txt").string(),
       "input file location " + quote_literal((tmp_ / "escaped.txt").string()) +
           " leads outside the run directory"},
      {"output folder",
       param + "  output: {single_value: {source: '{p}', content-type: application/zip}}\n",
       "../../", "output source '../../' leads outside the run directory"},
      {"output file",
       param + "  output: {single_value: {source: 'a/{p}', content-type: text/plain}}\n",
       "../../escaped.txt", "output source 'a/../../escaped.txt' leads outside the run directory"},
  };
  for (const auto& c : cases) {
    use_aliases("- name: out\n  type: process\n  mode: inline\n  command: " + touch + "\n" +
                c.more +
                (c.more.find("output:") == std::string::npos
                     ? "  output: {single_value: {source: '%stdOut', content-type: x}}\n"
                     : ""));
    const Value r = run("out", Mapping{{"p", c.p}});
    EXPECT_EQ(keys(r), kFailedKeys) << c.label;
    EXPECT_EQ(r.at("error"), Value(c.error)) << c.label;
    EXPECT_TRUE(r.at("pid").is_null()) << c.label;
    EXPECT_FALSE(fs::exists(marker)) << c.label;
    EXPECT_FALSE(fs::exists(shared_dir() / "escaped.txt")) << c.label;
    EXPECT_FALSE(fs::exists(tmp_ / "escaped.txt")) << c.label;
    EXPECT_FALSE(fs::exists(run_dir())) << c.label;
  }
}

TEST_F(ExecutorTest, UndecodableOutputFailsTheRunWithItsPid) {
  use_aliases(process_alias("binary", "printf 'ok\\377'"));
  const Value r = run("binary");
  EXPECT_EQ(keys(r), kFailedKeys);
  EXPECT_EQ(r.at("error"), Value("stdout is not valid UTF-8: invalid byte 0xff at offset 2"));
  EXPECT_GT(r.at("pid").as_int(), 0);
}

// The closing stage runs after a failed collection too: streams are preserved, then the run
// directory is removed.
TEST_F(ExecutorTest, ClosingStageFollowsAFailedOutputCollection) {
  use_aliases(process_alias(
      "dangling", "mkdir -p %sharedDir/out && ln -s missing %sharedDir/out/x; echo kept",
      "  preserveStreams: true\n"
      "  output: {single_value: {source: out/, content-type: application/zip}}\n"));
  const Value r = run("dangling");
  EXPECT_EQ(keys(r), kFailedKeys);
  EXPECT_EQ(r.at("error"), Value("cannot read " + quote_literal(run_dir().string() + "/out/x") +
                                 ": No such file or directory"));
  EXPECT_GT(r.at("pid").as_int(), 0);
  EXPECT_EQ(read_file(log_dir() / testing_support::kCid / "stdout.log"), "kept\n");
  EXPECT_FALSE(fs::exists(run_dir()));
}

// ---- Run directory ownership and modes -------------------------------------------------------

// While the command runs, nobody but the gateway may look into its run directory; SharedDir,
// made on first use, lets others pass through to their own run directory but not list it.
TEST_F(ExecutorTest, RunDirectoryIsPrivateWhateverTheUmask) {
  const tolvan::testing::ScopedUmask mask(022);
  use_aliases(
      process_alias("modes", "stat -c %a %sharedDir %sharedDir/in.txt %sharedDir/out",
                    "  files: [{location: in.txt, content: secret}]\n"
                    "  output: {single_value: {source: out/r.txt, content-type: text/plain}}\n"));
  const Value r = run("modes");
  ASSERT_EQ(r.at("success"), Value(true)) << to_literal(r);
  EXPECT_EQ(r.at("stdout"), Value("700\n644\n755\n"));
  struct stat st {};
  ASSERT_EQ(::stat(shared_dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0711u);
}

// A command run as another user owns its run directory: it reads its input files and writes
// its outputs, into the run directory and into the output folders the gateway made for it.
TEST_F(ExecutorTest, RunDirectoryOfAUserAliasBelongsToThatUser) {
  if (geteuid() != 0) GTEST_SKIP() << "switching users needs root";
  fs::permissions(tmp_.path(), fs::perms(0711));  // let the user pass through to SharedDir
  use_aliases(process_alias(
      "as-nobody",
      "cat %sharedDir/in/data.txt > %sharedDir/out/copy.txt && echo made > %sharedDir/own.txt"
      " && stat -c '%U %a' %sharedDir %sharedDir/in %sharedDir/in/data.txt %sharedDir/out",
      "  user: nobody\n"
      "  files: [{location: in/data.txt, content: payload}]\n"
      "  output:\n"
      "    multiple_values:\n"
      "      - {parameter_name: copy, source: out/copy.txt}\n"
      "      - {parameter_name: own, source: own.txt}\n"));
  const Value r = run("as-nobody");
  ASSERT_EQ(r.at("success"), Value(true)) << to_literal(r);
  EXPECT_EQ(r.at("returncode"), Value(0)) << to_literal(r);
  EXPECT_EQ(r.at("stdout"), Value("nobody 700\nnobody 755\nnobody 644\nnobody 755\n"));
  EXPECT_EQ(r.at("file_outputs"),
            Value(Mapping{{"out/copy.txt", "payload"}, {"own.txt", "made\n"}}));
  EXPECT_FALSE(fs::exists(run_dir()));
}

// A SharedDir someone else made first (or could change) is never used: its owner could swap a
// run directory for a link and have the gateway write wherever the link points.
TEST_F(ExecutorTest, SharedDirAnotherUserCouldChangeIsRefused) {
  use_aliases(process_alias("staged", "cat %sharedDir/in.txt",
                            "  files: [{location: in.txt, content: x}]\n"));
  const std::string euid = std::to_string(::geteuid());
  struct Row {
    const char* label;
    uid_t owner;
    mode_t mode;
    std::string problem;
  };
  const Row rows[] = {
      {"another user's", 65534, 0755,
       " is owned by uid 65534, not by the gateway's user (uid " + euid + ")"},
      {"writable by others", ::geteuid(), 01777, " is writable by group or others (mode 1777)"},
  };
  for (const Row& row : rows) {
    fs::create_directory(shared_dir());
    ASSERT_EQ(::chown(shared_dir().c_str(), row.owner, row.owner), 0);
    ASSERT_EQ(::chmod(shared_dir().c_str(), row.mode), 0);
    try {
      run("staged");
      ADD_FAILURE() << row.label << ": the run went ahead";
    } catch (const std::exception& e) {
      EXPECT_EQ(e.what(), "SharedDir " + shared_dir().string() + row.problem) << row.label;
    }
    EXPECT_TRUE(fs::is_empty(shared_dir())) << row.label;
    fs::remove(shared_dir());
  }
}

}  // namespace
}  // namespace tolvan::executor
