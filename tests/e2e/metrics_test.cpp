// GET /metrics of the running program: the key that guards it, the values after known traffic,
// and Prometheus' own linter on the exposition.

#include <signal.h>

#include <future>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "metrics/testing/promtool.h"
#include "tests/e2e/support.h"

namespace tolvan::e2e {
namespace {

// The value of one sample line ("name{labels} value"), or -1 when the series is absent.
double sample(const std::string& text, const std::string& series) {
  // The line must start with the series followed by a space (rfind at position 0 is a starts-with
  // test), so a series is not matched by a longer name that shares its prefix. For example,
  // "tolvan_run_slots 1" with series "tolvan_run_slots" (16 characters) gives substr(17) = "1",
  // which is 1.0. HELP and TYPE lines start with '#' and never match.
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(series + " ", 0) == 0) return std::stod(line.substr(series.size() + 1));
  }
  return -1;
}

// Without MetricsApiKey the route does not exist, even for a caller presenting a key. With it, a
// user's API key such as alice-key is refused; only the scrape key is accepted, in either header
// form.
TEST(Metrics, RouteIsClosedWithoutItsKeyAndGuardedByIt) {
  Gateway closed;
  ASSERT_TRUE(closed.start()) << closed.err();
  EXPECT_EQ(closed.request("GET", "/metrics", {{"X-API-Key", "anything"}}).status, 404);

  Gateway gw;
  gw.add_config("MetricsApiKey scrape-key");
  ASSERT_TRUE(gw.start()) << gw.err();
  EXPECT_EQ(gw.request("GET", "/metrics").status, 401);
  EXPECT_EQ(gw.request("GET", "/metrics", {{"X-API-Key", "alice-key"}}).status, 401);
  const HttpResponse bearer =
      gw.request("GET", "/metrics", {{"Authorization", "Bearer scrape-key"}});
  EXPECT_EQ(bearer.status, 200);
  EXPECT_EQ(bearer.header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_EQ(gw.request("GET", "/metrics", {{"X-API-Key", "scrape-key"}}).status, 200);
  EXPECT_EQ(gw.request("POST", "/metrics", {{"X-API-Key", "scrape-key"}}).status, 405);
}

TEST(Metrics, CountKnownTrafficAndPassPromtool) {
  Gateway gw;
  gw.add_config("MetricsApiKey scrape-key");
  // One slot, so a second concurrent run is answered 429 and counted as busy.
  gw.add_config("MaxConcurrentRuns 1");
  ASSERT_TRUE(gw.start()) << gw.err();

  EXPECT_EQ(gw.run_alias("echo?text=hi").status, 200);
  // A wrong key counts as an invalid auth failure; an empty key on the next line counts as a
  // missing one.
  EXPECT_EQ(gw.run_alias("echo?text=hi", "wrong-key").status, 401);
  EXPECT_EQ(gw.run_alias("echo?text=hi", "").status, 401);
  EXPECT_EQ(gw.run_alias("multi", "bob-key").status, 403);
  // ghost is not loaded, so it must leave no alias label; labels stay limited to loaded aliases.
  EXPECT_EQ(gw.run_alias("ghost", "bob-key").status, 404);
  // One slot: a second run while the first sleeps is refused.
  auto first = std::async(std::launch::async, [&] { return gw.run_alias("slow?secs=2"); });
  ASSERT_TRUE(eventually([&] { return !children_of(gw.pid()).empty(); }));
  EXPECT_EQ(gw.run_alias("echo?text=x").status, 429);
  EXPECT_EQ(first.get().status, 200);
  // A reload that fails.
  gw.write("aliases.d/broken.yaml", "name: broken\ntype: process\n");
  gw.signal(SIGHUP);
  ASSERT_TRUE(gw.log_shows("Alias reload: "));

  const std::string text = gw.request("GET", "/metrics", {{"X-API-Key", "scrape-key"}}).body;
  EXPECT_EQ(sample(text, R"(tolvan_runs_total{alias="echo",outcome="ok"})"), 1) << text;
  EXPECT_EQ(sample(text, R"(tolvan_runs_total{alias="echo",outcome="busy"})"), 1) << text;
  EXPECT_EQ(sample(text, R"(tolvan_runs_total{alias="multi",outcome="forbidden"})"), 1) << text;
  EXPECT_EQ(text.find("alias=\"ghost\""), std::string::npos) << "not loaded, so no label";
  // Two 200s: the first echo and the slow run.
  EXPECT_EQ(sample(text, R"(tolvan_http_requests_total{route="run",status="200"})"), 2) << text;
  EXPECT_EQ(sample(text, R"(tolvan_http_requests_total{route="run",status="401"})"), 2) << text;
  EXPECT_EQ(sample(text, R"(tolvan_http_requests_total{route="run",status="429"})"), 1) << text;
  EXPECT_EQ(sample(text, R"(tolvan_auth_failures_total{reason="missing"})"), 1) << text;
  EXPECT_EQ(sample(text, R"(tolvan_auth_failures_total{reason="invalid"})"), 1) << text;
  EXPECT_EQ(sample(text, R"(tolvan_reloads_total{what="aliases",result="failure"})"), 1) << text;
  EXPECT_EQ(sample(text, R"(tolvan_reloads_total{what="auth",result="success"})"), 1) << text;
  EXPECT_EQ(sample(text, R"(tolvan_run_duration_seconds_count{alias="slow"})"), 1) << text;
  // The slow run took about 2 s, so its le="1" bucket stays at 0 while its count is 1.
  EXPECT_EQ(sample(text, R"(tolvan_run_duration_seconds_bucket{alias="slow",le="1"})"), 0) << text;
  EXPECT_EQ(sample(text, "tolvan_runs_in_flight"), 0) << text;
  EXPECT_EQ(sample(text, "tolvan_run_slots"), 1) << text;
  // The failed reload leaves the earlier eight aliases in force; the broken file is not counted.
  EXPECT_EQ(sample(text, "tolvan_aliases"), 8) << text;
  EXPECT_GT(sample(text, "process_open_fds"), 0) << text;

  const fs::path file = gw.write("metrics.txt", text);
  const auto [status, lint] = metrics::testing::promtool_check(file.string());
  // 127 is the shell's status for a command that was not found.
  ASSERT_NE(status, 127) << "promtool is missing: run scripts/setup";
  EXPECT_EQ(status, 0) << lint;
  EXPECT_EQ(lint, "");
}

}  // namespace
}  // namespace tolvan::e2e
