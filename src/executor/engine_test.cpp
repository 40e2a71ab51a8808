// Container runs against a real engine, found through DOCKER_HOST. Without a reachable engine
// these tests are skipped, unless TOLVAN_REQUIRE_ENGINE=1 makes that a failure.

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "docker/docker.h"
#include "executor/executor.h"
#include "executor/test_support.h"
#include "value/codec.h"
#include "value/json.h"

namespace tolvan::executor {
namespace {

namespace fs = std::filesystem;
using testing_support::keys;
using testing_support::read_file;
using testing_support::read_zip;

// Image used by every alias built with container_alias; each test that runs one needs the engine
// to be able to start it.
constexpr const char* kImage = "localhost/gwtest-busybox:latest";

// Fixture that connects to the engine before each test and keeps the client, so tests can check
// afterwards that a run's container was removed.
class EngineTest : public testing_support::ExecutorTest {
 protected:
  void SetUp() override {
    const char* host = getenv("DOCKER_HOST");
    // Only the exact value "1" makes a missing engine a failure; any other value, such as "true",
    // still skips.
    const bool required = getenv("TOLVAN_REQUIRE_ENGINE") != nullptr &&
                          std::string(getenv("TOLVAN_REQUIRE_ENGINE")) == "1";
    std::string problem;
    // An empty DOCKER_HOST counts as unset, so from_env is not tried at all.
    if (host == nullptr || *host == '\0') {
      problem = "DOCKER_HOST is not set";
    } else {
      try {
        // Any std::exception from from_env counts as an unreachable engine, and its message goes
        // into the skip or failure reason.
        client_ = docker::Client::from_env();
      } catch (const std::exception& e) {
        problem = std::string("engine unreachable: ") + e.what();
      }
    }
    if (!problem.empty()) {
      // FAIL() returns from SetUp, so GTEST_SKIP below is not reached when the engine is required.
      if (required) FAIL() << problem;
      GTEST_SKIP() << problem;
    }
    // Base setup runs only after the engine check has passed.
    ExecutorTest::SetUp();
    // The test engine has no bridge network.
    configure("ContainerNetwork none\n");
  }

  // Builds the YAML for one inline container alias. `more` is appended verbatim, so it must bring
  // its own two-space indent and trailing newline: container_alias("x", "  command: true\n") ends
  // in "image: <kImage>\n  command: true\n".
  std::string container_alias(const std::string& name, const std::string& more) const {
    return "- name: " + name + "\n  type: container\n  mode: inline\n  image: " + kImage + "\n" +
           more;
  }

  // Set only when from_env succeeded; used to inspect containers directly.
  std::shared_ptr<docker::Client> client_;
};

// Output spec shared by most aliases: a single value taken from the run's stdout.
constexpr const char* kStdOut = "  output: {single_value: {source: '%stdOut', content-type: x}}\n";

TEST_F(EngineTest, CompletedContainerReportsStatusStreamsAndShortIds) {
  use_aliases(container_alias(
      "status", "  command: sh -c 'echo out; echo err >&2; exit 2'\n" + std::string(kStdOut)));
  const Value r = run("status");
  EXPECT_EQ(keys(r), (std::vector<std::string>{"success", "returncode", "container_id", "image_id",
                                               "stdout", "stderr", "file_outputs"}));
  // success stays true for exit status 2: it marks a completed container, and the exit status
  // itself is reported in returncode.
  EXPECT_EQ(r.at("success"), Value(true)) << to_literal(r);
  EXPECT_EQ(r.at("returncode"), Value(2));
  EXPECT_EQ(r.at("stdout"), Value("out\n"));
  EXPECT_EQ(r.at("stderr"), Value("err\n"));
  // Both ids are cut to 12 characters by short_id.
  EXPECT_EQ(r.at("container_id").as_string().size(), 12u);
  EXPECT_EQ(r.at("image_id").as_string().size(), 12u);
  // The container is removed after the run, so looking it up by its short id throws NotFound.
  EXPECT_THROW(client_->inspect_container(r.at("container_id").as_string()), docker::NotFound);
}

TEST_F(EngineTest, TimeLimitKillsTheContainerAndLeavesNothingBehind) {
  use_aliases(
      container_alias("slow", "  command: sleep 30\n  timeout: 1\n" + std::string(kStdOut)));
  const Value r = run("slow");
  // A timed-out result has no stdout, stderr or file_outputs keys, only the flag, ids and error.
  EXPECT_EQ(keys(r), (std::vector<std::string>{"success", "timed_out", "returncode", "container_id",
                                               "image_id", "error"}));
  EXPECT_EQ(r.at("timed_out"), Value(true));
  // run_guarded clears returncode for every run that did not complete.
  EXPECT_TRUE(r.at("returncode").is_null());
  // The text comes from run_guarded: runner name "Container" plus the time limit as configured.
  EXPECT_EQ(r.at("error"), Value("Container timed out after 1 seconds"));
  ASSERT_TRUE(r.at("container_id").is_string());
  EXPECT_THROW(client_->inspect_container(r.at("container_id").as_string()), docker::NotFound);
}

// A watched run gets the container's output while it runs, all of it, as the result has it.
TEST_F(EngineTest, OutputReachesTheSinkWhileTheContainerRuns) {
  use_aliases(container_alias(
      "ticks",
      "  command: sh -c 'echo one; echo err >&2; sleep 1; echo two'\n" + std::string(kStdOut)));
  RunControl control;
  // The sink takes a mutex because the test makes no assumption about which thread calls it.
  std::mutex mutex;
  std::string out;
  std::string err;
  std::chrono::steady_clock::time_point first{};
  control.set_output_sink([&](OutputStream stream, std::string_view part) {
    std::lock_guard lock(mutex);
    // A default-constructed time_point marks "not yet set", so only the first chunk's arrival time
    // is recorded.
    if (first == std::chrono::steady_clock::time_point{}) first = std::chrono::steady_clock::now();
    (stream == OutputStream::Stdout ? out : err) += part;
  });
  const Value r = executor().execute_alias("ticks", nullptr, nullptr, &control);
  const auto ended = std::chrono::steady_clock::now();
  ASSERT_EQ(r.at("success"), Value(true)) << to_json(r);
  EXPECT_EQ(out, "one\ntwo\n");
  EXPECT_EQ(err, "err\n");
  // The streamed text must equal the result's stdout exactly, so no chunk was lost or delivered
  // twice.
  EXPECT_EQ(r.at("stdout"), Value(out));
  // "one" came before the container's second output, not with the logs at its end.
  EXPECT_GE(ended - first, std::chrono::milliseconds(500));
}

TEST_F(EngineTest, CancelKillsAndRemovesTheContainer) {
  use_aliases(container_alias(
      "long", "  command: sh -c 'echo up; sleep 60'\n  timeout: 120\n" + std::string(kStdOut)));
  RunControl control;
  // Fulfilled on the first output chunk, which proves the container is running before it is
  // cancelled.
  std::promise<void> up;
  std::once_flag once;
  control.set_output_sink(
      [&](OutputStream, std::string_view) { std::call_once(once, [&] { up.set_value(); }); });
  // execute_alias blocks until the run ends, so it runs on another thread while this one calls
  // cancel().
  std::future<Value> running = std::async(std::launch::async, [&] {
    return executor().execute_alias("long", nullptr, nullptr, &control);
  });
  // The wait is bounded, so a container that never produces output fails the test instead of
  // hanging it.
  ASSERT_EQ(up.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  control.cancel();
  const Value r = running.get();
  EXPECT_EQ(keys(r), (std::vector<std::string>{"success", "cancelled", "returncode", "container_id",
                                               "image_id", "error"}));
  EXPECT_EQ(r.at("error"), Value("Execution cancelled"));
  ASSERT_TRUE(r.at("container_id").is_string());
  EXPECT_THROW(client_->inspect_container(r.at("container_id").as_string()), docker::NotFound);
}

// The logs are followed while the container runs: one that floods its output is killed once
// the output passes MaxOutputSize, long before its time limit, and nothing is left behind.
TEST_F(EngineTest, OutputBeyondMaxOutputSizeStopsTheContainer) {
  // The network setting from SetUp is given again together with the 100K limit, which the error
  // below reports as 102400 bytes.
  configure("ContainerNetwork none\nMaxOutputSize 100K\n");
  // "flood" loops forever, so only the output limit can stop it before its 120-second timeout.
  // "fits" writes exactly 102400 bytes of 'a' to stdout (tr maps the zero bytes to 'a') and 70000
  // zero bytes to stderr.
  use_aliases(container_alias("flood",
                              "  command: sh -c 'while :; do echo yyyyyyyyyyyyyyyyyyyyyyyyyyyyyy; "
                              "done'\n  timeout: 120\n" +
                                  std::string(kStdOut)) +
              container_alias("fits",
                              "  command: sh -c 'head -c 102400 /dev/zero | tr \"\\\\000\" a; "
                              "head -c 70000 /dev/zero >&2'\n" +
                                  std::string(kStdOut)));
  const Value r = run("flood");
  EXPECT_EQ(keys(r), (std::vector<std::string>{"success", "output_too_large", "returncode",
                                               "container_id", "image_id", "error"}));
  EXPECT_EQ(r.at("error"), Value("Output too large: stdout passed MaxOutputSize (102400 bytes)"));
  ASSERT_TRUE(r.at("container_id").is_string());
  EXPECT_THROW(client_->inspect_container(r.at("container_id").as_string()), docker::NotFound);

  // Exactly at the limit is fine, and both streams arrive whole.
  const Value ok = run("fits");
  ASSERT_EQ(ok.at("success"), Value(true)) << to_literal(ok).substr(0, 300);
  const std::string& out = ok.at("stdout").as_string();
  const std::string& err = ok.at("stderr").as_string();
  EXPECT_EQ(out.size(), 102400u);
  // EXPECT_TRUE reports only the boolean on a mismatch, not both 100 KiB strings.
  EXPECT_TRUE(out == std::string(102400, 'a'));
  EXPECT_EQ(err.size(), 70000u);
  // Zero bytes must survive in stderr, so the output is kept as binary data rather than as C
  // strings.
  EXPECT_TRUE(err == std::string(70000, '\0'));
}

TEST_F(EngineTest, VolumesCarryFilesInAndFolderContentOut) {
  use_aliases(
      container_alias("volumes",
                      "  command: sh -c 'cat /in/data.txt; echo made > /out/made.txt'\n"
                      "  parameters: {p: {validator: '[a-z]+'}}\n"
                      "  volumes:\n"
                      "    - {location: /in/data.txt, content: 'given {p}'}\n"
                      "    - {location: /out/, source: out/, preserve: yes}\n"
                      "  preserveStreams: true\n"
                      "  output: {single_value: {source: out/, content-type: application/zip}}\n"));
  // "here" matches the parameter's validator [a-z]+ and is rendered into the content volume
  // through {p}.
  const Value r = run("volumes", Mapping{{"p", "here"}});
  ASSERT_EQ(r.at("success"), Value(true)) << to_literal(r);
  EXPECT_EQ(r.at("stdout"), Value("given here"));
  // A folder output comes back base64-encoded as a zip archive, keyed by its source "out/".
  const auto entries = read_zip(*base64_decode(r.at("file_outputs").at("out/").as_string()));
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, "made.txt");
  EXPECT_EQ(entries[0].data, "made\n");
  // Closing stage: streams and the marked volume are preserved, the run directory is gone.
  EXPECT_EQ(read_file(log_dir() / testing_support::kCid / "stdout.log"), "given here");
  EXPECT_EQ(read_file(log_dir() / testing_support::kCid / "made.txt"), "made\n");
  // The run directory is deleted by workspace::cleanup once the marked volume has been preserved.
  EXPECT_FALSE(fs::exists(run_dir()));
}

TEST_F(EngineTest, UnavailableImageIsReportedWithNullIds) {
  use_aliases(
      "- name: missing\n  type: container\n  mode: inline\n"
      "  image: 127.0.0.1:5000/gwtest-no-such-image:latest\n" +
      std::string(kStdOut));
  const Value r = run("missing");
  // For an unavailable image the error comes before the ids, and there are no returncode or output
  // keys.
  EXPECT_EQ(keys(r), (std::vector<std::string>{"success", "error", "container_id", "image_id"}));
  EXPECT_TRUE(r.at("error").as_string().starts_with("Container image not found: "))
      << to_literal(r);
  EXPECT_TRUE(r.at("container_id").is_null());
  EXPECT_TRUE(r.at("image_id").is_null());
  // The ImageNotFound branch of run_guarded writes no error log, unlike a general execution
  // failure.
  EXPECT_TRUE(messages_at(log::ERROR).empty());
}

TEST_F(EngineTest, ContainerSeesOnlyTheAliasEnvironment) {
  // Set in the test process itself, so an empty middle field in the output shows this variable did
  // not reach the container.
  ASSERT_EQ(setenv("TOLVAN_GATEWAY_ONLY", "leaked", 1), 0);
  use_aliases(
      container_alias("env",
                      "  command: sh -c 'echo \"$GREETING|$TOLVAN_GATEWAY_ONLY|%sharedDir\"'\n"
                      "  environment: {GREETING: hi}\n" +
                          std::string(kStdOut)));
  const Value r = run("env");
  // %sharedDir reaches the container command unchanged.
  EXPECT_EQ(r.at("stdout"), Value("hi||%sharedDir\n")) << to_literal(r);
}

}  // namespace
}  // namespace tolvan::executor
