/*
 * Runs the workspace functions against a real file system under a temporary directory. The three
 * `needs_*` decisions are checked over one table of alias configurations parsed from YAML.
 * `create` is checked for how it names the run directory, its modes under different umasks, its
 * owner, its refusal of an existing entry, and whether the returned descriptor stays bound to the
 * directory. `open_private_dir` is checked against each kind of directory it must refuse, with the
 * exact message, and `cleanup` for how it treats links and empty or missing paths.
 */
#include "workspace/workspace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "testing/scoped.h"
#include "testing/temp_dir.h"
#include "testing/tmpfs.h"
#include "value/yaml.h"

namespace tolvan::workspace {
namespace {

namespace fs = std::filesystem;
using tolvan::testing::TempDir;
using tolvan::testing::Tmpfs;

// All table rows use YAML flow style, so one line of text gives a whole alias configuration.
Value alias(std::string_view yaml) {
  return load_yaml(yaml);
}

TEST(RunDirDecisions, Table) {
  struct Row {
    const char* label;
    const char* yaml;
    bool run, external, auto_dir;
  };
  // Edge rows: an empty source, a "%" source and a missing source are not file outputs; a null
  // `source` counts as no source, so it needs "auto"; an unknown or missing `type` gives false
  // everywhere, even with files and volumes present.
  const Row rows[] = {
      {"process with files, stream output",
       "{type: process, files: [{path: in.txt}], output: {single_value: {source: '%stdOut'}}}",
       true, false, false},
      {"process with only a stream output",
       "{type: process, files: [], output: {single_value: {source: '%stdOut'}}}", false, false,
       false},
      {"process with a file output", "{type: process, output: {single_value: {source: out.txt}}}",
       true, false, false},
      {"empty and special multiple sources",
       "{type: process, output: {multiple_values: [{source: ''}, {source: '%stdErr'}, {}]}}", false,
       false, false},
      {"folder among multiple sources",
       "{type: process, output: {multiple_values: [{source: '%stdOut'}, {source: out/}]}}", true,
       false, false},
      {"container, absolute volumes, special outputs",
       "{type: container, volumes: [{source: /etc/hosts, target: /h}],"
       " output: {single_value: {source: '%stdOut'}}}",
       false, false, false},
      {"container, relative volume",
       "{type: container, volumes: [{source: /etc/hosts}, {source: data/in.txt}],"
       " output: {single_value: {source: '%stdOut'}}}",
       true, true, false},
      {"container, volume without source",
       "{type: container, volumes: [{target: /work}], output: {single_value: {source: "
       "'%exitCode'}}}",
       true, true, true},
      {"container, null source", "{type: container, volumes: [{source: null, target: /w}]}", true,
       true, true},
      {"container, file output only",
       "{type: container, volumes: [], output: {single_value: {source: result.json}}}", true, false,
       false},
      {"unknown type", "{type: batch, files: [{path: a}], volumes: [{target: /w}]}", false, false,
       false},
      {"no type", "{files: [{path: a}]}", false, false, false},
  };
  for (const Row& row : rows) {
    const Value a = alias(row.yaml);
    EXPECT_EQ(needs_run_dir(a), row.run) << row.label;
    EXPECT_EQ(needs_external_dir(a), row.external) << row.label;
    EXPECT_EQ(needs_auto_dir(a), row.auto_dir) << row.label;
  }
}

// lstat reads the entry itself rather than a link's target; masking with 07777 keeps the sticky
// and setuid bits and drops the file-type bits, so 01777 compares as 01777.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

uid_t owner_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_uid;
}

// The expected refusal messages in OpenPrivateDir spell out this uid, so they must change along
// with it.
constexpr uid_t kNobody = 65534;

TEST(Create, NamesTheDirectoryAfterTheCorrelationIdAndNeverReusesOne) {
  TempDir tmp;
  // Neither level exists yet, so this also checks that missing parents are created.
  const std::string shared = (tmp / "shared/nested").string();
  const Value process = alias("{type: process, files: [{path: a}]}");

  const RunDir first = create(shared, process, "X");
  EXPECT_EQ(first.run_dir, shared + "/X");
  EXPECT_FALSE(first.auto_dir.has_value());
  EXPECT_TRUE(fs::is_directory(first.run_dir));
  EXPECT_TRUE(first.fd);
  // A file in the run directory, so a second create that emptied or replaced it shows up at the
  // exists check below.
  tmp.write("shared/nested/X/kept.txt", "k");

  // Whatever already has the name belongs to someone else: a directory or a planted link.
  try {
    create(shared, process, "X");
    ADD_FAILURE() << "an existing run directory was reused";
  } catch (const fs::filesystem_error& e) {
    EXPECT_EQ(e.code(), std::errc::file_exists);
  }
  EXPECT_TRUE(fs::exists(fs::path(first.run_dir) / "kept.txt"));
  // A link planted under the name "L" must make create fail, and must itself be left in place
  // rather than followed or removed.
  fs::create_directory_symlink(tmp / "shared", tmp / "shared/nested/L");
  EXPECT_THROW(create(shared, process, "L"), fs::filesystem_error);
  EXPECT_TRUE(fs::is_symlink(tmp / "shared/nested/L"));
}

TEST(Create, ModesAreFixedWhateverTheUmaskAndTheOwnerIsTheAliasUser) {
  TempDir tmp;
  // With umask 0, a mode taken from mkdir alone would carry extra bits; the strict 077 mask below
  // would strip "auto" down to 0700. The expected values therefore hold only if the modes are set
  // explicitly.
  const tolvan::testing::ScopedUmask mask(0);
  const fs::path shared = tmp / "shared";
  const Value container = alias("{type: container, volumes: [{target: /w}]}");
  const RunDir mine = create(shared.string(), container, "mine");
  EXPECT_EQ(mode_of(shared), 0711u) << "others pass through to their run directory, no listing";
  EXPECT_EQ(mode_of(mine.run_dir), 0700u);
  EXPECT_EQ(mode_of(*mine.auto_dir), 0755u);
  EXPECT_EQ(owner_of(mine.run_dir), ::geteuid());

  {
    const tolvan::testing::ScopedUmask strict(077);
    const RunDir theirs = create(shared.string(), container, "theirs", Owner{kNobody, kNobody});
    EXPECT_EQ(mode_of(theirs.run_dir), 0700u);
    EXPECT_EQ(mode_of(*theirs.auto_dir), 0755u);
    EXPECT_EQ(owner_of(theirs.run_dir), kNobody);
    EXPECT_EQ(owner_of(*theirs.auto_dir), kNobody);
  }
  // The descriptor is the directory created: writing through it lands there even when the
  // path has been given to something else since.
  fs::rename(mine.run_dir, tmp / "moved");
  fs::create_directory_symlink(tmp / "elsewhere", mine.run_dir);
  const int fd = ::openat(mine.fd.get(), "in.txt", O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  ::close(fd);
  EXPECT_TRUE(fs::exists(tmp / "moved/in.txt"));
}

TEST(OpenPrivateDir, RefusesADirectoryAnotherUserCouldChange) {
  TempDir tmp;
  // Umask 022 makes fs::create_directory give 0755, the mode the "existing 0755 of ours" row
  // relies on.
  const tolvan::testing::ScopedUmask mask(022);
  struct Row {
    const char* label;
    std::function<void(const fs::path&)> make;  // prepares the directory at the path
    std::string problem;                        // empty: accepted
  };
  const std::string euid = std::to_string(::geteuid());
  const Row rows[] = {
      {"missing: made with the given mode", [](const fs::path&) {}, ""},
      {"existing 0755 of ours", [](const fs::path& p) { fs::create_directory(p); }, ""},
      {"another user's",
       [](const fs::path& p) {
         fs::create_directory(p);
         ASSERT_EQ(::chown(p.c_str(), kNobody, kNobody), 0);
       },
       " is owned by uid 65534, not by the gateway's user (uid " + euid + ")"},
      {"writable by the group",
       [](const fs::path& p) {
         fs::create_directory(p);
         fs::permissions(p, fs::perms(0775));
       },
       " is writable by group or others (mode 0775)"},
      {"writable by all, sticky",
       [](const fs::path& p) {
         fs::create_directory(p);
         fs::permissions(p, fs::perms(01777));
       },
       " is writable by group or others (mode 1777)"},
      {"another user's link to one of ours",
       [&](const fs::path& p) {
         // Both link rows point at "ours", which is created below, before any row's `make` runs.
         fs::create_directory_symlink(tmp / "ours", p);
         ASSERT_EQ(::lchown(p.c_str(), kNobody, kNobody), 0);
       },
       " is a symbolic link owned by uid 65534"},
      {"our own link to one of ours",
       [&](const fs::path& p) { fs::create_directory_symlink(tmp / "ours", p); }, ""},
  };
  fs::create_directory(tmp / "ours");
  int i = 0;
  for (const Row& row : rows) {
    // Rows get dir0, dir1, … in order, so dir0 is the row for a missing directory and dir1 the
    // existing 0755 one, as checked after the loop.
    const fs::path path = tmp / ("dir" + std::to_string(i++));
    row.make(path);
    const std::string named = "SharedDir " + path.string();
    // If a refused row is accepted, the empty-problem check fails; if an accepted row throws, its
    // message cannot equal the bare "SharedDir {path}", so it fails too.
    try {
      const UniqueFd fd = open_private_dir(path.string(), 0711, "SharedDir");
      EXPECT_TRUE(row.problem.empty()) << row.label << ": accepted";
      EXPECT_TRUE(fd) << row.label;
    } catch (const UnsafeDirError& e) {
      EXPECT_EQ(e.what(), named + row.problem) << row.label;
    }
  }
  EXPECT_EQ(mode_of(tmp / "dir0"), 0711u);
  EXPECT_EQ(mode_of(tmp / "dir1"), 0755u) << "an accepted directory keeps its mode";
}

TEST(Create, WithoutCorrelationIdUsesAFreshUuidAndMakesAutoWhenNeeded) {
  TempDir tmp;
  const Value container = alias("{type: container, volumes: [{target: /w}]}");
  const RunDir a = create(tmp.path().string(), container);
  const RunDir b = create(tmp.path().string(), container, "");
  // A version-4 UUID in lower-case hex: the version digit is 4 and the variant digit is one of 8,
  // 9, a or b.
  const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  for (const RunDir* r : {&a, &b}) {
    const std::string name = fs::path(r->run_dir).filename().string();
    EXPECT_TRUE(std::regex_match(name, uuid)) << name;
    ASSERT_TRUE(r->auto_dir.has_value());
    EXPECT_EQ(*r->auto_dir, r->run_dir + "/auto");
    EXPECT_TRUE(fs::is_directory(*r->auto_dir));
  }
  EXPECT_NE(a.run_dir, b.run_dir);
}

TEST(Create, CreationErrorsPropagate) {
  TempDir tmp;
  // SharedDir names a regular file here, so the failure is filesystem_error rather than
  // UnsafeDirError.
  const fs::path file = tmp.write("shared", "a file, not a directory");
  EXPECT_THROW(create(file.string(), alias("{type: process}"), "X"), fs::filesystem_error);
}

TEST(Create, ARunDirectoryWithoutRoomForAutoIsNotLeftBehind) {
  TempDir tmp;
  // A SharedDir whose inodes run out: room for a run directory, none for "auto" in it.
  Tmpfs shared(tmp / "shared", 64 * 1024, "nr_inodes=16");
  TOLVAN_MOUNT_OR_SKIP(shared);
  // A volume with `location` but no `source` needs "auto", so create tries to make it.
  const Value boxed = alias("{type: container, volumes: [{location: /in.txt, content: x}]}");
  shared.exhaust_inodes(1);
  EXPECT_THROW(create(shared.dir().string(), boxed, "fresh"), fs::filesystem_error);
  EXPECT_FALSE(fs::exists(shared / "fresh"));
}

TEST(Cleanup, RemovesTheTreeButNeverFollowsLinks) {
  TempDir tmp;
  const fs::path outside = tmp / "outside";
  tmp.write("outside/precious.txt", "p");
  tmp.write("run/a.txt", "a");
  tmp.write("run/sub/deeper/b.txt", "b");
  // One link to a directory and one to a file, both pointing outside the run directory; cleanup
  // must remove the links, not what they point to.
  fs::create_directory_symlink(outside, tmp / "run/sub/link-to-dir");
  fs::create_symlink(outside / "precious.txt", tmp / "run/link-to-file");

  cleanup((tmp / "run").string());

  // symlink_status counts an entry that is still there even if it is a dangling link.
  EXPECT_FALSE(fs::exists(fs::symlink_status(tmp / "run")));
  EXPECT_TRUE(fs::exists(outside / "precious.txt"));
}

TEST(Cleanup, ARunDirectoryThatIsALinkIsLeftInPlace) {
  TempDir tmp;
  tmp.write("target/keep.txt", "k");
  // The run path itself is a link, so cleanup must leave both the link and its target untouched.
  fs::create_directory_symlink(tmp / "target", tmp / "run");
  cleanup((tmp / "run").string());
  EXPECT_TRUE(fs::is_symlink(tmp / "run"));
  EXPECT_TRUE(fs::exists(tmp / "target/keep.txt"));
}

TEST(Cleanup, EmptyOrMissingPathIsQuiet) {
  TempDir tmp;
  cleanup("");
  cleanup((tmp / "does-not-exist").string());
  EXPECT_TRUE(fs::exists(tmp.path()));
}

// Checked at compile time: cleanup is declared noexcept.
static_assert(noexcept(cleanup(std::string())));

}  // namespace
}  // namespace tolvan::workspace
