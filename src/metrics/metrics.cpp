/*
 * Keeps the gateway's counters in atomics and renders them as Prometheus text exposition. Request
 * counts live in a flat route-by-status array, and per-alias run outcomes and duration histograms
 * live in AliasStats, reached through an AliasTable that set_aliases replaces whole rather than
 * edits. render() reads all of these, plus fresh /proc figures, into one string. A mutex guards
 * only the version string and the jobs callback; render copies both under it and calls the
 * callback after releasing it. Run counts for aliases not loaded now are dropped, but aliases
 * loaded earlier keep their stats and keep appearing in output.
 */
#include "metrics/metrics.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <sstream>
#include <unordered_map>

namespace tolvan::metrics {
namespace {

// render indexes this by route row up to kRoutes, so it must hold at least that many names, in the
// order of Route's values.
constexpr std::array<std::string_view, 9> ROUTE_NAMES = {
    "run", "jobs", "aliases", "health", "metrics", "reopen", "openapi", "console", "other"};

// The audit app_codes, in lower case: the `outcome` label of tolvan_runs_total.
constexpr std::array<std::string_view, 13> OUTCOMES = {
    "ok",          "auth_required",  "forbidden",
    "bad_request", "not_found",      "invalid_params",
    "busy",        "timeout",        "engine_unavailable",
    "exec_failed", "internal_error", "output_too_large",
    "cancelled"};

// Only the incoming text is lowered, so OUTCOMES must stay lower case: "TIMEOUT" gives 7. An
// unknown outcome gives -1, and count_run then drops the call.
int outcome_index(std::string_view outcome) noexcept {
  for (std::size_t i = 0; i < OUTCOMES.size(); ++i) {
    const std::string_view known = OUTCOMES[i];
    // The size check comes first so std::equal never reads past the end of `outcome`.
    if (known.size() == outcome.size() &&
        std::equal(known.begin(), known.end(), outcome.begin(), [](char a, char b) {
          return a == std::tolower(static_cast<unsigned char>(b));
        })) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

// A sample value: integers as integers, anything else in the shortest form that reads back.
std::string number(double value) {
  // to_chars would write "nan" or "inf", so these take the spellings the exposition format uses.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  char buffer[64];
  // With no format argument, to_chars writes the shortest text that round-trips: 5.0 gives "5" and
  // 0.25 gives "0.25". 64 bytes holds any double, so `ec` is not checked.
  const auto result = std::to_chars(std::begin(buffer), std::end(buffer), value);
  return std::string(buffer, result.ptr);
}

// The help text goes out unescaped, so callers pass fixed strings without newlines or backslashes.
void family(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  out.append("# HELP ").append(name).append(" ").append(help).append("\n");
  out.append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

// `labels` arrives already joined with commas; when it is empty, the braces are left out.
void sample(std::string& out, std::string_view name, std::string_view labels, double value) {
  out.append(name);
  if (!labels.empty()) out.append("{").append(labels).append("}");
  out.append(" ").append(number(value)).append("\n");
}

// Only the value is escaped; the name must already be a valid label name.
std::string label(std::string_view name, std::string_view value) {
  return std::string(name) + "=\"" + escape_label_value(value) + "\"";
}

// What /proc tells about this process; zeros where it cannot be read.
struct ProcessFigures {
  double cpu_seconds = 0;
  double resident_bytes = 0;
  double start_time_seconds = 0;
  double open_fds = 0;
  double max_fds = 0;
};

// Each figure is filled independently, so one unreadable source leaves only its own fields at
// zero.
ProcessFigures read_process_figures() {
  ProcessFigures figures;
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  std::ifstream stat_file("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(stat_file)), std::istreambuf_iterator<char>());
  // The command name may hold spaces and parentheses: fields count from the last ')'.
  const auto close = stat.rfind(')');
  if (close != std::string::npos && ticks > 0) {
    // Skipping ") " makes the state the first token, which sets the offsets below.
    std::istringstream fields(stat.substr(close + 2));
    std::vector<std::string> field{std::istream_iterator<std::string>(fields),
                                   std::istream_iterator<std::string>()};
    // field[0] is the state (field 3 of proc(5)); utime is 14, stime 15, starttime 22, rss 24.
    if (field.size() > 21) {
      // Times are in clock ticks: 250 ticks at 100 Hz give 2.5 seconds.
      figures.cpu_seconds = (std::stod(field[11]) + std::stod(field[12])) / ticks;
      // rss counts pages, so it is scaled by the page size.
      figures.resident_bytes = std::stod(field[21]) * static_cast<double>(sysconf(_SC_PAGESIZE));
      std::ifstream proc_stat("/proc/stat");
      std::string key;
      double boot_time = 0;
      // Reads /proc/stat one key at a time and discards the rest of each line until "btime". If
      // that key is missing, boot_time stays 0.
      while (proc_stat >> key) {
        if (key == "btime") {
          proc_stat >> boot_time;
          break;
        }
        proc_stat.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
      }
      // starttime is ticks since boot, so adding the boot time in epoch seconds gives a Unix
      // timestamp.
      figures.start_time_seconds = boot_time + std::stod(field[19]) / ticks;
    }
  }
  if (DIR* dir = opendir("/proc/self/fd")) {
    int count = 0;
    while (const dirent* entry = readdir(dir)) {
      // Skips "." and "..". Any other name in this directory is a descriptor number.
      if (entry->d_name[0] != '.') ++count;
    }
    closedir(dir);
    figures.open_fds = count - 1;  // less the descriptor of the listing itself
  }
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    // An unlimited soft limit is reported as -1.
    figures.max_fds = limit.rlim_cur == RLIM_INFINITY ? -1 : static_cast<double>(limit.rlim_cur);
  }
  return figures;
}

// The per-alias families: runs by outcome and the run duration histogram.
void alias_families(std::string& out, const auto& table) {
  family(out, "tolvan_runs_total", "counter", "Run requests that reached the alias check.");
  for (const auto& [name, stats] : table.all) {
    for (std::size_t i = 0; i < OUTCOMES.size(); ++i) {
      const auto n = stats->runs[i].load();
      if (n == 0) continue;
      sample(out, "tolvan_runs_total", label("alias", name) + "," + label("outcome", OUTCOMES[i]),
             static_cast<double>(n));
    }
  }

  family(out, "tolvan_run_duration_seconds", "histogram",
         "Time from arrival to answer of runs that executed.");
  for (const auto& [name, stats] : table.all) {
    const auto count = stats->count.load();
    if (count == 0) continue;
    const std::string alias = label("alias", name);
    std::uint64_t cumulative = 0;
    // Buckets are stored per range and summed here into cumulative "le" counts: stored 2, 0, 3
    // render as 2, 2, 5.
    for (std::size_t i = 0; i < kRunDurationBuckets.size(); ++i) {
      cumulative += stats->buckets[i].load();
      sample(out, "tolvan_run_duration_seconds_bucket",
             alias + "," + label("le", number(kRunDurationBuckets[i])),
             static_cast<double>(cumulative));
    }
    // A run slower than the last bound is counted only in `count`. `count` and the buckets are
    // also loaded at different moments while writers run, so the max keeps +Inf at or above the
    // last finite bucket.
    sample(out, "tolvan_run_duration_seconds_bucket", alias + ",le=\"+Inf\"",
           static_cast<double>(std::max(count, cumulative)));
    sample(out, "tolvan_run_duration_seconds_sum", alias,
           static_cast<double>(stats->sum_nanoseconds.load()) / 1e9);
    sample(out, "tolvan_run_duration_seconds_count", alias,
           static_cast<double>(std::max(count, cumulative)));
  }
}

// The process_* families of the gateway's own process.
void process_families(std::string& out) {
  // Reread on every render, so these figures are current at scrape time.
  const ProcessFigures process = read_process_figures();
  family(out, "process_cpu_seconds_total", "counter",
         "Total user and system CPU time spent in seconds.");
  sample(out, "process_cpu_seconds_total", "", process.cpu_seconds);
  family(out, "process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
  sample(out, "process_resident_memory_bytes", "", process.resident_bytes);
  family(out, "process_open_fds", "gauge", "Number of open file descriptors.");
  sample(out, "process_open_fds", "", process.open_fds);
  family(out, "process_max_fds", "gauge", "Maximum number of open file descriptors.");
  sample(out, "process_max_fds", "", process.max_fds);
  family(out, "process_start_time_seconds", "gauge",
         "Start time of the process since unix epoch in seconds.");
  sample(out, "process_start_time_seconds", "", process.start_time_seconds);
}

}  // namespace

// Held by shared_ptr, so the same counters carry over from one table to the next across
// set_aliases.
struct Metrics::AliasStats {
  // Indexed by outcome_index, in the order of OUTCOMES.
  std::array<std::atomic<std::uint64_t>, OUTCOMES.size()> runs{};
  std::array<std::atomic<std::uint64_t>, kRunDurationBuckets.size()> buckets{};  // not cumulative
  std::atomic<std::uint64_t> count{0};
  std::atomic<std::uint64_t> sum_nanoseconds{0};
};

// Not changed after it is published; readers load the whole table through one atomic shared_ptr.
struct Metrics::AliasTable {
  // Every alias ever loaded, for rendering in name order; `loaded` maps the names loaded now.
  std::map<std::string, std::shared_ptr<AliasStats>, std::less<>> all;
  std::unordered_map<std::string, std::shared_ptr<AliasStats>> loaded;
};

// Starting with an empty table means find and render never see a null table.
Metrics::Metrics() : aliases_(std::make_shared<const AliasTable>()) {}
Metrics::~Metrics() = default;

void Metrics::set_version(std::string version) {
  std::lock_guard lock(mutex_);
  version_ = std::move(version);
}

void Metrics::set_run_slots(std::uint64_t slots) noexcept {
  run_slots_.store(slots);
}

// Copy-on-write: the new table copies `all`, so aliases seen before keep their AliasStats
// pointers. The mutex stops two concurrent calls from each building on the same old table and
// losing the other's entries. A name listed twice is added once, because emplace keeps the first.
void Metrics::set_aliases(const std::vector<std::string>& names) {
  std::lock_guard lock(mutex_);
  auto table = std::make_shared<AliasTable>();
  table->all = aliases_.load()->all;
  for (const std::string& name : names) {
    auto& stats = table->all[name];
    if (!stats) stats = std::make_shared<AliasStats>();
    table->loaded.emplace(name, stats);
  }
  // Readers still holding the old table keep it alive until they release it.
  aliases_.store(std::shared_ptr<const AliasTable>(std::move(table)));
}

void Metrics::set_jobs_source(std::function<JobCounts()> source) {
  std::lock_guard lock(mutex_);
  jobs_source_ = std::move(source);
}

// Building the std::string key can throw, so the catch is what keeps this noexcept. The returned
// pointer keeps the stats alive even if the table is replaced meanwhile.
std::shared_ptr<Metrics::AliasStats> Metrics::find(std::string_view alias) const noexcept {
  const auto table = aliases_.load();
  try {
    const auto it = table->loaded.find(std::string(alias));
    return it == table->loaded.end() ? nullptr : it->second;
  } catch (...) {
    return nullptr;
  }
}

void Metrics::count_request(Route route, int status) noexcept {
  const int row = static_cast<int>(route);
  if (row < 0 || row >= kRoutes) return;
  // Statuses outside the tracked range go into the first or last column instead of being lost.
  const int column = std::clamp(status, kMinStatus, kMinStatus + kStatuses - 1) - kMinStatus;
  // Row-major layout: the cell for row r and column c is r * kStatuses + c, the same formula
  // render reads with.
  requests_[static_cast<std::size_t>(row * kStatuses + column)].fetch_add(
      1, std::memory_order_relaxed);
}

void Metrics::count_run(std::string_view alias, std::string_view outcome) noexcept {
  const int index = outcome_index(outcome);
  if (index < 0) return;
  if (const auto stats = find(alias)) {
    stats->runs[static_cast<std::size_t>(index)].fetch_add(1, std::memory_order_relaxed);
  }
}

void Metrics::observe_run_duration(std::string_view alias, double seconds) noexcept {
  const auto stats = find(alias);
  // Written as !(seconds >= 0) so that NaN is rejected along with negative values.
  if (!stats || !(seconds >= 0)) return;
  // lower_bound picks the first bound at or above `seconds`, matching the inclusive "le". A value
  // equal to a bound lands in that bound's bucket.
  const auto bucket =
      std::lower_bound(kRunDurationBuckets.begin(), kRunDurationBuckets.end(), seconds);
  if (bucket != kRunDurationBuckets.end()) {
    stats->buckets[static_cast<std::size_t>(bucket - kRunDurationBuckets.begin())].fetch_add(
        1, std::memory_order_relaxed);
  }
  // Truncates to whole nanoseconds, so the rendered sum can be slightly below the true total.
  stats->sum_nanoseconds.fetch_add(static_cast<std::uint64_t>(seconds * 1e9),
                                   std::memory_order_relaxed);
  stats->count.fetch_add(1, std::memory_order_relaxed);
}

// These two calls must pair up. The counter is signed and can briefly dip below zero, which render
// clamps.
void Metrics::run_started() noexcept {
  in_flight_.fetch_add(1, std::memory_order_relaxed);
}
void Metrics::run_finished() noexcept {
  in_flight_.fetch_sub(1, std::memory_order_relaxed);
}

void Metrics::count_auth_failure(AuthFailure reason) noexcept {
  // Every reason other than Missing counts as "invalid".
  auth_failures_[reason == AuthFailure::Missing ? 0 : 1].fetch_add(1, std::memory_order_relaxed);
}

void Metrics::count_reload(Reload what, bool success) noexcept {
  // Layout is auth success, auth failure, aliases success, aliases failure. render decodes it with
  // i / 2 and i % 2. Any Reload other than Auth counts as aliases.
  const std::size_t index = (what == Reload::Auth ? 0 : 2) + (success ? 0 : 1);
  reloads_[index].fetch_add(1, std::memory_order_relaxed);
}

void Metrics::count_image_pull(bool success) noexcept {
  image_pulls_[success ? 0 : 1].fetch_add(1, std::memory_order_relaxed);
}

// The version and callback are copied under the lock, so the callback runs without holding the
// mutex.
std::string Metrics::render() const {
  std::string version;
  std::function<JobCounts()> jobs_source;
  {
    std::lock_guard lock(mutex_);
    version = version_;
    jobs_source = jobs_source_;
  }
  // One snapshot serves both the alias families and tolvan_aliases, so the two agree within a
  // scrape.
  const auto table = aliases_.load();
  std::string out;

  family(out, "tolvan_build_info", "gauge", "The gateway's version.");
  sample(out, "tolvan_build_info", label("version", version), 1);

  family(out, "tolvan_http_requests_total", "counter", "HTTP requests answered.");
  for (int row = 0; row < kRoutes; ++row) {
    for (int column = 0; column < kStatuses; ++column) {
      const auto n = requests_[static_cast<std::size_t>(row * kStatuses + column)].load();
      // Route and status pairs never seen are left out rather than printed as zero.
      if (n == 0) continue;
      sample(out, "tolvan_http_requests_total",
             label("route", ROUTE_NAMES[static_cast<std::size_t>(row)]) + "," +
                 label("status", std::to_string(column + kMinStatus)),
             static_cast<double>(n));
    }
  }

  alias_families(out, *table);

  family(out, "tolvan_runs_in_flight", "gauge", "Executions running now.");
  sample(out, "tolvan_runs_in_flight", "",
         static_cast<double>(std::max<std::int64_t>(0, in_flight_.load())));
  family(out, "tolvan_run_slots", "gauge", "Executions allowed at once (MaxConcurrentRuns).");
  sample(out, "tolvan_run_slots", "", static_cast<double>(run_slots_.load()));

  // Without a jobs source, all three job gauges read 0.
  const JobCounts jobs = jobs_source ? jobs_source() : JobCounts{};
  family(out, "tolvan_jobs", "gauge", "Jobs kept, by status.");
  sample(out, "tolvan_jobs", label("status", "running"), static_cast<double>(jobs.running));
  sample(out, "tolvan_jobs", label("status", "finished"), static_cast<double>(jobs.finished));
  sample(out, "tolvan_jobs", label("status", "cancelled"), static_cast<double>(jobs.cancelled));

  family(out, "tolvan_auth_failures_total", "counter", "Requests answered 401.");
  sample(out, "tolvan_auth_failures_total", label("reason", "missing"),
         static_cast<double>(auth_failures_[0].load()));
  sample(out, "tolvan_auth_failures_total", label("reason", "invalid"),
         static_cast<double>(auth_failures_[1].load()));

  family(out, "tolvan_reloads_total", "counter", "Reloads by SIGHUP or the watcher.");
  constexpr std::array<std::string_view, 2> WHAT = {"auth", "aliases"};
  for (std::size_t i = 0; i < reloads_.size(); ++i) {
    sample(out, "tolvan_reloads_total",
           label("what", WHAT[i / 2]) + "," + label("result", i % 2 == 0 ? "success" : "failure"),
           static_cast<double>(reloads_[i].load()));
  }

  family(out, "tolvan_aliases", "gauge", "Aliases loaded.");
  // Counts the aliases loaded now, not every alias that has stats.
  sample(out, "tolvan_aliases", "", static_cast<double>(table->loaded.size()));

  family(out, "tolvan_image_pulls_total", "counter", "Image pulls by the pull policy.");
  sample(out, "tolvan_image_pulls_total", label("result", "success"),
         static_cast<double>(image_pulls_[0].load()));
  sample(out, "tolvan_image_pulls_total", label("result", "failure"),
         static_cast<double>(image_pulls_[1].load()));

  process_families(out);
  return out;
}

// Escapes backslash, double quote and newline, the three characters the exposition format requires
// escaped in label values.
std::string escape_label_value(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace tolvan::metrics
