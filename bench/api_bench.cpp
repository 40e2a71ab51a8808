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
#include <ctime>
#include <exception>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api/api.h"
#include "api/internal/handlers.h"
#include "auth/auth.h"
#include "config/config.h"
#include "executor/executor.h"
#include "logger/logger.h"
#include "testing/http_client.h"
#include "testing/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;
using tolvan::testing::http_request;
using tolvan::testing::round_trip;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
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
                  "  parameters:\n    p: {validator: '[a-z]*', default: x}\n"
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
  const auto auth_errors =
      tolvan::auth::auth.load_auth_config(tolvan::config::config.get("AuthDir"));
  if (!auth_errors.empty()) {
    std::fprintf(stderr, "auth: %s\n", auth_errors.front().c_str());
    return 1;
  }
  tolvan::logger::setup_logging(tolvan::config::config);

  tolvan::executor::Executor executor(tolvan::config::config);
  tolvan::api::Server server(tolvan::config::config, tolvan::auth::auth, executor);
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

  // Several sizes, so the growth shows: linear work doubles with the names, quadratic work
  // quadruples. The test client gives up on an answer after 30 s.
  // Wall time, and the CPU time of the whole process (server and client) meanwhile, which a
  // busy machine changes much less.
  const auto timed = [&](const std::string& request) {
    const auto start = Clock::now();
    const double cpu_start = cpu_ms();
    try {
      const int status = round_trip(port, request).status;
      char out[96];
      std::snprintf(out, sizeof out, "%8.1f ms, cpu %7.1f ms (%d)", ms_since(start),
                    cpu_ms() - cpu_start, status);
      return std::string(out);
    } catch (const std::exception&) {
      return std::string("no answer in 30 s");
    }
  };
  std::printf("parameters: distinct names in one /run body\n");
  {
    // The HTTP layer's own share: reading and merging the parameters, in this thread (the
    // best of three, so the first one's fresh memory does not count).
    const std::string body = form_body(names);
    double best = 1e300;
    std::size_t count = 0;
    for (int i = 0; i < 3; ++i) {
      const double cpu_start = cpu_ms();
      count = tolvan::api::detail::parse_parameters("", "application/x-www-form-urlencoded", body)
                  .parameters.size();
      best = std::min(best, cpu_ms() - cpu_start);
    }
    std::printf("  parsing and merging %zu names alone: cpu %.1f ms\n", count, best);
  }
  std::printf("  %8s %12s %34s %34s\n", "names", "form bytes", "form body answered",
              "JSON body answered");
  for (const int n : {names / 4, names / 2, names}) {
    const std::string form = run_request("application/x-www-form-urlencoded", form_body(n));
    const std::string json = run_request("application/json", json_body(n));
    std::printf("  %8d %12zu %34s %34s\n", n, form.size(), timed(form).c_str(),
                timed(json).c_str());
  }

  // Two large bodies in flight, then /health: how long does the small request wait?
  const std::string form = run_request("application/x-www-form-urlencoded", form_body(names));
  std::vector<std::future<std::string>> large;
  for (int i = 0; i < 2; ++i)
    large.push_back(std::async(std::launch::async, [&] { return timed(form); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const std::string health = timed(http_request("GET", "/health", {}));
  for (auto& f : large)
    f.get();
  std::printf("  /health beside two %d-name bodies: %s\n", names, health.c_str());

  std::printf("aliases: %d allowed and defined\n", aliases + 1);
  const std::string listing = http_request("GET", "/aliases", {{"X-API-Key", "bench-key"}});
  for (int i = 0; i < 3; ++i)
    std::printf("  GET /aliases: %s\n", timed(listing).c_str());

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
