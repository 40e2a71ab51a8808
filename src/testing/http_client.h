#pragma once

// Test-only HTTP/1.1 client on raw sockets (optionally TLS through OpenSSL): sends bytes as
// given, so tests can also send what a well-behaved client never would, and reads answers
// framed by Content-Length, or everything up to the end of the connection. Every read gives up
// after a limit (30 seconds unless told) so a broken server fails the test instead of hanging
// it. Sockets are close-on-exec: a program the test starts holds no connection open.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "value/json.h"
#include "value/value.h"

namespace tolvan::testing {

struct HttpResponse {
  int status = 0;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  /// A header's value by case-insensitive name.
  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      if (to_lower(n) == to_lower(name)) return v;
    }
    return std::nullopt;
  }
  Value json() const { return parse_json(body); }
};

class Connection {
 public:
  /// Connects to 127.0.0.1:`port`; throws std::runtime_error when refused. With `tls`, a TLS
  /// handshake follows (no certificate verification). A read waits at most `read_limit`.
  explicit Connection(std::uint16_t port, SSL_CTX* tls = nullptr,
                      std::chrono::seconds read_limit = std::chrono::seconds(30)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error("socket failed");
    timeval tv{.tv_sec = static_cast<time_t>(read_limit.count()), .tv_usec = 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      const int err = errno;
      ::close(fd_);
      fd_ = -1;
      throw std::runtime_error(std::string("connect failed: ") + std::strerror(err));
    }
    if (tls) {
      ssl_ = SSL_new(tls);
      SSL_set_fd(ssl_, fd_);
      SSL_set_tlsext_host_name(ssl_, "localhost");
      if (SSL_connect(ssl_) != 1) {
        ERR_clear_error();
        SSL_free(ssl_);
        ::close(fd_);
        throw std::runtime_error("TLS handshake failed");
      }
    }
  }
  ~Connection() {
    if (ssl_) SSL_free(ssl_);
    if (fd_ >= 0) ::close(fd_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  /// Writes all of `bytes`; false when the peer closed or reset the connection.
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      errno = 0;
      const long n = ssl_ ? SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()))
                          : ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  /// The next response; nullopt when the connection ends before a complete one.
  std::optional<HttpResponse> read_response() {
    std::size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return std::nullopt;
    }
    HttpResponse r = parse_head(std::string_view(buffer_).substr(0, end));
    buffer_.erase(0, end + 4);
    const std::size_t length = std::stoul(r.header("Content-Length").value_or("0"));
    while (buffer_.size() < length) {
      if (!fill()) return std::nullopt;
    }
    r.body = buffer_.substr(0, length);
    buffer_.erase(0, length);
    return r;
  }

  /// Everything the server sends until it closes the connection (or a read times out).
  std::string read_to_end() {
    while (fill()) {
    }
    ERR_clear_error();
    return std::exchange(buffer_, {});
  }

  /// The status line and header fields of a response head (without its blank line).
  static HttpResponse parse_head(std::string_view head) {
    HttpResponse r;
    std::size_t line_end = head.find("\r\n");
    const std::string status_line(head.substr(0, line_end));
    // "HTTP/1.1 200 OK"
    const std::size_t sp1 = status_line.find(' ');
    const std::size_t sp2 = status_line.find(' ', sp1 + 1);
    r.status = std::stoi(status_line.substr(sp1 + 1, sp2 - sp1 - 1));
    if (sp2 != std::string::npos) r.reason = status_line.substr(sp2 + 1);
    while (line_end != std::string_view::npos) {
      const std::size_t start = line_end + 2;
      line_end = head.find("\r\n", start);
      const std::string line(head.substr(start, line_end - start));
      const std::size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      r.headers.emplace_back(line.substr(0, colon), std::string(strip(line.substr(colon + 1))));
    }
    return r;
  }

  /// What has arrived beyond the last response read, or the next bytes to arrive; nullopt once
  /// the connection has ended. For answers not framed by Content-Length (chunked, streamed).
  std::optional<std::string> read_some() {
    if (buffer_.empty() && !fill()) return std::nullopt;
    std::string out;
    out.swap(buffer_);
    return out;
  }

  /// True when the server has closed the connection (end of stream or reset), false when
  /// bytes arrive instead.
  bool wait_closed() {
    if (!buffer_.empty()) return false;
    return !fill();
  }

 private:
  bool fill() {
    char chunk[16384];
    long n;
    // With a receive timeout set, a signal (SIGCHLD from the server's own children) interrupts
    // the read even when its handler asks for restarts.
    do {
      errno = 0;
      n = ssl_ ? SSL_read(ssl_, chunk, sizeof chunk) : ::recv(fd_, chunk, sizeof chunk, 0);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  SSL* ssl_ = nullptr;
  std::string buffer_;
};

/// A request in wire form, with Host and (for a body) Content-Length added.
inline std::string http_request(std::string_view method, std::string_view target,
                                const std::vector<std::pair<std::string, std::string>>& headers,
                                std::string_view body = {}) {
  std::string out = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n";
  out += "Host: 127.0.0.1\r\n";
  for (const auto& [name, value] : headers)
    out += name + ": " + value + "\r\n";
  if (!body.empty() || method == "POST")
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "\r\n";
  out += body;
  return out;
}

/// A chunked body decoded (chunk extensions and trailers are not expected here).
inline std::string decode_chunked(std::string_view body) {
  std::string out;
  std::size_t pos = 0;
  while (pos < body.size()) {
    const std::size_t eol = body.find("\r\n", pos);
    if (eol == std::string_view::npos) break;
    const std::size_t size = std::stoul(std::string(body.substr(pos, eol - pos)), nullptr, 16);
    if (size == 0) break;
    out += body.substr(eol + 2, size);
    pos = eol + 2 + size + 2;
  }
  return out;
}

/// A whole response as read up to the end of the connection: the head, then the body decoded
/// when chunked, or cut to Content-Length. Throws std::runtime_error when it is not HTTP.
inline HttpResponse parse_response(std::string_view raw) {
  const std::size_t head_end = raw.find("\r\n\r\n");
  if (!raw.starts_with("HTTP/1.") || head_end == std::string_view::npos) {
    throw std::runtime_error("not an HTTP response: " + std::string(raw.substr(0, 200)));
  }
  HttpResponse r = Connection::parse_head(raw.substr(0, head_end));
  r.body = std::string(raw.substr(head_end + 4));
  if (auto te = r.header("Transfer-Encoding"); te && to_lower(*te) == "chunked") {
    r.body = decode_chunked(r.body);
  } else if (auto cl = r.header("Content-Length")) {
    r.body.resize(std::min(r.body.size(), static_cast<std::size_t>(std::stoul(*cl))));
  }
  return r;
}

/// A client TLS context that accepts any certificate (the tests' own self-signed ones), made
/// once per process.
inline SSL_CTX* insecure_tls_context() {
  static SSL_CTX* const ctx = [] {
    SSL_CTX* c = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);
    return c;
  }();
  return ctx;
}

/// One request on a fresh connection; throws when no complete response comes back.
inline HttpResponse round_trip(std::uint16_t port, std::string_view raw, SSL_CTX* tls = nullptr) {
  Connection c(port, tls);
  c.send(raw);
  std::optional<HttpResponse> r = c.read_response();
  if (!r) throw std::runtime_error("no response");
  return *r;
}

}  // namespace tolvan::testing
