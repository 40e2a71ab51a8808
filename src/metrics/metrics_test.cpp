/*
 * Tests drive one Metrics object through its counting and setting calls, render the exposition
 * once, and check sample lines by their exact text through line_of. They cover every family being
 * declared with no samples, counter values and cumulative histogram buckets, the alias label being
 * limited to loaded names across reloads, label escaping, counting from several threads while
 * aliases are reloaded, the process figures, and a promtool lint of a rendered exposition written
 * to a temporary file. Every check reads only the rendered string, so each test renders after all
 * of its counting.
 */
#include "metrics/metrics.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "metrics/testing/promtool.h"
#include "testing/temp_dir.h"

namespace tolvan::metrics {
namespace {

// The sample line of `series` (name and labels as rendered), or "" when there is none.
std::string line_of(const std::string& text, const std::string& series) {
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    // A starts-with test on the series plus a space, so "tolvan_aliases" cannot match a longer
    // name, and an unlabelled name cannot match its labelled samples. The first matching line
    // wins.
    if (line.rfind(series + " ", 0) == 0) return line;
  }
  // With no match the comparison shows "" against the expected line.
  return "";
}

TEST(Metrics, EveryFamilyHasHelpAndTypeBeforeAnySample) {
  // Nothing is set or counted, so HELP and TYPE must come from the families alone.
  const Metrics metrics;
  const std::string text = metrics.render();
  for (const char* name :
       {"tolvan_build_info", "tolvan_http_requests_total", "tolvan_runs_total",
        "tolvan_run_duration_seconds", "tolvan_runs_in_flight", "tolvan_run_slots", "tolvan_jobs",
        "tolvan_auth_failures_total", "tolvan_reloads_total", "tolvan_aliases",
        "tolvan_image_pulls_total", "process_cpu_seconds_total", "process_resident_memory_bytes",
        "process_open_fds", "process_max_fds", "process_start_time_seconds"}) {
    // The trailing space makes the name match whole rather than as the prefix of a longer family
    // name.
    EXPECT_NE(text.find(std::string("# HELP ") + name + " "), std::string::npos) << name;
    EXPECT_NE(text.find(std::string("# TYPE ") + name + " "), std::string::npos) << name;
  }
}

TEST(Metrics, CountsWhatWasCounted) {
  Metrics metrics;
  metrics.set_version("1.2.3");
  metrics.set_run_slots(64);
  metrics.set_aliases({"greet", "slow"});
  metrics.count_request(Route::Run, 200);
  metrics.count_request(Route::Run, 200);
  metrics.count_request(Route::Health, 401);
  // "OK" is rendered as outcome="ok", since the outcome is taken in any case; NOT_AN_APP_CODE is
  // dropped, which is checked at the end of the test.
  metrics.count_run("greet", "OK");
  metrics.count_run("greet", "forbidden");
  metrics.count_run("greet", "NOT_AN_APP_CODE");
  // Buckets are cumulative: 0.003 ≤ 0.005 gives le="0.005" 1; 0.7 first fits le="1", which becomes
  // 2; 1000 exceeds 300, so only +Inf reaches 3. The sum is 0.003 + 0.7 + 1000 = 1000.703.
  metrics.observe_run_duration("greet", 0.003);
  metrics.observe_run_duration("greet", 0.7);
  metrics.observe_run_duration("greet", 1000);
  metrics.count_auth_failure(AuthFailure::Missing);
  metrics.count_reload(Reload::Aliases, false);
  metrics.count_image_pull(true);
  // No run_finished follows, so runs_in_flight renders 1.
  metrics.run_started();
  // Set after the counts, because the source is only called when rendering.
  metrics.set_jobs_source([] { return JobCounts{2, 5, 1}; });

  const std::string text = metrics.render();
  const std::vector<std::pair<std::string, std::string>> expected = {
      {R"(tolvan_build_info{version="1.2.3"})", "1"},
      {R"(tolvan_http_requests_total{route="run",status="200"})", "2"},
      {R"(tolvan_http_requests_total{route="health",status="401"})", "1"},
      {R"(tolvan_runs_total{alias="greet",outcome="ok"})", "1"},
      {R"(tolvan_runs_total{alias="greet",outcome="forbidden"})", "1"},
      {R"(tolvan_run_duration_seconds_bucket{alias="greet",le="0.005"})", "1"},
      {R"(tolvan_run_duration_seconds_bucket{alias="greet",le="0.5"})", "1"},
      {R"(tolvan_run_duration_seconds_bucket{alias="greet",le="1"})", "2"},
      {R"(tolvan_run_duration_seconds_bucket{alias="greet",le="300"})", "2"},
      {R"(tolvan_run_duration_seconds_bucket{alias="greet",le="+Inf"})", "3"},
      {R"(tolvan_run_duration_seconds_count{alias="greet"})", "3"},
      {R"(tolvan_run_duration_seconds_sum{alias="greet"})", "1000.703"},
      {"tolvan_runs_in_flight", "1"},
      {"tolvan_run_slots", "64"},
      {R"(tolvan_jobs{status="running"})", "2"},
      {R"(tolvan_jobs{status="finished"})", "5"},
      {R"(tolvan_jobs{status="cancelled"})", "1"},
      {R"(tolvan_auth_failures_total{reason="missing"})", "1"},
      {R"(tolvan_auth_failures_total{reason="invalid"})", "0"},
      {R"(tolvan_reloads_total{what="aliases",result="failure"})", "1"},
      {R"(tolvan_reloads_total{what="auth",result="success"})", "0"},
      {"tolvan_aliases", "2"},
      {R"(tolvan_image_pulls_total{result="success"})", "1"},
  };
  for (const auto& [series, value] : expected) {
    EXPECT_EQ(line_of(text, series), series + " " + value) << text;
  }
  EXPECT_EQ(text.find("outcome=\"not_an_app_code\""), std::string::npos);
  // "slow" is loaded but never counted, so it has no sample.
  EXPECT_EQ(text.find("alias=\"slow\""), std::string::npos) << "no sample before a count";
}

TEST(Metrics, AliasLabelOnlyTakesLoadedNamesAndKeepsCountsAcrossReloads) {
  Metrics metrics;
  metrics.set_aliases({"a"});
  metrics.count_run("a", "ok");
  metrics.count_run("unknown", "ok");
  metrics.observe_run_duration("unknown", 1);
  metrics.set_aliases({"b"});  // a reload removed "a"
  // "a" is no longer loaded, so this count is dropped and its earlier 1 is still rendered.
  metrics.count_run("a", "ok");
  metrics.count_run("b", "timeout");

  const std::string text = metrics.render();
  EXPECT_EQ(line_of(text, R"(tolvan_runs_total{alias="a",outcome="ok"})"),
            R"(tolvan_runs_total{alias="a",outcome="ok"} 1)");
  EXPECT_EQ(line_of(text, R"(tolvan_runs_total{alias="b",outcome="timeout"})"),
            R"(tolvan_runs_total{alias="b",outcome="timeout"} 1)");
  EXPECT_EQ(text.find("unknown"), std::string::npos);
  // tolvan_aliases counts only the latest set, {"b"}.
  EXPECT_EQ(line_of(text, "tolvan_aliases"), "tolvan_aliases 1");
}

TEST(Metrics, LabelValuesAreEscaped) {
  // A backslash is doubled, a quote gains a backslash, and a line feed becomes the two characters
  // \n.
  EXPECT_EQ(escape_label_value("a\\b\"c\nd"), "a\\\\b\\\"c\\nd");
  Metrics metrics;
  metrics.set_aliases({"we\"ird\\name\n"});
  metrics.count_run("we\"ird\\name\n", "ok");
  EXPECT_NE(metrics.render().find(R"(alias="we\"ird\\name\n")"), std::string::npos);
}

TEST(Metrics, ConcurrentCountsAreNotLost) {
  Metrics metrics;
  metrics.set_aliases({"a"});
  std::vector<std::thread> threads;
  // 4 threads × 10000 iterations give the 40000 expected for both series.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&metrics] {
      for (int i = 0; i < 10000; ++i) {
        metrics.count_request(Route::Run, 200);
        metrics.count_run("a", "ok");
      }
    });
  }
  // Reloads while counting must neither lose nor double counts.
  for (int i = 0; i < 50; ++i)
    metrics.set_aliases({"a", "x" + std::to_string(i)});
  for (auto& thread : threads)
    thread.join();
  const std::string text = metrics.render();
  EXPECT_EQ(line_of(text, R"(tolvan_http_requests_total{route="run",status="200"})"),
            R"(tolvan_http_requests_total{route="run",status="200"} 40000)");
  EXPECT_EQ(line_of(text, R"(tolvan_runs_total{alias="a",outcome="ok"})"),
            R"(tolvan_runs_total{alias="a",outcome="ok"} 40000)");
}

TEST(Metrics, ProcessFiguresDescribeThisProcess) {
  const std::string text = Metrics().render();
  const auto value = [&](const std::string& name) {
    const std::string line = line_of(text, name);
    // The value follows the name and one space; -1 for a missing line makes the comparisons below
    // fail.
    return line.empty() ? -1.0 : std::stod(line.substr(name.size() + 1));
  };
  // Loose bounds only: more than 1 MB resident, more than the three standard descriptors, and a
  // start time within the last hour and at most one second ahead of now.
  EXPECT_GT(value("process_resident_memory_bytes"), 1e6);
  EXPECT_GT(value("process_open_fds"), 2);
  EXPECT_GT(value("process_max_fds"), value("process_open_fds"));
  const double start = value("process_start_time_seconds");
  const double now = static_cast<double>(std::time(nullptr));
  EXPECT_GT(start, now - 3600);
  EXPECT_LE(start, now + 1);
}

// The exposition passes Prometheus' own linter. promtool comes with Debian's prometheus
// package, which scripts/setup installs.
TEST(Metrics, PromtoolFindsNothing) {
  Metrics metrics;
  metrics.set_version("0.1.0");
  metrics.set_aliases({"greet", "a \"quoted\" name"});
  metrics.count_request(Route::Run, 200);
  metrics.count_run("greet", "ok");
  metrics.count_run("a \"quoted\" name", "timeout");
  metrics.observe_run_duration("greet", 0.2);
  tolvan::testing::TempDir dir;
  const std::string path = (dir.path() / "metrics.txt").string();
  // The temporary stream is flushed and closed at the end of this statement, before promtool reads
  // the file.
  std::ofstream(path) << metrics.render();
  const auto [status, output] = testing::promtool_check(path);
  // promtool_check reports 127 when promtool is missing, so this gives a clearer message than a
  // lint failure would.
  ASSERT_NE(status, 127) << "promtool is missing: run scripts/setup";
  EXPECT_EQ(status, 0) << output;
  // Any printed text fails the test, not only a nonzero status.
  EXPECT_EQ(output, "");
}

}  // namespace
}  // namespace tolvan::metrics
