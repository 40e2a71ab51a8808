// Long runs, measured:
//
// - the memory 1,000 finished jobs take while they are kept (the job store of a gateway whose
//   MaxJobs is 1000, every job ended with a small stored answer): resident set before and
//   after, per job, and the files under SharedDir/.jobs;
// - a streamed run (Accept: text/event-stream) against a synchronous one of the same command,
//   through the real server on loopback: wall time and the CPU time of the whole process
//   (server and client) per run, for a command writing 10 lines and one writing 10,000.
//
// Usage: jobs_bench [jobs] [runs]   (defaults 1000 and 100)

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "api/api.h"
#include "api/testing/http_client.h"
#include "auth/auth.h"
#include "config/config.h"
#include "executor/executor.h"
#include "jobs/jobs.h"
#include "logger/logger.h"
#include "value/testing/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;

// Returns user plus system CPU time of the whole process, every thread included, in milliseconds;
// the microsecond fields are divided by 1e3.
double cpu_ms() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 +
         (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

// The second field of /proc/self/statm counts resident pages, so pages times the page size in KiB
// gives KiB, e.g. 500 pages of 4096 bytes is 2000 KiB; if the file cannot be read both stay 0 and
// 0 is returned.
long resident_kib() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0;
  long resident = 0;
  statm >> pages >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Fills a job store capped at `count` with `count` jobs, each admitted, started and finished in
// that order, and reports the resident set growth, the time spent and the bytes on disk.
void kept_jobs(const tolvan::testing::TempDir& dir, int count) {
  tolvan::jobs::Settings settings;
  settings.dir = dir / "store/.jobs";
  settings.spool_dir = (dir / "store").string();
  // The cap equals the number of jobs stored below.
  settings.max_jobs = static_cast<std::size_t>(count);
  // The spool directory is made before the store is built on these settings.
  std::filesystem::create_directories(dir / "store");
  tolvan::jobs::JobStore store(settings);
  const long before = resident_kib();
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    // The suffix is 100000000000 + i, so every id is distinct and ends in a 12-digit group: i = 0
    // gives "...-100000000000", i = 999 gives "...-100000000999".
    const std::string id = "0f1e2d3c-4b5a-4978-8695-" + std::to_string(100000000000 + i);
    store.admit(id, "user:bench", "report", std::make_shared<tolvan::executor::RunControl>(),
                nullptr);
    store.start(id);
    tolvan::jobs::Result r;
    r.headers = {{"Content-Type", "text/plain"}, {"X-Exit-Code", "0"}, {"X-Correlation-ID", id}};
    r.body = "a small answer of a run, about sixty bytes long, as a text\n";
    store.finish(id, r, 0, false);
  }
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  const long after = resident_kib();
  std::uintmax_t bytes = 0;
  // Not recursive: only the entries directly inside the job directory are summed.
  for (const auto& e : std::filesystem::directory_iterator(settings.dir))
    bytes += e.file_size();
  // Bytes per job is the KiB growth times 1024 over the count, e.g. +2048 KiB over 1000 jobs gives
  // about 2097 bytes.
  std::printf(
      "%d finished jobs kept: resident set +%ld KiB (%.0f bytes per job), %ju bytes in "
      "%d result files; storing them took %.1f ms (%.3f ms per job)\n",
      count, after - before, (after - before) * 1024.0 / count, bytes, count, ms, ms / count);
}

struct Figures {
  double median_ms = 0;
  double cpu_ms_per_run = 0;
};

// Runs `op` one after another; CPU is the whole process's (server threads too) over the loop
// divided by `runs`, and the median is element size/2 of the sorted times, the upper middle one
// when the count is even (index 50 of 100).
Figures measure(int runs, const std::function<void()>& op) {
  std::vector<double> wall;
  const double cpu_start = cpu_ms();
  for (int i = 0; i < runs; ++i) {
    const auto t0 = Clock::now();
    op();
    wall.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  const double cpu = (cpu_ms() - cpu_start) / runs;
  std::sort(wall.begin(), wall.end());
  return {wall[wall.size() / 2], cpu};
}

// The whole answer, read until the server closes the connection.
std::size_t round_trip_bytes(std::uint16_t port, const std::string& request) {
  // Reading stops when read_some yields nothing; the request asks for Connection: close, so that
  // marks the end of the answer.
  tolvan::api::testing::Connection c(port);
  c.send(request);
  std::size_t bytes = 0;
  while (const auto more = c.read_some())
    bytes += more->size();
  return bytes;
}

}  // namespace

int main(int argc, char** argv) {
  const int jobs = argc > 1 ? std::atoi(argv[1]) : 1000;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 100;
  tolvan::testing::TempDir dir;
  kept_jobs(dir, jobs);

  // Two aliases of the same command that differ only in output size, 10 lines and 10,000 lines.
  dir.write("aliases.d/aliases.yaml",
            "- name: lines10\n  type: process\n  mode: inline\n  command: seq 1 10\n"
            "  output: {single_value: {source: '%stdOut', content-type: text/plain}}\n"
            "- name: lines10000\n  type: process\n  mode: inline\n  command: seq 1 10000\n"
            "  output: {single_value: {source: '%stdOut', content-type: text/plain}}\n");
  dir.write("auth.d/users.yaml",
            "- username: bench\n  api_keys: [bench-key]\n  aliases: [lines10, lines10000]\n");
  std::string conf = "ListenAddress 127.0.0.1\nMaxConcurrentRuns 8\n";
  conf += "AliasDir " + (dir / "aliases.d").string() + "\n";
  conf += "AuthDir " + (dir / "auth.d").string() + "\n";
  conf += "SharedDir " + (dir / "shared").string() + "\n";
  conf += "LogDir " + (dir / "logs").string() + "\n";
  conf += "AppLog " + (dir / "logs/app.log").string() + " warning plain\n";
  conf += "AuditLog " + (dir / "logs/audit.log").string() + "\n";
  tolvan::config::config.load(dir.write("tolvan.conf", conf).string());
  auto [set, errors] = tolvan::config::config.load_aliases();
  if (!errors.empty()) {
    std::fprintf(stderr, "aliases: %s\n", errors.front().c_str());
    return 1;
  }
  tolvan::config::config.apply_aliases(std::move(set));
  // Any auth loading error ends the program with status 1 and no message.
  if (!tolvan::auth::auth.load_auth_config(tolvan::config::config.get("AuthDir")).empty()) return 1;
  tolvan::logger::setup_logging(tolvan::config::config);

  tolvan::executor::Executor executor(tolvan::config::config);
  tolvan::api::Server server(tolvan::config::config, tolvan::auth::auth, executor);
  std::promise<std::uint16_t> listening;
  // Port 0 lets the system choose a free port; the listening callback hands the real one to the
  // promise, and get() below blocks until the server listens.
  server.set_port(0);
  server.set_on_listening([&listening](std::uint16_t p) { listening.set_value(p); });
  std::thread serving([&] { server.start(); });
  const std::uint16_t port = listening.get_future().get();

  for (const char* alias : {"lines10", "lines10000"}) {
    // A raw HTTP/1.1 request with an empty body; `stream` only adds the Accept header asking for
    // an event stream.
    const auto request = [&](bool stream) {
      std::string r = std::string("POST /run/") + alias +
                      " HTTP/1.1\r\nHost: x\r\nX-API-Key: bench-key\r\nConnection: close\r\n"
                      "Content-Length: 0\r\n";
      if (stream) r += "Accept: text/event-stream\r\n";
      return r + "\r\n";
    };
    std::size_t sync_bytes = 0;
    std::size_t sse_bytes = 0;
    // The byte counts keep the size of the last answer of each kind.
    const Figures sync =
        measure(runs, [&] { sync_bytes = round_trip_bytes(port, request(false)); });
    const Figures sse = measure(runs, [&] { sse_bytes = round_trip_bytes(port, request(true)); });
    std::printf("%-10s synchronous: median %.2f ms, CPU %.2f ms per run (%zu bytes answered)\n",
                alias, sync.median_ms, sync.cpu_ms_per_run, sync_bytes);
    // A ratio above 1 means the streamed run cost more than the synchronous one.
    std::printf(
        "%-10s streamed:    median %.2f ms, CPU %.2f ms per run (%zu bytes answered); "
        "ratio %.2fx wall, %.2fx CPU\n",
        alias, sse.median_ms, sse.cpu_ms_per_run, sse_bytes, sse.median_ms / sync.median_ms,
        sse.cpu_ms_per_run / sync.cpu_ms_per_run);
  }
  // Makes start() return in the serving thread, so that it can be joined.
  server.graceful_shutdown();
  serving.join();
  return 0;
}
