/*
 * Tests the preserve module: option normalisation, stream expansion, destination layouts, volume
 * entry listing, and copying volume files and captured stream text into LogDir under a correlation
 * ID. The LoggedTest fixture routes the "tolvan" logger into a memory handler, so tests can
 * compare exact error and warning messages in the order they were logged. Each fixture test works
 * in its own TempDir. Further tests check that preserved files and directories are private to the
 * service, that links are not followed on either side, and that on a read-only or full tmpfs each
 * preserved file is whole or absent.
 */
#include "preserve/preserve.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "preserve/internal/files.h"
#include "testing/files.h"
#include "testing/scoped.h"
#include "testing/temp_dir.h"
#include "testing/tmpfs.h"
#include "value/log.h"

namespace tolvan::preserve {
namespace {

namespace fs = std::filesystem;
using tolvan::testing::read_file;
using tolvan::testing::TempDir;
using tolvan::testing::Tmpfs;

// Every regular file below `root`, relative, sorted.
std::vector<std::string> files_under(const fs::path& root) {
  std::vector<std::string> out;
  // recursive_directory_iterator throws on a missing root, so a LogDir that was never made is
  // reported as an empty list instead.
  if (!fs::exists(root)) return out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    // With default options, links to directories are not descended into, but is_regular_file
    // follows links, so a link to a regular file would be listed.
    if (e.is_regular_file()) out.push_back(fs::relative(e.path(), root).string());
  }
  // Sorting makes the expectations independent of the order in which the file system returns
  // directory entries.
  std::sort(out.begin(), out.end());
  return out;
}

// Captures the "tolvan" logger's records for one test.
class LoggedTest : public ::testing::Test {
 protected:
  // The handler list is replaced, not appended to, so only this test's memory handler sees
  // records. The level drops to DEBUG so that warnings are captured whatever level was in force.
  void SetUp() override {
    logger_.set_handlers({handler_});
    previous_level_ = logger_.level();
    logger_.set_level(log::DEBUG);
  }
  // The logger comes from get_logger by name and outlives the fixture, so its handlers and level
  // are restored for whichever test runs next.
  void TearDown() override {
    logger_.set_handlers({});
    logger_.set_level(previous_level_);
  }
  // Matches the exact level number, not "at least", and keeps record order, so a test can compare
  // the full sequence of errors or of warnings.
  std::vector<std::string> logged(int level) const {
    std::vector<std::string> out;
    for (const log::Record& r : handler_->records()) {
      if (r.levelno == level) out.push_back(r.message);
    }
    return out;
  }

  TempDir tmp_;
  log::Logger& logger_ = log::get_logger("tolvan");
  std::shared_ptr<log::MemoryHandler> handler_ = std::make_shared<log::MemoryHandler>();
  // Placeholder until SetUp stores the logger's real level.
  int previous_level_ = log::WARNING;
};

// Table of raw option values. Null normalises to "none"; text is lower-cased; a number goes
// through its text. Only "none" and "false" disable preserving, so unknown text such as "maybe"
// and the number 3 count as enabled.
TEST(PreserveValues, NormaliseAndEnable) {
  struct Row {
    Value raw;
    std::string normalised;
    bool enabled;
  };
  const Row rows[] = {
      {Value(), "none", false},         {Value(true), "true", true},
      {Value(false), "false", false},   {Value("Flatten"), "flatten", true},
      {Value("FALSE"), "false", false}, {Value("yes"), "yes", true},
      {Value("None"), "none", false},   {Value(3), "3", true},
      {Value("maybe"), "maybe", true},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(normalize_preserve(row.raw), row.normalised) << to_literal(row.raw);
    EXPECT_EQ(is_preserve_enabled(row.raw), row.enabled) << to_literal(row.raw);
  }
  // "maybe" is not among PRESERVE_VALUES yet normalises and enables, so normalize_preserve does no
  // validation against this set.
  EXPECT_EQ(PRESERVE_VALUES, (std::set<std::string>{"none", "false", "flatten", "yes", "true"}));
  EXPECT_EQ(STREAM_NAMES, (std::set<std::string>{"stdout", "stderr"}));
}

// true expands to one mapping per STREAM_NAMES entry, in the set's ascending order: stderr, then
// stdout. Null, false and an empty list give nothing. A list that is already given comes back
// unchanged.
TEST(ExpandPreserveStreams, TrueGivesStderrThenStdoutAndFalseLikeGiveNothing) {
  const Sequence both = expand_preserve_streams(Value(true));
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[0], Value(Mapping{{"stream", "stderr"}}));
  EXPECT_EQ(both[1], Value(Mapping{{"stream", "stdout"}}));

  for (const Value& raw : {Value(), Value(false), Value(Sequence{})}) {
    EXPECT_TRUE(expand_preserve_streams(raw).empty()) << to_literal(raw);
  }

  const Sequence given{Value(Mapping{{"stream", "stdout"}, {"filename", "o.txt"}})};
  EXPECT_EQ(expand_preserve_streams(Value(given)), given);
}

// The directory layout nests the file as log_dir/id/prefix/rel. Flatten turns each '/' in rel into
// '_' and joins id, prefix and name with '_'. For example, "sub/b.txt" with prefix "run" gives
// "/logs/c1_run_sub_b.txt".
TEST(DestPath, DirectoryAndFlatLayouts) {
  struct Row {
    std::string mode, prefix, expected;
  };
  const Row rows[] = {
      {"yes", "", "/logs/c1/sub/b.txt"},
      {"true", "run", "/logs/c1/run/sub/b.txt"},
      {"flatten", "", "/logs/c1_sub_b.txt"},
      {"flatten", "run", "/logs/c1_run_sub_b.txt"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(detail::dest_path("sub/b.txt", row.mode, row.prefix, "/logs", "c1"), row.expected)
        << row.mode << " " << row.prefix;
  }
  // A trailing slash on log_dir gives the same path as without it, not a doubled separator.
  EXPECT_EQ(detail::dest_path("b.txt", "yes", "", "/logs/", "c1"), "/logs/c1/b.txt");
}

// Both null and the empty string fall back to the default directory; any other text is used as
// given.
TEST(ResolveLogDir, NullOrEmptyFallsBackToDefault) {
  EXPECT_EQ(resolve_log_dir(Value()), "/var/log/tolvan");
  EXPECT_EQ(resolve_log_dir(Value("")), "/var/log/tolvan");
  EXPECT_EQ(resolve_log_dir(Value("/srv/logs")), "/srv/logs");
}

// A folder volume lists only files, with '/'-joined relative paths, sorted. The empty subdirectory
// contributes nothing.
TEST(ComputeEntries, FolderIsWalkedSortedAndTrailingSlashChangesNothing) {
  TempDir tmp;
  tmp.write("vol/sub/b.txt", "b");
  tmp.write("vol/a.txt", "a");
  tmp.write("vol/sub/deeper/c.txt", "c");
  fs::create_directories(tmp / "vol/empty");
  const std::string vol = (tmp / "vol").string();

  const std::vector<Entry> expected{
      {"a.txt", vol + "/a.txt"},
      {"sub/b.txt", vol + "/sub/b.txt"},
      {"sub/deeper/c.txt", vol + "/sub/deeper/c.txt"},
  };
  EXPECT_EQ(compute_entries(vol, true), expected);
  // Only relative paths and file contents are compared here, so the check does not depend on how
  // the absolute path is spelled when the folder has a trailing slash.
  const std::vector<Entry> with_slash = compute_entries(vol + "/", true);
  ASSERT_EQ(with_slash.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(with_slash[i].relative_path, expected[i].relative_path);
    EXPECT_EQ(read_file(with_slash[i].absolute_path), read_file(expected[i].absolute_path));
  }

  // A file volume's relative path is just its file name.
  EXPECT_EQ(compute_entries(vol + "/a.txt", false),
            (std::vector<Entry>{{"a.txt", vol + "/a.txt"}}));
  // A missing folder or file gives no entries rather than an error.
  EXPECT_TRUE(compute_entries((tmp / "missing").string(), true).empty());
  EXPECT_TRUE(compute_entries((tmp / "missing.txt").string(), false).empty());
  EXPECT_TRUE(compute_entries(vol, false).empty()) << "a folder is not a file volume";
}

class PreserveVolumeTest : public LoggedTest {};

TEST_F(PreserveVolumeTest, DirectoryAndFlatLayoutsLandWhereExpected) {
  tmp_.write("vol/a.txt", "A");
  tmp_.write("vol/sub/b.txt", "B");
  const std::string vol = (tmp_ / "vol").string();

  const fs::path dir_logs = tmp_ / "dir-logs";
  // An empty returned vector means every file was copied without error.
  EXPECT_TRUE(preserve_volume(vol, true, "yes", "", dir_logs.string(), "c1").empty());
  EXPECT_EQ(files_under(dir_logs), (std::vector<std::string>{"c1/a.txt", "c1/sub/b.txt"}));
  EXPECT_EQ(read_file(dir_logs / "c1/sub/b.txt"), "B");

  const fs::path flat_logs = tmp_ / "flat-logs";
  // A trailing slash on the volume and a prefix still give flat names of the form id_prefix_rel.
  EXPECT_TRUE(preserve_volume(vol + "/", true, "flatten", "out", flat_logs.string(), "c1").empty());
  EXPECT_EQ(files_under(flat_logs), (std::vector<std::string>{"c1_out_a.txt", "c1_out_sub_b.txt"}));

  const fs::path file_logs = tmp_ / "file-logs";
  tmp_.write("out.json", "{}");
  EXPECT_TRUE(preserve_volume((tmp_ / "out.json").string(), false, "flatten", "run",
                              file_logs.string(), "c1")
                  .empty());
  EXPECT_EQ(read_file(file_logs / "c1_run_out.json"), "{}");
}

// The source has mode 04751 (setuid, rwx for owner, r-x for group, --x for others). The copy must
// come out 0700: the owner's bits are kept, and the set-id, group and other bits are dropped. The
// access and modification times must carry over.
TEST_F(PreserveVolumeTest, CopyKeepsTheOwnersPermissionBitsAndTimesOnly) {
  const fs::path src = tmp_.write("vol/tool.sh", "#!/bin/sh\n");
  ASSERT_EQ(::chmod(src.c_str(), 04751), 0);
  // Per utimensat, times[0] is the access time and times[1] the modification time, with
  // nanoseconds given so that sub-second precision can be checked.
  const struct timespec times[2] = {{1000000000, 5}, {1100000000, 7}};
  ASSERT_EQ(::utimensat(AT_FDCWD, src.c_str(), times, 0), 0);

  const fs::path logs = tmp_ / "logs";
  ASSERT_TRUE(
      preserve_volume((tmp_ / "vol").string(), true, "yes", "", logs.string(), "c1").empty());

  struct stat st {};
  ASSERT_EQ(::stat((logs / "c1/tool.sh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u) << "no set-id bits, nothing for group or others";
  // Only the seconds of the access time are compared; the modification time is checked to the
  // nanosecond.
  EXPECT_EQ(st.st_atim.tv_sec, times[0].tv_sec);
  EXPECT_EQ(st.st_mtim.tv_sec, times[1].tv_sec);
  EXPECT_EQ(st.st_mtim.tv_nsec, times[1].tv_nsec);
  EXPECT_EQ(read_file(logs / "c1/tool.sh"), "#!/bin/sh\n");
}

// The old destination is read-only and longer than the new content. The exact-match check shows it
// was replaced whole, with no tail of the old bytes left behind.
TEST_F(PreserveVolumeTest, ExistingDestinationIsReplacedEvenWhenReadOnly) {
  tmp_.write("vol/a.txt", "new content");
  const fs::path old = tmp_.write("logs/c1/a.txt", "old content that is longer");
  ASSERT_EQ(::chmod(old.c_str(), 0444), 0);
  EXPECT_TRUE(
      preserve_volume((tmp_ / "vol").string(), true, "yes", "", (tmp_ / "logs").string(), "c1")
          .empty());
  EXPECT_EQ(read_file(old), "new content");
  // No temporary or extra file remains beside the replaced copy.
  EXPECT_EQ(files_under(tmp_ / "logs"), (std::vector<std::string>{"c1/a.txt"}));
}

// "a/b_c.txt" and "a_b/c.txt" both flatten to "c1_a_b_c.txt". In sorted order, '/' (0x2F) comes
// before '_' (0x5F), so "a/b_c.txt" is copied first and "a_b/c.txt" overwrites it, with no error
// reported.
TEST_F(PreserveVolumeTest, FlattenedNameCollisionKeepsTheLaterSortedFile) {
  tmp_.write("vol/a/b_c.txt", "first");
  tmp_.write("vol/a_b/c.txt", "second");
  const fs::path logs = tmp_ / "logs";
  EXPECT_TRUE(
      preserve_volume((tmp_ / "vol").string(), true, "flatten", "", logs.string(), "c1").empty());
  EXPECT_EQ(files_under(logs), (std::vector<std::string>{"c1_a_b_c.txt"}));
  EXPECT_EQ(read_file(logs / "c1_a_b_c.txt"), "second");
}

// b.txt fails because a non-empty directory occupies its destination, and the fifo fails as not a
// regular file. a.txt and d.txt are still copied, and the errors appear in sorted entry order.
TEST_F(PreserveVolumeTest, FailedFilesAreReportedAndTheOthersStillCopied) {
  tmp_.write("vol/a.txt", "A");
  const fs::path blocked = tmp_.write("vol/b.txt", "B");
  tmp_.write("vol/d.txt", "D");
  const fs::path fifo = tmp_ / "vol/c.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A non-empty directory where b.txt should land cannot be replaced by a file, whoever runs.
  const fs::path logs = tmp_ / "logs";
  // Writing "keep" creates c1/b.txt as a directory with one file in it.
  tmp_.write("logs/c1/b.txt/keep", "x");

  // preserve_volumes returns nothing; each error text is logged with the "Volume preserve failed:
  // " prefix.
  preserve_volumes({{(tmp_ / "vol").string(), true, "yes", ""}}, Value(logs.string()), "c1");

  EXPECT_EQ(read_file(logs / "c1/a.txt"), "A");
  EXPECT_EQ(read_file(logs / "c1/d.txt"), "D");
  EXPECT_FALSE(fs::exists(logs / "c1/c.fifo"));
  EXPECT_EQ(logged(log::ERROR),
            (std::vector<std::string>{
                "Volume preserve failed: failed to preserve '" + blocked.string() + "' to '" +
                    (logs / "c1/b.txt").string() + "': Is a directory",
                "Volume preserve failed: failed to preserve '" + fifo.string() + "' to '" +
                    (logs / "c1/c.fifo").string() + "': not a regular file",
            }));
  // No temporary copy is left behind.
  EXPECT_EQ(files_under(logs), (std::vector<std::string>{"c1/a.txt", "c1/b.txt/keep", "c1/d.txt"}));
}

// A file link and a directory link inside a folder volume are each skipped with a warning. A file
// volume that is itself a link yields no entry at all, so it logs neither a warning nor an error.
TEST_F(PreserveVolumeTest, SymbolicLinksAreNeverFollowedIntoLogDir) {
  const fs::path secret = tmp_.write("outside/secret.txt", "secret");
  tmp_.write("vol/real.txt", "real");
  fs::create_symlink(secret, tmp_ / "vol/link.txt");
  fs::create_directory_symlink(tmp_ / "outside", tmp_ / "vol/linkdir");
  fs::create_symlink(secret, tmp_ / "file-volume.txt");

  const fs::path logs = tmp_ / "logs";
  preserve_volumes({{(tmp_ / "vol").string(), true, "yes", ""},
                    {(tmp_ / "file-volume.txt").string(), false, "yes", ""}},
                   Value(logs.string()), "c1");

  EXPECT_EQ(files_under(logs), (std::vector<std::string>{"c1/real.txt"}));
  EXPECT_TRUE(logged(log::ERROR).empty());
  EXPECT_EQ(logged(log::WARNING),
            (std::vector<std::string>{
                "Volume preserve skipped symbolic link '" + (tmp_ / "vol/link.txt").string() + "'",
                "Volume preserve skipped symbolic link '" + (tmp_ / "vol/linkdir").string() + "'",
            }));
  // The link target is read back to show it was left unchanged.
  EXPECT_EQ(read_file(secret), "secret");
}

TEST_F(PreserveVolumeTest, NothingToCopyCreatesNothingUnderLogDir) {
  fs::create_directories(tmp_ / "empty");
  const fs::path logs = tmp_ / "logs";
  fs::create_directories(logs);
  // An empty folder, a missing folder and a missing file give nothing to copy, so no correlation
  // directory is made and nothing is logged.
  preserve_volumes({{(tmp_ / "empty").string(), true, "yes", ""},
                    {(tmp_ / "missing").string(), true, "flatten", "p"},
                    {(tmp_ / "missing.txt").string(), false, "yes", ""}},
                   Value(logs.string()), "c1");
  EXPECT_TRUE(fs::is_empty(logs));
  EXPECT_TRUE(handler_->records().empty());

  const fs::path untouched = tmp_ / "never";
  // An empty spec list returns before LogDir is resolved, so not even LogDir is created.
  preserve_volumes({}, Value(untouched.string()), "c1");
  EXPECT_FALSE(fs::exists(untouched));
}

TEST_F(PreserveVolumeTest, EmptyCorrelationIdBecomesUnknown) {
  tmp_.write("vol/a.txt", "A");
  const fs::path logs = tmp_ / "logs";
  // The same volume is preserved twice, once in each layout, to show that the empty ID becomes
  // "unknown" both as a directory name and as a flat-name prefix.
  preserve_volumes(
      {{(tmp_ / "vol").string(), true, "yes", ""}, {(tmp_ / "vol").string(), true, "flatten", ""}},
      Value(logs.string()), "");
  EXPECT_EQ(files_under(logs), (std::vector<std::string>{"unknown/a.txt", "unknown_a.txt"}));
}

// Callers may rely on preserve_volumes never throwing: its declaration is noexcept, and this
// checks it at compile time.
static_assert(noexcept(preserve_volumes({}, Value(), "")));

// lstat reports a link's own mode rather than its target's. The mask keeps the permission and
// set-id bits. If lstat fails, the EXPECT records the failure and the zeroed mode is returned.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

class PrivateLogDirTest : public LoggedTest {};

// What is preserved is the service's alone, whatever the file creation mask: LogDir (made on
// first use) and the directories under it 0700, stream files 0600, copies without the
// group's and others' bits.
TEST_F(PrivateLogDirTest, PreservedFilesAndDirectoriesAreForTheServiceOnly) {
  // With a umask of 0, any mode narrower than the one requested must come from the preserve code
  // itself, not from the mask.
  const tolvan::testing::ScopedUmask mask(0);
  tmp_.write("vol/sub/data.txt", "D");
  ::chmod((tmp_ / "vol/sub/data.txt").c_str(), 0664);
  const fs::path logs = tmp_ / "logs";
  // Both streams are written in directory layout, then stdout again flattened, then a folder
  // volume under prefix "p", so that every kind of created path is covered.
  preserve_streams(expand_preserve_streams(Value(true)), std::string("o"), std::string("e"),
                   Value(logs.string()), "c1");
  preserve_streams(Sequence{Value(Mapping{{"stream", "stdout"}, {"flatten", true}})},
                   std::string("o"), std::nullopt, Value(logs.string()), "c1");
  preserve_volumes({{(tmp_ / "vol").string(), true, "yes", "p"}}, Value(logs.string()), "c1");
  EXPECT_TRUE(logged(log::ERROR).empty()) << ::testing::PrintToString(logged(log::ERROR));

  // The empty relative path stands for LogDir itself.
  const std::pair<const char*, mode_t> expected[] = {
      {"", 0700},
      {"c1", 0700},
      {"c1/stdout.log", 0600},
      {"c1/stderr.log", 0600},
      {"c1_stdout.log", 0600},
      {"c1/p", 0700},
      {"c1/p/sub", 0700},
      {"c1/p/sub/data.txt", 0600},
  };
  for (const auto& [rel, mode] : expected) {
    EXPECT_EQ(mode_of(logs / rel), mode) << rel;
  }

  // A directory left open to others by an earlier run of the same ID is closed again.
  ::chmod((logs / "c1").c_str(), 0755);
  // Re-running for the same ID must narrow an existing c1 directory back to 0700, not merely
  // create new directories with that mode.
  preserve_streams(expand_preserve_streams(Value(true)), std::string("o"), std::nullopt,
                   Value(logs.string()), "c1");
  EXPECT_EQ(mode_of(logs / "c1"), 0700u);
}

// Links planted under LogDir (by whoever could write there) are never written through: not
// for the correlation ID's directory, not for a directory inside it. A link in a file's place
// is replaced, its target untouched.
TEST_F(PrivateLogDirTest, LinksUnderLogDirAreNeverFollowed) {
  // Three planted links: c1 itself points elsewhere, c2/sub points elsewhere, and c2/stdout.log
  // points at the victim file. Writes into the first two must fail, and the third must be replaced
  // by a regular file.
  const fs::path logs = tmp_ / "logs";
  const fs::path elsewhere = tmp_ / "elsewhere";
  const fs::path victim = tmp_.write("elsewhere/victim.txt", "precious");
  fs::create_directories(logs);
  fs::create_directory_symlink(elsewhere, logs / "c1");
  fs::create_directories(logs / "c2");
  fs::create_directory_symlink(elsewhere, logs / "c2/sub");
  fs::create_symlink(victim, logs / "c2/stdout.log");
  tmp_.write("vol/sub/b.txt", "B");

  preserve_streams(expand_preserve_streams(Value(true)), std::string("o"), std::nullopt,
                   Value(logs.string()), "c1");
  preserve_volumes({{(tmp_ / "vol").string(), true, "yes", ""}}, Value(logs.string()), "c2");
  preserve_streams(expand_preserve_streams(Value(true)), std::string("o"), std::nullopt,
                   Value(logs.string()), "c2");

  // Nothing was written into the link targets, and the victim keeps its content.
  EXPECT_EQ(files_under(elsewhere), (std::vector<std::string>{"victim.txt"}));
  EXPECT_EQ(read_file(victim), "precious");
  EXPECT_FALSE(fs::is_symlink(logs / "c2/stdout.log"));
  EXPECT_EQ(read_file(logs / "c2/stdout.log"), "o");
  // Each error names the path component that was a link. The c2 stdout write succeeds because a
  // link in a file's own place is replaced, not refused.
  EXPECT_EQ(logged(log::ERROR),
            (std::vector<std::string>{
                "Stream preserve failed: failed to preserve stdout to '" +
                    (logs / "c1/stdout.log").string() + "': 'c1' is a symbolic link",
                "Volume preserve failed: failed to preserve '" + (tmp_ / "vol/sub/b.txt").string() +
                    "' to '" + (logs / "c2/sub/b.txt").string() + "': 'sub' is a symbolic link",
            }));
}

// A LogDir another user owns or could write to is not used.
TEST_F(PrivateLogDirTest, LogDirAnotherUserCouldChangeIsRefused) {
  // The chown assertions mean this test expects to be allowed to change ownership. LogDir is
  // refused first for having another owner, then, once owned again, for mode 0777.
  const fs::path logs = tmp_ / "logs";
  fs::create_directories(logs);
  ASSERT_EQ(::chown(logs.c_str(), 65534, 65534), 0);
  preserve_streams(expand_preserve_streams(Value(true)), std::string("o"), std::nullopt,
                   Value(logs.string()), "c1");
  ASSERT_EQ(::chown(logs.c_str(), ::geteuid(), ::getegid()), 0);
  ::chmod(logs.c_str(), 0777);
  preserve_streams(expand_preserve_streams(Value(true)), std::string("o"), std::nullopt,
                   Value(logs.string()), "c1");
  // Neither refusal created anything below LogDir.
  EXPECT_TRUE(fs::is_empty(logs));
  const std::string dest = (logs / "c1/stdout.log").string();
  EXPECT_EQ(logged(log::ERROR),
            (std::vector<std::string>{
                "Stream preserve failed: failed to preserve stdout to '" + dest +
                    "': LogDir is owned by uid 65534, not by the service's user (uid " +
                    std::to_string(::geteuid()) + ")",
                "Stream preserve failed: failed to preserve stdout to '" + dest +
                    "': LogDir is writable by group or others",
            }));
}

class PreserveStreamsTest : public LoggedTest {};

// An empty captured stderr is treated like one that was never captured: no file is written.
TEST_F(PreserveStreamsTest, WritesNonEmptyStreamsOnly) {
  const fs::path logs = tmp_ / "logs";
  preserve_streams(expand_preserve_streams(Value(true)), std::string("ok"), std::string(""),
                   Value(logs.string()), "c1");
  EXPECT_EQ(files_under(logs), (std::vector<std::string>{"c1/stdout.log"}));
  EXPECT_EQ(read_file(logs / "c1/stdout.log"), "ok");
}

// stderr has a filename and flatten, giving "c1_err.txt". stdout's null flatten and empty filename
// fall back to the directory layout and "stdout.log".
TEST_F(PreserveStreamsTest, FlattenAndFilename) {
  const fs::path logs = tmp_ / "logs";
  const Sequence entries{
      Value(Mapping{{"stream", "stderr"}, {"flatten", true}, {"filename", "err.txt"}}),
      Value(Mapping{{"stream", "stdout"}, {"flatten", Value()}, {"filename", ""}}),
  };
  preserve_streams(entries, std::string("out\n"), std::string("err\n"), Value(logs.string()), "c1");
  EXPECT_EQ(files_under(logs), (std::vector<std::string>{"c1/stdout.log", "c1_err.txt"}));
  EXPECT_EQ(read_file(logs / "c1_err.txt"), "err\n");
}

// The byte 0xFF is written as the replacement character's three bytes. The shorter second run
// replaces the whole file instead of overwriting only its start.
TEST_F(PreserveStreamsTest, InvalidUtf8IsReplacedAndASecondRunReplacesTheFirst) {
  const fs::path logs = tmp_ / "logs";
  const Sequence entries = expand_preserve_streams(Value(true));
  preserve_streams(entries,
                   std::string("a\xff"
                               "b long first run"),
                   std::nullopt, Value(logs.string()), "c1");
  EXPECT_EQ(read_file(logs / "c1/stdout.log"),
            "a\xEF\xBF\xBD"
            "b long first run");
  preserve_streams(entries, std::string("second"), std::nullopt, Value(logs.string()), "c1");
  EXPECT_EQ(read_file(logs / "c1/stdout.log"), "second");
}

// With no captures at all, LogDir is not even created.
TEST_F(PreserveStreamsTest, NeverCapturedWritesAndLogsNothing) {
  const fs::path logs = tmp_ / "logs";
  preserve_streams(expand_preserve_streams(Value(true)), std::nullopt, std::nullopt,
                   Value(logs.string()), "c1");
  EXPECT_FALSE(fs::exists(logs));
  EXPECT_TRUE(handler_->records().empty());
}

// A regular file stands where LogDir should be. Each stream logs its own error, in entry order:
// stderr, then stdout.
TEST_F(PreserveStreamsTest, UnwritableLogDirLogsOneErrorPerStream) {
  // A file where LogDir should be: no directory can be made below it, whoever runs.
  const fs::path logs = tmp_.write("logs", "not a directory");
  preserve_streams(expand_preserve_streams(Value(true)), std::string("o"), std::string("e"),
                   Value(logs.string()), "c1");
  EXPECT_EQ(logged(log::ERROR), (std::vector<std::string>{
                                    "Stream preserve failed: failed to preserve stderr to '" +
                                        (logs / "c1/stderr.log").string() + "': Not a directory",
                                    "Stream preserve failed: failed to preserve stdout to '" +
                                        (logs / "c1/stdout.log").string() + "': Not a directory",
                                }));
}

// LogDir on a small tmpfs of its own, made read-only or full by the test. Skipped where
// mounting is not permitted.
class BrokenLogDirTest : public LoggedTest {
 protected:
  // The base SetUp runs first so that log capture is active before the mount is tried.
  void SetUp() override {
    LoggedTest::SetUp();
    TOLVAN_MOUNT_OR_SKIP(mount_);
  }

  // logs_ is declared before mount_ so it is initialised first; mount_ is built from it.
  const fs::path logs_ = tmp_ / "logs";
  // A 256 KiB tmpfs, small enough for the test to fill.
  Tmpfs mount_{logs_, 256 * 1024};
};

// The file is made in the complete first run and then kept through two failing runs.
TEST_F(BrokenLogDirTest, PreservedFilesAreWholeOrAbsent) {
  const Sequence entries = expand_preserve_streams(Value(true));
  const Value log_dir(logs_.string());
  const std::string big(64 * 1024, 'b');
  tmp_.write("vol/big.bin", big);
  const std::vector<PreserveSpec> volume{{(tmp_ / "vol/big.bin").string(), false, "yes", ""}};
  // A complete earlier run of the same correlation ID.
  preserve_streams(entries, std::string("first"), std::nullopt, log_dir, "c1");

  mount_.set_read_only(true);
  preserve_streams(entries, big, std::string("err"), log_dir, "c1");
  preserve_volumes(volume, log_dir, "c1");
  // On the read-only mount, all three writes fail (stdout, stderr and the volume), and the earlier
  // complete stdout.log stays as it was.
  EXPECT_EQ(files_under(logs_), (std::vector<std::string>{"c1/stdout.log"}));
  EXPECT_EQ(read_file(logs_ / "c1/stdout.log"), "first");
  EXPECT_EQ(logged(log::ERROR).size(), 3u);
  mount_.set_read_only(false);

  // Room for a small file, not for a large one.
  mount_.fill(16 * 1024);
  // Clearing the records means the second phase's errors are compared on their own.
  handler_->clear();
  preserve_streams(entries, big, std::string("err"), log_dir, "c1");
  preserve_volumes(volume, log_dir, "c1");
  // The 64 KiB writes fail for lack of space while the three-byte stderr fits. The failed stdout
  // write leaves the earlier copy rather than a partial file.
  EXPECT_EQ(files_under(logs_),
            (std::vector<std::string>{Tmpfs::kFiller, "c1/stderr.log", "c1/stdout.log"}));
  const std::string kept = read_file(logs_ / "c1/stdout.log");
  EXPECT_TRUE(kept == "first") << "the complete earlier copy stays, not " << kept.size()
                               << " bytes of the new one";
  EXPECT_EQ(read_file(logs_ / "c1/stderr.log"), "err");
  EXPECT_EQ(logged(log::ERROR),
            (std::vector<std::string>{
                "Stream preserve failed: failed to preserve stdout to '" +
                    (logs_ / "c1/stdout.log").string() + "': No space left on device",
                "Volume preserve failed: failed to preserve '" + volume[0].local_path + "' to '" +
                    (logs_ / "c1/big.bin").string() + "': No space left on device",
            }));
}

// Valid multi-byte sequences pass unchanged. A truncated but valid start becomes one replacement.
// A sequence that turns invalid at its second byte (overlong, surrogate, above the maximum) has
// each of its bytes replaced, as the row counts show.
TEST(DecodeUtf8Replace, InvalidSequencesBecomeReplacementCharacters) {
  const std::string R = "\xEF\xBF\xBD";
  struct Row {
    std::string in, out;
  };
  const Row rows[] = {
      {"plain \xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
       "plain \xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"\xFF", R},
      {"\xE2\x82"
       "A",
       R + "A"},                            // cut short: one replacement for the whole start
      {"\xE0\x80", R + R},                  // overlong start
      {"\xED\xA0\x80", R + R + R},          // surrogate
      {"\xF4\x90\x80\x80", R + R + R + R},  // above U+10FFFF
      {"\xC3", R},
  };
  for (const Row& row : rows)
    EXPECT_EQ(utf8_replace_invalid(row.in), row.out);
}

}  // namespace
}  // namespace tolvan::preserve
