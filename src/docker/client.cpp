// The engine's API calls over the transport of internal/http.h.

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "docker/docker.h"
#include "docker/internal/http.h"
#include "docker/internal/wire.h"
#include "value/json.h"
#include "value/value.h"

namespace tolvan::docker {
namespace {

// Stored as the endpoint prefix by engine_endpoint, so every path built in this file starts after
// the version, for example "/_ping" or "/containers/create".
constexpr std::string_view kApiPrefix = "/v1.41";

using Request = detail::HttpCall;
using Response = detail::HttpReply;

// An unset variable and one set to the empty string both come back empty, so callers treat them
// the same.
std::string env_or_empty(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

// A 404 becomes NotFound; any other status becomes ApiError carrying that status. Both use the
// text that engine_message builds from the status and body.
[[noreturn]] void throw_for_status(int status, const std::string& body) {
  const std::string message = detail::engine_message(status, body);
  if (status == 404) throw NotFound(message);
  throw ApiError(status, message);
}

// A parse failure is reported as ApiError with status 200, because only replies that already
// passed the status checks reach here; `what` names the call in the message.
Value parse_reply(const std::string& what, const std::string& body) {
  try {
    return parse_json(body);
  } catch (const JsonError& e) {
    throw ApiError(200, "unreadable answer from the container engine to " + what + ": " + e.what());
  }
}

}  // namespace

// Built fresh by Client::transport for each API call. It holds the Client's settings and pool by
// reference, so it must not outlive the Client that made it.
class Transport {
 public:
  Transport(const Settings& settings, detail::ConnectionPool& pool)
      : settings_(settings), pool_(pool) {}

  Response perform(const Request& req) const { return pool_.perform(req); }

  // A call that must answer with a success status; throws for any other.
  Response expect_success(const Request& req) const {
    // Only 2xx passes. For example, a 409 throws ApiError(409, ...) and a 404 throws NotFound.
    Response response = perform(req);
    if (response.status < 200 || response.status >= 300)
      throw_for_status(response.status, response.body);
    return response;
  }

  // Bounds the whole call by request_timeout_seconds; used for calls that answer at once.
  Request short_call(std::string method, std::string path) const {
    Request req;
    req.method = std::move(method);
    req.path = std::move(path);
    req.total_timeout = settings_.request_timeout_seconds;
    return req;
  }

  // Sets only stall_timeout, not total_timeout, so long pulls and log streams are bounded by
  // stalls instead. Callers such as pull may add a total_timeout afterwards.
  Request stream_call(std::string method, std::string path) const {
    Request req;
    req.method = std::move(method);
    req.path = std::move(path);
    req.stall_timeout = settings_.stall_timeout_seconds;
    return req;
  }

 private:
  const Settings& settings_;
  detail::ConnectionPool& pool_;
};

namespace {

// Only the id is URL-encoded; `rest` is appended as given, so it may carry a query string such as
// "?force=1&v=1".
std::string container_path(const std::string& id, std::string_view rest) {
  return "/containers/" + detail::url_encode(id) + std::string(rest);
}

// Cmd is sent only when a command is given and splits into at least one word, so an empty command
// keeps the image's default. Env and HostConfig.Binds are always sent, possibly as empty arrays.
// Each bind becomes host:container:mode, e.g. "/data:/mnt:ro".
std::string create_body(const RunOptions& options) {
  Mapping config;
  config.set("Image", options.image);
  if (options.command) {
    std::vector<std::string> words = split_command(*options.command);
    if (!words.empty()) {
      Sequence cmd;
      for (auto& w : words)
        cmd.emplace_back(std::move(w));
      config.set("Cmd", Value(std::move(cmd)));
    }
  }
  Sequence env;
  for (const auto& [name, value] : options.environment)
    env.emplace_back(name + "=" + value);
  config.set("Env", Value(std::move(env)));
  Mapping host;
  Sequence binds;
  for (const Bind& b : options.binds)
    binds.emplace_back(b.host + ":" + b.container + ":" + b.mode);
  host.set("Binds", Value(std::move(binds)));
  if (options.network_mode) host.set("NetworkMode", *options.network_mode);
  if (options.tty) config.set("Tty", true);
  config.set("HostConfig", Value(std::move(host)));
  return to_json(Value(std::move(config)));
}

}  // namespace

// An empty or unset DOCKER_HOST keeps the default host. A non-empty DOCKER_TLS_VERIFY turns on
// both peer verification and TLS. Certificates are looked up only when TLS is on, in
// DOCKER_CERT_PATH or else $HOME/.docker. A file that is absent or not a regular file leaves its
// setting empty, and the error_code overload keeps a bad directory from throwing.
Settings Settings::from_env() {
  Settings s;
  const std::string host = env_or_empty("DOCKER_HOST");
  if (!host.empty()) s.host = host;
  s.verify_peer = !env_or_empty("DOCKER_TLS_VERIFY").empty();
  s.tls = s.verify_peer || !env_or_empty("DOCKER_TLS").empty();
  if (!s.tls) return s;
  std::filesystem::path dir = env_or_empty("DOCKER_CERT_PATH");
  if (dir.empty()) dir = std::filesystem::path(env_or_empty("HOME")) / ".docker";
  auto existing = [&dir](const char* name) {
    std::error_code ec;
    const auto p = dir / name;
    return std::filesystem::is_regular_file(p, ec) ? p.string() : std::string();
  };
  s.ca_cert = existing("ca.pem");
  s.client_cert = existing("cert.pem");
  s.client_key = existing("key.pem");
  return s;
}

namespace detail {

Endpoint engine_endpoint(const Settings& settings) {
  const std::string& host = settings.host;
  Endpoint endpoint;
  endpoint.prefix = kApiPrefix;
  if (host.rfind("unix://", 0) == 0) {
    endpoint.socket_path = host.substr(7);
    if (endpoint.socket_path.empty() || endpoint.socket_path.front() != '/') {
      throw Error("invalid container engine host '" + host + "': expected unix:///absolute/path");
    }
    endpoint.authority = "localhost";
    return endpoint;
  }
  if (host.rfind("tcp://", 0) != 0) {
    throw Error("unsupported container engine host '" + host +
                "': expected unix:///path or tcp://host:port");
  }
  std::string authority = host.substr(6);
  while (!authority.empty() && authority.back() == '/')
    authority.pop_back();
  const std::size_t bracket = authority.rfind(']');
  const std::size_t colon = authority.rfind(':');
  // A colon counts as the port separator only if it comes after any ']', so the colons inside a
  // bracketed IPv6 address are not read as a port.
  const bool has_port =
      colon != std::string::npos && (bracket == std::string::npos || colon > bracket);
  endpoint.host = has_port ? authority.substr(0, colon) : authority;
  endpoint.port = has_port ? authority.substr(colon + 1) : (settings.tls ? "2376" : "2375");
  if (endpoint.host.size() >= 2 && endpoint.host.front() == '[' && endpoint.host.back() == ']') {
    endpoint.host = endpoint.host.substr(1, endpoint.host.size() - 2);
  }
  // Rejects an empty host or port, and any path, query, fragment, user part or space left in the
  // authority.
  if (endpoint.host.empty() || endpoint.port.empty() ||
      authority.find_first_of("/?#@ ") != std::string::npos) {
    throw Error("invalid container engine host '" + host + "': expected tcp://host:port");
  }
  endpoint.authority = has_port ? authority : authority + ":" + endpoint.port;
  return endpoint;
}

}  // namespace detail

// pool_ is built from the member settings_, not from the moved-from parameter, so settings_ must
// be initialised first. A bad host makes engine_endpoint throw, so no Client is built.
Client::Client(Settings settings)
    : settings_(std::move(settings)),
      pool_(std::make_shared<detail::ConnectionPool>(settings_,
                                                     detail::engine_endpoint(settings_))) {}

Transport Client::transport() const {
  return Transport(settings_, *pool_);
}

// Pings before returning, so an unreachable engine surfaces here as the ping's exception and no
// client is returned.
std::shared_ptr<Client> Client::from_env() {
  auto client = std::make_shared<Client>(Settings::from_env());
  client->ping();
  return client;
}

// Creates the client on first use under the mutex, with make_ if set, else from_env. If creation
// throws, client_ stays empty and the next call tries again.
std::shared_ptr<Client> CachedClient::get() {
  std::lock_guard lock(mutex_);
  if (!client_) client_ = make_ ? make_() : Client::from_env();
  return client_;
}

// The next get builds a new client; callers still holding the old shared_ptr keep using it.
void CachedClient::reset() {
  std::lock_guard lock(mutex_);
  client_.reset();
}

void Client::ping() const {
  Transport t = transport();
  t.expect_success(t.short_call("GET", "/_ping"));
}

Value Client::inspect_image(const std::string& image) const {
  Transport t = transport();
  const Response r =
      t.perform(t.short_call("GET", "/images/" + detail::url_encode(image, "/:@") + "/json"));
  // Checked before throw_for_status so a missing image raises ImageNotFound rather than the
  // generic NotFound.
  if (r.status == 404) throw ImageNotFound(detail::engine_message(404, r.body));
  if (r.status < 200 || r.status >= 300) throw_for_status(r.status, r.body);
  return parse_reply("image inspect", r.body);
}

// A negative timeout is clamped to 0. The X-Registry-Auth header is added only when stored
// credentials match the image's registry.
void Client::pull(const std::string& image, std::optional<double> timeout_seconds) const {
  Transport t = transport();
  const auto [repo, tag] = detail::split_image_reference(image);
  Request req = t.stream_call("POST", "/images/create?fromImage=" + detail::url_encode(repo) +
                                          "&tag=" + detail::url_encode(tag));
  if (timeout_seconds) req.total_timeout = std::max(0.0, *timeout_seconds);
  const std::optional<detail::RegistryCredentials> credentials =
      detail::find_credentials(detail::credentials_file(), detail::registry_of(image));
  if (credentials) {
    req.headers.push_back("X-Registry-Auth: " + detail::registry_auth_header(*credentials));
  }
  const Response r = t.expect_success(req);
  // A pull can answer 2xx and still report failure inside the streamed body, so the body is
  // checked as well.
  if (auto error = detail::pull_stream_error(r.body))
    throw ApiError(static_cast<int>(r.status), *error);
}

// Creates the container. A 404 whose message names a missing image triggers one pull and one retry
// of the same create; any other 404 is NotFound. A failed pull is reported as ImageNotFound with
// both messages.
Container Client::run(const RunOptions& options,
                      const std::function<void(const std::string&)>& left_behind) const {
  Transport t = transport();
  Request create = t.short_call("POST", "/containers/create");
  create.body = create_body(options);

  Response r = t.perform(create);
  if (r.status == 404) {
    const std::string missing = detail::engine_message(404, r.body);
    if (!detail::is_missing_image_message(missing)) throw NotFound(missing);
    try {
      pull(options.image);
    } catch (const ApiError& e) {
      throw ImageNotFound(missing + " (pull failed: " + e.what() + ")");
    }
    r = t.perform(create);
    if (r.status == 404) {
      const std::string message = detail::engine_message(404, r.body);
      if (detail::is_missing_image_message(message)) throw ImageNotFound(message);
      throw NotFound(message);
    }
  }
  if (r.status < 200 || r.status >= 300) throw_for_status(r.status, r.body);
  const Value created = parse_reply("container create", r.body);
  const Value* id_value = created.find("Id");
  // The Id must be a non-empty string; anything else is treated as a malformed reply.
  if (id_value == nullptr || !id_value->is_string() || id_value->as_string().empty()) {
    throw ApiError(static_cast<int>(r.status), "the container engine returned no container id");
  }

  Container container{id_value->as_string(), Value()};
  try {
    const Response started =
        t.perform(t.short_call("POST", container_path(container.id, "/start")));
    // 304: already running, which is what we asked for.
    if (started.status != 304 && (started.status < 200 || started.status >= 300)) {
      throw_for_status(started.status, started.body);
    }
    container.attrs = inspect_container(container.id);
  } catch (...) {
    try {
      remove(container.id, true);
    } catch (const Error&) {
      // The original failure is the one worth reporting; the container is the caller's to
      // remove once the engine is back.
      if (left_behind) left_behind(container.id);
    }
    throw;
  }
  return container;
}

// The request is built by hand, so it gets no request_timeout; without timeout_seconds the call
// lasts until the engine answers, which for wait is when the container stops.
Value Client::wait(const std::string& id, std::optional<double> timeout_seconds) const {
  Transport t = transport();
  Request req;
  req.method = "POST";
  req.path = container_path(id, "/wait");
  if (timeout_seconds) req.total_timeout = std::max(0.0, *timeout_seconds);
  const Response r = t.expect_success(req);
  Value result = parse_reply("container wait", r.body);
  const Value* error = result.find("Error");
  // A non-null Error in a 2xx reply still fails; its Message is used when truthy, otherwise the
  // whole Error object as JSON.
  if (error != nullptr && !error->is_null()) {
    const Value* message = error->find("Message");
    std::string text =
        message != nullptr && message->truthy() ? to_text(*message) : to_json(*error);
    throw ApiError(static_cast<int>(r.status), "waiting for container " + id + " failed: " + text);
  }
  return result;
}

void Client::kill(const std::string& id) const {
  Transport t = transport();
  t.expect_success(t.short_call("POST", container_path(id, "/kill")));
}

// Collects one stream in memory. The number given to LogReader, 1 for stdout and 2 for stderr,
// selects the stream. The sink captures a local reader, and finish is called only after the
// request has ended.
std::string Client::logs(const std::string& id, LogStream stream) const {
  Transport t = transport();
  const bool out = stream == LogStream::Stdout;
  Request req = t.stream_call(
      "GET", container_path(id, out ? "/logs?stdout=1&stderr=0" : "/logs?stdout=0&stderr=1"));
  detail::LogReader reader(out ? 1 : 2);
  req.sink = [&reader](std::string_view chunk) { reader.feed(chunk); };
  t.expect_success(req);
  return reader.finish();
}

// Inspects the container first: a TTY container's log is raw and goes straight to the sink, while
// other logs go through the demuxer and the sink is called only when a chunk produced output. With
// follow the stream stays open until the engine closes it, bounded only by the stall timeout.
void Client::logs(const std::string& id, LogStream stream,
                  const std::function<void(std::string_view)>& sink, bool follow) const {
  const Value attrs = inspect_container(id);
  const Value* config = attrs.find("Config");
  const Value* tty = config != nullptr ? config->find("Tty") : nullptr;
  const bool raw = tty != nullptr && tty->truthy();

  Transport t = transport();
  const bool out = stream == LogStream::Stdout;
  std::string path = out ? "/logs?stdout=1&stderr=0" : "/logs?stdout=0&stderr=1";
  if (follow) path += "&follow=1";
  Request req = t.stream_call("GET", container_path(id, path));
  detail::LogDemuxer demux(out ? 1 : 2);
  if (raw) {
    req.sink = sink;
  } else {
    req.sink = [&](std::string_view chunk) {
      demux.feed(chunk);
      if (!demux.output().empty()) sink(demux.take());
    };
  }
  t.expect_success(req);
}

Value Client::inspect_container(const std::string& id) const {
  Transport t = transport();
  const Response r = t.expect_success(t.short_call("GET", container_path(id, "/json")));
  return parse_reply("container inspect", r.body);
}

void Client::remove(const std::string& id, bool force) const {
  Transport t = transport();
  // v=1 also removes the container's anonymous volumes; force=1 removes it even while running,
  // which run relies on when cleaning up.
  t.expect_success(t.short_call("DELETE", container_path(id, force ? "?force=1&v=1" : "?v=1")));
}

void Client::remove_image(const std::string& image) const {
  Transport t = transport();
  const Response r =
      t.perform(t.short_call("DELETE", "/images/" + detail::url_encode(image, "/:@")));
  // As in inspect_image, a 404 is ImageNotFound rather than NotFound.
  if (r.status == 404) throw ImageNotFound(detail::engine_message(404, r.body));
  if (r.status < 200 || r.status >= 300) throw_for_status(r.status, r.body);
}

}  // namespace tolvan::docker
