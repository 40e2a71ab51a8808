// Pull policy against the real container engine (see docker/testing/engine_fixture.h).

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "docker/docker.h"
#include "docker/testing/engine_fixture.h"
#include "fetcher/fetcher.h"

namespace tolvan::fetcher {
namespace {

using docker::testing::EngineTest;
using FetcherEngine = EngineTest;

// One container alias with a single policy field set to `policy`.
Value container(const std::string& image, const char* field, const char* policy) {
  return Value(Mapping{{"type", "container"}, {"image", image}, {field, policy}});
}

// Removes the image reference when the test ends.
struct ImageGuard {
  const docker::Client& client;
  std::string image;
  // Errors are swallowed because a throwing destructor would end the program, above all during
  // unwinding after a failed assertion.
  ~ImageGuard() {
    try {
      client.remove_image(image);
    } catch (const docker::Error&) {
      // never pulled, or already removed
    }
  }
};

TEST_F(FetcherEngine, ImageExistsLocallyTellsPresentFromAbsent) {
  // The fixture's local image must be found; the registry image that does not exist must read as
  // absent, not as an error.
  EXPECT_TRUE(detail::image_exists_locally(*client_, docker::testing::kLocalImage));
  EXPECT_FALSE(detail::image_exists_locally(*client_, docker::testing::absent_registry_image()));
}

TEST_F(FetcherEngine, StartupPrefetchPullsWhatIsMissingAndRefreshSkipsIt) {
  // An empty tag means the image could not be tagged in the local registry.
  const std::string prefetched = docker::testing::fresh_registry_tag();
  const std::string not_here = docker::testing::fresh_registry_tag();
  ASSERT_FALSE(prefetched.empty() || not_here.empty())
      << "cannot tag an image in the local registry";
  // The guards come before the pull, so both tags are removed even when an assertion fails.
  ImageGuard guard_a{*client_, prefetched};
  ImageGuard guard_b{*client_, not_here};
  const std::string unavailable = docker::testing::absent_registry_image();
  // prefetched is pulled under prefetch on-start; not_here uses refresh on-start and is not local,
  // so it is not pulled; unavailable fails, which makes exactly one error.
  const Sequence aliases{container(prefetched, "prefetchImage", "on-start"),
                         container(not_here, "refreshImage", "on-start"),
                         container(unavailable, "prefetchImage", "on-start")};

  const std::vector<std::string> errors = startup_pull(aliases, nullptr, nullptr, client_);
  ASSERT_EQ(errors.size(), 1u);
  const std::string prefix =
      "Failed to prefetch image " + quote_literal(unavailable) + " at startup: ";
  EXPECT_EQ(errors[0].substr(0, prefix.size()), prefix);
  // The message must go on past the prefix with the engine's reason.
  EXPECT_GT(errors[0].size(), prefix.size()) << "the engine's reason is missing";
  EXPECT_TRUE(detail::image_exists_locally(*client_, prefetched));
  EXPECT_FALSE(detail::image_exists_locally(*client_, not_here));
}

TEST_F(FetcherEngine, ReloadBlocksOnANewAliasWhoseImageCannotBePulled) {
  const std::string unavailable = docker::testing::absent_registry_image();
  // Against empty previous aliases "fresh" is new, so its failed pull is returned and blocks the
  // reload.
  const Mapping next{{"fresh", container(unavailable, "prefetchImage", "on-config-change")}};
  const std::vector<std::string> errors = reload_pull(Mapping{}, next, nullptr, client_);
  ASSERT_EQ(errors.size(), 1u);
  const std::string prefix =
      "Failed to prefetch image " + quote_literal(unavailable) + " for alias(es) fresh: ";
  EXPECT_EQ(errors[0].substr(0, prefix.size()), prefix);
}

TEST_F(FetcherEngine, RefreshBeforeRunPullsUnderAlways) {
  const std::string image = docker::testing::fresh_registry_tag();
  ASSERT_FALSE(image.empty()) << "cannot tag an image in the local registry";
  ImageGuard guard{*client_, image};
  // A positive number of seconds shows a pull took place; 60 is the time limit.
  EXPECT_GT(refresh_before_run(client_, container(image, "refreshImage", "always"), nullptr, 60),
            0.0);
  EXPECT_TRUE(detail::image_exists_locally(*client_, image));
}

TEST_F(FetcherEngine, SharedEngineClientComesFromTheEnvironment) {
  // The client comes from the environment; the same pointer on a second get shows it is kept.
  EngineClient shared;
  const std::shared_ptr<docker::Client> client = shared.get();
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(client, shared.get());
  EXPECT_NO_THROW(client->ping());
}

}  // namespace
}  // namespace tolvan::fetcher
