// The building blocks of request handling: text helpers whose mistakes would let a client forge an
// audit line or smuggle bytes, parameter parsing and the registry of correlation IDs.

#include "api/internal/handlers.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <iterator>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "config/config.h"
#include "executor/executor.h"
#include "value/json.h"
#include "value/testing/temp_dir.h"

namespace tolvan::api::detail {
namespace {

TEST(AuditEscape, EncodesEverythingThatCouldSplitOrForgeALine) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  // Each case pairs raw input with its expected escaped form. Letters, digits, "-", "_" and "."
  // pass through. Space, control bytes, DEL, "%" itself and the two bytes of a UTF-8 character
  // each become %XX with uppercase hex, so a newline cannot begin a forged "user=root" line. The
  // NUL case gives an explicit length of 4 because a plain literal would end before the NUL.
  const Case cases[] = {
      {"plain-alias_1.x", "plain-alias_1.x"},
      {"a b", "a%20b"},
      {"x\nuser=root", "x%0Auser=root"},
      {"tab\tcr\r", "tab%09cr%0D"},
      {"100%", "100%25"},
      {"caf\xC3\xA9", "caf%C3%A9"},
      {"del\x7F", "del%7F"},
      {std::string_view("nul\0", 4), "nul%00"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(audit_escape(c.in), c.out) << c.in;
}

TEST(PercentDecode, DecodesValidEscapesAndKeepsTheRest) {
  // The second argument decides what '+' means: with false it stays a plus, and with true it
  // becomes a space, as in form encoding. Hex digits are read in either case, as %c3 and %A9 show.
  EXPECT_EQ(percent_decode("a%20b%2Fc%c3%A9", false), "a b/c\xC3\xA9");
  EXPECT_EQ(percent_decode("a+b", false), "a+b");
  EXPECT_EQ(percent_decode("a+b", true), "a b");
  // A lone trailing "%", a non-hex "%zz" and a truncated "%4" are copied through unchanged instead
  // of being rejected.
  EXPECT_EQ(percent_decode("100%", true), "100%");
  EXPECT_EQ(percent_decode("%zz%4", true), "%zz%4");
  // %00 decodes to a real NUL byte, so the expected value is built with an explicit length of 1.
  EXPECT_EQ(percent_decode("%00", true), std::string("\0", 1));
}

TEST(RepairUtf8, ReplacesOnlyInvalidSequences) {
  EXPECT_EQ(utf8_replace_invalid("caf\xC3\xA9 \xF0\x9F\x98\x80"), "caf\xC3\xA9 \xF0\x9F\x98\x80");
  // Valid multi-byte sequences survive untouched, while each rejected byte gets its own three-byte
  // replacement: the overlong pair below yields two replacements and the surrogate triple yields
  // three.
  EXPECT_EQ(utf8_replace_invalid("a\xFFz"), "a\xEF\xBF\xBDz");
  EXPECT_EQ(utf8_replace_invalid("\xC3"), "\xEF\xBF\xBD");                  // truncated
  EXPECT_EQ(utf8_replace_invalid("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");  // overlong "/"
  EXPECT_EQ(utf8_replace_invalid("\xED\xA0\x80"),
            "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
}

TEST(ParseParameters, FormValuesAreDecodedAndRepaired) {
  // The arguments are query, content type and body. The empty piece between "&&" is skipped, "b"
  // without "=" gets the empty value, '+' decodes to a space, and the decoded %FF is not valid
  // UTF-8, so it is replaced, leaving four entries.
  const ParsedParameters p = parse_parameters("a=1&&b&c=x%20y+z&d=%FF", "", "");
  ASSERT_EQ(p.error, "");
  EXPECT_EQ(Value(p.parameters),
            Value(Mapping{{"a", "1"}, {"b", ""}, {"c", "x y z"}, {"d", "\xEF\xBF\xBD"}}));
}

TEST(ParseParameters, JsonScalarsBecomeText) {
  const ParsedParameters p =
      parse_parameters("", "Application/JSON",
                       R"({"s": "x", "i": -7, "big": 18446744073709551615, "f": 1e3,)"
                       R"( "t": true, "deep": "ok"})");
  ASSERT_EQ(p.error, "");
  EXPECT_EQ(Value(p.parameters), Value(Mapping{{"s", "x"},
                                               {"i", "-7"},
                                               {"big", "18446744073709551615"},
                                               {"f", "1e3"},
                                               {"t", "true"},
                                               {"deep", "ok"}}));
  // Nesting below a member is refused however deep, without building it.
  const std::string deep = R"({"x": )" + std::string(100000, '[') + std::string(100000, ']') + "}";
  // The error names the offending member and the kinds that are accepted.
  EXPECT_EQ(parse_parameters("", "application/json", deep).error,
            "Parameter 'x' must be a string, number or boolean");
}

TEST(ParseParameters, ManyNamesKeepTheirOrderAndADuplicateIsFoundAtTheEnd) {
  std::string form;
  std::string json = "{";
  // Index 0 gets no leading separator, so the form is "p0=v&p1=v…" and the JSON is left open for
  // its closing brace at the duplicate check below.
  for (int i = 0; i < 70000; ++i) {
    form += (i ? "&p" : "p") + std::to_string(i) + "=v";
    json += (i ? ",\"p" : "\"p") + std::to_string(i) + "\":\"v\"";
  }
  const ParsedParameters p = parse_parameters("q=1", "application/x-www-form-urlencoded", form);
  ASSERT_EQ(p.error, "");
  // The query's "q" plus 70000 body names gives 70001 entries, with the query's name first and the
  // body's names in order after it.
  ASSERT_EQ(p.parameters.size(), 70001U);
  EXPECT_EQ(to_text(p.parameters.begin()->first), "q");
  EXPECT_EQ(to_text(std::prev(p.parameters.end())->first), "p69999");
  EXPECT_EQ(parse_parameters("", "application/x-www-form-urlencoded", form + "&p0=w").error,
            "Duplicate parameter: p0");
  // The duplicate here spans query and body: the query's p69999 collides with the last JSON
  // member, and the error names the repeated parameter.
  EXPECT_EQ(parse_parameters("p69999=w", "application/json", json + "}").error,
            "Duplicate parameter: p69999");
}

// An ID is accepted at 1 to 64 characters drawn from letters, digits, ".", "_" and "-". A "." is
// refused only in first place, since "Z9._-" passes while ".a" fails.
TEST(CorrelationId, AcceptsOnlyTheSafeShape) {
  EXPECT_TRUE(is_valid_correlation_id("a"));
  EXPECT_TRUE(is_valid_correlation_id("Z9._-"));
  EXPECT_TRUE(is_valid_correlation_id(std::string(64, 'a')));
  EXPECT_FALSE(is_valid_correlation_id(""));
  EXPECT_FALSE(is_valid_correlation_id(std::string(65, 'a')));
  EXPECT_FALSE(is_valid_correlation_id(".a"));
  EXPECT_FALSE(is_valid_correlation_id("a/b"));
  EXPECT_FALSE(is_valid_correlation_id("a b"));
  EXPECT_FALSE(is_valid_correlation_id("a\n"));
}

// The registry of correlation IDs, with the files a run leaves in a directory of its own.
class CorrelationIdsTest : public ::testing::Test {
 protected:
  CorrelationIds::Places places() const { return {dir_ / "shared", dir_ / "logs"}; }
  // reserve defaults to true, meaning the ID is being chosen for a run.
  CorrelationIds::Choice choose(std::string_view id, bool reserve = true) {
    return ids_.choose(id, reserve, places());
  }

  tolvan::testing::TempDir dir_;
  CorrelationIds ids_;
};

// A case with used == true means the requested ID came back unchanged. The same IDs are refused
// with reserve false, because a held ID blocks every request for it.
TEST_F(CorrelationIdsTest, AnIdIsHeldWhileItsRunLastsAndByNothingElse) {
  CorrelationIds::Choice held = choose("a_b");
  ASSERT_EQ(held.id, "a_b");
  EXPECT_TRUE(ids_.reserved("a_b"));
  struct Case {
    std::string_view id;
    bool used;
  };
  // "a" and "a_b_c" could both write LogDir/a_b_c... as flattened files; "a-b" cannot.
  const Case cases[] = {{"a_b", false}, {"a", false},   {"a_b_c", false},
                        {"a-b", true},  {"a_bc", true}, {"b", true}};
  for (const Case& c : cases) {
    // Each Choice here is a temporary destroyed at the end of its statement, so an ID it was
    // granted is released at once. That is why "a-b" is not reserved afterwards.
    EXPECT_EQ(choose(c.id).id == c.id, c.used) << c.id;
    EXPECT_EQ(choose(c.id, false).id == c.id, c.used) << c.id << " (no run)";
  }
  // Only the run itself holds its ID; a refused one gets a fresh ID and holds that instead.
  EXPECT_FALSE(ids_.reserved("a-b"));
  const CorrelationIds::Choice other = choose("a_b");
  EXPECT_NE(other.id, "a_b");
  EXPECT_TRUE(ids_.reserved(other.id));
  // Assigning an empty Choice drops the reservation that held carried, so "a_b" becomes free
  // again.
  held = {};
  EXPECT_FALSE(ids_.reserved("a_b"));
  EXPECT_EQ(choose("a_b").id, "a_b");
}

// A directory in the shared or log directory, a log file whose name begins with the ID and "_",
// and a dangling symlink each block an ID. "fla" stays free because no entry is "fla" or starts
// with "fla_".
TEST_F(CorrelationIdsTest, FilesNamedAfterAnIdTakeIt) {
  dir_.write("shared/run-dir/in.txt", "x");
  dir_.write("logs/kept/stdout.log", "x");
  dir_.write("logs/flat_out.txt", "x");
  // The link's target does not exist, so this checks that the entry itself blocks the ID.
  std::filesystem::create_symlink("nowhere", dir_ / "logs/dangling");
  for (const std::string_view taken : {"run-dir", "kept", "flat", "dangling"})
    EXPECT_NE(choose(taken).id, taken) << taken;
  EXPECT_EQ(choose("fla").id, "fla");
  EXPECT_EQ(choose("flat_out").id, "flat_out");  // would write flat_out/... or flat_out_...
  // Only a run writes flattened files.
  EXPECT_EQ(choose("flat", false).id, "flat");
  // Without a run, only the flattened-file prefix stops counting, and the directory "kept" still
  // blocks.
  EXPECT_NE(choose("kept", false).id, "kept");
}

// Each round uses a fresh ID so earlier rounds cannot interfere. Every thread writes only its own
// slot, and all choices stay alive until the count, so exactly one holder is expected.
TEST_F(CorrelationIdsTest, ConcurrentRequestsForOneIdGetItOnce) {
  for (int round = 0; round < 20; ++round) {
    const std::string id = "same-" + std::to_string(round);
    constexpr int kThreads = 8;
    std::vector<CorrelationIds::Choice> choices(kThreads);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        // The spin on ready releases all eight threads into choose at nearly the same moment.
        ++ready;
        while (ready.load() < kThreads) {
        }
        choices[static_cast<std::size_t>(t)] = choose(id);
      });
    }
    for (std::thread& t : threads)
      t.join();
    EXPECT_EQ(std::count_if(choices.begin(), choices.end(),
                            [&](const CorrelationIds::Choice& c) { return c.id == id; }),
              1)
        << id;
  }
}

// A reload between a request's lookup and its run: the run and its answer both come from the
// definition the request looked up, never the one from before mixed with the one after.
TEST(RunSnapshot, ReloadBetweenLookupAndRunChangesNeitherTheRunNorItsAnswer) {
  tolvan::testing::TempDir dir;
  const auto write_alias = [&](const std::string& word, const std::string& rest) {
    dir.write("aliases/flip.yaml",
              "name: flip\ntype: process\nmode: inline\n"
              "command: printf " +
                  word + "; exit 3\n" + rest);
  };
  // The command always exits 3, so the exit code map decides the answer. First it maps 3 to 203
  // "First" with a plain-text body; the rewrite maps 3 to 409 with a JSON body.
  write_alias("one",
              "exitCodeMap: {3: {status: 203, text: First}}\n"
              "output: {single_value: {source: '%stdOut', content-type: text/plain}}\n");
  dir.write("auth/users.yaml", "- username: alice\n  api_keys: [alice-key]\n  aliases: [flip]\n");
  const auto conf = dir.write("tolvan.conf", "AliasDir " + (dir / "aliases").string() +
                                                 "\nAuthDir " + (dir / "auth").string() +
                                                 "\nSharedDir " + (dir / "shared").string() +
                                                 "\nLogDir " + (dir / "logs").string() + "\n");
  config::Config cfg;
  cfg.load(conf.string());
  ASSERT_EQ(cfg.reload_aliases(), std::vector<std::string>{});
  auth::Auth auth;
  ASSERT_EQ(auth.load_auth_config(cfg.get("AuthDir")), std::vector<std::string>{});
  executor::Executor runner(cfg);
  Handlers handlers({cfg, auth, runner}, "test");
  const auto request = [] {
    Request r;
    r.method = "POST";
    r.target = "/run/flip";
    r.headers = auth::Headers{{"X-API-Key", "alice-key"}};
    r.peer = "127.0.0.1";
    return r;
  };

  // handle returns a variant, and holding a RunJob means the request was accepted for running. The
  // check precedes std::get so a different alternative fails the test instead of throwing.
  auto accepted = handlers.handle(request());
  ASSERT_TRUE(std::holds_alternative<RunJob>(accepted));
  write_alias("two",
              "exitCodeMap: {3: 409}\n"
              "output: {multiple_values: [{parameter_name: out, source: '%stdOut'}]}\n");
  ASSERT_EQ(cfg.reload_aliases(), std::vector<std::string>{});

  // This job was looked up before the reload, so it still answers by the first definition: 203,
  // "First" and body "one".
  const Response before = handlers.run(std::get<RunJob>(accepted));
  EXPECT_EQ(before.status, 203);
  EXPECT_EQ(before.reason, std::optional<std::string>("First"));
  EXPECT_EQ(before.body, "one");

  // The next request finds the reloaded definition, and runs and answers by it alone.
  accepted = handlers.handle(request());
  ASSERT_TRUE(std::holds_alternative<RunJob>(accepted));
  const Response after = handlers.run(std::get<RunJob>(accepted));
  // A fresh lookup sees the reloaded definition: 409 and the member "out" holding the output.
  EXPECT_EQ(after.status, 409);
  EXPECT_EQ(parse_json(after.body), Value(Mapping{{"out", "two"}}));
}

}  // namespace
}  // namespace tolvan::api::detail
