// Time and peak resident growth of one large stdout: the pipeline alone, read and thrown away
// by this program, next to the same pipeline as a process alias through execute_alias, both
// with its outputs spooled (as the HTTP layer runs it) and copied into the result.
//
// Usage: output_bench [MiB] [rounds]   (default 100 and 5)
//
// Peak resident growth is VmHWM after the run minus VmRSS before it, with the peak reset
// (/proc/self/clear_refs) before each measurement.

#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "config/config.h"
#include "executor/executor.h"
#include "validator/validator.h"
#include "value/yaml.h"

// The executor the benchmark drives, on the process-wide configuration.
namespace tolvan::executor {
Executor executor(config::config);
}

namespace {

using Clock = std::chrono::steady_clock;

long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(in, line)) {
    if (line.rfind(prefix, 0) == 0) return std::atol(line.c_str() + prefix.size());
  }
  return -1;
}

void reset_peak() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

struct Figures {
  double seconds = 0;
  double peak_growth_mib = 0;
  unsigned long long bytes = 0;
};

template <typename F>
Figures measure(F&& run) {
  reset_peak();
  const long before = status_kib("VmRSS");
  const auto t0 = Clock::now();
  Figures f;
  f.bytes = run();
  f.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  f.peak_growth_mib = static_cast<double>(status_kib("VmHWM") - before) / 1024.0;
  return f;
}

std::string pipeline(int mib) {
  return "head -c " + std::to_string(mib) + "M /dev/zero | tr '\\0' a";
}

unsigned long long bare(int mib) {
  FILE* p = popen(pipeline(mib).c_str(), "r");
  if (p == nullptr) std::abort();
  static char buf[64 * 1024];
  unsigned long long total = 0;
  for (std::size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;)
    total += n;
  pclose(p);
  return total;
}

// As the HTTP layer runs it: the output stays in its spool and is read back from there the way
// an answer is sent.
unsigned long long spooled() {
  tolvan::executor::SpooledOutputs outputs;
  const tolvan::Value r = tolvan::executor::executor.execute_alias("big", nullptr, &outputs);
  if (!(r.at("success") == tolvan::Value(true)) || !outputs.out) {
    std::fprintf(stderr, "unexpected result: %s\n", tolvan::to_literal(r).substr(0, 300).c_str());
    std::abort();
  }
  static char buf[64 * 1024];
  const int fd = outputs.out->open_reader();
  unsigned long long total = 0;
  if (fd < 0) return outputs.out->size();
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
    total += static_cast<unsigned long long>(n);
  close(fd);
  return total;
}

unsigned long long through_executor() {
  const tolvan::Value r = tolvan::executor::executor.execute_alias("big");
  const tolvan::Value* out = r.find("stdout");
  if (out == nullptr || !out->is_string()) {
    std::fprintf(stderr, "unexpected result: %s\n", tolvan::to_literal(r).substr(0, 300).c_str());
    std::abort();
  }
  return out->as_string().size();
}

void set_up(const std::filesystem::path& dir, int mib, const std::string& max_output) {
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "tolvan.conf")
      << "SharedDir " << (dir / "shared").string() << "\nLogDir " << (dir / "logs").string()
      << "\nMaxOutputSize " << max_output << "\n";
  tolvan::config::config.load((dir / "tolvan.conf").string());
  tolvan::config::AliasSet set;
  const auto add = [&](const std::string& yaml) {
    tolvan::Value alias = tolvan::load_yaml(yaml);
    const auto problems = tolvan::validator::validate_alias_definition(alias);
    if (!problems.empty()) std::abort();
    set.add(tolvan::validator::AliasDefinition::from_validated(alias));
  };
  add("name: big\ntype: process\nmode: inline\ntimeout: 600\ncommand: |-\n  " + pipeline(mib) +
      "\noutput: {single_value: {source: '%stdOut', content-type: text/plain}}\n");
  add("name: flood\ntype: process\nmode: inline\ntimeout: 4\ncommand: 'yes'\n"
      "output: {single_value: {source: '%stdOut', content-type: text/plain}}\n");
  add("name: sparse\ntype: process\nmode: inline\ntimeout: 600\n"
      "command: truncate -s 1G %sharedDir/out/sparse\n"
      "output: {single_value: {source: out/, content-type: application/zip}}\n");
  tolvan::config::config.apply_aliases(std::move(set));
}

// One run of `alias` as the HTTP layer runs it; prints how it ended.
unsigned long long outcome(const char* alias) {
  tolvan::executor::SpooledOutputs outputs;
  const tolvan::Value r = tolvan::executor::executor.execute_alias(alias, nullptr, &outputs);
  const tolvan::Value* error = r.find("error");
  std::printf("  %s: %s\n", alias,
              error != nullptr ? tolvan::to_text(*error).c_str() : "completed");
  unsigned long long total = 0;
  for (const auto& f : outputs.files)
    total += f.content->size();
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  const int mib = argc > 1 ? std::max(1, std::atoi(argv[1])) : 100;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  const auto dir =
      std::filesystem::temp_directory_path() / ("tolvan-output-bench-" + std::to_string(getpid()));
  set_up(dir, mib, "1G");

  std::printf("one %d MiB stdout (`%s`), median of %d rounds\n", mib, pipeline(mib).c_str(),
              rounds);
  std::printf("%-22s %10s %22s\n", "path", "seconds", "peak resident growth");
  const auto row = [&](const char* path, const Figures& f) {
    std::printf("%-22s %10.3f %17.1f MiB (%.2fx the output)\n", path, f.seconds, f.peak_growth_mib,
                f.peak_growth_mib / static_cast<double>(mib));
  };
  // Rounds alternate the paths; each figure is the median of its rounds.
  std::vector<Figures> alone_runs, streamed_runs, engine_runs;
  for (int round = 0; round < rounds; ++round) {
    alone_runs.push_back(measure([&] { return bare(mib); }));
    streamed_runs.push_back(measure(spooled));
    engine_runs.push_back(measure(through_executor));
  }
  const auto median = [](std::vector<Figures> runs) {
    std::sort(runs.begin(), runs.end(),
              [](const Figures& a, const Figures& b) { return a.seconds < b.seconds; });
    Figures f = runs[runs.size() / 2];
    std::sort(runs.begin(), runs.end(), [](const Figures& a, const Figures& b) {
      return a.peak_growth_mib < b.peak_growth_mib;
    });
    f.peak_growth_mib = runs[runs.size() / 2].peak_growth_mib;
    return f;
  };
  const Figures alone = median(alone_runs);
  const Figures streamed = median(streamed_runs);
  const Figures engine = median(engine_runs);
  row("pipeline alone", alone);
  row("execute_alias, spooled", streamed);
  row("execute_alias, string", engine);
  std::printf("time ratio spooled / pipeline alone: %.2f\n", streamed.seconds / alone.seconds);
  std::printf(
      "(\"spooled\" is the HTTP layer's path: the output stays in its spool file and is\n"
      " read back as an answer is sent; \"string\" copies it into the execution result)\n");

  // Floods: `yes` under a 4 s limit, and a 1 GiB sparse file in a folder output, with the
  // default limit and with one large enough to zip it.
  for (const char* limit : {"256M", "2G"}) {
    set_up(dir, mib, limit);
    std::printf("\nMaxOutputSize %s\n", limit);
    row("yes, 4 s limit", measure([] { return outcome("flood"); }));
    row("1 GiB sparse folder", measure([] { return outcome("sparse"); }));
  }

  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
