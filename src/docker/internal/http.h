#pragma once

// The engine client's HTTP/1.1 transport: one request and its answer at a time per
// connection, over a unix socket, TCP or TLS, with kept-alive connections and time limits.
// Internal to the docker library and its tests; the header keeps the networking library out
// of everything that includes it.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "docker/docker.h"

namespace tolvan::docker::detail {

/// Where the connections go.
struct Endpoint {
  std::string socket_path;  // a unix socket; empty for TCP
  std::string host;         // TCP: a name or an address (IPv6 without brackets)
  std::string port;         // TCP
  std::string authority;    // the Host header
  std::string prefix;       // put before every request path, e.g. "/v1.41"
};

/// The engine host setting ("unix:///path", "tcp://host[:port]") as an endpoint under the API
/// version prefix. Throws Error for a malformed host or another scheme.
Endpoint engine_endpoint(const Settings& settings);

/// One request.
struct HttpCall {
  std::string method;  // GET, POST, PUT, DELETE
  std::string path;    // below the endpoint's prefix, query included
  /// Sent with Content-Type `content_type`; a POST without a body sends Content-Length 0.
  std::optional<std::string> body;
  std::string content_type = "application/json";
  std::vector<std::string> headers;     // extra request headers, "Name: value"
  std::optional<double> total_timeout;  // the whole call, connecting included
  std::optional<double> stall_timeout;  // no byte moves for this long
  /// Takes a success (2xx) body part by part as it arrives instead of the reply's `body`.
  std::function<void(std::string_view)> sink;
};

/// What came back: the status, the Content-Type, and the body unless a sink took it.
struct HttpReply {
  int status = 0;
  std::string content_type;
  std::string body;
};

/// The connections of one client: a call takes an idle connection that is still open (or
/// opens one, close-on-exec, within the connect timeout, TLS handshake included) and gives it
/// back when the answer ended cleanly and the engine keeps it open; any failure closes it.
/// A call that fails on a kept connection before any byte of the answer arrived is tried
/// once more on a new connection (the engine may have closed the idle one meanwhile).
/// Thread-safe; each connection serves one call at a time.
class ConnectionPool {
 public:
  /// `settings` gives the TLS material, the connect timeout and the host named in messages.
  ConnectionPool(Settings settings, Endpoint endpoint);
  ~ConnectionPool();
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  /// Sends the call and reads the whole answer, whatever its status. Throws ConnectionError
  /// when no connection could be made (TLS material unusable, handshake refused) or it broke
  /// during the call, Timeout when a time limit of the call ran out once connected. The
  /// sink's exceptions pass through (the connection is then closed).
  HttpReply perform(const HttpCall& call);

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tolvan::docker::detail
