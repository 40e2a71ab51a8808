// API-key authentication cost: a request whose X-API-Key matches no user (the path every
// 401/403 answer takes, and the one a wrong-key flood hammers) and one whose key matches,
// with 10 users and with 100,000 users spread over 10 auth files. The two user counts
// should cost about the same: the lookup must not grow with the number of keys.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include <benchmark/benchmark.h>

#include "auth/auth.h"
#include "config/config.h"

namespace {

namespace fs = std::filesystem;

constexpr int kFiles = 10;

std::string key_of(int user) {
  return "k-" + std::to_string(user) + "-0123456789abcdef01234567";
}

// One loaded Auth per user count, built on first use and kept for the program's lifetime.
const tolvan::auth::Auth& loaded(int users) {
  static std::map<int, std::unique_ptr<tolvan::auth::Auth>> cache;
  if (auto it = cache.find(users); it != cache.end()) return *it->second;

  const fs::path dir =
      fs::temp_directory_path() /
      ("tolvan-auth-bench-" + std::to_string(::getpid()) + "-" + std::to_string(users));
  fs::create_directories(dir / "auth.d");
  for (int f = 0; f < kFiles; ++f) {
    std::ofstream out(dir / "auth.d" / ("users-" + std::to_string(f) + ".yaml"));
    for (int u = f; u < users; u += kFiles) {
      out << "- username: user" << u << "\n  api_keys: [" << key_of(u) << "]\n  aliases: [hello]\n";
    }
  }
  std::ofstream(dir / "tolvan.conf") << "AuthDir " << (dir / "auth.d").string() << "\n";
  tolvan::config::Config cfg;
  cfg.load((dir / "tolvan.conf").string());
  auto auth = std::make_unique<tolvan::auth::Auth>();
  const std::vector<std::string> errors = auth->load_auth_config(cfg.get("AuthDir"));
  fs::remove_all(dir);
  if (!errors.empty()) throw std::runtime_error("auth bench set-up: " + errors.front());
  return *cache.emplace(users, std::move(auth)).first->second;
}

void BM_ApiKeyWrong(benchmark::State& state) {
  const tolvan::auth::Auth& auth = loaded(static_cast<int>(state.range(0)));
  const tolvan::auth::Headers headers{{"X-API-Key", "not-a-configured-key-0123456789abcdef"}};
  for (auto _ : state) {
    auto info = auth.authenticate_request(headers);
    if (info) state.SkipWithError("a wrong key was accepted");
    benchmark::DoNotOptimize(info);
  }
}
BENCHMARK(BM_ApiKeyWrong)->Arg(10)->Arg(100000);

void BM_ApiKeyRight(benchmark::State& state) {
  const int users = static_cast<int>(state.range(0));
  const tolvan::auth::Auth& auth = loaded(users);
  const tolvan::auth::Headers headers{{"X-API-Key", key_of(users / 2)}};
  for (auto _ : state) {
    auto info = auth.authenticate_request(headers);
    if (!info) state.SkipWithError("a configured key was refused");
    benchmark::DoNotOptimize(info);
  }
}
BENCHMARK(BM_ApiKeyRight)->Arg(10)->Arg(100000);

}  // namespace
