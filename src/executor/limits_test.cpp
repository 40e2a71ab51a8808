// What a run may produce: MaxOutputSize on streams, files and folders, outputs kept in spool
// files giving the same text as decoding them whole, links that resolve inside the run
// directory, and commands too long for the kernel.

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "executor/executor.h"
#include "executor/internal/text.h"
#include "executor/spool.h"
#include "executor/test_support.h"
#include "value/codec.h"

namespace tolvan::executor {
namespace {

namespace fs = std::filesystem;
using testing_support::ExecutorTest;
using testing_support::keys;
using testing_support::read_file;
using testing_support::read_zip;

// These tests drive whole runs through the ExecutorTest fixture, except the first two, which
// exercise TextDecoder and Spool directly. A case sets limits with `configure`, installs a YAML
// alias built by `alias_with` and `sources`, calls `run`, then checks the result's keys, texts and
// error, the messages logged, and that the run directory is gone afterwards. Expected texts come
// from the whole-text functions (`universal_newlines`, `utf8_replace_invalid`,
// `decode_utf8_strict`), so streamed decoding is held to exactly what one pass over all the bytes
// gives. `kTooLargeKeys` is the exact key list, in order, of a result ended by MaxOutputSize.
const std::vector<std::string> kTooLargeKeys{"success", "output_too_large", "returncode", "pid",
                                             "error"};

// Builds a one-alias list: an inline process alias with a 60-second timeout. `more` is appended as
// it stands, so it must be indented alias fields ending in a newline, as "  preserveStreams:
// [...]\n".
std::string alias_with(const std::string& command, const std::string& output,
                       const std::string& more = "") {
  return "- name: a\n  type: process\n  mode: inline\n  timeout: 60\n  command: " +
         quote_literal(command) + "\n  output: " + output + "\n" + more;
}

const std::string kStdOut = "{single_value: {source: '%stdOut', content-type: text/plain}}";

// For two sources this gives "{multiple_values: [{parameter_name: o0, source: ...},
// {parameter_name: o1, source: ...}]}"; the parameter names only need to differ, since
// file_outputs are keyed by source.
std::string sources(const std::vector<std::string>& list) {
  std::string yaml = "{multiple_values: [";
  for (std::size_t i = 0; i < list.size(); ++i) {
    yaml += (i ? ", " : "") + std::string("{parameter_name: o") + std::to_string(i) +
            ", source: " + quote_literal(list[i]) + "}";
  }
  return yaml + "]}";
}

// Random byte strings rich in what decoding must get right across a cut: characters of every
// length, invalid and truncated sequences, CR, LF and CR LF.
std::string random_text(std::mt19937& rng, std::size_t pieces) {
  static const std::vector<std::string> kPieces = {"a",
                                                   "\r",
                                                   "\n",
                                                   "\r\n",
                                                   "\xC3\xA9",
                                                   "\xE2\x82\xAC",
                                                   "\xF0\x9F\x98\x80",
                                                   "\xFF",
                                                   "\xC3",
                                                   "\xE2\x82",
                                                   "\xF0\x9F",
                                                   "\xED\xA0\x80",
                                                   "\xC0\xAF",
                                                   "\x80",
                                                   "\xF4\x90\x80\x80"};
  // Both bounds are inclusive, hence size() - 1; every piece is equally likely.
  std::uniform_int_distribution<std::size_t> pick(0, kPieces.size() - 1);
  std::string s;
  for (std::size_t i = 0; i < pieces; ++i)
    s += kPieces[pick(rng)];
  return s;
}

TEST(TextDecoder, PartsGiveExactlyWhatTheWholeGives) {
  // A fixed seed makes any failing byte string reproducible; round % 40 gives between 1 and 40
  // pieces per round.
  std::mt19937 rng(12345);
  testing::TempDir dir;
  for (int round = 0; round < 400; ++round) {
    const std::string bytes = random_text(rng, 1 + round % 40);
    // Cut into parts of random sizes, single bytes included.
    std::vector<std::string_view> parts;
    // Parts of 1 to 6 bytes put cuts inside 3- and 4-byte sequences and between CR and LF.
    std::uniform_int_distribution<std::size_t> len(1, 6);
    for (std::size_t at = 0; at < bytes.size();) {
      // The last part is clamped, so the parts cover the bytes exactly once.
      const std::size_t n = std::min(len(rng), bytes.size() - at);
      parts.push_back(std::string_view(bytes).substr(at, n));
      at += n;
    }
    // A fresh decoder per call, because it carries held-back bytes and the CR state; `finish`
    // writes what was held back or throws.
    const auto decode = [&](detail::TextDecoder::Mode mode, bool newlines) {
      Spool out(dir.path().string());
      detail::TextDecoder decoder(mode, newlines, "stdout");
      for (std::string_view p : parts)
        decoder.feed(p, out);
      decoder.finish(out);
      return out.str();
    };
    // Newlines are converted after replacement, the same order the decoder keeps.
    const std::string replaced = utf8_replace_invalid(bytes);
    EXPECT_EQ(decode(detail::TextDecoder::Mode::Replace, true),
              detail::universal_newlines(replaced))
        << ::testing::PrintToString(bytes);
    EXPECT_EQ(decode(detail::TextDecoder::Mode::Replace, false), replaced);
    std::string strict_whole;
    std::string strict_error;
    // The reference yields either the text or the error message, never both.
    try {
      strict_whole = detail::universal_newlines(detail::decode_utf8_strict(bytes, "stdout"));
    } catch (const detail::DecodeError& e) {
      strict_error = e.what();
    }
    // When streaming completes, the reference must also have succeeded; when it throws, the
    // message, offset included, must match the reference's exactly.
    try {
      EXPECT_EQ(decode(detail::TextDecoder::Mode::Strict, true), strict_whole);
      EXPECT_EQ(strict_error, "") << ::testing::PrintToString(bytes);
    } catch (const detail::DecodeError& e) {
      EXPECT_EQ(e.what(), strict_error) << ::testing::PrintToString(bytes);
    }
  }
}

TEST(Spool, KeepsSmallContentInMemoryAndLargeInAnUnlinkedFile) {
  testing::TempDir dir;
  // Three bytes stay in memory, so there is no file to open a reader on.
  Spool small(dir.path().string());
  small.append("abc");
  EXPECT_FALSE(small.in_file());
  EXPECT_EQ(small.open_reader(), -1);

  Spool large(dir.path().string());
  std::string expected;
  for (int i = 0; i < 20000; ++i) {
    const std::string line = "line " + std::to_string(i) + "\n";
    large.append(line);
    expected += line;
  }
  ASSERT_TRUE(large.in_file());
  EXPECT_EQ(large.size(), expected.size());
  EXPECT_EQ(large.str(), expected);
  char buf[10];
  // A 10-byte read at size - 4 returns only the 4 bytes left before the end.
  ASSERT_EQ(large.read_at(expected.size() - 4, buf, sizeof buf), 4u);
  EXPECT_EQ(std::string(buf, 4), expected.substr(expected.size() - 4));
  // Nothing is left in the directory, and the file is private.
  EXPECT_TRUE(fs::is_empty(dir.path()));
  struct stat st;
  ASSERT_EQ(fstat(large.fd(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A reader has a position of its own.
  const int reader = large.open_reader();
  ASSERT_GE(reader, 0);
  std::string read_back;
  for (ssize_t n; (n = read(reader, buf, sizeof buf)) > 0;)
    read_back.append(buf, static_cast<std::size_t>(n));
  close(reader);
  EXPECT_EQ(read_back, expected);
}

// Outputs larger than the part kept in memory come back exactly as decoding them whole gives,
// in the result and in the preserved stream.
TEST_F(ExecutorTest, LargeOutputsGiveTheSameTextAsDecodingThemWhole) {
  std::mt19937 rng(7);
  std::string raw;
  // At three times the in-memory part, both stdout and the file spill into spool files; each chunk
  // mixes 2-, 3- and 4-byte characters with CR LF and a lone CR.
  while (raw.size() < 3 * Spool::kMemoryBytes) {
    raw += "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80 line\r\n" + std::to_string(raw.size()) + "\r";
  }
  // The random tail adds invalid bytes, so the file output goes through replacement while stdout,
  // which has raw only, stays valid.
  std::string file_bytes = raw + random_text(rng, 5000);
  const fs::path text = tmp_.write("text.txt", raw);
  const fs::path mixed = tmp_.write("mixed.txt", file_bytes);
  use_aliases(alias_with("cat " + text.string() + "; cat " + mixed.string() + " > %sharedDir/f",
                         sources({"%stdOut", "f"}), "  preserveStreams: [{stream: stdout}]\n"));
  const Value r = run("a");
  ASSERT_EQ(r.at("success"), Value(true)) << to_literal(r).substr(0, 300);
  const std::string expected_out = detail::universal_newlines(raw);
  EXPECT_EQ(r.at("stdout").as_string(), expected_out);
  EXPECT_EQ(r.at("file_outputs").at("f").as_string(),
            detail::universal_newlines(utf8_replace_invalid(file_bytes)));
  // The preserved stream holds the decoded text, not the raw bytes.
  EXPECT_EQ(read_file(log_dir() / testing_support::kCid / "stdout.log"), expected_out);
}

TEST_F(ExecutorTest, MaxOutputSizeBoundsStreamsFilesAndFolders) {
  // Each pair of cases places the limit at 1000 exactly: 1000 bytes pass and 1001 fail, and a
  // folder counts its files together, so 500 + 500 passes while 500 + 501 fails.
  configure("MaxOutputSize 1000\n");
  const std::string folder = "{single_value: {source: out/, content-type: application/zip}}";
  const std::string file = "{single_value: {source: f.txt, content-type: text/plain}}";
  const struct {
    std::string command;
    std::string output;
    std::string passed;  // what the log names; empty when the run completes
  } cases[] = {
      {"head -c 1000 /dev/zero | tr '\\0' a", kStdOut, ""},
      {"head -c 1001 /dev/zero | tr '\\0' a", kStdOut, "stdout"},
      {"head -c 1001 /dev/zero | tr '\\0' a >&2", kStdOut, "stderr"},
      {"head -c 1000 /dev/zero > %sharedDir/f.txt", file, ""},
      {"head -c 1001 /dev/zero > %sharedDir/f.txt", file, "output file 'f.txt'"},
      {"head -c 500 /dev/zero > %sharedDir/out/a; head -c 500 /dev/zero > %sharedDir/out/b", folder,
       ""},
      {"head -c 500 /dev/zero > %sharedDir/out/a; head -c 501 /dev/zero > %sharedDir/out/b", folder,
       "output folder 'out/'"},
      // Sparse files count by their length, before anything is read or zipped.
      {"truncate -s 1G %sharedDir/out/sparse", folder, "output folder 'out/'"},
      {"truncate -s 1G %sharedDir/f.txt", file, "output file 'f.txt'"},
      // A stream without end is stopped as soon as it passes the limit, not at the time limit.
      {"yes", kStdOut, "stdout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    // Cleared per case, so messages_at sees only this run's log.
    records_->clear();
    use_aliases(alias_with(c.command, c.output));
    const Value r = run("a");
    if (c.passed.empty()) {
      EXPECT_EQ(r.at("success"), Value(true)) << to_literal(r).substr(0, 300);
      continue;
    }
    EXPECT_EQ(keys(r), kTooLargeKeys) << to_literal(r).substr(0, 300);
    EXPECT_EQ(r.at("error"),
              Value("Output too large: " + c.passed + " passed MaxOutputSize (1000 bytes)"));
    EXPECT_EQ(messages_at(log::ERROR),
              std::vector<std::string>{"Output too large: " + c.passed +
                                       " passed MaxOutputSize (1000 bytes); the run was stopped"});
    // The run directory is removed even when the run was stopped.
    EXPECT_FALSE(fs::exists(run_dir()));
  }
}

// The command is stopped the moment its output passes the limit: what it would do afterwards
// never happens (the run waits for the shell, so without the kill the marker would be there).
TEST_F(ExecutorTest, PassingMaxOutputSizeKillsTheProcessGroupAtOnce) {
  configure("MaxOutputSize 4096\n");
  const fs::path marker = tmp_.path() / "marker";
  // Without the kill, the run waits out the shell's 2-second sleep and the touch creates the
  // marker.
  use_aliases(alias_with("head -c 100000 /dev/zero; sleep 2; touch " + marker.string(), kStdOut));
  const Value r = run("a");
  EXPECT_EQ(r.at("output_too_large"), Value(true)) << to_literal(r);
  EXPECT_FALSE(fs::exists(marker));
}

// Collecting outputs counts against the time limit: zipping a gigabyte does not go on past it.
TEST_F(ExecutorTest, OutputCollectionEndsAtTheTimeLimit) {
  // 4G keeps the 1G sparse file under MaxOutputSize, so only the 1-second time limit can end the
  // zipping, and it is reported as a command timeout.
  configure("MaxOutputSize 4G\n");
  use_aliases(
      "- name: a\n  type: process\n  mode: inline\n  timeout: 1\n"
      "  command: truncate -s 1G %sharedDir/out/sparse\n"
      "  output: {single_value: {source: out/, content-type: application/zip}}\n");
  const Value r = run("a");
  EXPECT_EQ(keys(r),
            (std::vector<std::string>{"success", "timed_out", "returncode", "pid", "error"}));
  EXPECT_EQ(r.at("error"), Value("Command timed out after 1 seconds"));
  EXPECT_FALSE(fs::exists(run_dir()));
}

// Links are judged by where they resolve: %sharedDir paths, relative targets, chains and links
// to directories inside are inside; anything that resolves elsewhere is not followed.
TEST_F(ExecutorTest, LinksAreFollowedWhereverTheyResolveInsideTheRunDirectory) {
  const fs::path secret = tmp_.write("secret.txt", "top secret");
  // A sibling whose name starts with the run directory's name is still outside it.
  fs::create_directories(shared_dir() / (std::string(testing_support::kCid) + "x"));
  const fs::path sibling =
      tmp_.write("shared/" + std::string(testing_support::kCid) + "x/s.txt", "sibling");
  // `dir` and `out` already exist because file and folder sources have their directories created
  // before the command runs, so `dir` is removed first to become a link; dotdot.txt leaves the run
  // directory and re-enters it by name, and loop1/loop2 point at each other.
  const std::string setup =
      "cd %sharedDir && echo real > real.txt && mkdir -p sub && echo deep > sub/x.txt && "
      "ln -s %sharedDir/real.txt abs.txt && ln -s real.txt rel.txt && "
      "ln -s %sharedDir/rel.txt chain.txt && rmdir dir && ln -s %sharedDir/sub dir && "
      "ln -s %sharedDir/../" +
      std::string(testing_support::kCid) +
      "/real.txt dotdot.txt && "
      "ln -s " +
      secret.string() + " outside.txt && ln -s " + sibling.string() +
      " sibling.txt && "
      "ln -s %sharedDir/../secret.txt up.txt && ln -s loop1 loop2 && ln -s loop2 loop1 && "
      "cd out && ln -s %sharedDir/real.txt a-abs && ln -s %sharedDir/sub b-dir && "
      "ln -s %sharedDir/chain.txt c-chain && ln -s " +
      secret.string() + " d-outside";
  use_aliases(
      alias_with(setup, sources({"abs.txt", "rel.txt", "chain.txt", "dir/x.txt", "dotdot.txt",
                                 "outside.txt", "sibling.txt", "up.txt", "loop1", "out/"})));
  const Value r = run("a");
  ASSERT_EQ(r.at("success"), Value(true)) << to_literal(r);
  const Value& files = r.at("file_outputs");
  EXPECT_EQ(files.at("abs.txt"), Value("real\n"));
  EXPECT_EQ(files.at("rel.txt"), Value("real\n"));
  EXPECT_EQ(files.at("chain.txt"), Value("real\n"));
  EXPECT_EQ(files.at("dir/x.txt"), Value("deep\n"));
  EXPECT_EQ(files.at("dotdot.txt"), Value("real\n"));
  EXPECT_EQ(files.at("outside.txt"), Value(""));
  EXPECT_EQ(files.at("sibling.txt"), Value(""));
  EXPECT_EQ(files.at("up.txt"), Value(""));
  // A link loop yields an empty output without a warning, which is why only four warnings are
  // expected.
  EXPECT_EQ(files.at("loop1"), Value(""));

  const auto entries = read_zip(*base64_decode(files.at("out/").as_string()));
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& e : entries)
    got.emplace_back(e.name, e.data);
  // The link to a directory is not descended into, and not reported either.
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{{"a-abs", "real\n"},
                                                                   {"c-chain", "real\n"}}));
  const auto warnings = messages_at(log::WARNING);
  ASSERT_EQ(warnings.size(), 4u) << ::testing::PrintToString(warnings);
  for (const char* name : {"'outside.txt'", "'sibling.txt'", "'up.txt'", "'d-outside'"}) {
    EXPECT_EQ(std::count_if(warnings.begin(), warnings.end(),
                            [&](const std::string& w) {
                              return w.find(name) != std::string::npos &&
                                     w.find("leads outside the run directory") != std::string::npos;
                            }),
              1)
        << name;
  }
}

TEST_F(ExecutorTest, ACommandTooLongForTheKernelSaysSoWithItsSizeAndTheLimit) {
  use_aliases(
      "- name: a\n  type: process\n  mode: inline\n  command: 'printf %s {v} | wc -c'\n"
      "  parameters: {v: {validator: '[a-z]*'}}\n"
      "  output: {single_value: {source: '%stdOut', content-type: text/plain}}\n");
  // The rendered command adds 18 bytes ("printf %s " and " | wc -c"): 122898 bytes fit under
  // 131071, while 200 KiB gives 204818 and is refused.
  const std::string fits(120 * 1024, 'a');
  const Value ok = run("a", Mapping{{"v", fits}});
  ASSERT_EQ(ok.at("success"), Value(true));
  EXPECT_EQ(ok.at("stdout"), Value(std::to_string(fits.size()) + "\n"));

  const std::string big(200 * 1024, 'a');
  const Value r = run("a", Mapping{{"v", big}});
  const std::string expected =
      "command line too long: the rendered command is " + std::to_string(big.size() + 18) +
      " bytes, and the system allows 131071 bytes for one argument (pass large values in input "
      "files)";
  EXPECT_EQ(r.at("success"), Value(false));
  EXPECT_EQ(r.at("error"), Value(expected));
  // No process was started, so there is no pid.
  EXPECT_TRUE(r.at("pid").is_null());
  EXPECT_EQ(messages_at(log::ERROR),
            std::vector<std::string>{"Process execution error: " + expected});
}

}  // namespace
}  // namespace tolvan::executor
