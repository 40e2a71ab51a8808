// The real server on 127.0.0.1, real alias processes and real files, spoken to over sockets.

#include "api/api.h"

#include <stdlib.h>
#include <unzip.h>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <exception>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "api/testing/http_client.h"
#include "auth/auth.h"
#include "auth/testing/auth_dir.h"
#include "auth/testing/keys.h"
#include "config/config.h"
#include "executor/executor.h"
#include "logger/logger.h"
#include "testing/files.h"
#include "value/codec.h"
#include "value/json.h"
#include "value/testing/temp_dir.h"
#include "value/value.h"

namespace tolvan::api {
namespace {

namespace fs = std::filesystem;
using testing::Connection;
using testing::http_request;
using testing::HttpResponse;
using testing::round_trip;
using Headers = std::vector<std::pair<std::string, std::string>>;

// The aliases that every Site loads. Each one drives a single path through the server: echo takes
// validated parameters and a default, report returns several named values (one from a file that is
// never written), bundle returns a folder, fail maps exit codes to statuses, slow outlives its 1 s
// timeout, gated waits on files under GATE, broken declares a file location that leaves its
// directory, and boxed is a container alias.
constexpr std::string_view kAliases = R"(
- name: echo
  type: process
  mode: inline
  command: "printf '%s|%s' {shell_quote(msg)} {shell_quote(extra)}"
  parameters:
    msg:
      validator: '[a-z ]+'
    extra:
      validator: '[a-z0-9.]*'
      default: none
  output:
    single_value: {source: "%stdOut", content-type: "text/plain; charset=utf-8"}
- name: report
  type: process
  mode: inline
  command: "echo hello; echo oops >&2; printf r1 > %sharedDir/report.txt"
  output:
    multiple_values:
      - {parameter_name: out, source: "%stdOut"}
      - {parameter_name: err, source: "%stdErr"}
      - {parameter_name: code, source: "%exitCode"}
      - {parameter_name: report, source: report.txt}
      - {parameter_name: missing, source: absent.txt}
- name: bundle
  type: process
  mode: inline
  command: "mkdir -p %sharedDir/pack/sub && printf A > %sharedDir/pack/a.txt && printf C > %sharedDir/pack/sub/c.txt"
  output:
    single_value: {source: pack/, content-type: application/zip}
- name: fail
  type: process
  mode: inline
  command: "echo failing; exit {code}"
  parameters:
    code: {validator: '[0-9]+'}
  exitCodeMap:
    3: {status: 409, text: "Already\tthere\r\nX-Injected: 1"}
    4-9: 503
  output:
    single_value: {source: "%stdOut", content-type: text/plain}
- name: slow
  type: process
  mode: inline
  command: "sleep 30"
  timeout: 1
  output:
    single_value: {source: "%stdOut", content-type: text/plain}
- name: gated
  type: process
  mode: inline
  command: "touch GATE/started; while [ ! -e GATE/go ]; do sleep 0.02; done; echo released"
  output:
    single_value: {source: "%stdOut", content-type: text/plain}
- name: broken
  type: process
  mode: inline
  command: "true"
  files:
    - {location: ../../outside.txt, content: x}
  output:
    single_value: {source: "%stdOut", content-type: text/plain}
- name: boxed
  type: container
  mode: inline
  image: busybox
  output:
    single_value: {source: "%stdOut", content-type: text/plain}
)";

// Aliases with large outputs, for a server of their own.
constexpr std::string_view kOutputAliases = R"(
- name: big
  type: process
  mode: inline
  command: |-
    i=0; while [ $i -lt 20000 ]; do printf '\303\251\342\202\254 line %d\r\n' $i; i=$((i+1)); done
  output:
    single_value: {source: "%stdOut", content-type: text/plain}
- name: bigjson
  type: process
  mode: inline
  command: |-
    i=0; while [ $i -lt 20000 ]; do printf '\342\202\254\t"%d"\n' $i; i=$((i+1)); done | tee %sharedDir/big.txt
  output:
    multiple_values:
      - {parameter_name: out, source: "%stdOut"}
      - {parameter_name: code, source: "%exitCode"}
      - {parameter_name: file, source: big.txt}
- name: flood
  type: process
  mode: inline
  command: "yes"
  output:
    single_value: {source: "%stdOut", content-type: text/plain}
)";

// These API keys match the users file that Site writes. The first key may run every test alias.
// The second may run only an alias that is never defined, so it authenticates but is refused
// everywhere.
constexpr std::string_view kAlice = "alice-key";
constexpr std::string_view kBob = "bob-key";

using tolvan::testing::read_file;

// A configuration, AuthDir and AliasDir in a fresh directory, loaded into the process-wide
// configuration store, auth and logging that the server uses.
class Site {
 public:
  // Steps run in a set order: the alias text is prepared, the gate directory is made, the files
  // and the configuration are written, and only then are the process-wide config, aliases, auth
  // and logging loaded. These stores are global, so building a Site replaces whatever an earlier
  // Site had loaded.
  explicit Site(std::string_view extra_config, std::string_view extra_aliases = {}) {
    std::string aliases = std::string(kAliases) + std::string(extra_aliases);
    // Each GATE placeholder becomes this Site's absolute gate directory. The gated alias's shell
    // command then touches and polls files that the test itself creates and removes.
    for (std::size_t at; (at = aliases.find("GATE")) != std::string::npos;) {
      aliases.replace(at, 4, gate().string());
    }
    // The directory must exist before a gated run touches its started file in it.
    fs::create_directories(gate());
    dir_.write("aliases.d/aliases.yaml", aliases);
    // The last entry comes from the test EC key's public PEM, so bearer tokens signed with that
    // key are accepted. "ghost" is allowed but never defined, which yields 404 rather than 403.
    dir_.write(
        "auth.d/users.yaml",
        "- username: alice\n"
        "  api_keys: [alice-key]\n"
        "  aliases: [echo, report, bundle, fail, slow, gated, broken, boxed, ghost, big, bigjson,"
        " flood]\n"
        "- username: bob\n"
        "  api_keys: [bob-key]\n"
        "  aliases: [ghost-of-bob]\n" +
            auth::testing::key_item(auth::testing::ec_key().public_pem()));
    // The server listens on loopback only. Its port is chosen later, through set_port(0).
    std::string conf_text = "ListenAddress 127.0.0.1\n";
    conf_text += "AliasDir " + (dir_ / "aliases.d").string() + "\n";
    conf_text += "AuthDir " + (dir_ / "auth.d").string() + "\n";
    conf_text += "SharedDir " + (dir_ / "shared").string() + "\n";
    conf_text += "LogDir " + (dir_ / "logs").string() + "\n";
    conf_text += "AppLog " + app_log().string() + " info plain\n";
    conf_text += "AuditLog " + audit_log().string() + "\n";
    // The suite-specific settings (keys, limits, TLS files) are appended after the common lines.
    conf_text += extra_config;
    const fs::path conf = dir_.write("tolvan.conf", conf_text);
    // No container engine here: container runs must find it unavailable.
    ::setenv("DOCKER_HOST", ("unix://" + (dir_ / "no-engine.sock").string()).c_str(), 1);
    config::config.load(conf.string());
    // load_aliases hands back the parsed set together with its error texts. The set is applied
    // only when there are no errors, and otherwise the first error is thrown.
    auto [set, alias_errors] = config::config.load_aliases();
    if (!alias_errors.empty()) throw std::runtime_error("aliases: " + alias_errors.front());
    config::config.apply_aliases(std::move(set));
    const auto auth_errors = auth::auth.load_auth_config(config::config.get("AuthDir"));
    if (!auth_errors.empty()) throw std::runtime_error("auth: " + auth_errors.front());
    // Logging is set up last so that it reads the LogDir, AppLog and AuditLog just loaded.
    logger::setup_logging(config::config);
  }

  const tolvan::testing::TempDir& dir() const { return dir_; }
  fs::path app_log() const { return dir_ / "logs/app.log"; }
  fs::path audit_log() const { return dir_ / "logs/audit.log"; }
  fs::path gate() const { return dir_ / "gate"; }

  /// The audit line of the request with this correlation ID, without its time stamp, with
  /// the duration and the pid replaced by "#" (they differ from run to run).
  std::string audit_line(std::string_view cid) const {
    // The whole audit log is reread on every call. Tests call this right after the response
    // arrives, so they rely on the line being in the file by then.
    std::istringstream lines(read_file(audit_log()));
    for (std::string line; std::getline(lines, line);) {
      // The spaces around the ID keep "cid=t-1" from matching a line for "cid=t-10".
      if (line.find(" cid=" + std::string(cid) + " ") == std::string::npos) continue;
      // This drops the leading time stamp, meaning everything up to the first space.
      line.erase(0, line.find(' ') + 1);
      // Only a run of digits after the field is replaced: "duration=12ms" becomes "duration=#ms".
      // "pid=-" has no digits and stays as it is, so an expected "pid=-" still tells a missing pid
      // apart.
      for (std::string_view field : {"duration=", "pid="}) {
        const std::size_t at = line.find(field);
        if (at == std::string::npos) continue;
        std::size_t end = at + field.size();
        while (end < line.size() && std::isdigit(static_cast<unsigned char>(line[end])))
          ++end;
        if (end > at + field.size()) line.replace(at + field.size(), end - at - field.size(), "#");
      }
      return line;
    }
    // No expected line looks like this, so a mismatch prints the missing ID.
    return "no audit line for " + std::string(cid);
  }

  // Both marker files are removed so that the next gated run waits again. Removing a file that
  // does not exist just returns false.
  void reset_gate() const {
    fs::remove(gate() / "started");
    fs::remove(gate() / "go");
  }
  // This polls every 10 ms. After 30 s it throws, so a run that never starts fails the test
  // instead of hanging it.
  void wait_gate_started() const {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!fs::exists(gate() / "started")) {
      if (std::chrono::steady_clock::now() > give_up) throw std::runtime_error("never started");
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // Creating the go file ends the gated loop, which checks for it every 0.02 s.
  void open_gate() const { dir_.write("gate/go", ""); }

 private:
  tolvan::testing::TempDir dir_;
};

// The executor the servers of these tests run aliases with.
executor::Executor& test_executor() {
  // One executor is built on first use, bound to the process-wide config store, and shared by
  // every server in these tests.
  static executor::Executor shared(config::config);
  return shared;
}

// A Server serving on a free port on its own thread; shut down gracefully at the end.
class RunningServer {
 public:
  // The constructor blocks until the server is listening. on_listening fulfils the promise with
  // the bound port, or the serving thread stores the exception thrown by start, which port.get()
  // then rethrows.
  RunningServer() {
    std::promise<std::uint16_t> listening;
    std::future<std::uint16_t> port = listening.get_future();
    // Port 0 lets the system pick a free port.
    server_.set_port(0);
    // The /health test expects this version.
    server_.set_version("9.9.9-test");
    server_.set_on_listening([&listening](std::uint16_t p) { listening.set_value(p); });
    thread_ = std::thread([this, &listening] {
      try {
        server_.start();
      } catch (...) {
        listening.set_exception(std::current_exception());
      }
    });
    try {
      port_ = port.get();
    } catch (...) {
      // The thread is joined before the exception is rethrown, because destroying a joinable
      // std::thread calls std::terminate.
      thread_.join();
      throw;
    }
  }
  ~RunningServer() { stop(); }

  std::uint16_t port() const { return port_; }
  Server& server() { return server_; }
  // start returns only after every request in progress has been answered, so the join waits for
  // them. stop may run twice, explicitly and then from the destructor, because graceful_shutdown
  // may be called repeatedly and the join happens only while the thread is joinable.
  void stop() {
    server_.graceful_shutdown();
    if (thread_.joinable()) thread_.join();
  }

 private:
  // server_ is declared before thread_, so it is constructed before the thread that serves it
  // starts.
  Server server_{config::config, auth::auth, test_executor()};
  std::thread thread_;
  std::uint16_t port_ = 0;
};

// An empty key sends no X-API-Key header, which makes the request anonymous.
HttpResponse post(std::uint16_t port, std::string_view target, std::string_view key,
                  Headers headers = {}, std::string_view body = {}) {
  if (!key.empty()) headers.emplace_back("X-API-Key", std::string(key));
  return round_trip(port, http_request("POST", target, headers, body));
}

// The request is always sent with the first user's key.
HttpResponse post_json(std::uint16_t port, std::string_view target, std::string_view body,
                       Headers headers = {}) {
  headers.emplace_back("Content-Type", "application/json");
  return post(port, target, kAlice, std::move(headers), body);
}

// There is no key parameter; a key for a GET goes in the headers.
HttpResponse get(std::uint16_t port, std::string_view target, Headers headers = {}) {
  return round_trip(port, http_request("GET", target, headers));
}

// This is the body shape of every error answer: an object with one "error" text.
Value error_body(std::string_view text) {
  return Mapping{{"error", std::string(text)}};
}

// ---------------------------------------------------------------------------------------------
// The main server: MaxConcurrentRuns 4, /health and /internal/logs/reopen behind keys.

class ApiTest : public ::testing::Test {
 protected:
  // One Site and one server are shared by all tests of the suite. The server is deleted first, so
  // it stops before its directory goes away.
  static void SetUpTestSuite() {
    // Four workers let the gated run stay blocked while the other runs in the same test are still
    // served.
    site_ = new Site("HealthApiKey health-secret\nLogsApiKey logs-secret\nMaxConcurrentRuns 4\n");
    server_ = new RunningServer();
  }
  static void TearDownTestSuite() {
    delete server_;
    delete site_;
  }
  static std::uint16_t port() { return server_->port(); }

  static Site* site_;
  static RunningServer* server_;
};
Site* ApiTest::site_ = nullptr;
RunningServer* ApiTest::server_ = nullptr;

// The cases cover the following. A JSON number keeps its written form (1.50, not 1.5). '+' in a
// form body decodes to a space. A missing body leaves the default in place. A charset parameter on
// the media type is accepted.
TEST_F(ApiTest, RunsAliasWithParametersFromQueryAndBody) {
  struct Case {
    const char* label;
    std::string target;
    std::string content_type;
    std::string body;
    std::string expected;
  };
  const Case cases[] = {
      {"query plus JSON number as written", "/run/echo?msg=hello%20world", "application/json",
       R"({"extra": 1.50})", "hello world|1.50"},
      {"form body", "/run/echo", "application/x-www-form-urlencoded", "msg=a+b&extra=x.y",
       "a b|x.y"},
      {"default fills in", "/run/echo?msg=hi", "", "", "hi|none"},
      {"JSON boolean", "/run/echo?msg=x", "application/json; charset=utf-8", R"({"extra": true})",
       "x|true"},
  };
  // round_trip opens a fresh connection for each case.
  for (const Case& c : cases) {
    Headers headers;
    if (!c.content_type.empty()) headers.emplace_back("Content-Type", c.content_type);
    const HttpResponse r = post(port(), c.target, kAlice, headers, c.body);
    EXPECT_EQ(r.status, 200) << c.label << ": " << r.body;
    EXPECT_EQ(r.reason, "OK") << c.label;
    EXPECT_EQ(r.body, c.expected) << c.label;
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8") << c.label;
    EXPECT_EQ(r.header("X-Exit-Code"), "0") << c.label;
  }
}

// Two requests go over one Connection, which shows the connection is kept alive between answers.
TEST_F(ApiTest, ConnectionStaysOpenAndHonoursExpectContinue) {
  Connection c(port());
  const std::string body = R"({"msg": "first"})";
  // A client that asks first gets "100 Continue" before it sends the body.
  c.send(
      "POST /run/echo HTTP/1.1\r\nHost: x\r\nX-API-Key: alice-key\r\n"
      "Content-Type: application/json\r\nExpect: 100-continue\r\n"
      "Content-Length: " +
      std::to_string(body.size()) + "\r\n\r\n");
  // The interim answer is read as a response of its own, before any body byte is sent.
  const std::optional<HttpResponse> interim = c.read_response();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status, 100);
  c.send(body);
  const std::optional<HttpResponse> first = c.read_response();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->body, "first|none");

  // The second request carries no body or Content-Type; its parameter comes from the query.
  c.send(http_request("POST", "/run/echo?msg=second", {{"X-API-Key", "alice-key"}}));
  const std::optional<HttpResponse> second = c.read_response();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->body, "second|none");
}

// The keys are collected separately so that their order is checked on its own. A missing output
// file gives an empty string, and the exit code is an integer.
TEST_F(ApiTest, MultipleValuesAreAnObjectInDeclarationOrder) {
  const HttpResponse r = post(port(), "/run/report", kAlice);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  const Value body = r.json();
  std::vector<std::string> keys;
  for (const auto& [k, v] : body.as_mapping())
    keys.push_back(to_text(k));
  EXPECT_EQ(keys, (std::vector<std::string>{"out", "err", "code", "report", "missing"}));
  EXPECT_EQ(
      body,
      Value(Mapping{
          {"out", "hello\n"}, {"err", "oops\n"}, {"code", 0}, {"report", "r1"}, {"missing", ""}}));
  EXPECT_TRUE(body.at("code").is_int());
}

// The body is written to disk because unzOpen64 opens an archive by path.
TEST_F(ApiTest, FolderOutputIsTheZipArchiveItself) {
  const HttpResponse r = post(port(), "/run/bundle", kAlice);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("Content-Type"), "application/zip");
  const fs::path zip = site_->dir().write("out.zip", r.body);
  unzFile z = unzOpen64(zip.string().c_str());
  ASSERT_NE(z, nullptr) << "not a zip archive";
  std::vector<std::pair<std::string, std::string>> entries;
  // Entries are visited in archive order. The expected list holds files only, no directory
  // entries, and the nested file is named with '/'.
  for (int rc = unzGoToFirstFile(z); rc == UNZ_OK; rc = unzGoToNextFile(z)) {
    char name[256];
    unz_file_info64 info;
    // A 256-byte name buffer is enough for the short names this alias creates.
    unzGetCurrentFileInfo64(z, &info, name, sizeof name, nullptr, 0, nullptr, 0);
    std::string content(info.uncompressed_size, '\0');
    unzOpenCurrentFile(z);
    // The uncompressed size is known from the entry info, so one read fills the whole buffer.
    unzReadCurrentFile(z, content.data(), static_cast<unsigned>(content.size()));
    unzCloseCurrentFile(z);
    entries.emplace_back(name, content);
  }
  unzClose(z);
  EXPECT_EQ(entries,
            (std::vector<std::pair<std::string, std::string>>{{"a.txt", "A"}, {"sub/c.txt", "C"}}));
}

// Code 3 has its own status and text, 5 falls in the 4-9 range and gets 503 with the default text,
// and 12 is unmapped and becomes 422.
TEST_F(ApiTest, ExitCodeSetsStatusAndReasonPhrase) {
  struct Case {
    int code;
    int status;
    std::string reason;
  };
  const Case cases[] = {
      {0, 200, "OK"},
      // Control characters never reach the status line, so the text cannot add a header.
      {3, 409, "AlreadythereX-Injected: 1"},
      {5, 503, "Command exited with code 5"},
      {12, 422, "Command exited with code 12"},
  };
  for (const Case& c : cases) {
    const HttpResponse r = post(port(), "/run/fail?code=" + std::to_string(c.code), kAlice);
    EXPECT_EQ(r.status, c.status) << c.code;
    EXPECT_EQ(r.reason, c.reason) << c.code;
    EXPECT_EQ(r.header("X-Exit-Code"), std::to_string(c.code));
    // No X-Injected header appears, which confirms that the CR LF in the mapped text did not split
    // the status line.
    EXPECT_EQ(r.header("X-Injected"), std::nullopt);
    // The body is still stdout, whatever status the exit code mapped to.
    EXPECT_EQ(r.body, "failing\n");
  }
}

// A duplicate is refused whether it repeats within the query, within a JSON object, or across the
// query and either kind of body. Malformed JSON and non-object JSON share one message. null,
// objects and arrays are not scalars. Any other media type is answered 415.
TEST_F(ApiTest, ParameterProblemsAreClientErrors) {
  struct Case {
    const char* label;
    std::string target;
    std::string content_type;
    std::string body;
    int status;
    std::string error;
  };
  const std::string not_scalar = "Parameter 'msg' must be a string, number or boolean";
  const Case cases[] = {
      {"name twice in the query", "/run/echo?msg=a&msg=b", "", "", 400, "Duplicate parameter: msg"},
      {"name in query and body", "/run/echo?msg=a", "application/json", R"({"msg": "b"})", 400,
       "Duplicate parameter: msg"},
      {"name twice in the JSON body", "/run/echo", "application/json",
       R"({"msg": "a", "msg": "b"})", 400, "Duplicate parameter: msg"},
      {"name in query and form body", "/run/echo?msg=a", "application/x-www-form-urlencoded",
       "msg=b", 400, "Duplicate parameter: msg"},
      {"malformed JSON", "/run/echo", "application/json", "{", 400,
       "Request body must be a JSON object"},
      {"JSON array", "/run/echo", "application/json", "[1]", 400,
       "Request body must be a JSON object"},
      {"null value", "/run/echo", "application/json", R"({"msg": null})", 400, not_scalar},
      {"object value", "/run/echo", "application/json", R"({"msg": {"a": 1}})", 400, not_scalar},
      {"array value", "/run/echo", "application/json", R"({"msg": ["a"]})", 400, not_scalar},
      {"other content type", "/run/echo", "text/plain", "msg=a", 415, "Unsupported content type"},
  };
  for (const Case& c : cases) {
    Headers headers;
    if (!c.content_type.empty()) headers.emplace_back("Content-Type", c.content_type);
    const HttpResponse r = post(port(), c.target, kAlice, headers, c.body);
    EXPECT_EQ(r.status, c.status) << c.label;
    EXPECT_EQ(r.json(), error_body(c.error)) << c.label << ": " << r.body;
    EXPECT_EQ(r.header("Content-Type"), "application/json") << c.label;
  }

  // Upper-case letters fail '[a-z ]+'. A validation failure lists each failed parameter under
  // "errors", next to the summary.
  const HttpResponse invalid = post(port(), "/run/echo?msg=ABC", kAlice);
  EXPECT_EQ(invalid.status, 400);
  EXPECT_EQ(invalid.json(),
            Value(Mapping{{"error", "Parameter validation failed"},
                          {"errors", Sequence{"Parameter 'msg' failed validation against "
                                              "'[a-z ]+'"}}}));
}

// A missing key and a wrong key both give 401, and only the missing-key answer is checked for the
// WWW-Authenticate challenge.
TEST_F(ApiTest, CallersMustAuthenticateAndMayRunOnlyTheirAliases) {
  const HttpResponse anonymous = post(port(), "/run/echo?msg=a", "");
  EXPECT_EQ(anonymous.status, 401);
  EXPECT_EQ(anonymous.json(), error_body("Authentication required"));
  EXPECT_EQ(anonymous.header("WWW-Authenticate"), "Bearer");
  EXPECT_EQ(post(port(), "/run/echo?msg=a", "wrong-key").status, 401);

  const HttpResponse forbidden = post(port(), "/run/echo?msg=a", kBob);
  EXPECT_EQ(forbidden.status, 403);
  EXPECT_EQ(forbidden.json(), error_body("Alias not allowed"));
  // Unknown aliases look the same as forbidden ones to a caller who may not run them.
  EXPECT_EQ(post(port(), "/run/no-such-alias", kBob).status, 403);

  // The alias is allowed for this caller but not defined, so it is 404 rather than 403.
  const HttpResponse missing = post(port(), "/run/ghost", kAlice);
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.json(), error_body("Alias not found"));

  // The token grants echo only and expires 600 s from now. It is signed with the EC key whose
  // public half Site put in the users file.
  const std::string token =
      auth::testing::make_token(Mapping{{"aliases", Sequence{"echo"}},
                                        {"exp", static_cast<long long>(std::time(nullptr) + 600)}},
                                auth::testing::ec_key());
  // The empty key leaves the Authorization header as the only credential.
  const HttpResponse bearer =
      post(port(), "/run/echo?msg=jwt", "", {{"Authorization", "Bearer " + token}});
  EXPECT_EQ(bearer.status, 200) << bearer.body;
  EXPECT_EQ(bearer.body, "jwt|none");
}

// A known path with the wrong method gives 405 and an Allow header naming its one method. An
// unknown path, an empty alias name or an extra path segment gives 404 with no Allow.
TEST_F(ApiTest, UnknownPathsAndWrongMethods) {
  struct Case {
    std::string method;
    std::string target;
    int status;
    std::optional<std::string> allow;
  };
  const Case cases[] = {
      {"GET", "/run/echo", 405, "POST"},       {"POST", "/aliases", 405, "GET"},
      {"POST", "/health", 405, "GET"},         {"GET", "/internal/logs/reopen", 405, "POST"},
      {"GET", "/nope", 404, std::nullopt},     {"POST", "/run/", 404, std::nullopt},
      {"POST", "/run/a/b", 404, std::nullopt},
  };
  for (const Case& c : cases) {
    const HttpResponse r =
        round_trip(port(), http_request(c.method, c.target, {{"X-API-Key", "alice-key"}}));
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(r.header("Allow"), c.allow) << c.method << " " << c.target;
    // Every answer here, errors included, has a JSON error body and a correlation ID.
    EXPECT_TRUE(r.json().find("error")) << c.method << " " << c.target;
    EXPECT_TRUE(r.header("X-Correlation-ID")) << c.method << " " << c.target;
  }
}

// In the audit line, "pid=#" means a process ID was logged (the 1 s timeout stopped sleep 30),
// while "pid=-" means no process ran. A container alias logs containerid and imageid in place of
// pid.
TEST_F(ApiTest, ExecutionsThatDoNotCompleteMapToGatewayStatuses) {
  const HttpResponse timed_out = post(port(), "/run/slow", kAlice, {{"X-Correlation-ID", "t-1"}});
  EXPECT_EQ(timed_out.status, 504);
  EXPECT_EQ(timed_out.json(), error_body("Execution timed out"));
  EXPECT_EQ(site_->audit_line("t-1"),
            "src=127.0.0.1 cid=t-1 user=alice alias=slow status=504 code=TIMEOUT "
            "duration=#ms exitcode=- pid=#");

  const HttpResponse no_engine = post(port(), "/run/boxed", kAlice, {{"X-Correlation-ID", "t-2"}});
  EXPECT_EQ(no_engine.status, 503);
  EXPECT_EQ(no_engine.json(), error_body("Container engine unavailable"));
  EXPECT_EQ(site_->audit_line("t-2"),
            "src=127.0.0.1 cid=t-2 user=alice alias=boxed status=503 code=ENGINE_UNAVAILABLE "
            "duration=#ms exitcode=- containerid=- imageid=-");

  const HttpResponse failed = post(port(), "/run/broken", kAlice, {{"X-Correlation-ID", "t-3"}});
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.json(), error_body("Execution failed"));
  // The diagnostic is for the operator: in the AppLog, never in the answer.
  const std::string app_log = read_file(site_->app_log());
  const std::size_t at = app_log.find("Execution of alias 'broken' failed: ");
  ASSERT_NE(at, std::string::npos) << app_log;
  EXPECT_NE(app_log.find("[cid=t-3]", at), std::string::npos);
  EXPECT_EQ(site_->audit_line("t-3"),
            "src=127.0.0.1 cid=t-3 user=alice alias=broken status=500 code=EXEC_FAILED "
            "duration=#ms exitcode=- pid=-");
}

// /nope needs no key, and its 404 still carries the correlation ID, so the check does not depend
// on auth.
TEST_F(ApiTest, CorrelationIdIsTakenWhenWellFormedAndReplacedOtherwise) {
  const auto cid_of = [](const std::string& given) {
    const HttpResponse r = get(port(), "/nope", {{"X-Correlation-ID", given}});
    return r.header("X-Correlation-ID").value_or("");
  };
  // "9" plus 63 letters is 64 characters and is kept, while the 65-character one below is
  // replaced. A leading '-', a space and non-ASCII bytes are refused as well.
  for (const std::string& good :
       std::vector<std::string>{"a", "req-1.A_b", "9" + std::string(63, 'x')}) {
    EXPECT_EQ(cid_of(good), good);
  }
  for (const std::string& bad :
       std::vector<std::string>{"-lead", "has space", "9" + std::string(64, 'x'), "caf\xC3\xA9"}) {
    const std::string cid = cid_of(bad);
    EXPECT_NE(cid, bad);
    // A fresh version 4 UUID.
    ASSERT_EQ(cid.size(), 36U) << cid;
    // In the 8-4-4-4-12 form, index 14 is the first digit of the third group, which holds the UUID
    // version.
    EXPECT_EQ(cid[14], '4') << cid;
  }
  // Without the header, an ID is generated.
  EXPECT_EQ(get(port(), "/nope").header("X-Correlation-ID").value_or("").size(), 36U);
}

// A 409 from a mapped exit code still logs code=OK, because the run itself completed. Refusals
// made before any run log user=- or no exitcode and pid fields at all, while INVALID_PARAMS logs
// both as "-". The odd alias keeps its percent escapes in the log, so no raw space or newline
// starts a field or line of its own.
TEST_F(ApiTest, EveryRunRequestIsAuditedWithEscapedFields) {
  struct Case {
    std::string target;
    std::string key;
    std::string expected;  // after "cid=<cid> "
  };
  const Case cases[] = {
      {"/run/echo?msg=a", "alice-key",
       "user=alice alias=echo status=200 code=OK duration=#ms exitcode=0 pid=#"},
      {"/run/fail?code=3", "alice-key",
       "user=alice alias=fail status=409 code=OK duration=#ms exitcode=3 pid=#"},
      {"/run/echo?msg=a", "", "user=- alias=echo status=401 code=AUTH_REQUIRED duration=#ms"},
      {"/run/we%20ird%25%C3%A9%0Aalias=x", "alice-key",
       "user=alice alias=we%20ird%25%C3%A9%0Aalias=x status=403 code=FORBIDDEN duration=#ms"},
      {"/run/echo?msg=a&msg=b", "alice-key",
       "user=alice alias=echo status=400 code=BAD_REQUEST duration=#ms"},
      {"/run/ghost", "alice-key", "user=alice alias=ghost status=404 code=NOT_FOUND duration=#ms"},
      {"/run/echo?msg=ABC", "alice-key",
       "user=alice alias=echo status=400 code=INVALID_PARAMS duration=#ms exitcode=- pid=-"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string cid = "audit-" + std::to_string(++n);
    // The response is ignored; only the audit line is checked.
    post(port(), c.target, c.key, {{"X-Correlation-ID", cid}});
    EXPECT_EQ(site_->audit_line(cid), "src=127.0.0.1 cid=" + cid + " " + c.expected) << c.target;
  }
}

// Entries are listed in name order with no command. "ghost" is allowed but undefined, so it does
// not appear. That order puts echo at index 3 and report at index 6.
TEST_F(ApiTest, AliasListShowsWhatTheCallerMayRun) {
  const HttpResponse r = get(port(), "/aliases", {{"X-API-Key", "alice-key"}});
  ASSERT_EQ(r.status, 200) << r.body;
  const Value body = r.json();
  const Value& listed = body.at("aliases");
  std::vector<std::string> names;
  for (const Value& entry : listed.as_sequence()) {
    names.push_back(entry.at("name").as_string());
    EXPECT_FALSE(entry.find("command")) << r.body;
  }
  // "ghost" is allowed but does not exist.
  EXPECT_EQ(names, (std::vector<std::string>{"boxed", "broken", "bundle", "echo", "fail", "gated",
                                             "report", "slow"}));
  // A parameter without a default is required, and its "default" is null.
  EXPECT_EQ(listed.at(3), Value(Mapping{{"name", "echo"},
                                        {"type", "process"},
                                        {"parameters", Sequence{Mapping{{"name", "msg"},
                                                                        {"required", true},
                                                                        {"validator", "[a-z ]+"},
                                                                        {"default", nullptr}},
                                                                Mapping{{"name", "extra"},
                                                                        {"required", false},
                                                                        {"validator", "[a-z0-9.]*"},
                                                                        {"default", "none"}}}},
                                        {"output", "single_value"}}));
  EXPECT_EQ(listed.at(6).at("output"), Value("multiple_values"));

  // The second user's only allowed alias does not exist, so the list is empty. A request with no
  // key at all gets 401.
  EXPECT_EQ(get(port(), "/aliases", {{"X-API-Key", "bob-key"}}).json(),
            Value(Mapping{{"aliases", Sequence{}}}));
  EXPECT_EQ(get(port(), "/aliases").status, 401);
}

// /health accepts only HealthApiKey; a user's API key is refused too. "aliases" counts the 8
// entries of kAliases, and both reload outcomes stay null until one is recorded.
TEST_F(ApiTest, HealthNeedsItsKeyAndReportsReloads) {
  EXPECT_EQ(get(port(), "/health").status, 401);
  EXPECT_EQ(get(port(), "/health", {{"X-API-Key", "alice-key"}}).status, 401);

  const auto health = [] { return get(port(), "/health", {{"X-API-Key", "health-secret"}}); };
  HttpResponse r = health();
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.json(), Value(Mapping{{"status", "ok"},
                                    {"version", "9.9.9-test"},
                                    {"aliases", 8},
                                    {"auth_reload", nullptr},
                                    {"alias_reload", nullptr}}));

  // Once a reload outcome is recorded, alias_reload becomes an object with success and time.
  config::config.record_alias_reload(false);
  const Value after = health().json();
  const Value& outcome = after.at("alias_reload");
  EXPECT_EQ(outcome.at("success"), Value(false));
  const std::string time = outcome.at("time").as_string();
  EXPECT_EQ(time.size(), 24U) << time;  // 2024-02-29T23:59:59.999Z
  EXPECT_EQ(time.back(), 'Z') << time;
}

// A user key is refused. After the rename, the reopen must create a fresh file at the AppLog path,
// and the error logged by the broken run proves that later lines are written to it.
TEST_F(ApiTest, LogReopenNeedsItsKeyAndReopensTheAppLog) {
  const auto reopen = [](std::string key) {
    return post(port(), "/internal/logs/reopen", "", {{"X-API-Key", std::move(key)}});
  };
  EXPECT_EQ(reopen("alice-key").status, 401);

  const fs::path rotated = site_->app_log().string() + ".1";
  fs::rename(site_->app_log(), rotated);
  const HttpResponse r = reopen("logs-secret");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.json(), Value(Mapping{{"status", "reopened"}}));
  post(port(), "/run/broken", kAlice);  // logs an error
  EXPECT_NE(read_file(site_->app_log()).find("Execution of alias 'broken' failed"),
            std::string::npos);
}

// A 17 KiB header field exceeds the 16 KiB limit. A body of 1 MiB plus one byte is refused with
// 413, and its audit line names no user.
TEST_F(ApiTest, OversizedRequestsAreRefused) {
  const HttpResponse big_header = round_trip(
      port(), http_request("GET", "/health", {{"X-Filler", std::string(17 * 1024, 'x')}}));
  EXPECT_EQ(big_header.status, 431);

  const std::string too_big(1024 * 1024 + 1, 'a');
  const HttpResponse big_body =
      post(port(), "/run/echo", kAlice,
           {{"Content-Type", "application/json"}, {"X-Correlation-ID", "big-body"}}, too_big);
  EXPECT_EQ(big_body.status, 413);
  EXPECT_EQ(site_->audit_line("big-body"),
            "src=127.0.0.1 cid=big-body user=- alias=echo status=413 code=BAD_REQUEST "
            "duration=#ms");

  // A chunked body has no length to check up front; its size is counted as it arrives.
  std::string chunked =
      "POST /run/echo HTTP/1.1\r\nHost: x\r\nX-API-Key: alice-key\r\n"
      "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
  // 17 chunks of 0x10000 bytes are 1,114,112 bytes, past the 1,048,576 limit; 16 chunks would meet
  // it exactly.
  const std::string chunk(64 * 1024, 'b');
  for (int i = 0; i < 17; ++i)
    chunked += "10000\r\n" + chunk + "\r\n";
  chunked += "0\r\n\r\n";
  EXPECT_EQ(round_trip(port(), chunked).status, 413);

  // A body of exactly the limit is read and parsed.
  const std::string at_limit =
      R"({"msg": "b", "msg": ")" + std::string(1024 * 1024 - 23, 'a') + "\"}";
  ASSERT_EQ(at_limit.size(), 1024U * 1024U);
  EXPECT_EQ(post_json(port(), "/run/echo", at_limit).json(),
            error_body("Duplicate parameter: msg"));
}

// Each field is tiny, but 30000 of them add up far past 16 KiB.
TEST_F(ApiTest, HeaderSectionsOfManyFieldsAreLimitedAsAWhole) {
  std::string many;
  for (int i = 0; i < 30000; ++i)
    many += "F" + std::to_string(i) + ": v\r\n";
  Connection c(port());
  c.send("GET /health HTTP/1.1\r\nHost: x\r\n" + many + "\r\n");
  const std::optional<HttpResponse> refused = c.read_response();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 431);

  // Many fields within the limit are served.
  Headers fields;
  // The names F0 to F999 make lines of 7, 8 or 9 bytes, about 8,890 bytes in all, which stays
  // under the limit.
  for (int i = 0; i < 1000; ++i)
    fields.emplace_back("F" + std::to_string(i), "v");
  fields.emplace_back("X-API-Key", "health-secret");
  EXPECT_EQ(get(port(), "/health", fields).status, 200);

  // A trailer that never ends is refused, not collected.
  std::string endless =
      "POST /run/echo?msg=a HTTP/1.1\r\nHost: x\r\nX-API-Key: alice-key\r\n"
      "Transfer-Encoding: chunked\r\n\r\n0\r\n";
  // 20000 trailer fields after the last chunk must hit the same limit as a header section.
  for (int i = 0; i < 20000; ++i)
    endless += "T" + std::to_string(i) + ": v\r\n";
  endless += "\r\n";
  Connection t(port());
  t.send(endless);
  const std::optional<HttpResponse> trailer = t.read_response();
  ASSERT_TRUE(trailer);
  EXPECT_EQ(trailer->status, 431);
}

// Only the header section names the caller, the body's type and the correlation ID: fields of
// a chunked body's trailer are read and dropped.
TEST_F(ApiTest, TrailerFieldsNeverCount) {
  // The key in the trailer never counts, so a key only there gives 401. A Content-Type only there
  // leaves the body untyped, giving 415. Next to the second user's header key, the trailer key is
  // ignored instead of making two keys, giving 403 rather than 400.
  struct Case {
    const char* label;
    std::string header_fields;
    std::string body;
    std::string trailer;
    int status;
  };
  const Case cases[] = {
      {"key only in the trailer", "", "", "X-API-Key: alice-key\r\n", 401},
      {"bearer token only in the trailer", "", "",
       "Authorization: Bearer " +
           auth::testing::make_token(
               Mapping{{"aliases", Sequence{"echo"}},
                       {"exp", static_cast<long long>(std::time(nullptr) + 600)}},
               auth::testing::ec_key()) +
           "\r\n",
       401},
      {"content type only in the trailer", "X-API-Key: alice-key\r\n", "msg=b",
       "Content-Type: application/x-www-form-urlencoded\r\n", 415},
      {"trailer key beside a header key", "X-API-Key: bob-key\r\n", "", "X-API-Key: alice-key\r\n",
       403},
  };
  for (const Case& c : cases) {
    // The header section carries one correlation ID and the trailer another; the answer must echo
    // the one from the header.
    std::string raw = "POST /run/echo?msg=a HTTP/1.1\r\nHost: x\r\n" + c.header_fields +
                      "X-Correlation-ID: trailer-head\r\nTransfer-Encoding: chunked\r\n\r\n";
    if (!c.body.empty()) {
      char size[24];
      // Chunk sizes are written in hex.
      std::snprintf(size, sizeof size, "%zx", c.body.size());
      raw += std::string(size) + "\r\n" + c.body + "\r\n";
    }
    raw += "0\r\n" + c.trailer + "X-Correlation-ID: trailer-tail\r\n\r\n";
    const HttpResponse r = round_trip(port(), raw);
    EXPECT_EQ(r.status, c.status) << c.label << ": " << r.body;
    EXPECT_EQ(r.header("X-Correlation-ID"), "trailer-head") << c.label;
  }
}

// Requests whose framing or caller is ambiguous are refused and their connection closed, so
// nothing after them is read as a request of its own.
TEST_F(ApiTest, AmbiguousRequestsAreRefusedAndTheConnectionClosed) {
  // A valid request is pipelined after each refused one. wait_closed then checks that the server
  // closed the connection without reading and answering it.
  const std::string next = "GET /health HTTP/1.1\r\nHost: x\r\nX-API-Key: health-secret\r\n\r\n";
  struct Case {
    const char* label;
    std::string raw;
  };
  const Case cases[] = {
      {"transfer coding other than chunked",
       "POST /run/echo?msg=a HTTP/1.1\r\nHost: x\r\nX-API-Key: alice-key\r\n"
       "Transfer-Encoding: gzip\r\n\r\n" +
           next},
      {"chunked after another coding",
       "POST /run/echo?msg=a HTTP/1.1\r\nHost: x\r\nX-API-Key: alice-key\r\n"
       "Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n" +
           next},
      {"chunked twice",
       "POST /run/echo?msg=a HTTP/1.1\r\nHost: x\r\nX-API-Key: alice-key\r\n"
       "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" +
           next},
      {"transfer coding in HTTP/1.0",
       "POST /run/echo?msg=a HTTP/1.0\r\nX-API-Key: alice-key\r\n"
       "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n" +
           next},
      {"two API keys",
       "POST /run/echo?msg=a HTTP/1.1\r\nHost: x\r\nX-API-Key: bob-key\r\n"
       "x-api-key: alice-key\r\nContent-Length: 0\r\n\r\n" +
           next},
      {"two Authorization fields",
       "POST /run/echo?msg=a HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer x\r\n"
       "Authorization: Basic y\r\nX-API-Key: alice-key\r\nContent-Length: 0\r\n\r\n" +
           next},
      {"HTTP/1.1 without Host",
       "POST /run/echo?msg=a HTTP/1.1\r\nX-API-Key: alice-key\r\nContent-Length: 0\r\n\r\n" + next},
      {"two Host fields",
       "POST /run/echo?msg=a HTTP/1.1\r\nHost: x\r\nHost: y\r\nX-API-Key: alice-key\r\n"
       "Content-Length: 0\r\n\r\n" +
           next},
  };
  for (const Case& c : cases) {
    Connection conn(port());
    conn.send(c.raw);
    const std::optional<HttpResponse> r = conn.read_response();
    ASSERT_TRUE(r) << c.label;
    EXPECT_EQ(r->status, 400) << c.label << ": " << r->body;
    EXPECT_EQ(r->json(), error_body("Bad request")) << c.label;
    EXPECT_EQ(r->header("Connection"), "close") << c.label;
    EXPECT_TRUE(conn.wait_closed()) << c.label << ": more was read from the connection";
  }
  // HTTP/1.0 needs no Host.
  EXPECT_EQ(round_trip(port(), "GET /health HTTP/1.0\r\nX-API-Key: health-secret\r\n\r\n").status,
            200);
}

// A client-chosen correlation ID names the run directory and the preserved files, so it is
// used only when no other run can be reached through it.
TEST_F(ApiTest, ClientChosenCorrelationIdIsUsedOnlyWhenFree) {
  const auto is_fresh_uuid = [](const std::optional<std::string>& cid) {
    return cid && cid->size() == 36 && (*cid)[14] == '4';
  };
  site_->reset_gate();
  // The gated run holds "run_1" until the gate opens.
  std::future<HttpResponse> running = std::async(std::launch::async, [] {
    return post(port(), "/run/gated", kAlice, {{"X-Correlation-ID", "run_1"}});
  });
  site_->wait_gate_started();
  // The run in progress holds its ID, and the IDs whose flattened file names could meet its own.
  for (const std::string taken : {"run_1", "run", "run_1_x"}) {
    // The second user's key makes each run a quick 403, yet a fresh ID is still assigned, so the
    // ID is chosen before authorization.
    const HttpResponse r = post(port(), "/run/echo?msg=a", kBob, {{"X-Correlation-ID", taken}});
    EXPECT_TRUE(is_fresh_uuid(r.header("X-Correlation-ID"))) << taken;
  }
  // "run-1" differs by its hyphen and is taken as given.
  EXPECT_EQ(post(port(), "/run/echo?msg=a", kAlice, {{"X-Correlation-ID", "run-1"}})
                .header("X-Correlation-ID"),
            "run-1");

  // What another run left: its run directory, its preserved files, a flattened preserved file.
  const fs::path shared = site_->dir() / "shared";
  const fs::path logs = site_->dir() / "logs";
  // These are files left in SharedDir and LogDir under IDs that no running request holds.
  site_->dir().write("shared/held-1/input.txt", "alice's input");
  site_->dir().write("logs/kept-1/stdout.log", "alice's output");
  site_->dir().write("logs/flat-1_out.txt", "alice's flat output");
  // Each of these IDs is replaced by a fresh one. The audit line under that fresh ID shows the run
  // succeeded, and the checks after the loop show the leftovers were not touched.
  for (const std::string taken : {"held-1", "kept-1", "flat-1"}) {
    const HttpResponse r = post(port(), "/run/report", kAlice, {{"X-Correlation-ID", taken}});
    EXPECT_EQ(r.status, 200) << taken << ": " << r.body;
    const std::optional<std::string> used = r.header("X-Correlation-ID");
    EXPECT_TRUE(is_fresh_uuid(used)) << taken;
    EXPECT_NE(site_->audit_line(used.value_or("")).find(" alias=report status=200 "),
              std::string::npos)
        << taken;
  }
  EXPECT_EQ(read_file(shared / "held-1/input.txt"), "alice's input");
  EXPECT_EQ(read_file(logs / "kept-1/stdout.log"), "alice's output");
  EXPECT_EQ(read_file(logs / "flat-1_out.txt"), "alice's flat output");
  // A request that never runs anything is refused the leftover ID too.
  EXPECT_TRUE(is_fresh_uuid(
      get(port(), "/nope", {{"X-Correlation-ID", "kept-1"}}).header("X-Correlation-ID")));

  site_->open_gate();
  const HttpResponse done = running.get();
  EXPECT_EQ(done.status, 200);
  EXPECT_EQ(done.header("X-Correlation-ID"), "run_1");
  // Ended, and it left nothing behind: the ID is free again.
  EXPECT_EQ(post(port(), "/run/echo?msg=a", kAlice, {{"X-Correlation-ID", "run_1"}})
                .header("X-Correlation-ID"),
            "run_1");
}

// ---------------------------------------------------------------------------------------------
// A server whose aliases have large outputs, with MaxOutputSize 1M.

class OutputApiTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // "1M" is 1,048,576 bytes, the figure the app log reports below.
    site_ = new Site("MaxOutputSize 1M\n", kOutputAliases);
    server_ = new RunningServer();
  }
  static void TearDownTestSuite() {
    delete server_;
    delete site_;
  }
  static std::uint16_t port() { return server_->port(); }

  static Site* site_;
  static RunningServer* server_;
};
Site* OutputApiTest::site_ = nullptr;
RunningServer* OutputApiTest::server_ = nullptr;

// Outputs beyond what is kept in memory are answered from their spool files, to the byte as a
// small one would be.
TEST_F(OutputApiTest, LargeOutputsAreAnsweredWhole) {
  // This builds the 20000-line texts the test expects from the big and bigjson aliases.
  std::string lines;
  std::string tabbed;
  for (int i = 0; i < 20000; ++i) {
    lines += "\xC3\xA9\xE2\x82\xAC line " + std::to_string(i) + "\n";
    tabbed += "\xE2\x82\xAC\t\"" + std::to_string(i) + "\"\n";
  }
  const HttpResponse single = post(port(), "/run/big", kAlice);
  ASSERT_EQ(single.status, 200);
  // Content-Length carries the full size, so a large output is neither cut short nor sent in
  // chunks.
  EXPECT_EQ(single.header("Content-Length"), std::to_string(lines.size()));
  // Comparing with EXPECT_TRUE avoids printing megabytes when it fails; only the size is shown.
  EXPECT_TRUE(single.body == lines) << single.body.size() << " bytes";

  const HttpResponse multiple = post(port(), "/run/bigjson", kAlice);
  ASSERT_EQ(multiple.status, 200);
  EXPECT_EQ(multiple.header("Content-Type"), "application/json");
  // The expected JSON is built with the same codec and spacing as the answer. "out" and "file" are
  // equal because tee copies stdout into big.txt.
  const std::string expected = to_json(
      Value(Mapping{{"out", tabbed}, {"code", 0}, {"file", tabbed}}), JsonStyle{.spaced = true});
  EXPECT_TRUE(multiple.body == expected) << multiple.body.substr(0, 200);
}

TEST_F(OutputApiTest, OutputBeyondMaxOutputSizeStopsTheRun) {
  // "yes" writes stdout without end, so only the MaxOutputSize check stops the run. A process had
  // started, so pid is logged.
  const HttpResponse r = post(port(), "/run/flood", kAlice, {{"X-Correlation-ID", "flood-1"}});
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.json(), error_body("Output too large"));
  EXPECT_EQ(site_->audit_line("flood-1"),
            "src=127.0.0.1 cid=flood-1 user=alice alias=flood status=500 code=OUTPUT_TOO_LARGE "
            "duration=#ms exitcode=- pid=#");
  EXPECT_NE(read_file(site_->app_log())
                .find("Output too large: stdout passed MaxOutputSize (1048576 bytes); the run was "
                      "stopped"),
            std::string::npos);
}

// ---------------------------------------------------------------------------------------------
// One execution at a time, and no keys for /health or /internal/logs/reopen.

class NarrowApiTest : public ::testing::Test {
 protected:
  // Only the Site is shared here. Each test starts its own server, so one test can shut its server
  // down without affecting the others.
  static void SetUpTestSuite() { site_ = new Site("MaxConcurrentRuns 1\n"); }
  static void TearDownTestSuite() { delete site_; }
  // A gated run leaves both marker files behind, so they are cleared before each test.
  void SetUp() override { site_->reset_gate(); }

  static Site* site_;
};
Site* NarrowApiTest::site_ = nullptr;

TEST_F(NarrowApiTest, RunBeyondTheLimitIsRefusedAtOnceAndSlowClientsHoldNoWorker) {
  RunningServer server;
  // A client that never finishes its headers occupies a connection, not the one worker.
  Connection slow(server.port());
  // The header is cut off in the middle of a field name and never finished.
  slow.send("POST /run/echo HTTP/1.1\r\nHost: x\r\nX-API-Ke");
  EXPECT_EQ(post(server.port(), "/run/echo?msg=free", kAlice).body, "free|none");

  std::future<HttpResponse> running =
      std::async(std::launch::async, [&] { return post(server.port(), "/run/gated", kAlice); });
  site_->wait_gate_started();
  // While the gated run holds the only worker, another run is answered 429 with Retry-After 1 and
  // logged as BUSY.
  const HttpResponse refused =
      post(server.port(), "/run/echo?msg=a", kAlice, {{"X-Correlation-ID", "busy-1"}});
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.header("Retry-After"), "1");
  EXPECT_EQ(site_->audit_line("busy-1"),
            "src=127.0.0.1 cid=busy-1 user=alice alias=echo status=429 code=BUSY duration=#ms "
            "exitcode=- pid=-");
  // A refused run's body is not even read: that work is done by the worker it did not get.
  const HttpResponse unread =
      post(server.port(), "/run/echo", kAlice, {{"Content-Type", "application/json"}}, "{");
  EXPECT_EQ(unread.status, 429) << unread.body;
  site_->open_gate();
  const HttpResponse done = running.get();
  EXPECT_EQ(done.status, 200);
  EXPECT_EQ(done.body, "released\n");
  // The worker is free again.
  EXPECT_EQ(post(server.port(), "/run/echo?msg=again", kAlice).status, 200);
}

// Without HealthApiKey, /health needs no key. Without LogsApiKey, the reopen route answers 404
// whatever key is sent.
TEST_F(NarrowApiTest, HealthIsOpenAndLogReopenIsHiddenWithoutKeys) {
  RunningServer server;
  EXPECT_EQ(get(server.port(), "/health").status, 200);
  const HttpResponse reopen =
      post(server.port(), "/internal/logs/reopen", "", {{"X-API-Key", "anything"}});
  EXPECT_EQ(reopen.status, 404);
}

TEST_F(NarrowApiTest, GracefulShutdownLetsTheRunningExecutionFinish) {
  RunningServer server;
  const std::uint16_t port = server.port();
  // An idle keep-alive connection, between requests.
  Connection idle(port);
  idle.send(http_request("GET", "/health", {}));
  ASSERT_TRUE(idle.read_response());

  std::future<HttpResponse> running =
      std::async(std::launch::async, [&] { return post(port, "/run/gated", kAlice); });
  site_->wait_gate_started();
  server.server().graceful_shutdown();
  server.server().graceful_shutdown();  // harmless

  EXPECT_TRUE(idle.wait_closed());
  // No new connections once the shutdown has begun.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  bool refused = false;
  // Connecting is retried until it throws, for up to 30 s. Each Connection that succeeds is closed
  // when its scope ends, after 10 ms.
  while (!refused && std::chrono::steady_clock::now() < give_up) {
    try {
      Connection c(port);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } catch (const std::runtime_error&) {
      refused = true;
    }
  }
  EXPECT_TRUE(refused);

  // The run is still going after the shutdown began; the shutdown did not cancel it.
  EXPECT_EQ(running.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  site_->open_gate();
  const HttpResponse done = running.get();
  EXPECT_EQ(done.status, 200);
  EXPECT_EQ(done.body, "released\n");
  // The last answer tells the client that the connection ends.
  EXPECT_EQ(done.header("Connection"), "close");
  // stop joins the thread on which start returned, after which the bound port reads 0 again.
  server.stop();  // start() has returned
  EXPECT_EQ(server.server().bound_port(), 0);
}

// ---------------------------------------------------------------------------------------------
// HTTPS

// A self-signed certificate and its key, written as PEM files.
void write_self_signed(const fs::path& cert_path, const fs::path& key_path) {
  // The certificate uses a P-256 key, X.509 version 3 (stored as 2), serial 1, and is valid from
  // now for 3600 s. Its issuer is its own subject, CN=localhost, which makes it self-signed, and
  // it is signed with SHA-256.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  X509_sign(cert.get(), key.get(), EVP_sha256());
  FILE* f = std::fopen(cert_path.c_str(), "w");
  PEM_write_X509(f, cert.get());
  std::fclose(f);
  f = std::fopen(key_path.c_str(), "w");
  PEM_write_PrivateKey(f, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
}

// The TLS settings are read from this Site's configuration, which replaces the one loaded before.
TEST(ApiTlsTest, ServesHttpsWithTheConfiguredCertificate) {
  tolvan::testing::TempDir tls_dir;
  write_self_signed(tls_dir / "cert.pem", tls_dir / "key.pem");
  const Site site("SslEnabled true\nSslCert " + (tls_dir / "cert.pem").string() + "\nSslKey " +
                  (tls_dir / "key.pem").string() + "\n");
  RunningServer server;
  // The client context sets no verification, and OpenSSL clients verify nothing by default, so the
  // self-signed certificate is accepted.
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()),
                                                        SSL_CTX_free);
  const HttpResponse r = round_trip(
      server.port(), http_request("POST", "/run/echo?msg=secure", {{"X-API-Key", "alice-key"}}),
      ctx.get());
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "secure|none");
}

// start must throw before listening, with a message that begins with the setting and the file
// path. rfind(..., 0) == 0 tests that prefix.
TEST(ApiTlsTest, UnusableKeyIsAStartupError) {
  tolvan::testing::TempDir tls_dir;
  write_self_signed(tls_dir / "cert.pem", tls_dir / "key.pem");
  tls_dir.write("bad.pem", "not a key");
  const Site site("SslEnabled true\nSslCert " + (tls_dir / "cert.pem").string() + "\nSslKey " +
                  (tls_dir / "bad.pem").string() + "\n");
  // The Server is used directly, not through RunningServer, so the exception reaches the test's
  // own thread.
  Server server(config::config, auth::auth, test_executor());
  server.set_port(0);
  try {
    server.start();
    FAIL() << "started with an unusable key";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(
        std::string(e.what()).rfind("cannot load SslKey " + (tls_dir / "bad.pem").string(), 0), 0U)
        << e.what();
  }
}

}  // namespace
}  // namespace tolvan::api
