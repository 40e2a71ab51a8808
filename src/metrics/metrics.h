#pragma once

// The gateway's counters and gauges, and their Prometheus text exposition (format 0.0.4).
//
// Every family is declared up front and rendered with its HELP and TYPE lines even before it
// has a sample. Counting on the request and run paths only touches atomics: the per-alias
// counters are found in an immutable table that a reload replaces whole, so a request never
// waits for a lock held by another. The `alias` label only takes names of loaded aliases
// (`set_aliases`): counts for any other name are dropped, so clients cannot grow the label set.
// Counters of an alias that a reload removed are kept and still rendered, as counters must
// never go backwards while the process lives.
//
// Failure: counting never throws; `render` throws only std::bad_alloc.
// Thread-safety: every member may be called from any thread.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tolvan::metrics {

/// The `route` label of `tolvan_http_requests_total`.
enum class Route { Run, Jobs, Aliases, Health, Metrics, Reopen, OpenApi, Console, Other };

/// The `reason` label of `tolvan_auth_failures_total`: no credentials, or wrong ones.
enum class AuthFailure { Missing, Invalid };

/// The `what` label of `tolvan_reloads_total`.
enum class Reload { Auth, Aliases };

/// The jobs kept, by status, for the `tolvan_jobs` gauge.
struct JobCounts {
  std::uint64_t running = 0;
  std::uint64_t finished = 0;
  std::uint64_t cancelled = 0;
};

/// The upper bounds of `tolvan_run_duration_seconds`, in seconds.
inline constexpr std::array<double, 15> kRunDurationBuckets = {
    0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60, 120, 300};

class Metrics {
 public:
  Metrics();
  ~Metrics();
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  /// The `version` label of `tolvan_build_info`.
  void set_version(std::string version);
  /// `tolvan_run_slots`: MaxConcurrentRuns.
  void set_run_slots(std::uint64_t slots) noexcept;
  /// The loaded aliases: the only names the `alias` label takes; `tolvan_aliases` is their
  /// number. Called at startup and after every successful alias reload.
  void set_aliases(const std::vector<std::string>& names);
  /// Where `tolvan_jobs` reads its values when rendered; zeros without one.
  void set_jobs_source(std::function<JobCounts()> source);

  /// One answered HTTP request.
  void count_request(Route route, int status) noexcept;
  /// One /run request that reached the alias check; `outcome` is its audit app_code (any
  /// case). Dropped when `alias` is not loaded or the outcome is not an app_code.
  void count_run(std::string_view alias, std::string_view outcome) noexcept;
  /// Arrival-to-answer time of a run that executed.
  void observe_run_duration(std::string_view alias, double seconds) noexcept;
  /// Brackets one execution for `tolvan_runs_in_flight`.
  void run_started() noexcept;
  void run_finished() noexcept;
  void count_auth_failure(AuthFailure reason) noexcept;
  void count_reload(Reload what, bool success) noexcept;
  void count_image_pull(bool success) noexcept;

  /// Every family in the text exposition format, the process metrics included.
  std::string render() const;

 private:
  struct AliasStats;
  struct AliasTable;

  std::shared_ptr<AliasStats> find(std::string_view alias) const noexcept;

  static constexpr int kRoutes = 9;
  static constexpr int kMinStatus = 100;
  static constexpr int kStatuses = 500;  // 100 to 599; anything else counts as 599

  std::array<std::atomic<std::uint64_t>, kRoutes * kStatuses> requests_{};
  std::array<std::atomic<std::uint64_t>, 2> auth_failures_{};
  std::array<std::atomic<std::uint64_t>, 4> reloads_{};
  std::array<std::atomic<std::uint64_t>, 2> image_pulls_{};
  std::atomic<std::int64_t> in_flight_{0};
  std::atomic<std::uint64_t> run_slots_{0};

  std::atomic<std::shared_ptr<const AliasTable>> aliases_;
  mutable std::mutex mutex_;  // writers of aliases_, version_, jobs_source_
  std::string version_;
  std::function<JobCounts()> jobs_source_;
};

/// `text` with `\`, `"` and line feeds escaped as label values require.
std::string escape_label_value(std::string_view text);

}  // namespace tolvan::metrics
