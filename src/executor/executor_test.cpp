// The execution front: lookup, defaults and validation, dispatch, and its shared helpers.

#include "executor/executor.h"

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "docker/testing/fake_engine.h"
#include "executor/test_support.h"

namespace tolvan::executor {
namespace {

using testing_support::ExecutorTest;
using testing_support::keys;

// Two aliases for the tests below: `greet` has a default for `who`, and `pair` has two required
// parameters, each of which must match `[a-z]+`, so digits fail both.
constexpr const char* kGreet = R"(
- name: greet
  type: process
  mode: inline
  command: echo hello {who}
  parameters:
    who: {validator: '[a-z]*', default: world}
  output: {single_value: {source: '%stdOut', content-type: text/plain}}
- name: pair
  type: process
  mode: inline
  command: echo {a} {b}
  parameters:
    a: {validator: '[a-z]+'}
    b: {validator: '[a-z]+'}
  output: {single_value: {source: '%stdOut', content-type: text/plain}}
)";

// An unknown name gives only the two keys of the "alias not found" row, and the message quotes the
// requested name.
TEST_F(ExecutorTest, UnknownAliasGivesExactlyTwoKeys) {
  use_aliases(kGreet);
  const Value r = run("deploy");
  EXPECT_EQ(keys(r), (std::vector<std::string>{"success", "error"}));
  EXPECT_EQ(r.at("success"), Value(false));
  EXPECT_EQ(r.at("error"), Value("Alias 'deploy' not found"));
}

// Both "1" and "2" fail `[a-z]+`, so there are two errors. `error` joins them with ", " after the
// prefix, in the same order as `errors`.
TEST_F(ExecutorTest, ValidationErrorsAreListedInOrderAndJoined) {
  use_aliases(kGreet);
  const Value r = run("pair", Mapping{{"a", "1"}, {"b", "2"}});
  EXPECT_EQ(keys(r), (std::vector<std::string>{"success", "validation_error", "errors", "error"}));
  EXPECT_EQ(r.at("success"), Value(false));
  EXPECT_EQ(r.at("validation_error"), Value(true));
  const Sequence& errors = r.at("errors").as_sequence();
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(r.at("error"), Value("Parameter validation failed: " + errors[0].as_string() + ", " +
                                 errors[1].as_string()));
}

// Null parameters, an empty mapping and an empty `who` all produce "hello world\n", so an empty
// string is replaced by the default just as a missing key is. Comparing each input with its copy
// `before` checks that defaults go into the run's own copy and not into the caller's Value.
TEST_F(ExecutorTest, DefaultsFillMissingParametersAndTheCallersMappingStaysAsItWas) {
  use_aliases(kGreet);
  const Value given = Mapping{};
  const Value with_empty = Mapping{{"who", ""}};
  for (const Value& params : {Value(), given, with_empty}) {
    const Value before = params;
    const Value r = run("greet", params);
    ASSERT_EQ(r.at("success"), Value(true)) << to_literal(r);
    EXPECT_EQ(r.at("stdout"), Value("hello world\n"));
    EXPECT_EQ(params, before);
  }
}

// The type is compared case-sensitively, so "Process" is rejected. A null type appears as None in
// the message.
TEST_F(ExecutorTest, TypeMustBeExactlyProcessOrContainer) {
  const struct {
    Value type;
    const char* error;
  } cases[] = {{"Process", "Unknown alias type: 'Process'"}, {nullptr, "Unknown alias type: None"}};
  for (const auto& c : cases) {
    use_raw_alias(Mapping{{"name", "odd"}, {"type", c.type}, {"command", "true"}});
    const Value r = run("odd");
    EXPECT_EQ(keys(r), (std::vector<std::string>{"success", "error"}));
    EXPECT_EQ(r.at("error"), Value(c.error));
  }
}

// Traced rows: null and 0 both give the default 60. 300 under MaxTimeout 120 is capped to 120.
// MaxTimeout 0 or no MaxTimeout leaves 300 uncapped. `true` counts as 1, which is non-zero, so the
// default is not used.
TEST_F(ExecutorTest, ResolveTimeoutAppliesTheDefaultAndTheCap) {
  const struct {
    Value timeout;
    const char* max_timeout_line;
    Value expected;
  } cases[] = {
      {nullptr, "", 60},
      {0, "", 60},
      {300, "MaxTimeout 120", 120},
      {120, "MaxTimeout 120", 120},
      {300, "MaxTimeout 0", 300},
      {300, "", 300},
      {true, "", 1},
  };
  // `configure` replaces the settings for each case. `timeout` is set only when it is non-null, so
  // the null row tests an alias without the key.
  for (const auto& c : cases) {
    configure(c.max_timeout_line);
    Mapping alias{{"type", "process"}};
    if (!c.timeout.is_null()) alias.set("timeout", c.timeout);
    EXPECT_EQ(detail::resolve_timeout(alias, config::config.get("MaxTimeout")), c.expected)
        << to_literal(c.timeout) << " with '" << c.max_timeout_line << "'";
  }
}

// Booleans become lowercase words and numbers their text form. Strings pass through unrendered,
// braces included.
TEST(EnvValue, WritesScalarsAsYamlWouldRead) {
  EXPECT_EQ(detail::env_value(true), "true");
  EXPECT_EQ(detail::env_value(false), "false");
  EXPECT_EQ(detail::env_value(42), "42");
  EXPECT_EQ(detail::env_value(1.5), "1.5");
  EXPECT_EQ(detail::env_value("{x} y"), "{x} y");
}

// Overwriting with setenv (third argument 1) makes the inherited values known. An empty
// `environment` mapping gives null, the same as a missing one.
TEST(BuildEnv, EmptyEnvironmentInheritsAndAliasVariablesReplaceInherited) {
  ASSERT_EQ(setenv("TOLVAN_TEST_INHERITED", "outer", 1), 0);
  ASSERT_EQ(setenv("TOLVAN_TEST_REPLACED", "outer", 1), 0);
  EXPECT_TRUE(detail::build_env(Mapping{{"environment", Mapping{}}}, {}, std::nullopt).is_null());
  EXPECT_TRUE(detail::build_env(Mapping{}, {}, std::nullopt).is_null());

  // `{p}` renders to "inner" and replaces the inherited "outer". `%sharedDir` becomes the run
  // directory "/run/d". `true` becomes the text "true".
  const Value alias = Mapping{
      {"environment",
       Mapping{{"TOLVAN_TEST_REPLACED", "{p}"}, {"WHERE", "%sharedDir/x"}, {"FLAG", true}}}};
  const Value env = detail::build_env(alias, Mapping{{"p", "inner"}}, std::string("/run/d"));
  ASSERT_TRUE(env.is_mapping());
  EXPECT_EQ(env.at("TOLVAN_TEST_INHERITED"), Value("outer"));
  EXPECT_EQ(env.at("TOLVAN_TEST_REPLACED"), Value("inner"));
  EXPECT_EQ(env.at("WHERE"), Value("/run/d/x"));
  EXPECT_EQ(env.at("FLAG"), Value("true"));
}

// For "sha256:0123456789abcdef…", only the part after the colon is kept and cut to "0123456789ab".
// "abc" is shorter than 12 and is kept whole. Null and "" give null.
TEST(ShortId, KeepsTwelveCharactersAfterTheLastColon) {
  const std::string digest(64, 'a');
  const struct {
    Value id;
    Value expected;
  } cases[] = {
      {nullptr, nullptr},
      {"", nullptr},
      {"abc", "abc"},
      {"sha256:0123456789abcdef" + digest, "0123456789ab"},
      {"0123456789abcdef" + digest, "0123456789ab"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(detail::short_id(c.id), c.expected) << to_literal(c.id);
}

// Needs no engine: the client cannot be created, which is reported as a result, and the run
// directory made for the volume is still removed.
TEST_F(ExecutorTest, EngineUnavailableIsAResultAndTheRunDirectoryIsRemoved) {
  // The volume with inline content makes the run create a run directory before the engine client
  // is needed, so its removal can be checked.
  use_aliases(R"(
- name: boxed
  type: container
  mode: inline
  image: localhost/none:latest
  volumes: [{location: /in.txt, content: hi}]
  output: {single_value: {source: '%stdOut', content-type: text/plain}}
)");
  // The socket path under tmp_ has no engine behind it, so making the client fails.
  Executor fresh(config::config,
                 testing_support::engine_at("unix://" + (tmp_ / "no-engine.sock").string()));
  const Value r = fresh.execute_alias("boxed");

  EXPECT_EQ(keys(r), (std::vector<std::string>{"success", "error"}));
  EXPECT_EQ(r.at("success"), Value(false));
  EXPECT_TRUE(r.at("error").as_string().starts_with("Docker not available: ")) << to_literal(r);
  EXPECT_FALSE(std::filesystem::exists(run_dir()));
  // Exactly one ERROR record is expected for the unavailable engine.
  const auto errors = messages_at(log::ERROR);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].starts_with("Docker client unavailable: "));
}

// An engine that stops answering in the middle of a run (frozen, its socket still open): the
// run still ends some seconds after its limit, and once the engine answers again the
// container it could not remove is removed.
TEST_F(ExecutorTest, AnEngineThatStopsAnsweringCannotHoldTheRunPastTheLimit) {
  // A one-second limit, so the timeout falls while the engine is frozen.
  use_aliases(R"(
- name: boxed
  type: container
  mode: inline
  image: localhost/any:latest
  timeout: 1
  output: {single_value: {source: '%stdOut', content-type: text/plain}}
)");
  const std::string id(64, 'c');
  std::atomic<bool> frozen{false};
  std::atomic<int> removed{0};
  // When a request for /wait arrives, the engine freezes. From then on, every request, that one
  // included, sleeps in 20 ms steps for up to 3000 steps (60 s) while `frozen` holds, and only
  // then is answered.
  docker::testing::FakeEngine engine(
      [&](const docker::testing::HttpRequest& req, docker::testing::Exchange& ex) {
        if (req.path.ends_with("/wait")) frozen = true;  // from here on, nothing is answered
        // A frozen engine keeps the connection open and says nothing, for up to a minute.
        for (int i = 0; frozen && i < 3000; ++i)
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (req.path.ends_with("/_ping")) return ex.reply(200, "OK", "text/plain");
        if (req.path.ends_with("/containers/create"))
          return ex.reply(201, R"({"Id": ")" + id + "\"}");
        if (req.path.ends_with("/start")) return ex.reply(204, "");
        // A GET ending in /json answers the inspect call with the image id. Other unhandled
        // requests get 500, while a DELETE gets 204 and is counted.
        if (req.method == "GET" && req.path.ends_with("/json")) {
          return ex.reply(200, R"({"Id": ")" + id + R"(", "Image": "sha256:)" +
                                   std::string(64, 'e') + R"(", "Config": {"Tty": false}})");
        }
        if (req.method == "DELETE") ++removed;
        ex.reply(req.method == "DELETE" ? 204 : 500, "");
      });
  Executor fresh(config::config, testing_support::engine_at(engine.settings().host));
  // The run goes on another thread so that the test bounds its wait at 90 s instead of depending
  // on the executor.
  std::future<Value> run =
      std::async(std::launch::async, [&] { return fresh.execute_alias("boxed"); });
  const bool answered = run.wait_for(std::chrono::seconds(90)) == std::future_status::ready;
  // Unfreezing here lets `get` return, so a run that is still waiting is reported by the assertion
  // below instead of hanging the test.
  if (!answered) frozen = false;  // let the run end, so the failure below is reported
  const Value r = run.get();

  ASSERT_TRUE(answered) << "the run waited for the frozen engine";
  EXPECT_EQ(keys(r), (std::vector<std::string>{"success", "timed_out", "returncode", "container_id",
                                               "image_id", "error"}));
  EXPECT_EQ(r.at("error"), Value("Container timed out after 1 seconds"));
  // Any DELETE sent during the freeze is still sleeping in the handler, so none has been counted
  // yet.
  EXPECT_EQ(removed.load(), 0);
  // Unfreezing releases the sleeping requests and lets a retried removal be answered.
  frozen = false;
  // The removal that failed is retried until the engine answers it.
  const std::string done =
      "Removed container cccccccccccc, left behind while the engine could "
      "not remove it";
  const auto reported = [&] {
    const auto infos = messages_at(log::INFO);
    return std::find(infos.begin(), infos.end(), done) != infos.end();
  };
  // The test polls the INFO log up to 300 times at 100 ms, 30 s in all.
  for (int i = 0; i < 300 && !reported(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // On failure, the message shows what the engine received and the warnings logged.
  EXPECT_TRUE(reported()) << ::testing::PrintToString(engine.requests()) << "\n"
                          << ::testing::PrintToString(messages_at(log::WARNING));
}

}  // namespace
}  // namespace tolvan::executor
