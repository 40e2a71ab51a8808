/*
 * Checks read_text_file and split_path against files in a temporary directory: a file exactly at
 * the cap is read whole, one byte over sets too_large without an error, the offset of the first
 * invalid byte is reported, and a missing path or a directory gives ENOENT or EISDIR; split_path
 * runs over a table of paths.
 */
#include "value/files.h"

#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace tolvan {
namespace {

TEST(ReadTextFile, StopsPastTheCapAndReportsTheFirstInvalidByte) {
  tolvan::testing::TempDir dir;
  const auto at_cap = dir.write("at-cap.txt", std::string(8, 'a'));
  const auto over_cap = dir.write("over-cap.txt", std::string(9, 'a'));
  const auto bad = dir.write("bad.txt", "ok \xC3\xA9 \xED\xA0\x80 rest");  // a surrogate at 6

  TextFile file = read_text_file(at_cap, 8);
  EXPECT_TRUE(file.ok());
  EXPECT_EQ(file.text, std::string(8, 'a'));

  file = read_text_file(over_cap, 8);
  EXPECT_TRUE(file.too_large);
  EXPECT_EQ(file.error, 0);

  file = read_text_file(bad, 100);
  EXPECT_EQ(file.invalid_utf8, 6u);
  EXPECT_FALSE(file.ok());

  EXPECT_EQ(read_text_file(dir / "missing.txt", 100).error, ENOENT);
  EXPECT_EQ(read_text_file(dir.path(), 100).error, EISDIR);
}

TEST(SplitPath, KeepsTheNonEmptyComponentsInOrder) {
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"", {}},
      {"/", {}},
      {"a", {"a"}},
      {"a//b/", {"a", "b"}},
      {"/x/./../y", {"x", ".", "..", "y"}},
  };
  // Streaming the path into the failure message names the failing case.
  for (const auto& [path, parts] : cases)
    EXPECT_EQ(split_path(path), parts) << path;
}

}  // namespace
}  // namespace tolvan
