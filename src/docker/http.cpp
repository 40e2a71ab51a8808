// The engine client's HTTP/1.1 transport (internal/http.h) on Boost.Beast and Asio, TLS on
// OpenSSL. Every connection has an io_context of its own; a call starts one operation at a
// time and runs that context until the operation completes or its deadline passes, in which
// case the connection is closed, which ends the operation. Nothing here blocks without a
// deadline except the name lookup of a tcp host (the resolver's own time limits apply).

#include "docker/internal/http.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

namespace tolvan::docker::detail {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;
using tcp = asio::ip::tcp;
using local = asio::local::stream_protocol;

constexpr std::size_t kMaxIdle = 16;
constexpr std::size_t kChunk = 64 * 1024;
constexpr double kCentury = 100.0 * 365 * 24 * 3600;

std::string seconds_text(double seconds) {
  std::ostringstream out;
  out << seconds;
  return out.str();
}

// `seconds` from now, at most a century (which the clock holds); a negative or NaN time is 0.
Clock::time_point after(double seconds) {
  const double s = seconds > 0 ? std::min(seconds, kCentury) : 0.0;
  return Clock::now() +
         std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

std::string path_only(const std::string& path) {
  return path.substr(0, path.find('?'));
}

bool is_address(const std::string& host) {
  error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

// One connection to the engine with the io_context that runs its operations (declared first,
// so it outlives the sockets).
struct Connection {
  asio::io_context io{1};
  std::shared_ptr<asio::ssl::context> tls_context;
  std::optional<local::socket> unix_socket;
  std::optional<tcp::socket> tcp_socket;
  std::optional<asio::ssl::stream<tcp::socket>> tls;
  boost::beast::flat_buffer buffer;

  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() { close(); }

  int native_handle() {
    if (unix_socket) return unix_socket->native_handle();
    if (tls) return tls->next_layer().native_handle();
    return tcp_socket ? tcp_socket->native_handle() : -1;
  }

  void close() noexcept {
    error_code ignored;
    if (unix_socket) unix_socket->close(ignored);
    if (tcp_socket) tcp_socket->close(ignored);
    if (tls) tls->next_layer().close(ignored);
  }

  // An idle connection that the engine has neither closed nor sent anything on since.
  bool still_open() {
    pollfd p{native_handle(), POLLIN, 0};
    return p.fd >= 0 && buffer.size() == 0 && ::poll(&p, 1, 0) == 0;
  }

  SSL* ssl() { return tls ? tls->native_handle() : nullptr; }
};

// Runs the operation started on `c` until it completes. False when `deadline` came first: the
// connection is then closed (which ends the operation) and no longer usable.
bool run_until(Connection& c, Clock::time_point deadline) {
  c.io.restart();
  c.io.run_until(deadline);
  if (c.io.stopped()) return true;
  c.close();
  c.io.restart();
  c.io.run();
  return false;
}

struct Step {
  error_code ec;
  bool timed_out = false;
};

// Starts one operation with `start(handler)` and runs it to its end or the deadline.
template <class Start>
Step run_step(Connection& c, Clock::time_point deadline, Start start) {
  Step step;
  start([&step](error_code ec, std::size_t = 0) { step.ec = ec; });
  step.timed_out = !run_until(c, deadline);
  return step;
}

// A socket of the protocol's family, opened close-on-exec (Asio's own sockets are not), given
// to `socket`.
template <class Socket, class Protocol>
error_code adopt_cloexec_socket(Socket& socket, const Protocol& protocol) {
  const int fd = ::socket(protocol.family(), protocol.type() | SOCK_CLOEXEC, protocol.protocol());
  if (fd < 0) return error_code(errno, boost::system::system_category());
  error_code ec;
  socket.assign(protocol, fd, ec);
  if (ec) ::close(fd);
  return ec;
}

// Why a TLS operation failed, in words that point at the cause.
std::string tls_reason(const error_code& ec, SSL* ssl, const std::string& host) {
  if (ec == asio::ssl::error::stream_truncated) return "the engine closed the connection";
  const int reason = ERR_GET_REASON(static_cast<unsigned long>(ec.value()));
  const long verify = ssl != nullptr ? SSL_get_verify_result(ssl) : X509_V_OK;
  if (reason == SSL_R_CERTIFICATE_VERIFY_FAILED && verify != X509_V_OK) {
    if (verify == X509_V_ERR_HOSTNAME_MISMATCH || verify == X509_V_ERR_IP_ADDRESS_MISMATCH) {
      return "the engine's certificate is not valid for '" + host + "'";
    }
    return std::string("the engine's certificate is not trusted (") +
           X509_verify_cert_error_string(verify) + ")";
  }
  switch (reason) {
    case SSL_R_SSLV3_ALERT_BAD_CERTIFICATE:
    case SSL_R_SSLV3_ALERT_CERTIFICATE_UNKNOWN:
    case SSL_R_SSLV3_ALERT_UNSUPPORTED_CERTIFICATE:
    case SSL_R_SSLV3_ALERT_CERTIFICATE_EXPIRED:
    case SSL_R_SSLV3_ALERT_CERTIFICATE_REVOKED:
    case SSL_R_TLSV1_ALERT_UNKNOWN_CA:
    case SSL_R_TLSV13_ALERT_CERTIFICATE_REQUIRED:
      return "the engine refused the client certificate (" + ec.message() + ")";
    default:
      return "TLS error: " + ec.message();
  }
}

// Why a connection failed during a call.
std::string failure_reason(const error_code& ec, SSL* ssl, const std::string& host) {
  if (ec == http::error::end_of_stream) return "the engine closed the connection";
  if (ec == http::error::partial_message) {
    return "the engine closed the connection before the answer was complete";
  }
  if (ec.category() == asio::error::get_ssl_category() ||
      ec == asio::ssl::error::stream_truncated) {
    return tls_reason(ec, ssl, host);
  }
  if (&ec.category() == &http::make_error_code(http::error::bad_version).category()) {
    return "unreadable answer (" + ec.message() + ")";
  }
  return ec.message();
}

// Why a file of TLS material cannot be used: the system's reason when it cannot be read,
// otherwise the library's.
std::string tls_file_problem(const char* what, const std::string& path, const error_code& ec) {
  if (::access(path.c_str(), R_OK) != 0) {
    return std::string("cannot read the ") + what + " '" + path + "': " + std::strerror(errno);
  }
  return std::string("cannot use the ") + what + " '" + path + "' (" + ec.message() + ")";
}

http::request<http::string_body> make_request(const Endpoint& endpoint, const HttpCall& call) {
  http::request<http::string_body> request;
  const http::verb verb = http::string_to_verb(call.method);
  if (verb == http::verb::unknown) {
    request.method_string(call.method);
  } else {
    request.method(verb);
  }
  request.target(endpoint.prefix + call.path);
  request.version(11);
  request.set(http::field::host, endpoint.authority);
  request.set(http::field::user_agent, "tolvan");
  for (const std::string& header : call.headers) {
    const std::size_t colon = header.find(':');
    if (colon == std::string::npos) continue;
    const std::size_t value = header.find_first_not_of(' ', colon + 1);
    request.set(header.substr(0, colon),
                value == std::string::npos ? std::string() : header.substr(value));
  }
  if (call.body) {
    request.set(http::field::content_type, call.content_type);
    request.body() = *call.body;
  }
  request.prepare_payload();
  return request;
}

// How an exchange on a connection ended.
struct Outcome {
  enum Kind { Done, Failed, TimedOut } kind = Done;
  error_code ec;
  bool answered = false;     // some of the answer had arrived
  bool total_limit = false;  // the call's whole time limit ran out (not the stall limit)
  bool reusable = false;     // Done, and the engine keeps the connection open
};

// One request and its answer on an open connection: the status and Content-Type into
// `reply`, the body into the sink (success with a sink) or into `reply.body`.
template <class Stream>
Outcome exchange(Connection& c, Stream& stream, const Endpoint& endpoint, const HttpCall& call,
                 Clock::time_point total_deadline, HttpReply& reply) {
  const auto step_deadline = [&] {
    return call.stall_timeout ? std::min(total_deadline, after(*call.stall_timeout))
                              : total_deadline;
  };
  Outcome out;
  const auto failed = [&](const Step& step) {
    out.kind = step.timed_out ? Outcome::TimedOut : Outcome::Failed;
    out.ec = step.ec;
    out.total_limit = Clock::now() >= total_deadline;
    return out;
  };
  const http::request<http::string_body> request = make_request(endpoint, call);
  Step step = run_step(c, step_deadline(),
                       [&](auto done) { http::async_write(stream, request, std::move(done)); });
  if (step.timed_out || step.ec) return failed(step);

  http::response_parser<http::buffer_body> parser;
  // No limit (the largest one: this Beast release mistakes "none" for a limit of 0).
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  step = run_step(c, step_deadline(), [&](auto done) {
    http::async_read_header(stream, c.buffer, parser, std::move(done));
  });
  out.answered = parser.got_some() || c.buffer.size() != 0;
  if (step.timed_out || step.ec) return failed(step);
  reply.status = static_cast<int>(parser.get().result_int());
  reply.content_type = std::string(parser.get()[http::field::content_type]);
  const bool to_sink = call.sink && reply.status >= 200 && reply.status < 300;

  const std::unique_ptr<char[]> chunk(new char[kChunk]);
  while (!parser.is_done()) {
    parser.get().body().data = chunk.get();
    parser.get().body().size = kChunk;
    step = run_step(c, step_deadline(), [&](auto done) {
      http::async_read_some(stream, c.buffer, parser, std::move(done));
    });
    if (step.ec == http::error::need_buffer) step.ec = {};
    if (step.timed_out || step.ec) return failed(step);
    const std::size_t n = kChunk - parser.get().body().size;
    if (n == 0) continue;
    if (to_sink) {
      call.sink(std::string_view(chunk.get(), n));
    } else {
      reply.body.append(chunk.get(), n);
    }
  }
  out.reusable = parser.get().keep_alive() && !parser.need_eof() && c.buffer.size() == 0;
  return out;
}

}  // namespace

class ConnectionPool::Impl {
 public:
  Impl(Settings settings, Endpoint endpoint)
      : settings_(std::move(settings)), endpoint_(std::move(endpoint)) {}

  HttpReply perform(const HttpCall& call) {
    const Clock::time_point total_deadline = after(call.total_timeout.value_or(kCentury));
    for (int attempt = 0;; ++attempt) {
      std::unique_ptr<Connection> c = attempt == 0 ? take() : nullptr;
      const bool kept = c != nullptr;
      if (!c) c = connect(total_deadline);
      HttpReply reply;
      Outcome out;
      if (c->unix_socket) {
        out = exchange(*c, *c->unix_socket, endpoint_, call, total_deadline, reply);
      } else if (c->tls) {
        out = exchange(*c, *c->tls, endpoint_, call, total_deadline, reply);
      } else {
        out = exchange(*c, *c->tcp_socket, endpoint_, call, total_deadline, reply);
      }
      if (out.kind == Outcome::Done) {
        if (out.reusable) give_back(std::move(c));
        return reply;
      }
      // A kept connection the engine had closed meanwhile: once more on a new one.
      if (out.kind == Outcome::Failed && kept && !out.answered) continue;
      throw_failure(call, out, c->ssl());
    }
  }

 private:
  std::unique_ptr<Connection> take() {
    std::unique_ptr<Connection> c;
    std::vector<std::unique_ptr<Connection>> closed;
    std::lock_guard lock(mutex_);
    while (!idle_.empty()) {
      c = std::move(idle_.back());
      idle_.pop_back();
      if (c->still_open()) return c;
      closed.push_back(std::move(c));
    }
    return nullptr;
  }

  void give_back(std::unique_ptr<Connection> c) {
    std::lock_guard lock(mutex_);
    if (idle_.size() < kMaxIdle) idle_.push_back(std::move(c));
  }

  std::unique_ptr<Connection> connect(Clock::time_point total_deadline) {
    auto c = std::make_unique<Connection>();
    const Clock::time_point deadline =
        std::min(total_deadline, after(settings_.connect_timeout_seconds));
    if (!endpoint_.socket_path.empty()) {
      connect_unix(*c, deadline);
      return c;
    }
    if (!settings_.tls) {
      c->tcp_socket.emplace(c->io);
      connect_tcp(*c, *c->tcp_socket, deadline);
      return c;
    }
    c->tls_context = tls_context();
    c->tls.emplace(c->io, *c->tls_context);
    connect_tcp(*c, c->tls->next_layer(), deadline);
    handshake(*c, deadline);
    return c;
  }

  void connect_unix(Connection& c, Clock::time_point deadline) const {
    const std::string& path = endpoint_.socket_path;
    if (path.size() >= sizeof(sockaddr_un::sun_path)) connect_failed("socket path too long");
    c.unix_socket.emplace(c.io);
    const error_code ec = adopt_cloexec_socket(*c.unix_socket, local());
    if (ec) connect_failed(ec.message());
    const Step step = run_step(c, deadline, [&](auto done) {
      c.unix_socket->async_connect(local::endpoint(path), std::move(done));
    });
    if (step.timed_out) connect_timed_out();
    if (step.ec) connect_failed(step.ec.message());
  }

  void connect_tcp(Connection& c, tcp::socket& socket, Clock::time_point deadline) const {
    error_code ec;
    tcp::resolver resolver(c.io);
    const tcp::resolver::results_type targets =
        resolver.resolve(endpoint_.host, endpoint_.port, ec);
    if (ec) connect_failed("cannot resolve '" + endpoint_.host + "': " + ec.message());
    for (const auto& target : targets) {
      ec = adopt_cloexec_socket(socket, target.endpoint().protocol());
      if (!ec) {
        const Step step = run_step(c, deadline, [&](auto done) {
          socket.async_connect(target.endpoint(), std::move(done));
        });
        if (step.timed_out) connect_timed_out();
        ec = step.ec;
        if (!ec) {
          socket.set_option(tcp::no_delay(true), ec);
          return;
        }
      }
      error_code ignored;
      socket.close(ignored);
    }
    connect_failed(ec ? ec.message() : "no address");
  }

  void handshake(Connection& c, Clock::time_point deadline) const {
    SSL* ssl = c.tls->native_handle();
    const std::string& host = endpoint_.host;
    const bool address = is_address(host);
    if (!address) SSL_set_tlsext_host_name(ssl, host.c_str());
    if (settings_.verify_peer) {
      X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
      const int ok = address ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str())
                             : X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0);
      if (ok != 1) connect_failed("cannot check the engine's certificate for '" + host + "'");
    }
    const Step step = run_step(c, deadline, [&](auto done) {
      c.tls->async_handshake(asio::ssl::stream_base::client, std::move(done));
    });
    if (step.timed_out) connect_timed_out();
    if (step.ec) connect_failed("TLS handshake failed: " + tls_reason(step.ec, ssl, host));
  }

  // The TLS settings with the CA and client certificates loaded, made on first use.
  std::shared_ptr<asio::ssl::context> tls_context() {
    std::lock_guard lock(mutex_);
    if (tls_context_) return tls_context_;
    auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    error_code ec;
    if (settings_.verify_peer) {
      context->set_verify_mode(asio::ssl::verify_peer);
      if (settings_.ca_cert.empty()) {
        context->set_default_verify_paths(ec);
      } else if (context->load_verify_file(settings_.ca_cert, ec); ec) {
        connect_failed(tls_file_problem("CA certificate file", settings_.ca_cert, ec));
      }
    } else {
      context->set_verify_mode(asio::ssl::verify_none);
    }
    if (!settings_.client_cert.empty()) {
      if (context->use_certificate_chain_file(settings_.client_cert, ec); ec) {
        connect_failed(tls_file_problem("client certificate", settings_.client_cert, ec));
      }
      // Without a key file, the key is looked for in the certificate's file.
      const std::string& key =
          settings_.client_key.empty() ? settings_.client_cert : settings_.client_key;
      if (context->use_private_key_file(key, asio::ssl::context::pem, ec); ec) {
        connect_failed(tls_file_problem("client key", key, ec));
      }
    }
    tls_context_ = std::move(context);
    return tls_context_;
  }

  [[noreturn]] void connect_failed(const std::string& reason) const {
    throw ConnectionError("Cannot connect to the container engine at " + settings_.host + ": " +
                          reason);
  }

  [[noreturn]] void connect_timed_out() const {
    connect_failed("no connection within " + seconds_text(settings_.connect_timeout_seconds) + "s");
  }

  [[noreturn]] void throw_failure(const HttpCall& call, const Outcome& out, SSL* ssl) const {
    const std::string what = call.method + " " + path_only(call.path);
    if (out.kind == Outcome::TimedOut) {
      if (out.total_limit && call.total_timeout) {
        throw Timeout(what + " timed out after " + seconds_text(*call.total_timeout) + "s");
      }
      throw Timeout(what + " timed out: the container engine sent nothing for " +
                    seconds_text(call.stall_timeout.value_or(0)) + "s");
    }
    throw ConnectionError("Connection to the container engine at " + settings_.host +
                          " failed during " + what + ": " +
                          failure_reason(out.ec, ssl, endpoint_.host));
  }

  const Settings settings_;
  const Endpoint endpoint_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<Connection>> idle_;
  std::shared_ptr<asio::ssl::context> tls_context_;
};

ConnectionPool::ConnectionPool(Settings settings, Endpoint endpoint)
    : impl_(std::make_unique<Impl>(std::move(settings), std::move(endpoint))) {}

ConnectionPool::~ConnectionPool() = default;

HttpReply ConnectionPool::perform(const HttpCall& call) {
  return impl_->perform(call);
}

}  // namespace tolvan::docker::detail
