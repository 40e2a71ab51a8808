// A container alias through the gateway against the bare engine API sequence it is made of,
// one run at a time, alternating which goes first each round.
//
//   bare_engine --socket PATH --gateway URL --key KEY [--image REF] [--rounds N] [--warmup N]
//
// Gateway: one POST to URL with X-API-Key (keep-alive), expecting 200 "hello\n".
// Bare: on the engine's unix socket (one kept-alive connection): create (the same image,
// command ["echo", "hello"], network "none"), start, wait, logs (stdout and stderr in one
// call), remove with force; expecting exit status 0 and "hello\n" in the log stream.
// Prints each kind's median, mean and p90 in milliseconds and the ratio of the medians.
// Nothing is asserted: the figures are for a person to judge.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using Clock = std::chrono::steady_clock;
using Headers = std::vector<std::pair<std::string, std::string>>;

// One kept-alive HTTP/1.1 connection, opened again when the server has closed it.
template <class Protocol>
struct Http {
  asio::io_context io;
  typename Protocol::endpoint where;
  std::string host;
  typename Protocol::socket socket{io};
  boost::beast::flat_buffer buffer;

  Http(typename Protocol::endpoint to, std::string host_header)
      : where(std::move(to)), host(std::move(host_header)) {}

  // method, target, body (nullptr: none); returns the status (-1: no answer), fills `out`.
  long call(const char* method, const std::string& target, const char* body, std::string& out,
            const Headers& headers) {
    out.clear();
    try {
      if (!socket.is_open()) {
        socket.connect(where);
        buffer.clear();
      }
      http::request<http::string_body> req{http::string_to_verb(method), target, 11};
      req.set(http::field::host, host);
      for (const auto& [name, value] : headers)
        req.set(name, value);
      if (body != nullptr) req.body() = body;
      req.prepare_payload();
      http::write(socket, req);
      http::response_parser<http::string_body> reply;
      reply.body_limit(std::numeric_limits<std::uint64_t>::max());
      http::read(socket, buffer, reply);
      out = reply.get().body();
      if (!reply.get().keep_alive()) close();
      return static_cast<long>(reply.get().result_int());
    } catch (const std::exception&) {
      close();
      return -1;
    }
  }

  void close() {
    boost::system::error_code ignored;
    socket.close(ignored);
  }
};

std::string field(const std::string& json, const std::string& name) {
  const std::size_t at = json.find("\"" + name + "\":");
  if (at == std::string::npos) return "";
  std::size_t v = at + name.size() + 3;
  while (v < json.size() && json[v] == ' ')
    ++v;
  if (json[v] == '"') return json.substr(v + 1, json.find('"', v + 1) - v - 1);
  return json.substr(v, json.find_first_of(",}", v) - v);
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  const std::size_t i = std::min(v.size() - 1, static_cast<std::size_t>(p * (v.size() - 1) + 0.5));
  return v[i];
}

}  // namespace

int main(int argc, char** argv) {
  std::string socket_path, gateway, key, image = "localhost/gwtest-busybox:latest";
  int rounds = 100, warmup = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    const char* v = argv[i + 1];
    if (a == "--socket")
      socket_path = v;
    else if (a == "--gateway")
      gateway = v;
    else if (a == "--key")
      key = v;
    else if (a == "--image")
      image = v;
    else if (a == "--rounds")
      rounds = std::atoi(v);
    else if (a == "--warmup")
      warmup = std::atoi(v);
  }
  if (socket_path.empty() || gateway.empty() || key.empty() || rounds < 1) {
    std::fprintf(stderr,
                 "usage: bare_engine --socket PATH --gateway URL --key KEY [--image REF] "
                 "[--rounds N] [--warmup N]\n");
    return 2;
  }
  // The gateway's URL: http://ADDRESS:PORT/PATH.
  const std::size_t authority = gateway.find("://") + 3;
  const std::size_t path = gateway.find('/', authority);
  const std::string hostport = gateway.substr(authority, path - authority);
  const std::size_t colon = hostport.rfind(':');
  Http<asio::local::stream_protocol> engine(asio::local::stream_protocol::endpoint(socket_path),
                                            "localhost");
  Http<asio::ip::tcp> gw(
      asio::ip::tcp::endpoint(asio::ip::make_address(hostport.substr(0, colon)),
                              static_cast<unsigned short>(std::atoi(hostport.c_str() + colon + 1))),
      hostport);
  const std::string gateway_path = gateway.substr(path);
  const Headers json = {{"Content-Type", "application/json"}};
  const Headers auth = {{"X-API-Key", key}};
  const std::string base = "/v1.41";
  const std::string create_body = "{\"Image\":\"" + image +
                                  "\",\"Cmd\":[\"echo\",\"hello\"],\"Env\":[],"
                                  "\"HostConfig\":{\"Binds\":[],\"NetworkMode\":\"none\"}}";
  std::string out;
  long failures = 0;

  const auto bare = [&]() -> bool {
    if (engine.call("POST", base + "/containers/create", create_body.c_str(), out, json) != 201)
      return false;
    const std::string id = field(out, "Id");
    const std::string c = base + "/containers/" + id;
    bool ok = engine.call("POST", c + "/start", nullptr, out, json) == 204;
    ok = ok && engine.call("POST", c + "/wait", nullptr, out, json) == 200 &&
         field(out, "StatusCode") == "0";
    ok = ok && engine.call("GET", c + "/logs?stdout=1&stderr=1", nullptr, out, json) == 200 &&
         out.size() >= 6 && out.compare(out.size() - 6, 6, "hello\n") == 0;
    ok = engine.call("DELETE", c + "?force=1&v=1", nullptr, out, json) == 204 && ok;
    return ok;
  };
  const auto through_gateway = [&]() -> bool {
    return gw.call("POST", gateway_path, nullptr, out, auth) == 200 && out == "hello\n";
  };

  for (int i = 0; i < warmup; ++i) {
    if (!bare() || !through_gateway()) ++failures;
  }
  std::vector<double> t_gw, t_bare;
  for (int r = 0; r < rounds; ++r) {
    for (int k = 0; k < 2; ++k) {
      const bool gateway_turn = (r % 2 == 0) == (k == 0);
      const auto start = Clock::now();
      const bool ok = gateway_turn ? through_gateway() : bare();
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      if (!ok) ++failures;
      (gateway_turn ? t_gw : t_bare).push_back(ms);
    }
  }
  const auto report = [](const char* who, const std::vector<double>& v) {
    const double mean = std::accumulate(v.begin(), v.end(), 0.0) / static_cast<double>(v.size());
    std::printf("%-8s runs=%zu median_ms=%.2f mean_ms=%.2f p90_ms=%.2f\n", who, v.size(),
                percentile(v, 0.5), mean, percentile(v, 0.9));
  };
  report("gateway", t_gw);
  report("bare", t_bare);
  std::printf(
      "bare/gateway median ratio=%.3f (1.0: the gateway adds nothing; 0.9: 10%% slower) "
      "failures=%ld\n",
      percentile(t_bare, 0.5) / percentile(t_gw, 0.5), failures);
  return failures == 0 ? 0 : 1;
}
