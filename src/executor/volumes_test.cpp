// Container volumes as binds and run-directory files; no engine needed.

#include <unistd.h>

#include <filesystem>
#include <regex>

#include <gtest/gtest.h>

#include "executor/internal/runner.h"
#include "executor/test_support.h"
#include "value/yaml.h"

namespace tolvan::executor {
namespace {

namespace fs = std::filesystem;
using testing_support::read_file;

// Creates the run directory shared/cid and its auto subdirectory before each test; automatic
// content files are expected under run/auto.
class BuildVolumes : public ::testing::Test {
 protected:
  BuildVolumes() {
    fs::create_directories(run);
    fs::create_directories(run / "auto");
  }
  // Parses the YAML list as an alias's volumes and builds them with the parameters p = "data" and
  // up = "../..", which fill the {p} and {up} placeholders of sources and contents; `external` is
  // passed on as the host-side directory.
  detail::Volumes build(const std::string& volumes_yaml, const std::string& external = "") {
    const auto alias =
        validator::AliasDefinition::from_validated(load_yaml("volumes:\n" + volumes_yaml));
    detail::RunDirFs fs_(run.string());
    return detail::build_volumes(alias->volumes, Mapping{{"p", "data"}, {"up", "../.."}}, &fs_,
                                 shared.string(), external);
  }

  tolvan::testing::TempDir tmp;
  fs::path shared = tmp / "shared";
  fs::path run = shared / "cid";
};

TEST_F(BuildVolumes, EachKindBindsAndWritesAsDeclared) {
  // Five volumes give four binds because the two volumes with source /srv/first collapse into one.
  const detail::Volumes v = build(
      "  - {location: /auto.txt, content: 'auto {p}', preserve: true}\n"
      "  - {location: /etc/x, source: /srv/first, mode: rw, preserve: yes}\n"
      "  - {location: '/{p}/', source: '{p}/', mode: ro, preserve: flatten, preservePrefix: run}\n"
      "  - {location: /in.txt, source: 'sub/{p}.txt', content: '{p} %sharedDir'}\n"
      "  - {location: /etc/y, source: /srv/first}\n");
  ASSERT_EQ(v.binds.size(), 4u);

  const docker::Bind& automatic = v.binds[0];
  // A volume with content and no source gets a file under run/auto named by 32 hex digits.
  EXPECT_TRUE(std::regex_match(automatic.host, std::regex(run.string() + "/auto/[0-9a-f]{32}")))
      << automatic.host;
  EXPECT_EQ(automatic.container, "/auto.txt");
  EXPECT_EQ(automatic.mode, "rw");
  EXPECT_EQ(read_file(automatic.host), "auto data");

  // The later volume with the same absolute source wins; absolute sources are read-only.
  EXPECT_EQ(v.binds[1].host, "/srv/first");
  EXPECT_EQ(v.binds[1].container, "/etc/y");
  EXPECT_EQ(v.binds[1].mode, "ro");

  // The relative source '{p}/' renders to data/ under the run directory, which is created empty;
  // the trailing slash is kept.
  EXPECT_EQ(v.binds[2].host, run.string() + "/data/");
  EXPECT_EQ(v.binds[2].container, "/{p}/");  // a location is never rendered
  EXPECT_EQ(v.binds[2].mode, "ro");
  EXPECT_TRUE(fs::is_directory(run / "data"));
  EXPECT_TRUE(fs::is_empty(run / "data"));

  EXPECT_EQ(v.binds[3].host, run.string() + "/sub/data.txt");
  EXPECT_EQ(v.binds[3].mode, "rw");
  // Content placeholders are rendered, but %sharedDir stays literal.
  EXPECT_EQ(read_file(run / "sub/data.txt"), "data %sharedDir");

  // Absolute sources are never preserved.
  ASSERT_EQ(v.to_preserve.size(), 2u);
  EXPECT_EQ(v.to_preserve[0].local_path, automatic.host);
  EXPECT_FALSE(v.to_preserve[0].is_dir);
  EXPECT_EQ(v.to_preserve[0].preserve_mode, "true");
  EXPECT_EQ(v.to_preserve[1].local_path, run.string() + "/data/");
  EXPECT_TRUE(v.to_preserve[1].is_dir);
  EXPECT_EQ(v.to_preserve[1].preserve_mode, "flatten");
  EXPECT_EQ(v.to_preserve[1].prefix, "run");
}

TEST_F(BuildVolumes, ExternalDirMapsRunDirectoryPathsOnly) {
  // Sources inside the run directory move from the shared directory to the external one, losing a
  // trailing slash (x/data, not x/data/); the absolute source is left as it is.
  const detail::Volumes v = build(
      "  - {location: /d/, source: 'x/{p}/'}\n"
      "  - {location: /f, source: in.txt}\n"
      "  - {location: /abs, source: /srv/a}\n",
      "/host/shared");
  ASSERT_EQ(v.binds.size(), 3u);
  EXPECT_EQ(v.binds[0].host, "/host/shared/cid/x/data");
  EXPECT_EQ(v.binds[1].host, "/host/shared/cid/in.txt");
  EXPECT_EQ(v.binds[2].host, "/srv/a");
}

TEST_F(BuildVolumes, SourcesLeadingOutsideOrThroughLinksAreRefused) {
  EXPECT_THROW(
      {
        try {
          // {up} renders to "../..", so this source leaves the run directory; the message quotes
          // the rendered source.
          build("  - {location: /f, source: '{up}/escaped.txt', content: x}\n");
        } catch (const detail::PathError& e) {
          EXPECT_STREQ(e.what(),
                       "volume source '../../escaped.txt' leads outside the run directory");
          throw;
        }
      },
      detail::PathError);
  EXPECT_FALSE(fs::exists(tmp / "escaped.txt"));

  // A link already in the run directory (another run with the same correlation ID may have
  // left it) must neither receive the file nor be bound.
  const fs::path outside = tmp / "outside";
  fs::create_directories(outside);
  // The link sits inside the run directory and points outside it; both writing a file through it
  // and binding a directory through it must throw FsError.
  fs::create_directory_symlink(outside, run / "linked");
  EXPECT_THROW(build("  - {location: /f, source: linked/in.txt, content: x}\n"), detail::FsError);
  EXPECT_THROW(build("  - {location: /d/, source: linked/}\n"), detail::FsError);
  EXPECT_TRUE(fs::is_empty(outside));
}

// An empty external directory returns the path unchanged, trailing slash included. Otherwise the
// shared-directory prefix is replaced and the path is normalized lexically, so "./" and ".." are
// resolved and a trailing slash drops: "/s/r/data/" with "/s/" and "/e" gives "/e/r/data".
TEST(ToHostPath, RelativeToSharedDirUnderExternalDir) {
  EXPECT_EQ(detail::to_host_path("/s/r/in.txt", "/s", ""), "/s/r/in.txt");
  EXPECT_EQ(detail::to_host_path("/s/r/data/", "/s", ""), "/s/r/data/");
  EXPECT_EQ(detail::to_host_path("/s/r/in.txt", "/s", "/e"), "/e/r/in.txt");
  EXPECT_EQ(detail::to_host_path("/s/r/data/", "/s/", "/e"), "/e/r/data");
  EXPECT_EQ(detail::to_host_path("/s/r/./a/../b", "/s", "/e"), "/e/r/b");
}

}  // namespace
}  // namespace tolvan::executor
