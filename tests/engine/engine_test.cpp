// Container aliases against a real container engine (DOCKER_HOST). Skipped when no engine
// answers, unless TOLVAN_REQUIRE_ENGINE=1 makes that a failure.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <future>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/scoped.h"
#include "tests/e2e/support.h"

namespace tolvan::e2e {
namespace {

constexpr const char* kImage = "localhost/gwtest-busybox:latest";

// One HTTP/1.0 request on the engine's unix socket; the whole answer, or "" when the socket
// does not answer.
std::string engine_call(const std::string& socket_path, const std::string& method,
                        const std::string& target) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (fd < 0 || socket_path.size() >= sizeof addr.sun_path) {
    if (fd >= 0) ::close(fd);
    return "";
  }
  std::memcpy(addr.sun_path, socket_path.c_str(), socket_path.size() + 1);
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const std::string req = method + " " + target + " HTTP/1.0\r\nHost: engine\r\n\r\n";
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
      char buf[4096];
      ssize_t n;
      while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0)
        answer.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return answer;
}

bool pings(const std::string& socket_path) {
  return engine_call(socket_path, "GET", "/_ping").find(" 200 ") != std::string::npos;
}

// The unix socket DOCKER_HOST names, or "" for any other kind of host.
std::string engine_socket() {
  const char* host = getenv("DOCKER_HOST");
  if (host == nullptr || std::strncmp(host, "unix://", 7) != 0) return "";
  return host + 7;
}

bool engine_answers() {
  return pings(engine_socket());
}

// An environment variable, or `fallback` when it is unset or empty.
std::string env_or(const char* name, const std::string& fallback) {
  const char* v = getenv(name);
  return v != nullptr && *v != '\0' ? std::string(v) : fallback;
}

// The local registry the test engine comes with (host:port on loopback), for pulls.
const std::string kRegistry = env_or("TOLVAN_TEST_REGISTRY", "127.0.0.1:5000");

std::uint16_t port_of(const std::string& host_port) {
  return static_cast<std::uint16_t>(std::stoi(host_port.substr(host_port.rfind(':') + 1)));
}

std::string to_lower_copy(std::string text) {
  for (char& c : text)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

bool registry_answers() {
  try {
    return http(port_of(kRegistry), "GET", "/v2/").status == 200;
  } catch (const std::exception&) {
    return false;
  }
}

// A second way into the same engine (same storage and containers) on a socket of its own,
// which a test may stop and start again without disturbing the tests that use DOCKER_HOST:
// with podman a second API service (it needs the configuration `scripts/container-engine/up`
// leaves beside its socket); with Docker, whose daemon cannot drop one of its sockets, a relay
// in this process that forwards every connection to the engine's socket and, when stopped,
// cuts them all and stops listening.
class SecondService {
 public:
  explicit SecondService(fs::path socket) : socket_(std::move(socket)) {}
  ~SecondService() { stop(); }
  SecondService(const SecondService&) = delete;
  SecondService& operator=(const SecondService&) = delete;

  const fs::path& socket() const { return socket_; }

  bool start() {
    if (!fs::exists(engine_dir() / "containers.conf")) return start_relay();
    const fs::path dir = engine_dir();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setenv("CONTAINERS_CONF", (dir / "containers.conf").c_str(), 1);
      ::setenv("CONTAINERS_STORAGE_CONF", (dir / "storage.conf").c_str(), 1);
      ::setenv("CONTAINERS_REGISTRIES_CONF", (dir / "registries.conf").c_str(), 1);
      const std::string log = socket_.string() + ".log";
      const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      if (fd >= 0) {
        ::dup2(fd, 1);
        ::dup2(fd, 2);
      }
      const std::string url = "unix://" + socket_.string();
      ::execlp("podman", "podman", "system", "service", "--time=0", url.c_str(),
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
    return pid_ > 0 && eventually([&] { return pings(socket_); });
  }

  void stop() {
    stop_relay();
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  static fs::path engine_dir() { return fs::path(engine_socket()).parent_path(); }

  bool start_relay() {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, socket_.c_str(), socket_.string().size() + 1);
    fs::remove(socket_);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 16) != 0) {
      return false;
    }
    stopping_ = false;
    // The engine's socket now: DOCKER_HOST may name this relay while the gateway starts.
    acceptor_ = std::thread([this, path = engine_socket()] {
      for (;;) {
        const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) return;  // the listener was shut down
        const int engine = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un to{};
        to.sun_family = AF_UNIX;
        std::memcpy(to.sun_path, path.c_str(), path.size() + 1);
        if (::connect(engine, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
          ::close(engine);
          ::close(client);
          continue;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) {
          ::close(engine);
          ::close(client);
          return;
        }
        open_.push_back(client);
        open_.push_back(engine);
        pumps_.emplace_back([client, engine] { pump(client, engine); });
      }
    });
    return pings(socket_);
  }

  // Copies bytes both ways until either side closes (or is shut down by stop_relay).
  static void pump(int a, int b) {
    pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    char buf[65536];
    for (;;) {
      if (::poll(fds, 2, -1) < 0) return;
      for (int i = 0; i < 2; ++i) {
        if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        const ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
        if (n <= 0) {
          ::shutdown(fds[1 - i].fd, SHUT_RDWR);
          return;
        }
        if (::send(fds[1 - i].fd, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) return;
      }
    }
  }

  void stop_relay() {
    if (listener_ < 0) return;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
      for (const int fd : open_)
        ::shutdown(fd, SHUT_RDWR);
    }
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    for (std::thread& t : pumps_)
      t.join();
    for (const int fd : open_)
      ::close(fd);
    ::close(listener_);
    listener_ = -1;
    open_.clear();
    pumps_.clear();
    fs::remove(socket_);
  }

  fs::path socket_;
  pid_t pid_ = -1;
  int listener_ = -1;
  std::thread acceptor_;
  std::mutex mutex_;
  bool stopping_ = false;
  std::vector<int> open_;
  std::vector<std::thread> pumps_;
};

// The id and state of every container whose description mentions `token`.
std::vector<std::pair<std::string, std::string>> containers_with(const std::string& token) {
  const std::string answer = engine_call(engine_socket(), "GET", "/v1.41/containers/json?all=1");
  const std::size_t body = answer.find("\r\n\r\n");
  std::vector<std::pair<std::string, std::string>> found;
  if (body == std::string::npos) return found;
  for (const nlohmann::json& c : nlohmann::json::parse(answer.substr(body + 4))) {
    if (c.dump().find(token) == std::string::npos) continue;
    found.emplace_back(c.value("Id", ""), c.value("State", ""));
  }
  return found;
}

class Engine : public ::testing::Test {
 protected:
  void SetUp() override {
    if (engine_answers()) return;
    const char* require = getenv("TOLVAN_REQUIRE_ENGINE");
    if (require != nullptr && std::string(require) == "1") {
      FAIL() << "TOLVAN_REQUIRE_ENGINE=1 but no engine answers on DOCKER_HOST";
    }
    GTEST_SKIP() << "no container engine on DOCKER_HOST";
  }

  static void add_container_aliases(Gateway& gw) {
    gw.add_config("ContainerNetwork none");
    gw.write("aliases.d/boxed.yaml", std::string(R"(- name: boxed
  type: container
  mode: inline
  image: )") + kImage + R"(
  parameters:
    word:
      validator: "[a-z ]{1,20}"
  command: "echo {shell_quote(word)}"
  timeout: 60
  output:
    single_value:
      source: "%stdOut"
      content-type: text/plain
- name: boxed-exit
  type: container
  mode: inline
  image: )" + kImage + R"(
  command: "sh -c 'echo out; echo err >&2; exit 3'"
  timeout: 60
  exitCodeMap:
    3: {status: 409, text: Three from a container}
  output:
    multiple_values:
      - {parameter_name: out, source: "%stdOut"}
      - {parameter_name: err, source: "%stdErr"}
      - {parameter_name: code, source: "%exitCode"}
)");
    gw.write("auth.d/boxes.yaml",
             "- username: boxer\n  api_keys: [box-key]\n"
             "  aliases: [boxed, boxed-exit]\n");
  }
};

TEST_F(Engine, ContainerAliasesRunAndAreAudited) {
  Gateway gw;
  add_container_aliases(gw);
  ASSERT_TRUE(gw.start()) << gw.err();

  HttpResponse r = gw.request("POST", "/run/boxed?word=two%20words",
                              {{"X-API-Key", "box-key"}, {"X-Correlation-ID", "engine-1"}});
  ASSERT_EQ(r.status, 200) << r.body << "\n" << gw.app_log();
  EXPECT_EQ(r.body, "two words\n");

  r = gw.run_alias("boxed-exit", "box-key");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.reason, "Three from a container");
  EXPECT_NE(r.body.find("\"code\": 3"), std::string::npos) << r.body;

  const std::regex line(
      R"(cid=engine-1 user=boxer alias=boxed status=200 code=OK duration=\d+ms exitcode=0 containerid=\w+ imageid=\S+)");
  EXPECT_TRUE(eventually([&] { return std::regex_search(gw.audit_log(), line); }))
      << gw.audit_log();
  gw.signal(SIGTERM);
  EXPECT_EQ(gw.wait_exit(), 0);
}

TEST_F(Engine, ContainerModeStartsWhenTheEngineAnswers) {
  Gateway gw;
  add_container_aliases(gw);
  ASSERT_TRUE(gw.start({"--container", "1"})) << gw.err();
  const std::string log = gw.app_log();
  EXPECT_NE(log.find("INFO tolvan Running on container (configured)"), std::string::npos) << log;
  EXPECT_NE(log.find("WARNING tolvan Tolvan is running in a container but ExternalDir is not set"),
            std::string::npos)
      << log;
  EXPECT_EQ(gw.run_alias("boxed?word=inside", "box-key").body, "inside\n");
}

TEST_F(Engine, StartupPrefetchPullsOrRefusesToStart) {
  if (!registry_answers()) GTEST_SKIP() << "no local registry on " << kRegistry;
  {
    Gateway gw;
    gw.add_config("PrefetchImage on-start");
    gw.write("aliases.d/pulled.yaml", R"(name: pulled
type: container
mode: inline
image: )" + kRegistry + R"(/gwtest-busybox:latest
output: {single_value: {source: "%stdOut", content-type: text/plain}}
)");
    ASSERT_TRUE(gw.start()) << gw.err();
    EXPECT_NE(gw.app_log().find("Pulled image '" + kRegistry +
                                "/gwtest-busybox:latest' at startup (prefetch)"),
              std::string::npos)
        << gw.app_log();
  }
  Gateway gw;
  gw.write("aliases.d/missing.yaml", R"(name: missing
type: container
mode: inline
image: )" + kRegistry + R"(/gwtest-no-such-image:latest
prefetchImage: on-start
output: {single_value: {source: "%stdOut", content-type: text/plain}}
)");
  EXPECT_EQ(gw.run({"--config", gw.write_config().string()}), 1);
  EXPECT_EQ(gw.err().rfind("ERROR: Failed to prefetch image '" + kRegistry +
                               "/gwtest-no-such-image:latest' at startup: ",
                           0),
            0u)
      << gw.err();
  EXPECT_FALSE(fs::exists(gw.path("tolvan.pid")));
}

// The engine's API service goes away while a container runs. The request is answered with a
// failure at once, the run directory is removed, and the container the engine could not
// remove then is removed once the service is back.
TEST_F(Engine, EngineStoppedMidRunLeavesNoContainerOnceItIsBack) {
  Gateway gw;
  SecondService service(gw.path("engine.sock"));
  ASSERT_TRUE(service.start()) << read_file(gw.path("engine.sock.log"));

  const std::string token =
      "stopped-engine-" + std::to_string(::getpid()) + "-" + std::to_string(gw.port());
  gw.add_config("ContainerNetwork none");
  // The engine runs on this host, so SharedDir is its own host-side path.
  gw.add_config("ExternalDir " + gw.path("shared").string());
  gw.write("aliases.d/long.yaml", std::string(R"(name: long
type: container
mode: inline
image: )") + kImage + R"(
command: "sh -c 'sleep 60 || echo )" + token +
                                      R"('"
timeout: 90
volumes:
  - {source: "scratch/", location: /scratch/}
output:
  single_value: {source: "%stdOut", content-type: text/plain}
)");
  gw.write("auth.d/long.yaml", "- username: waiter\n  api_keys: [long-key]\n  aliases: [long]\n");
  const std::string old_host = getenv("DOCKER_HOST");
  ::setenv("DOCKER_HOST", ("unix://" + service.socket().string()).c_str(), 1);
  const bool started = gw.start();
  ::setenv("DOCKER_HOST", old_host.c_str(), 1);
  ASSERT_TRUE(started) << gw.err() << gw.app_log();

  std::future<HttpResponse> answer = std::async(std::launch::async, [&] {
    return gw.request("POST", "/run/long",
                      {{"X-API-Key", "long-key"}, {"X-Correlation-ID", "stopped-engine"}});
  });
  ASSERT_TRUE(eventually([&] {
    const auto found = containers_with(token);
    return found.size() == 1 && found[0].second == "running";
  })) << gw.app_log()
      << (answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready ? answer.get().body
                                                                                : "");
  EXPECT_TRUE(fs::exists(gw.path("shared/stopped-engine")));
  service.stop();

  ASSERT_EQ(answer.wait_for(std::chrono::seconds(30)), std::future_status::ready)
      << "the request waited for the container although the engine had gone";
  const HttpResponse r = answer.get();
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_EQ(r.body, R"({"error": "Execution failed"})");
  EXPECT_FALSE(fs::exists(gw.path("shared/stopped-engine")));
  EXPECT_TRUE(gw.log_shows("retrying in the background"));
  ASSERT_EQ(containers_with(token).size(), 1u) << "the engine kept the container while away";

  ASSERT_TRUE(service.start()) << read_file(gw.path("engine.sock.log"));
  EXPECT_TRUE(eventually([&] { return containers_with(token).empty(); }, std::chrono::seconds(40)))
      << gw.app_log();
  EXPECT_TRUE(gw.log_shows("left behind while the engine could not remove it"));
  gw.signal(SIGTERM);
  EXPECT_EQ(gw.wait_exit(), 0);
}

// A new tag of gwtest-busybox in the test registry (a copy of the manifest of "latest"), so
// tests running side by side never pull or remove each other's image; "" on failure.
std::string fresh_tag() {
  const std::uint16_t port = port_of(kRegistry);
  const std::string manifests = "/v2/gwtest-busybox/manifests/";
  try {
    const HttpResponse latest = http(port, "GET", manifests + "latest",
                                     {{"Accept",
                                       "application/vnd.oci.image.manifest.v1+json, "
                                       "application/vnd.docker.distribution.manifest.v2+json"}});
    const std::optional<std::string> type = latest.header("Content-Type");
    if (latest.status != 200 || !type) return "";
    const std::string tag =
        "t" + std::to_string(::getpid()) + "-" +
        std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
    const HttpResponse put =
        http(port, "PUT", manifests + tag, {{"Content-Type", *type}}, latest.body);
    return put.status == 201 ? tag : "";
  } catch (const std::exception&) {
    return "";
  }
}

void remove_image(const std::string& image) {
  engine_call(engine_socket(), "DELETE", "/v1.41/images/" + image + "?force=1");
}

std::string base64(const std::string& bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    unsigned v = 0;
    for (std::size_t k = 0; k < 3; ++k)
      v = (v << 8) | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0u);
    for (std::size_t k = 0; k < 4; ++k)
      out += k <= n ? kAlphabet[(v >> (18 - 6 * k)) & 63] : '=';
  }
  return out;
}

// A registry that wants a login: with the credentials file the gateway pulls at startup,
// before a run (RefreshImage always) and when the image is missing at run time; without it
// the run fails with the engine's refusal in the AppLog. The password never reaches a log.
TEST_F(Engine, PrivateRegistryPullsUseTheCredentialsFile) {
  const std::string registry = env_or("TOLVAN_TEST_AUTH_REGISTRY", "");
  const std::string user = env_or("TOLVAN_TEST_REGISTRY_USER", "");
  const std::string password = env_or("TOLVAN_TEST_REGISTRY_PASSWORD", "");
  if (registry.empty() || password.empty()) GTEST_SKIP() << "no registry with authentication";
  const std::string tag = fresh_tag();
  ASSERT_FALSE(tag.empty()) << "cannot tag an image in the test registry";
  // The registry with authentication serves the same storage as the one without.
  const std::string image = registry + "/gwtest-busybox:" + tag;
  const std::string secret = base64(user + ":" + password);
  const auto write_aliases = [&](Gateway& gw, bool prefetch) {
    gw.add_config("ContainerNetwork none");
    gw.write("aliases.d/private.yaml",
             "- name: private\n  type: container\n  mode: inline\n"
             "  image: " +
                 image + "\n" + (prefetch ? "  prefetchImage: on-start\n" : "") +
                 R"(  command: "echo from a private registry"
  output: {single_value: {source: "%stdOut", content-type: text/plain}}
- name: refreshed
  type: container
  mode: inline
  image: )" + image +
                 R"(
  refreshImage: always
  command: "echo refreshed"
  output: {single_value: {source: "%stdOut", content-type: text/plain}}
)");
    gw.write("auth.d/private.yaml",
             "- username: puller\n  api_keys: [pull-key]\n  aliases: [private, refreshed]\n");
  };
  remove_image(image);
  {
    Gateway gw;
    write_aliases(gw, true);
    gw.write("docker/config.json",
             R"({"auths": {"http://)" + registry + R"(/": {"auth": ")" + secret + R"("}}})");
    tolvan::testing::ScopedEnv config("DOCKER_CONFIG", gw.path("docker").c_str());
    ASSERT_TRUE(gw.start()) << gw.err();
    EXPECT_TRUE(gw.log_shows("Pulled image '" + image + "' at startup (prefetch)")) << gw.app_log();
    EXPECT_EQ(gw.run_alias("refreshed", "pull-key").body, "refreshed\n") << gw.app_log();
    remove_image(image);
    const HttpResponse r = gw.run_alias("private", "pull-key");
    EXPECT_EQ(r.status, 200) << r.body << gw.app_log();
    EXPECT_EQ(r.body, "from a private registry\n");
    EXPECT_EQ(gw.app_log().find("failed"), std::string::npos) << gw.app_log();
    gw.signal(SIGTERM);
    EXPECT_EQ(gw.wait_exit(), 0);
    for (const std::string& log : {gw.app_log(), gw.audit_log(), gw.err(), gw.out()}) {
      EXPECT_EQ(log.find(password), std::string::npos) << log;
      EXPECT_EQ(log.find(secret), std::string::npos) << log;
    }
  }
  remove_image(image);
  Gateway gw;
  write_aliases(gw, false);
  gw.write("docker/config.json", R"({"auths": {}})");
  tolvan::testing::ScopedEnv config("DOCKER_CONFIG", gw.path("docker").c_str());
  ASSERT_TRUE(gw.start()) << gw.err();
  const HttpResponse r = gw.run_alias("private", "pull-key");
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_EQ(r.body, R"({"error": "Execution failed"})");
  // The engine's refusal, as the engine words it.
  EXPECT_TRUE(gw.log_shows("Execution of alias 'private' failed: Container image not found: "))
      << gw.app_log();
  EXPECT_NE(gw.app_log().find("(pull failed: "), std::string::npos) << gw.app_log();
  EXPECT_NE(to_lower_copy(gw.app_log()).find("auth"), std::string::npos) << gw.app_log();
}

// A remote engine over TLS (the test engine's TLS listener, Docker only): the right
// certificates run a container alias; a wrong CA, no client certificate and a server name
// the certificate does not carry each answer 503 with the reason in the AppLog, and stop a
// gateway in container mode at startup with that reason.
TEST_F(Engine, RemoteEngineOverTls) {
  const std::string tls_host = env_or("TOLVAN_TEST_TLS_HOST", "");
  const std::string tls_dir = env_or("TOLVAN_TEST_TLS_DIR", "");
  if (tls_host.empty()) GTEST_SKIP() << "the engine has no TLS listener (the Docker pass has)";
  const std::string port = tls_host.substr(tls_host.rfind(':') + 1);
  struct Case {
    const char* name;
    std::string host;
    const char* ca;      // file in tls_dir copied as ca.pem
    bool client_cert;    // cert.pem and key.pem copied
    const char* reason;  // part of the client's words for the failure; nullptr: works
  };
  const Case cases[] = {
      {"right", tls_host, "ca.pem", true, nullptr},
      {"wrong-ca", tls_host, "other-ca.pem", true, "the engine's certificate is not trusted"},
      {"no-client-cert", tls_host, "ca.pem", false, "the engine refused the client certificate"},
      {"wrong-name", "tcp://localhost:" + port, "ca.pem", true,
       "the engine's certificate is not valid for 'localhost'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Gateway gw;
    add_container_aliases(gw);
    fs::create_directories(gw.path("certs"));
    fs::copy_file(fs::path(tls_dir) / c.ca, gw.path("certs/ca.pem"));
    if (c.client_cert) {
      fs::copy_file(fs::path(tls_dir) / "cert.pem", gw.path("certs/cert.pem"));
      fs::copy_file(fs::path(tls_dir) / "key.pem", gw.path("certs/key.pem"));
    }
    tolvan::testing::ScopedEnv host("DOCKER_HOST", c.host.c_str());
    tolvan::testing::ScopedEnv verify("DOCKER_TLS_VERIFY", "1");
    tolvan::testing::ScopedEnv certs("DOCKER_CERT_PATH", gw.path("certs").c_str());
    // On the host the engine is not tried at startup, only when a run needs it.
    ASSERT_TRUE(gw.start({"--container", "0"})) << gw.err();
    const HttpResponse r =
        gw.request("POST", "/run/boxed?word=over%20tls", {{"X-API-Key", "box-key"}});
    if (c.reason == nullptr) {
      EXPECT_EQ(r.status, 200) << r.body << gw.app_log();
      EXPECT_EQ(r.body, "over tls\n");
      continue;
    }
    EXPECT_EQ(r.status, 503) << r.body;
    EXPECT_EQ(r.body, R"({"error": "Container engine unavailable"})");
    EXPECT_TRUE(gw.log_shows("Docker client unavailable: ")) << gw.app_log();
    EXPECT_NE(gw.app_log().find(c.reason), std::string::npos) << gw.app_log();
    EXPECT_NE(gw.app_log().find(c.host), std::string::npos) << gw.app_log();
    gw.signal(SIGTERM);
    EXPECT_EQ(gw.wait_exit(), 0);

    Gateway inside;
    add_container_aliases(inside);
    EXPECT_EQ(inside.run({"--config", inside.write_config().string(), "--container", "1"}), 1);
    EXPECT_NE(inside.err().find("the Docker socket is not reachable"), std::string::npos)
        << inside.err();
    EXPECT_NE(inside.err().find(c.reason), std::string::npos) << inside.err();
  }
}

}  // namespace
}  // namespace tolvan::e2e
