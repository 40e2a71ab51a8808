// The HTTP layer's request-proportional work, measured through the real server on loopback:
//
// - a /run request whose body carries many distinct parameter names (form and JSON), from the
//   first byte sent to the whole answer;
// - /health asked while two such requests are being handled, which shows whether parsing holds
//   the threads that read and answer requests;
// - GET /aliases for a caller allowed to run many aliases.
//
// Usage: api_bench [names] [aliases]   (defaults 70000 and 10000)

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api/api.h"
#include "api/testing/http_client.h"
#include "auth/auth.h"
#include "config/config.h"
#include "logger/logger.h"
#include "value/testing/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;
using tolvan::api::testing::http_request;
using tolvan::api::testing::HttpResponse;
using tolvan::api::testing::round_trip;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::string form_body(int names) {
  std::string body;
  for (int i = 0; i < names; ++i) {
    if (i > 0) body += '&';
    body += "p" + std::to_string(i) + "=v";
  }
  return body;
}

std::string json_body(int names) {
  std::string body = "{";
  for (int i = 0; i < names; ++i) {
    if (i > 0) body += ',';
    body += "\"p" + std::to_string(i) + "\":\"v\"";
  }
  return body + "}";
}

std::string run_request(const std::string& content_type, const std::string& body) {
  return http_request("POST", "/run/echo",
                      {{"X-API-Key", "bench-key"}, {"Content-Type", content_type}}, body);
}

// The best of `rounds` timings of `op`, in milliseconds.
template <class Op>
double best_of(int rounds, Op op) {
  double best = 1e300;
  for (int i = 0; i < rounds; ++i) {
    const auto start = Clock::now();
    op();
    best = std::min(best, ms_since(start));
  }
  return best;
}

int run(int names, int aliases) {
  tolvan::testing::TempDir dir;
  std::string alias_text =
      "- name: echo\n  type: process\n  mode: inline\n  command: \"echo ok\"\n"
      "  output:\n    single_value: {source: \"%stdOut\", content-type: text/plain}\n";
  std::string allowed = "echo";
  for (int i = 0; i < aliases; ++i) {
    const std::string name = "alias-" + std::to_string(i);
    alias_text += "- name: " + name +
                  "\n  type: process\n  mode: inline\n  command: \"true\"\n"
                  "  parameters:\n    p: {validator: '[a-z]+', default: x}\n"
                  "  output:\n    single_value: {source: \"%stdOut\", content-type: text/plain}\n";
    allowed += ", " + name;
  }
  dir.write("aliases.d/aliases.yaml", alias_text);
  dir.write("auth.d/users.yaml",
            "- username: bench\n  api_keys: [bench-key]\n  aliases: [" + allowed + "]\n");
  std::string conf = "ListenAddress 127.0.0.1\nMaxConcurrentRuns 8\n";
  conf += "AliasDir " + (dir / "aliases.d").string() + "\n";
  conf += "AuthDir " + (dir / "auth.d").string() + "\n";
  conf += "SharedDir " + (dir / "shared").string() + "\n";
  conf += "LogDir " + (dir / "logs").string() + "\n";
  conf += "AppLog " + (dir / "logs/app.log").string() + " warning plain\n";
  conf += "AuditLog " + (dir / "logs/audit.log").string() + "\n";
  dir.write("tolvan.conf", conf);

  tolvan::config::config.load((dir / "tolvan.conf").string());
  auto [set, alias_errors] = tolvan::config::config.load_aliases();
  if (!alias_errors.empty()) {
    std::fprintf(stderr, "aliases: %s\n", alias_errors.front().c_str());
    return 1;
  }
  tolvan::config::config.apply_aliases(std::move(set));
  const auto auth_errors = tolvan::auth::auth.load_auth_config();
  if (!auth_errors.empty()) {
    std::fprintf(stderr, "auth: %s\n", auth_errors.front().c_str());
    return 1;
  }
  tolvan::logger::setup_logging(tolvan::config::config);

  tolvan::api::Server server;
  std::promise<std::uint16_t> listening;
  server.set_port(0);
  server.set_on_listening([&listening](std::uint16_t p) { listening.set_value(p); });
  std::thread serving([&] {
    try {
      server.start();
    } catch (...) {
      listening.set_exception(std::current_exception());
    }
  });
  const std::uint16_t port = listening.get_future().get();

  const std::string form = run_request("application/x-www-form-urlencoded", form_body(names));
  const std::string json = run_request("application/json", json_body(names));
  std::printf("parameters: %d distinct names, form body %zu bytes, JSON body %zu bytes\n", names,
              form.size(), json.size());
  int status = 0;
  const double form_ms = best_of(3, [&] { status = round_trip(port, form).status; });
  std::printf("  form body answered (status %d):        %10.1f ms\n", status, form_ms);
  const double json_ms = best_of(3, [&] { status = round_trip(port, json).status; });
  std::printf("  JSON body answered (status %d):        %10.1f ms\n", status, json_ms);

  // Two large bodies in flight, then /health: how long does the small request wait?
  std::vector<std::future<int>> large;
  for (int i = 0; i < 2; ++i) {
    large.push_back(std::async(std::launch::async, [&] { return round_trip(port, form).status; }));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const auto health_start = Clock::now();
  const int health = round_trip(port, http_request("GET", "/health", {})).status;
  const double health_ms = ms_since(health_start);
  for (auto& f : large)
    f.get();
  std::printf("  /health beside two of them (status %d): %10.1f ms\n", health, health_ms);

  std::printf("aliases: %d allowed and defined\n", aliases + 1);
  std::size_t listed = 0;
  const double list_ms = best_of(3, [&] {
    const HttpResponse r = round_trip(port, http_request("GET", "/aliases", {{"X-API-Key", "bench-key"}}));
    status = r.status;
    listed = r.body.size();
  });
  std::printf("  GET /aliases (status %d, %zu bytes):  %10.1f ms\n", status, listed, list_ms);

  server.graceful_shutdown();
  serving.join();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int names = argc > 1 ? std::atoi(argv[1]) : 70000;
  const int aliases = argc > 2 ? std::atoi(argv[2]) : 10000;
  try {
    return run(names, aliases);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "api_bench: %s\n", e.what());
    return 1;
  }
}
