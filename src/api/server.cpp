// The network side: listening, TLS, reading requests within their limits, handing runs to the
// worker pool and writing answers. What the answers say is decided in handlers.cpp.
//
// Each connection is a Session on a strand of its own. A session is in one of these states:
// waiting for the next request's headers (an idle keep-alive connection, or a slow client),
// reading a body, busy with a request (perhaps waiting for an execution), writing an answer.
// Only the first kind is closed by a graceful shutdown; the others are answered first.
//
// <utility> must come before the Boost headers: Boost 1.74's asio uses std::exchange without
// including it.

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "api/api.h"
#include "api/internal/handlers.h"
#include "api/internal/worker_pool.h"
#include "auth/auth.h"
#include "config/config.h"
#include "jobs/jobs.h"
#include "logger/logger.h"
#include "value/value.h"

#ifndef TOLVAN_VERSION
#define TOLVAN_VERSION "unknown"
#endif

namespace tolvan::api {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;

namespace detail {

namespace {

constexpr std::uint32_t kHeaderLimit = 16 * 1024;
constexpr std::uint64_t kBodyLimit = 1024 * 1024;
constexpr auto kHeaderTimeout = std::chrono::seconds(10);
constexpr auto kBodyTimeout = std::chrono::seconds(30);
constexpr auto kWriteTimeout = std::chrono::seconds(60);
constexpr auto kCloseTimeout = std::chrono::seconds(2);
// A streamed run's answer sends a comment line after this long without an event.
constexpr auto kKeepAlive = std::chrono::seconds(15);
// Events a client has not taken yet: past this much it is too slow, and is let go (the run goes
// on).
constexpr std::size_t kMaxPendingEvents = 16 * 1024 * 1024;
// Bytes received but not yet parsed. The parser consumes a body as it arrives, so only a chunk
// line or a trailer can pile up here (the header section has its own, smaller limit).
constexpr std::size_t kBufferLimit = 64 * 1024;
// After refusing a request whose body is still arriving, the rest is read and dropped for a
// while, so that closing does not reset the connection before the client has read the answer.
constexpr std::size_t kDrainLimit = 4 * 1024 * 1024;

using Message = http::request<http::string_body>;

std::string peer_address(const tcp::socket& socket) {
  error_code ec;
  const tcp::endpoint ep = socket.remote_endpoint(ec);
  if (ec) return "-";
  net::ip::address address = ep.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = net::ip::make_address_v4(net::ip::v4_mapped, address.to_v6());
  }
  return address.to_string();
}

bool is_http_parse_error(const error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_target).category();
}

// The header fields the layer reads (authentication, content type, correlation, the run's
// mode, cache validation); the others are not copied, so a header section of thousands of small
// fields costs one pass.
constexpr std::array<std::string_view, 7> kFieldsRead = {
    "Authorization", "X-API-Key", "Content-Type", "X-Correlation-ID",
    "Prefer",        "Accept",    "If-None-Match"};

auth::Headers fields_read(const Message::header_type& header) {
  auth::Headers headers;
  for (const auto& f : header) {
    for (const std::string_view name : kFieldsRead) {
      if (beast::iequals(f.name_string(), beast::string_view(name.data(), name.size()))) {
        std::string value(f.value());
        // Lists given in several fields are one list (RFC 9110 5.3).
        const bool list = name == "Prefer" || name == "Accept";
        if (const auto before = headers.find(name); list && before) {
          value = std::string(*before) + ", " + value;
        }
        headers.set(std::string(name), std::move(value));
        break;
      }
    }
  }
  return headers;
}

// Whether a header section frames its request unambiguously and names one caller. Refused:
// a transfer coding other than chunked alone (the length of the body would be guessed, and
// what follows it read as a request of its own), any transfer coding in HTTP/1.0, an HTTP/1.1
// request without exactly one Host, and two X-API-Key or two Authorization fields (which one
// would authenticate?).
bool framing_is_sound(const Message::header_type& header) {
  std::size_t hosts = 0;
  std::size_t keys = 0;
  std::size_t authorizations = 0;
  std::size_t codings = 0;
  std::string_view coding;
  for (const auto& f : header) {
    switch (f.name()) {
      case http::field::host:
        ++hosts;
        break;
      case http::field::authorization:
        ++authorizations;
        break;
      case http::field::transfer_encoding:
        ++codings;
        coding = std::string_view(f.value().data(), f.value().size());
        break;
      default:
        if (beast::iequals(f.name_string(), "X-API-Key")) ++keys;
    }
  }
  if (hosts > 1 || (header.version() >= 11 && hosts == 0)) return false;
  if (keys > 1 || authorizations > 1) return false;
  if (codings == 0) return true;
  return header.version() >= 11 && codings == 1 && to_lower(strip(coding)) == "chunked";
}

}  // namespace

class SessionBase : public std::enable_shared_from_this<SessionBase> {
 public:
  virtual ~SessionBase() = default;
  /// Closes the connection if it is between requests; otherwise the current request is
  /// answered and the connection closed after it.
  virtual void on_shutdown() = 0;
};

struct ServerSettings {
  explicit ServerSettings(const Services& used) : services(used) {}

  Services services;
  std::string host;
  std::uint16_t port = 0;
  bool tls = false;
  std::string cert;
  std::string key;
  std::size_t max_runs = 64;
  std::string version;
};

class Connections {
 public:
  explicit Connections(const ServerSettings& settings);
  Connections(const Connections&) = delete;
  Connections& operator=(const Connections&) = delete;

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  bool uses_tls() const { return tls_.has_value(); }

  /// Accepts and serves on the calling thread and a few helpers until the shutdown is done.
  void serve();
  /// Asks for a graceful shutdown; any thread.
  void request_shutdown();

  bool stopping() const { return stopping_.load(); }
  void add_session(SessionBase* key, const std::shared_ptr<SessionBase>& session);
  void remove_session(SessionBase* key);

  // Destroyed last: sessions unregister themselves while the io_context is torn down.
  std::mutex sessions_mutex_;
  std::unordered_map<SessionBase*, std::weak_ptr<SessionBase>> sessions_;
  Handlers handlers_;
  std::optional<ssl::context> tls_;
  net::io_context ioc_;
  net::strand<net::io_context::executor_type> accept_strand_;
  tcp::acceptor acceptor_;
  net::steady_timer retry_;
  // Destroyed first: waits for the executions still running.
  WorkerPool pool_;

 private:
  void do_accept();
  void on_accept(const error_code& ec, tcp::socket socket);
  void begin_shutdown();
  void run_loop() noexcept;

  std::atomic<bool> stopping_{false};
};

template <class Stream>
class Session final : public SessionBase {
 public:
  static constexpr bool kTls = !std::is_same_v<Stream, beast::tcp_stream>;

  template <class... Args>
  Session(Connections& connections, std::string peer, Args&&... args)
      : connections_(connections),
        peer_(std::move(peer)),
        stream_(std::forward<Args>(args)...),
        keepalive_(stream_.get_executor()) {}

  ~Session() override { connections_.remove_session(this); }

  void run() {
    connections_.add_session(this, shared_from_this());
    net::dispatch(stream_.get_executor(), [self = self_ptr()] { self->begin(); });
  }

  void on_shutdown() override {
    net::post(stream_.get_executor(), [self = self_ptr()] {
      if (self->state_ == State::Waiting) self->close_now();
    });
  }

 private:
  enum class State { Waiting, Reading, Busy, Writing, Closed };

  std::shared_ptr<Session> self_ptr() {
    return std::static_pointer_cast<Session>(shared_from_this());
  }
  beast::tcp_stream& lowest() { return beast::get_lowest_layer(stream_); }

  void begin() {
    if constexpr (kTls) {
      state_ = State::Waiting;
      lowest().expires_after(kHeaderTimeout);
      stream_.async_handshake(ssl::stream_base::server, [self = self_ptr()](error_code ec) {
        if (ec) return self->close_now();
        self->read_header();
      });
    } else {
      read_header();
    }
  }

  void read_header() {
    if (connections_.stopping()) return close_gracefully(false);
    state_ = State::Waiting;
    parser_.emplace();
    have_header_ = false;
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(kBodyLimit);
    lowest().expires_after(kHeaderTimeout);
    http::async_read_header(
        stream_, buffer_, *parser_,
        [self = self_ptr()](error_code ec, std::size_t) { self->on_header(ec); });
  }

  void on_header(const error_code& ec) {
    if (ec) return on_read_error(ec);
    arrived_ = Clock::now();
    state_ = State::Reading;
    if (!framing_is_sound(parser_->get().base())) return reject(400, "Bad request");
    // Taken now: the parser adds a chunked body's trailer fields to the same message, and only
    // the header section may authenticate, type or name a request.
    header_fields_ = fields_read(parser_->get().base());
    have_header_ = true;
    if (parser_->is_done()) return handle();
    if (beast::iequals(parser_->get()[http::field::expect], "100-continue")) {
      continue_ = std::make_shared<http::response<http::empty_body>>(http::status::continue_,
                                                                     parser_->get().version());
      lowest().expires_after(kWriteTimeout);
      http::async_write(stream_, *continue_, [self = self_ptr()](error_code wec, std::size_t) {
        self->continue_.reset();
        if (wec) return self->close_now();
        self->read_body();
      });
      return;
    }
    read_body();
  }

  void read_body() {
    lowest().expires_after(kBodyTimeout);
    http::async_read(stream_, buffer_, *parser_, [self = self_ptr()](error_code ec, std::size_t) {
      if (ec) return self->on_read_error(ec);
      self->handle();
    });
  }

  void on_read_error(const error_code& ec) {
    if (ec == http::error::header_limit) return reject(431, "Request header fields too large");
    if (ec == http::error::body_limit) return reject(413, "Request body too large");
    // An endless chunk line or trailer.
    if (ec == http::error::buffer_overflow) return reject(431, "Request header fields too large");
    if (ec == http::error::end_of_stream || ec == http::error::partial_message) {
      return close_now();
    }
    if (is_http_parse_error(ec)) return reject(400, "Bad request");
    close_now();  // timeout, reset, TLS failure, shutdown
  }

  Request to_request(Message& message) {
    Request request;
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    request.headers = have_header_ ? std::move(header_fields_) : fields_read(message.base());
    request.body = std::move(message.body());
    request.peer = peer_;
    request.arrived = arrived_;
    return request;
  }

  void reject(int status, std::string_view error) {
    if (state_ == State::Waiting) arrived_ = Clock::now();
    state_ = State::Busy;
    const Request partial = to_request(parser_->get());
    send(connections_.handlers_.reject(partial, status, error), true, true);
  }

  void handle() {
    state_ = State::Busy;
    Message message = parser_->release();
    keep_alive_ = message.keep_alive();
    version_ = message.version();
    std::variant<Response, RunJob, Deferred> outcome =
        connections_.handlers_.handle(to_request(message));
    if (auto* response = std::get_if<Response>(&outcome)) {
      return send(std::move(*response), !keep_alive_, false);
    }
    if (auto* later = std::get_if<Deferred>(&outcome)) return defer(std::move(*later));
    auto job = std::make_shared<RunJob>(std::get<RunJob>(std::move(outcome)));
    if (job->mode != RunMode::Sync) return start_long(job);
    auto answer = std::make_shared<Response>();
    // Keeps the io_context running while the execution has nothing pending on it.
    auto guard = net::make_work_guard(connections_.ioc_);
    const bool accepted = connections_.pool_.try_submit(
        [self = self_ptr(), job, answer] { *answer = self->connections_.handlers_.run(*job); },
        // Runs once the worker is free again, so the client can never be told the result
        // before it may start another run.
        [self = self_ptr(), answer, guard]() mutable {
          net::post(self->stream_.get_executor(),
                    [self, answer] { self->send(std::move(*answer), !self->keep_alive_, false); });
          guard.reset();
        });
    if (!accepted) send(connections_.handlers_.busy(*job), !keep_alive_, false);
  }

  // ----- answers given later, and long runs (asynchronous or streamed)

  void defer(Deferred later) {
    using Guard = net::executor_work_guard<net::io_context::executor_type>;
    auto guard = std::make_shared<Guard>(connections_.ioc_.get_executor());
    later.start([self = self_ptr(), guard](Response r) {
      net::post(self->stream_.get_executor(), [self, r = std::move(r)]() mutable {
        self->send(std::move(r), !self->keep_alive_, false);
      });
      guard->reset();
    });
  }

  // What a long run says, from its worker thread, brought onto this session's strand.
  class Channel final : public Responder {
   public:
    explicit Channel(std::shared_ptr<Session> session) : s_(std::move(session)) {}
    void answer(Response r) override {
      net::post(s_->stream_.get_executor(), [s = s_, r = std::move(r)]() mutable {
        s->send(std::move(r), !s->keep_alive_, false);
      });
    }
    void begin_stream(Response head) override {
      net::post(s_->stream_.get_executor(),
                [s = s_, head = std::move(head)]() mutable { s->start_stream(std::move(head)); });
    }
    void stream(std::string text) override { s_->push_events(std::move(text)); }
    void end_stream() override {
      net::post(s_->stream_.get_executor(), [s = s_] {
        s->stream_ending_ = true;
        s->pump_events();
      });
    }

   private:
    std::shared_ptr<Session> s_;
  };

  void start_long(const std::shared_ptr<RunJob>& job) {
    auto channel = std::make_shared<Channel>(self_ptr());
    auto guard = net::make_work_guard(connections_.ioc_);
    const bool accepted = connections_.pool_.try_submit(
        [self = self_ptr(), job, channel] { self->connections_.handlers_.run_long(*job, channel); },
        [guard]() mutable { guard.reset(); });
    if (!accepted) send(connections_.handlers_.busy(*job), !keep_alive_, false);
  }

  void start_stream(Response head) {
    state_ = State::Writing;
    streaming_ = true;
    stream_ending_ = false;
    chunked_ = version_ >= 11;  // an HTTP/1.0 client reads the events until the close
    if (!chunked_ || connections_.stopping()) keep_alive_ = false;
    auto res = std::make_shared<http::response<http::empty_body>>();
    res->version(version_);
    res->result(static_cast<unsigned>(head.status));
    for (const auto& [name, value] : head.headers)
      res->set(name, value);
    res->keep_alive(keep_alive_);
    if (chunked_) res->chunked(true);
    auto serializer = std::make_shared<http::response_serializer<http::empty_body>>(*res);
    stream_writing_ = true;
    last_event_ = Clock::now();
    lowest().expires_after(kWriteTimeout);
    http::async_write_header(stream_, *serializer,
                             [self = self_ptr(), res, serializer](error_code ec, std::size_t) {
                               self->stream_writing_ = false;
                               if (ec) return self->stream_failed();
                               self->lowest().expires_never();
                               self->pump_events();
                             });
  }

  // Any thread: queues events and makes sure they are written.
  void push_events(std::string text) {
    bool pump = false;
    bool too_slow = false;
    {
      std::lock_guard lock(events_mutex_);
      if (events_gone_) return;
      events_ += text;
      if (events_.size() > kMaxPendingEvents) {
        too_slow = true;
        events_gone_ = true;
        events_.clear();
      } else if (!events_posted_) {
        events_posted_ = pump = true;
      }
    }
    if (too_slow) {
      logger::logger.warning("A client of a streamed run reads too slowly; it is let go");
      net::post(stream_.get_executor(), [self = self_ptr()] { self->stream_failed(); });
    } else if (pump) {
      net::post(stream_.get_executor(), [self = self_ptr()] { self->pump_events(); });
    }
  }

  void pump_events() {
    if (!streaming_ || stream_writing_) return;
    std::string next;
    {
      std::lock_guard lock(events_mutex_);
      next.swap(events_);
      events_posted_ = false;
    }
    if (!next.empty()) return write_events(std::move(next));
    if (stream_ending_) return end_events();
    arm_keepalive();
  }

  void write_events(std::string text) {
    auto data = std::make_shared<std::string>(std::move(text));
    stream_writing_ = true;
    last_event_ = Clock::now();
    lowest().expires_after(kWriteTimeout);
    auto done = [self = self_ptr(), data](error_code ec, std::size_t) {
      self->stream_writing_ = false;
      if (ec) return self->stream_failed();
      self->lowest().expires_never();
      self->pump_events();
    };
    if (chunked_) {
      net::async_write(stream_, http::make_chunk(net::buffer(*data)), std::move(done));
    } else {
      net::async_write(stream_, net::buffer(*data), std::move(done));
    }
  }

  void arm_keepalive() {
    keepalive_.expires_at(last_event_ + kKeepAlive);
    keepalive_.async_wait([self = self_ptr()](error_code ec) {
      if (ec || !self->streaming_ || self->stream_writing_) return;
      if (Clock::now() - self->last_event_ < kKeepAlive) return self->arm_keepalive();
      self->push_events(": keep-alive\n\n");
    });
  }

  void end_events() {
    streaming_ = false;
    keepalive_.cancel();
    const bool close = !keep_alive_ || connections_.stopping();
    if (!chunked_) return close_gracefully(false);
    lowest().expires_after(kWriteTimeout);
    net::async_write(stream_, http::make_chunk_last(),
                     [self = self_ptr(), close](error_code ec, std::size_t) {
                       if (ec) return self->close_now();
                       if (close) return self->close_gracefully(false);
                       self->read_header();
                     });
  }

  // The client has gone (or is too slow): the run goes on, its events are dropped.
  void stream_failed() {
    {
      std::lock_guard lock(events_mutex_);
      events_gone_ = true;
      events_.clear();
    }
    streaming_ = false;
    keepalive_.cancel();
    close_now();
  }

  void send(Response r, bool close, bool drain) {
    if (connections_.stopping()) close = true;
    state_ = State::Writing;
    if (r.body_spool) return send_file(std::move(r), close, drain);
    auto res = std::make_shared<http::response<http::string_body>>();
    res->body() = std::move(r.body);
    write(res, r, close, drain);
  }

  // A large output goes out from its spool file: the connection holds a descriptor of it, not
  // its bytes, however slowly the client reads.
  void send_file(Response r, bool close, bool drain) {
    auto res = std::make_shared<http::response<http::file_body>>();
    error_code ec;
    beast::file_posix file;
    const int fd = r.body_spool->open_reader();
    if (fd >= 0) file.native_handle(fd);
    if (fd >= 0) res->body().reset(std::move(file), ec);
    if (fd < 0 || ec) {
      logger::logger.error("Internal error while sending an output: cannot open its spool file");
      Response failed;
      failed.status = 500;
      failed.headers = {{"Content-Type", "application/json"}};
      for (const auto& [name, value] : r.headers) {
        if (name == "X-Correlation-ID") failed.headers.emplace_back(name, value);
      }
      failed.body = "{\"error\": \"Internal error\"}";
      return send(std::move(failed), close, drain);
    }
    write(res, r, close, drain);
  }

  template <typename Body>
  void write(const std::shared_ptr<http::response<Body>>& res, const Response& r, bool close,
             bool drain) {
    res->version(version_);
    res->result(static_cast<unsigned>(r.status));
    if (r.reason) res->reason(*r.reason);
    for (const auto& [name, value] : r.headers)
      res->set(name, value);
    res->keep_alive(!close);
    res->prepare_payload();
    // A 304 has no body, and a Content-Length there would have to be the full answer's.
    if (r.status == 304) res->erase(http::field::content_length);
    lowest().expires_after(kWriteTimeout);
    http::async_write(stream_, *res,
                      [self = self_ptr(), res, close, drain](error_code ec, std::size_t) {
                        if (ec) return self->close_now();
                        if (close) return self->close_gracefully(drain);
                        self->read_header();
                      });
  }

  void close_gracefully(bool drain) {
    state_ = State::Closed;
    lowest().expires_after(kCloseTimeout);
    if constexpr (kTls) {
      (void)drain;
      stream_.async_shutdown([self = self_ptr()](error_code) { self->close_now(); });
    } else {
      error_code ec;
      lowest().socket().shutdown(tcp::socket::shutdown_send, ec);
      if (!drain || ec) return close_now();
      drained_ = 0;
      drain_some();
    }
  }

  void drain_some() {
    lowest().async_read_some(net::buffer(drain_buffer_),
                             [self = self_ptr()](error_code ec, std::size_t n) {
                               self->drained_ += n;
                               if (ec || self->drained_ >= kDrainLimit) return self->close_now();
                               self->drain_some();
                             });
  }

  void close_now() {
    state_ = State::Closed;
    error_code ec;
    lowest().socket().shutdown(tcp::socket::shutdown_both, ec);
    lowest().close();
  }

  Connections& connections_;
  std::string peer_;
  Stream stream_;
  beast::flat_buffer buffer_{kBufferLimit};
  std::optional<http::request_parser<http::string_body>> parser_;
  auth::Headers header_fields_;  // of the request being read, once its header section is in
  bool have_header_ = false;
  std::shared_ptr<http::response<http::empty_body>> continue_;
  State state_ = State::Waiting;
  Clock::time_point arrived_ = Clock::now();
  bool keep_alive_ = true;
  unsigned version_ = 11;
  std::array<char, 16 * 1024> drain_buffer_{};
  std::size_t drained_ = 0;
  // A streamed run's events: produced on its worker, written on this strand.
  net::steady_timer keepalive_;
  std::mutex events_mutex_;
  std::string events_;          // produced, not written yet
  bool events_posted_ = false;  // a pump_events is on its way
  bool events_gone_ = false;    // the client has gone: events are dropped
  bool streaming_ = false;      // strand only, from here on
  bool stream_writing_ = false;
  bool stream_ending_ = false;
  bool chunked_ = true;
  Clock::time_point last_event_;
};

using PlainSession = Session<beast::tcp_stream>;
using TlsSession = Session<beast::ssl_stream<beast::tcp_stream>>;

namespace {

ssl::context make_tls_context(const ServerSettings& settings) {
  if (settings.cert.empty() || settings.key.empty()) {
    throw std::runtime_error("SslEnabled is true but SslCert or SslKey is not set");
  }
  ssl::context ctx(ssl::context::tls_server);
  ctx.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                  ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  // An encrypted key fails at once instead of prompting on the terminal.
  ctx.set_password_callback(
      [](std::size_t, ssl::context::password_purpose) { return std::string(); });
  try {
    ctx.use_certificate_chain_file(settings.cert);
  } catch (const boost::system::system_error& e) {
    throw std::runtime_error("cannot load SslCert " + settings.cert + ": " + e.what());
  }
  try {
    ctx.use_private_key_file(settings.key, ssl::context::pem);
  } catch (const boost::system::system_error& e) {
    throw std::runtime_error("cannot load SslKey " + settings.key + ": " + e.what());
  }
  return ctx;
}

tcp::endpoint listen_endpoint(net::io_context& ioc, const ServerSettings& settings) {
  std::string host = settings.host;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  error_code ec;
  const net::ip::address address = net::ip::make_address(host, ec);
  if (!ec) return {address, settings.port};
  tcp::resolver resolver(ioc);
  const auto results = resolver.resolve(host, std::to_string(settings.port), ec);
  if (ec || results.empty()) {
    throw std::runtime_error("cannot listen on " + settings.host + ":" +
                             std::to_string(settings.port) + ": " +
                             (ec ? ec.message() : std::string("no address")));
  }
  return results.begin()->endpoint();
}

}  // namespace

Connections::Connections(const ServerSettings& settings)
    : handlers_(settings.services, settings.version),
      ioc_(static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 2U, 4U))),
      accept_strand_(net::make_strand(ioc_)),
      acceptor_(accept_strand_),
      retry_(accept_strand_),
      pool_(settings.max_runs) {
  if (settings.tls) tls_.emplace(make_tls_context(settings));
  const tcp::endpoint endpoint = listen_endpoint(ioc_, settings);
  error_code ec;
  acceptor_.open(endpoint.protocol(), ec);
  if (!ec) acceptor_.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acceptor_.bind(endpoint, ec);
  if (!ec) acceptor_.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    throw std::runtime_error("cannot listen on " + settings.host + ":" +
                             std::to_string(settings.port) + ": " + ec.message());
  }
}

void Connections::serve() {
  net::dispatch(accept_strand_, [this] { do_accept(); });
  const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 2U, 4U);
  std::vector<std::thread> helpers;
  for (unsigned i = 1; i < threads; ++i)
    helpers.emplace_back([this] { run_loop(); });
  run_loop();
  for (std::thread& t : helpers)
    t.join();
}

void Connections::run_loop() noexcept {
  for (;;) {
    try {
      ioc_.run();
      return;
    } catch (const std::exception& e) {
      logger::logger.error(std::string("HTTP server: unexpected failure: ") + e.what());
    } catch (...) {
      logger::logger.error("HTTP server: unexpected failure");
    }
  }
}

void Connections::request_shutdown() {
  net::post(accept_strand_, [this] { begin_shutdown(); });
}

void Connections::begin_shutdown() {
  if (stopping_.exchange(true)) return;
  // Those waiting for a job's end are answered now; the jobs themselves run to their end.
  handlers_.job_store().release_waiters();
  error_code ec;
  acceptor_.close(ec);
  retry_.cancel();
  std::vector<std::shared_ptr<SessionBase>> live;
  {
    std::lock_guard lock(sessions_mutex_);
    for (auto& [key, weak] : sessions_) {
      if (auto s = weak.lock()) live.push_back(std::move(s));
    }
  }
  for (auto& s : live)
    s->on_shutdown();
}

void Connections::do_accept() {
  acceptor_.async_accept(net::make_strand(ioc_), [this](error_code ec, tcp::socket socket) {
    on_accept(ec, std::move(socket));
  });
}

void Connections::on_accept(const error_code& ec, tcp::socket socket) {
  if (stopping_.load() || ec == net::error::operation_aborted) return;
  if (ec) {
    // Out of descriptors, for instance: try again shortly instead of spinning.
    logger::logger.warning("HTTP server: accept failed: " + ec.message());
    retry_.expires_after(std::chrono::milliseconds(100));
    retry_.async_wait([this](error_code wait_ec) {
      if (!wait_ec && !stopping_.load()) do_accept();
    });
    return;
  }
  error_code opt_ec;
  socket.set_option(tcp::no_delay(true), opt_ec);
  std::string peer = peer_address(socket);
  if (tls_) {
    std::make_shared<TlsSession>(*this, std::move(peer), std::move(socket), *tls_)->run();
  } else {
    std::make_shared<PlainSession>(*this, std::move(peer), std::move(socket))->run();
  }
  do_accept();
}

void Connections::add_session(SessionBase* key, const std::shared_ptr<SessionBase>& session) {
  std::lock_guard lock(sessions_mutex_);
  sessions_[key] = session;
}

void Connections::remove_session(SessionBase* key) {
  std::lock_guard lock(sessions_mutex_);
  sessions_.erase(key);
}

}  // namespace detail

struct Server::Runtime : detail::Connections {
  using Connections::Connections;
};

Server::Server(const config::Config& config, const auth::Auth& auth, executor::Executor& executor)
    : config_(config), auth_(auth), executor_(executor), version_(TOLVAN_VERSION) {}

Server::~Server() = default;

void Server::set_port(std::uint16_t port) {
  std::lock_guard lock(mutex_);
  port_ = port;
}

void Server::set_on_listening(std::function<void(std::uint16_t)> callback) {
  std::lock_guard lock(mutex_);
  on_listening_ = std::move(callback);
}

void Server::set_version(std::string version) {
  std::lock_guard lock(mutex_);
  version_ = std::move(version);
}

void Server::set_metrics(metrics::Metrics* metrics) {
  std::lock_guard lock(mutex_);
  metrics_ = metrics;
}

void Server::start() {
  detail::ServerSettings settings(detail::Services{config_, auth_, executor_, nullptr});
  std::function<void(std::uint16_t)> on_listening;
  {
    std::lock_guard lock(mutex_);
    if (shutdown_requested_ || runtime_) return;
    const config::Config& cfg = config_;
    const Value host = cfg.get("ListenAddress");
    settings.host = host.truthy() ? to_text(host) : std::string(config::kDefaultListenAddress);
    const Value port = cfg.get("ListenPort");
    settings.port = port_           ? *port_
                    : port.is_int() ? static_cast<std::uint16_t>(port.as_int())
                                    : static_cast<std::uint16_t>(config::kDefaultListenPort);
    settings.tls = cfg.get("SslEnabled") == Value(true);
    settings.cert = cfg.get("SslCert").truthy() ? to_text(cfg.get("SslCert")) : "";
    settings.key = cfg.get("SslKey").truthy() ? to_text(cfg.get("SslKey")) : "";
    const Value max_runs = cfg.get("MaxConcurrentRuns");
    settings.max_runs = max_runs.is_int() && max_runs.as_int() > 0
                            ? static_cast<std::size_t>(max_runs.as_int())
                            : 64;
    settings.version = version_;
    settings.services.metrics = metrics_;
    on_listening = on_listening_;
  }

  auto runtime = std::make_shared<Runtime>(settings);
  {
    std::lock_guard lock(mutex_);
    if (shutdown_requested_) return;
    runtime_ = runtime;
  }
  const std::uint16_t port = runtime->port();
  bound_port_.store(port);
  logger::logger.info(std::string("Listening on ") + (runtime->uses_tls() ? "https" : "http") +
                      "://" + settings.host + ":" + std::to_string(port));
  if (on_listening) {
    try {
      on_listening(port);
    } catch (...) {
      bound_port_.store(0);
      std::lock_guard lock(mutex_);
      runtime_.reset();
      throw;
    }
  }

  runtime->serve();

  bound_port_.store(0);
  std::lock_guard lock(mutex_);
  runtime_.reset();
}

void Server::graceful_shutdown() noexcept {
  try {
    std::lock_guard lock(mutex_);
    shutdown_requested_ = true;
    if (runtime_) runtime_->request_shutdown();
  } catch (...) {
  }
}

}  // namespace tolvan::api
