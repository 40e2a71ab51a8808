// Long runs over real HTTP on 127.0.0.1: asynchronous jobs, their routes and cancellation, and
// streamed runs, with real alias processes and files.

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "api/api.h"
#include "api/testing/http_client.h"
#include "auth/auth.h"
#include "config/config.h"
#include "executor/executor.h"
#include "logger/logger.h"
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
using namespace std::chrono_literals;

// Each alias exercises one behaviour. hello writes to both streams and ends stdout without a
// newline. lines mixes "\r\n", a lone "\r" and a two-byte UTF-8 character. slow is killed by its 1
// s timeout. gated signals its start with GATE/started, then waits for GATE/go. spawner leaves
// background children and writes one child's PID to GATE/child. boxed needs a container engine.
// The constructor replaces every GATE with the absolute gate directory.
constexpr std::string_view kAliases = R"(
- name: hello
  type: process
  mode: inline
  command: "echo one; echo two >&2; printf three"
  parameters:
    word: {validator: '[a-z]*', default: x}
  output:
    single_value: {source: "%stdOut", content-type: text/plain}
- name: lines
  type: process
  mode: inline
  command: "printf 'a\\r\\nb\\rc\\n\\303\\251d\\n'; printf 'e\\n' >&2; printf 'last'"
  output:
    single_value: {source: "%stdOut", content-type: text/plain}
- name: slow
  type: process
  mode: inline
  command: "echo before; sleep 30"
  timeout: 1
  output:
    single_value: {source: "%stdOut", content-type: text/plain}
- name: gated
  type: process
  mode: inline
  command: "touch GATE/started; while [ ! -e GATE/go ]; do sleep 0.02; done; echo released"
  output:
    single_value: {source: "%stdOut", content-type: text/plain}
- name: spawner
  type: process
  mode: inline
  command: "sleep 300 & echo $! > GATE/child; sh -c 'sleep 301' & wait"
  output:
    single_value: {source: "%stdOut", content-type: text/plain}
- name: boxed
  type: container
  mode: inline
  image: localhost/gwtest-busybox:latest
  command: sh -c 'echo one; sleep 1; echo two >&2; printf three'
  output:
    single_value: {source: "%stdOut", content-type: text/plain}
)";

// Reads the whole file as bytes. A missing file gives an empty string rather than an error, so
// callers can poll for a file that does not exist yet.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Polls `ready` for up to 30 seconds.
template <typename F>
bool eventually(F ready) {
  // The deadline is taken once. `ready` is checked again after each 10 ms sleep, and the result is
  // false only when a check made after the deadline still fails.
  const auto give_up = std::chrono::steady_clock::now() + 30s;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// A configuration in a fresh directory, loaded, and a server on it.
class Gateway {
 public:
  /// With `engine`, container runs go to the engine DOCKER_HOST names; otherwise to none.
  explicit Gateway(std::string_view extra_config, bool start = true, bool engine = false) {
    // Every "GATE" placeholder becomes the gate path, so the shell commands and the test watch the
    // same files. The gate directory must exist before a gated run touches files in it.
    std::string aliases(kAliases);
    for (std::size_t at; (at = aliases.find("GATE")) != std::string::npos;) {
      aliases.replace(at, 4, gate().string());
    }
    fs::create_directories(gate());
    dir_.write("aliases.d/aliases.yaml", aliases);
    // alice may run every alias, including ghost, which is not defined, so her request for it gets
    // 404 rather than 403. bob may run only hello, which gives the 403 cases.
    dir_.write("auth.d/users.yaml",
               "- username: alice\n"
               "  api_keys: [alice-key]\n"
               "  aliases: [hello, lines, slow, gated, spawner, boxed, ghost]\n"
               "- username: bob\n"
               "  api_keys: [bob-key]\n"
               "  aliases: [hello]\n");
    // `extra_config` is appended last, so a test can add settings such as MaxJobs or JobRetention
    // to the shared base.
    std::string conf = "ListenAddress 127.0.0.1\nMaxConcurrentRuns 4\n";
    conf += "AliasDir " + (dir_ / "aliases.d").string() + "\n";
    conf += "AuthDir " + (dir_ / "auth.d").string() + "\n";
    conf += "SharedDir " + shared().string() + "\n";
    conf += "LogDir " + (dir_ / "logs").string() + "\n";
    conf += "AppLog " + (dir_ / "logs/app.log").string() + " info plain\n";
    conf += "AuditLog " + audit_log().string() + "\n";
    conf += extra_config;
    // Without `engine`, DOCKER_HOST points at a socket path in the temporary directory that this
    // code never creates. Container runs then fail there instead of reaching whatever engine the
    // environment names.
    if (!engine) {
      ::setenv("DOCKER_HOST", ("unix://" + (dir_ / "no-engine.sock").string()).c_str(), 1);
    }
    // Loads into the global config and auth objects in this order: settings, then aliases (loaded
    // and applied), then users from AuthDir, then logging. The first alias error or any auth error
    // throws, so a broken fixture fails at construction.
    config::config.load(dir_.write("tolvan.conf", conf).string());
    auto [set, errors] = config::config.load_aliases();
    if (!errors.empty()) throw std::runtime_error(errors.front());
    config::config.apply_aliases(std::move(set));
    if (!auth::auth.load_auth_config(config::config.get("AuthDir")).empty())
      throw std::runtime_error("auth");
    logger::setup_logging(config::config);
    // Passing `start` as false lets a test place files before the server first runs, as
    // StartupRemovesStoredResults does.
    if (start) this->start();
  }
  ~Gateway() { stop(); }

  // Port 0 lets the system pick a free port. `start` blocks on its own thread, and the future
  // waits for the listening callback, so no request is sent before the server listens.
  void start() {
    std::promise<std::uint16_t> listening;
    server_.set_port(0);
    server_.set_on_listening([&listening](std::uint16_t p) { listening.set_value(p); });
    thread_ = std::thread([this] { server_.start(); });
    port_ = listening.get_future().get();
  }
  // Stop may run twice, once from a test and once from the destructor. The second call joins
  // nothing because the thread is no longer joinable.
  void stop() {
    server_.graceful_shutdown();
    if (thread_.joinable()) thread_.join();
  }

  std::uint16_t port() const { return port_; }
  fs::path shared() const { return dir_ / "shared"; }
  fs::path gate() const { return dir_ / "gate"; }
  fs::path audit_log() const { return dir_ / "logs/audit.log"; }
  // gated polls for gate/go every 20 ms, so writing it releases every gated run waiting on this
  // gate.
  void open_gate() const { dir_.write("gate/go", ""); }
  // Removing "started" as well lets a later wait on that file see only the next gated run's start.
  void close_gate() const {
    fs::remove(gate() / "go");
    fs::remove(gate() / "started");
  }

  /// The audit lines that name `cid`.
  std::vector<std::string> audit_lines(const std::string& cid) const {
    std::vector<std::string> out;
    std::istringstream lines(slurp(audit_log()));
    for (std::string line; std::getline(lines, line);) {
      if (line.find(" cid=" + cid + " ") != std::string::npos) out.push_back(line);
    }
    return out;
  }

  // An empty `key` sends no X-API-Key header, which gives the unauthenticated cases. Each call is
  // one request on its own connection.
  HttpResponse call(std::string_view method, std::string_view target, std::string_view key,
                    Headers headers = {}, std::string_view body = {}) const {
    if (!key.empty()) headers.emplace_back("X-API-Key", std::string(key));
    return round_trip(port_, http_request(method, target, headers, body));
  }
  // Jobs are always started as alice. `Prefer: respond-async` selects the asynchronous mode.
  HttpResponse start_job(std::string_view alias, Headers headers = {}) const {
    headers.emplace_back("Prefer", "respond-async");
    return call("POST", "/run/" + std::string(alias), "alice-key", std::move(headers));
  }

 private:
  // The destructor body stops the server before any member is destroyed. The members then go in
  // reverse order: server, executor, and the temporary directory last.
  tolvan::testing::TempDir dir_;
  executor::Executor executor_{config::config};
  Server server_{config::config, auth::auth, executor_};
  std::thread thread_;
  std::uint16_t port_ = 0;
};

// A streamed answer read to its end: the status line and headers, and the de-chunked body.
struct Streamed {
  // `head` is not raw HTTP: it holds the status code, then one "Name: value" line per header,
  // joined by "\n".
  std::string head;
  std::string body;
};

// Reads a whole chunked answer through the connection's raw socket.
std::string dechunk(std::string_view raw) {
  // Each chunk is "<hex size>\r\n<data>\r\n". std::stoul stops at the first non-hex character. For
  // example, "5\r\nhello\r\n0\r\n\r\n" appends "hello", drops 1+2+5+2 = 10 bytes, then stops at
  // the zero-size chunk. Input without a line end ends the loop.
  std::string out;
  while (!raw.empty()) {
    const std::size_t eol = raw.find("\r\n");
    if (eol == std::string_view::npos) break;
    const std::size_t size = std::stoul(std::string(raw.substr(0, eol)), nullptr, 16);
    if (size == 0) break;
    out.append(raw.substr(eol + 2, size));
    raw.remove_prefix(eol + 2 + size + 2);
  }
  return out;
}

// POSTs with `Accept: text/event-stream` and `Connection: close`, and reads until the server
// closes: the head, and the body de-chunked.
Streamed stream_run(std::uint16_t port, std::string_view alias, std::string_view key = "alice-key",
                    Headers headers = {}) {
  // `Connection: close` makes the server end the connection after the last event, which is how the
  // read loop below knows the stream is over.
  headers.emplace_back("Accept", "text/event-stream");
  headers.emplace_back("Connection", "close");
  headers.emplace_back("X-API-Key", std::string(key));
  Connection c(port);
  c.send(http_request("POST", "/run/" + std::string(alias), headers));
  std::optional<HttpResponse> head = c.read_response();  // the head; no Content-Length
  if (!head) throw std::runtime_error("no answer");
  Streamed out;
  out.head = std::to_string(head->status);
  for (const auto& [n, v] : head->headers)
    out.head += "\n" + n + ": " + v;
  // An answer that is not chunked is an early answer, such as an error, so its body arrived with
  // the head.
  if (!head->header("Transfer-Encoding")) {
    out.body = head->body;
    return out;
  }
  std::string raw;
  while (const std::optional<std::string> more = c.read_some())
    raw += *more;
  out.body = dechunk(raw);
  return out;
}

// ---------------------------------------------------------------------------------------------

class JobsApiTest : public ::testing::Test {
 protected:
  // One Gateway, with its global config and server, serves the whole suite. The tests therefore
  // share one job store and one audit log, and each uses correlation IDs of its own.
  static void SetUpTestSuite() { gw_ = new Gateway(""); }
  static void TearDownTestSuite() {
    delete gw_;
    gw_ = nullptr;
  }
  // Every test starts with the gate closed, so a gated run it starts blocks until that test opens
  // the gate.
  void SetUp() override { gw_->close_gate(); }
  static Gateway& gw() { return *gw_; }
  static Gateway* gw_;
};
Gateway* JobsApiTest::gw_ = nullptr;

// The synchronous answer of the same alias is the reference: the job's stored result must repeat
// its status, reason, body and Content-Type.
TEST_F(JobsApiTest, AsyncRunAnswersAtOnceAndKeepsTheSynchronousAnswer) {
  const HttpResponse sync = gw().call("POST", "/run/hello", "alice-key");
  const HttpResponse accepted = gw().start_job("hello", {{"X-Correlation-ID", "job-one"}});
  ASSERT_EQ(accepted.status, 202) << accepted.body;
  EXPECT_EQ(accepted.header("Location"), "/jobs/job-one");
  EXPECT_EQ(accepted.header("Preference-Applied"), "respond-async");
  EXPECT_EQ(accepted.header("X-Correlation-ID"), "job-one");
  EXPECT_EQ(accepted.json(), (Value(Mapping{{"job", "job-one"}, {"status", "running"}})));

  // `wait=30` holds the request until the job ends (at most 30 s), so no polling is needed.
  const HttpResponse result = gw().call("GET", "/jobs/job-one/result?wait=30", "alice-key");
  EXPECT_EQ(result.status, sync.status);
  EXPECT_EQ(result.reason, sync.reason);
  EXPECT_EQ(result.body, sync.body);
  EXPECT_EQ(result.header("Content-Type"), sync.header("Content-Type"));
  EXPECT_EQ(result.header("X-Exit-Code"), "0");
  EXPECT_EQ(result.header("X-Correlation-ID"), "job-one");

  const Value job = gw().call("GET", "/jobs/job-one", "alice-key").json();
  EXPECT_EQ(job.get_or("status", Value()), Value("finished"));
  EXPECT_EQ(job.get_or("alias", Value()), Value("hello"));
  EXPECT_EQ(job.get_or("http_status", Value()), Value(200));
  EXPECT_EQ(job.get_or("exit_code", Value()), Value(0));
  EXPECT_TRUE(job.get_or("started", Value()).is_string());
  EXPECT_TRUE(job.get_or("finished", Value()).is_string());
  const Value listed = gw().call("GET", "/jobs", "alice-key").json().get_or("jobs", Value());
  ASSERT_FALSE(listed.as_sequence().empty());
  EXPECT_EQ(listed.as_sequence().front(), job);

  // Stored as a private file in a private directory; one audit line, written at the end.
  struct stat st {};
  // The stored result is named after the job ID, under SharedDir/.jobs. The file's mode is 0600
  // and the directory's is 0700.
  ASSERT_EQ(::stat((gw().shared() / ".jobs/job-one").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((gw().shared() / ".jobs").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Exactly one audit line exists, and it carries the final status rather than the 202 of
  // acceptance.
  const std::vector<std::string> audit = gw().audit_lines("job-one");
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_NE(audit[0].find(" status=200 "), std::string::npos) << audit[0];

  // A kept job's ID is not free: a run asking for it gets another.
  EXPECT_NE(gw().call("POST", "/run/hello", "alice-key", {{"X-Correlation-ID", "job-one"}})
                .header("X-Correlation-ID"),
            "job-one");

  // Forgotten with its file.
  EXPECT_EQ(gw().call("DELETE", "/jobs/job-one", "alice-key").status, 204);
  // After a DELETE of a finished job, both its record and its stored file are gone.
  EXPECT_EQ(gw().call("GET", "/jobs/job-one", "alice-key").status, 404);
  EXPECT_FALSE(fs::exists(gw().shared() / ".jobs/job-one"));
}

// To another identity a job looks exactly like one that does not exist: the same 404 and body.
// Without credentials, every route answers 401 first.
TEST_F(JobsApiTest, JobsBelongToTheIdentityThatStartedThem) {
  const std::string id = gw().start_job("hello").json().get_or("job", Value()).as_string();
  ASSERT_EQ(gw().call("GET", "/jobs/" + id + "/result?wait=30", "alice-key").status, 200);
  const Value not_found = Mapping{{"error", "Job not found"}};
  for (const auto& [method, target] :
       std::vector<std::pair<std::string, std::string>>{{"GET", "/jobs/" + id},
                                                        {"GET", "/jobs/" + id + "/result"},
                                                        {"DELETE", "/jobs/" + id},
                                                        {"GET", "/jobs/no-such-job"}}) {
    const HttpResponse r = gw().call(method, target, "bob-key");
    EXPECT_EQ(r.status, 404) << method << " " << target;
    EXPECT_EQ(r.json(), not_found) << method << " " << target;
    EXPECT_EQ(gw().call(method, target, "").status, 401) << method << " " << target;
  }
  // A listing shows only the caller's own jobs, so bob's list is empty even though alice has jobs.
  EXPECT_EQ(gw().call("GET", "/jobs", "bob-key").json(), (Value(Mapping{{"jobs", Sequence{}}})));
  EXPECT_EQ(gw().call("GET", "/jobs/" + id, "alice-key").status, 200);
  EXPECT_EQ(gw().call("POST", "/jobs", "alice-key").status, 405);
}

// Refusals that need no run must look the same in every mode. The asynchronous and streamed
// requests must get the synchronous status and body, not a 202 or an event stream.
TEST_F(JobsApiTest, EarlyAnswersComeAtOnceInEveryMode) {
  struct Case {
    const char* target;
    const char* key;
    Headers headers;
    std::string body;
    int status;
  };
  const std::vector<Case> cases = {
      {"/run/hello", "", {}, "", 401},
      {"/run/ghost", "alice-key", {}, "", 404},
      {"/run/slow", "bob-key", {}, "", 403},
      {"/run/hello?word=BAD", "alice-key", {}, "", 400},
      {"/run/hello?word=a&word=b", "alice-key", {}, "", 400},
      {"/run/hello", "alice-key", {{"Content-Type", "text/csv"}}, "a", 415},
  };
  for (const Headers& mode : {Headers{{"Prefer", "respond-async"}},
                              Headers{{"Accept", "text/html, text/event-stream;q=0.9"}}}) {
    for (const Case& c : cases) {
      Headers headers = c.headers;
      headers.insert(headers.end(), mode.begin(), mode.end());
      // The reference request leaves out the mode headers; the second adds them to the case's own
      // headers.
      const HttpResponse sync = gw().call("POST", c.target, c.key, c.headers, c.body);
      EXPECT_EQ(sync.status, c.status) << c.target;
      const HttpResponse r = gw().call("POST", c.target, c.key, headers, c.body);
      EXPECT_EQ(r.status, c.status) << c.target << " " << mode[0].first;
      EXPECT_EQ(r.body, sync.body) << c.target << " " << mode[0].first;
    }
  }
}

// `wait` must be a whole number from 1 to 60. Zero, 61, text, empty, negative and fractional
// values all get the same 400 text.
TEST_F(JobsApiTest, ResultWaitsOnlyWithinItsBounds) {
  const std::string id = gw().start_job("gated").json().get_or("job", Value()).as_string();
  const std::string result = "/jobs/" + id + "/result";
  const Value bad = Mapping{{"error", "wait must be a whole number of seconds from 1 to 60"}};
  for (const char* wait : {"0", "61", "x", "", "-1", "1.5"}) {
    const HttpResponse r = gw().call("GET", result + "?wait=" + wait, "alice-key");
    EXPECT_EQ(r.status, 400) << wait;
    EXPECT_EQ(r.json(), bad) << wait;
  }
  // With no wait, a running job answers 409 at once.
  const HttpResponse now = gw().call("GET", result, "alice-key");
  EXPECT_EQ(now.status, 409);
  EXPECT_EQ(now.json(), (Value(Mapping{{"error", "Job still running"}})));
  const auto before = std::chrono::steady_clock::now();
  // With wait=1, the 409 comes only after about a second. 900 ms leaves room for timer slack.
  EXPECT_EQ(gw().call("GET", result + "?wait=1", "alice-key").status, 409);
  EXPECT_GE(std::chrono::steady_clock::now() - before, 900ms);
  EXPECT_EQ(gw().call("GET", "/jobs/" + id, "alice-key").json().get_or("finished", Value()),
            Value());

  // A long wait ends with the run.
  std::future<HttpResponse> waiting = std::async(
      std::launch::async, [&] { return gw().call("GET", result + "?wait=60", "alice-key"); });
  // The gate opens only after the gated run has touched "started", so the 60 s wait is already
  // pending when the run ends. The run's end must release it with 200.
  ASSERT_TRUE(eventually([&] { return fs::exists(gw().gate() / "started"); }));
  gw().open_gate();
  const HttpResponse done = waiting.get();
  EXPECT_EQ(done.status, 200);
  EXPECT_EQ(done.body, "released\n");
}

// kill(pid, 0) fails when no such process exists. A zombie also counts as gone: it has ended but
// is not reaped, and the test is not its parent. The state field follows the last ")" and a space,
// because the command name may contain ")". For example, "1234 (sleep) Z 1" has ")" at index 11,
// so index 13 holds "Z".
bool process_gone(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(stat, text);
  const std::size_t paren = text.rfind(')');
  return paren != std::string::npos && text.substr(paren + 2, 1) == "Z";
}

TEST_F(JobsApiTest, CancellingStopsTheRunAndEveryProcessItStarted) {
  // A child file left by an earlier run would give a wrong PID, so it is removed before the run
  // starts. close_gate does not remove it.
  fs::remove(gw().gate() / "child");
  const std::string id = gw().start_job("spawner").json().get_or("job", Value()).as_string();
  // The file appears empty until the shell writes the PID, because slurp gives "" for a missing
  // file.
  ASSERT_TRUE(eventually([&] { return !slurp(gw().gate() / "child").empty(); }));
  const pid_t child = std::stoi(slurp(gw().gate() / "child"));
  ASSERT_FALSE(process_gone(child));

  // DELETE on a running job cancels it: 202, and the record is kept. On an ended job, DELETE
  // forgets it with 204, as at the end of this test.
  const HttpResponse cancelled = gw().call("DELETE", "/jobs/" + id, "alice-key");
  EXPECT_EQ(cancelled.status, 202);
  EXPECT_EQ(cancelled.json(), (Value(Mapping{{"job", id}, {"status", "cancelled"}})));
  // The child is a background sleep the shell left behind, so this holds only if cancellation
  // reaches every process the run started, not just the shell.
  EXPECT_TRUE(eventually([&] { return process_gone(child); }));

  // A cancelled job records 409 with no exit code. Its result, its audit line (status and
  // CANCELLED) and the removal of SharedDir/<id> follow from the cancellation.
  const Value job = gw().call("GET", "/jobs/" + id, "alice-key").json();
  EXPECT_EQ(job.get_or("status", Value()), Value("cancelled"));
  EXPECT_EQ(job.get_or("http_status", Value()), Value(409));
  EXPECT_EQ(job.get_or("exit_code", Value()), Value());
  EXPECT_TRUE(job.get_or("finished", Value()).is_string());
  const HttpResponse result = gw().call("GET", "/jobs/" + id + "/result", "alice-key");
  EXPECT_EQ(result.status, 409);
  EXPECT_EQ(result.json(), (Value(Mapping{{"error", "Execution cancelled"}})));
  const std::vector<std::string> audit = gw().audit_lines(id);
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_NE(audit[0].find(" status=409 "), std::string::npos) << audit[0];
  EXPECT_NE(audit[0].find("CANCELLED"), std::string::npos) << audit[0];
  EXPECT_FALSE(fs::exists(gw().shared() / id));  // run directory cleaned up
  EXPECT_EQ(gw().call("DELETE", "/jobs/" + id, "alice-key").status, 204);
}

// Uses the last event with this name. Its data line is parsed as JSON. A missing event yields the
// string "missing", so a comparison fails with a readable value.
Value event_data(const std::string& body, std::string_view name) {
  const std::string marker = "event: " + std::string(name) + "\ndata: ";
  const std::size_t at = body.rfind(marker);
  if (at == std::string::npos) return "missing";
  const std::size_t start = at + marker.size();
  return parse_json(body.substr(start, body.find('\n', start) - start));
}

// The lines alias writes "a\r\nb\rc\n" then é and "d\n" on stdout, "e\n" on stderr, and a final
// "last" with no newline. Each ending, including the lone "\r", closes a line.
TEST_F(JobsApiTest, StreamedRunSendsLinesAsEventsThenItsResult) {
  const Streamed s = stream_run(gw().port(), "lines");
  EXPECT_EQ(s.head.substr(0, 3), "200");
  EXPECT_NE(s.head.find("Content-Type: text/event-stream"), std::string::npos) << s.head;
  EXPECT_NE(s.head.find("Cache-Control: no-store"), std::string::npos) << s.head;
  const std::string result =
      "event: result\ndata: {\"status\": 200, \"reason\": \"OK\", \"exit_code\": 0, \"error\": "
      "null}\n\n";
  ASSERT_GE(s.body.size(), result.size());
  EXPECT_EQ(s.body.substr(s.body.size() - result.size()), result) << s.body;
  // Every line ending counts; the last line is sent without one.
  std::string out;
  std::string err;
  std::istringstream events(s.body.substr(0, s.body.size() - result.size()));
  // Events come in groups of three lines: "event: …", "data: …" and a blank line. substr(6) drops
  // "data: ", and "|" marks where each event ended.
  for (std::string event, data, blank;
       std::getline(events, event) && std::getline(events, data) && std::getline(events, blank);) {
    (event == "event: stdout" ? out : err) += data.substr(6) + "|";
  }
  EXPECT_EQ(out,
            "a|b|c|\xC3\xA9"
            "d|last|");
  EXPECT_EQ(err, "e|");
}

// The head is sent as 200 before the run ends. The 1 s timeout therefore shows only in the closing
// result event (504, null exit code) and in the audit line, after the "before" line has already
// been streamed.
TEST_F(JobsApiTest, StreamedRunThatTimesOutEndsWithItsResult) {
  const Streamed s =
      stream_run(gw().port(), "slow", "alice-key", {{"X-Correlation-ID", "slow-sse"}});
  EXPECT_EQ(s.head.substr(0, 3), "200");
  EXPECT_EQ(s.body.find("event: stdout\ndata: before\n\n"), 0u) << s.body;
  EXPECT_EQ(event_data(s.body, "result"), (Value(Mapping{{"status", 504},
                                                         {"reason", "Gateway Timeout"},
                                                         {"exit_code", nullptr},
                                                         {"error", "Execution timed out"}})));
  const std::vector<std::string> audit = gw().audit_lines("slow-sse");
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_NE(audit[0].find(" status=504 "), std::string::npos) << audit[0];
}

// A quiet run keeps its stream alive with a comment line (after 15 s: this test takes that long).
TEST_F(JobsApiTest, QuietStreamGetsAKeepAliveComment) {
  // This request does not ask to close the connection, so the reading stops on content: first the
  // keep-alive comment, then the result event.
  Connection c(gw().port());
  c.send(http_request("POST", "/run/gated",
                      {{"X-API-Key", "alice-key"}, {"Accept", "text/event-stream"}}));
  ASSERT_TRUE(c.read_response());
  std::string raw;
  while (raw.find(": keep-alive\n\n") == std::string::npos) {
    const std::optional<std::string> more = c.read_some();
    ASSERT_TRUE(more) << raw;
    raw += *more;
  }
  // No event may come before the keep-alive, because gated prints nothing until it is released.
  EXPECT_EQ(raw.find("event:"), std::string::npos) << raw;
  gw().open_gate();
  while (raw.find("event: result") == std::string::npos) {
    const std::optional<std::string> more = c.read_some();
    ASSERT_TRUE(more) << raw;
    raw += *more;
  }
  EXPECT_NE(raw.find("data: released"), std::string::npos) << raw;
}

// The connection closes at the end of this block while the run is still blocked. The run must
// still end normally and be audited with 200 after the gate opens.
TEST_F(JobsApiTest, RunsGoOnWhenTheClientLeaves) {
  {
    Connection c(gw().port());
    c.send(http_request("POST", "/run/gated",
                        {{"X-API-Key", "alice-key"},
                         {"Accept", "text/event-stream"},
                         {"X-Correlation-ID", "left-early"}}));
    ASSERT_TRUE(c.read_response());
    ASSERT_TRUE(eventually([&] { return fs::exists(gw().gate() / "started"); }));
  }
  gw().open_gate();
  ASSERT_TRUE(eventually([&] { return !gw().audit_lines("left-early").empty(); }));
  EXPECT_NE(gw().audit_lines("left-early")[0].find(" status=200 "), std::string::npos);

  // An asynchronous run's result does not depend on its client either.
  gw().close_gate();
  const std::string id = gw().start_job("gated").json().get_or("job", Value()).as_string();
  ASSERT_TRUE(eventually([&] { return fs::exists(gw().gate() / "started"); }));
  gw().open_gate();
  EXPECT_EQ(gw().call("GET", "/jobs/" + id + "/result?wait=30", "alice-key").body, "released\n");
}

// The container's log stream, followed: the same events as a process run's. Needs the engine
// named by DOCKER_HOST (scripts/test starts one); skipped without it unless
// TOLVAN_REQUIRE_ENGINE=1.
// DOCKER_HOST as the test program was started with (other tests point it elsewhere).
const std::string kEngineHost = ::getenv("DOCKER_HOST") ? ::getenv("DOCKER_HOST") : "";

// The test is skipped unless DOCKER_HOST was set when the program started, and an unset one fails
// only with TOLVAN_REQUIRE_ENGINE=1. The saved value is put back because every Gateway built
// without `engine` overwrites DOCKER_HOST.
TEST(JobsEngineTest, ContainerAliasStreamsItsLog) {
  const char* required = ::getenv("TOLVAN_REQUIRE_ENGINE");
  const bool must = required != nullptr && std::string(required) == "1";
  if (kEngineHost.empty()) {
    if (must) FAIL() << "DOCKER_HOST is not set";
    GTEST_SKIP() << "DOCKER_HOST is not set";
  }
  ::setenv("DOCKER_HOST", kEngineHost.c_str(), 1);
  Gateway gw("ContainerNetwork none\n", true, true);
  const Streamed s = stream_run(gw.port(), "boxed");
  // An unreachable engine shows up as an error in the streamed body. It skips the test unless an
  // engine is required.
  if (s.body.find("Container engine unavailable") != std::string::npos && !must) {
    GTEST_SKIP() << "engine unreachable";
  }
  EXPECT_EQ(s.head.substr(0, 3), "200");
  // The container sleeps between its writes, so stdout and stderr events arrive in a fixed order.
  EXPECT_EQ(s.body,
            "event: stdout\ndata: one\n\n"
            "event: stderr\ndata: two\n\n"
            "event: stdout\ndata: three\n\n"
            "event: result\ndata: {\"status\": 200, \"reason\": \"OK\", \"exit_code\": 0, "
            "\"error\": null}\n\n");
}

// With MaxJobs 2, two finished jobs fill the store. Admitting the running third job evicts the
// oldest finished one together with its file. The fourth then evicts the second.
TEST(JobsLimitsTest, FullStoreRefusesAndForgetsTheOldestFinishedJob) {
  Gateway gw("MaxJobs 2\n");
  const std::string first = gw.start_job("hello").json().get_or("job", Value()).as_string();
  ASSERT_EQ(gw.call("GET", "/jobs/" + first + "/result?wait=30", "alice-key").status, 200);
  const std::string second = gw.start_job("hello").json().get_or("job", Value()).as_string();
  ASSERT_EQ(gw.call("GET", "/jobs/" + second + "/result?wait=30", "alice-key").status, 200);
  const std::string third = gw.start_job("gated").json().get_or("job", Value()).as_string();
  EXPECT_EQ(gw.call("GET", "/jobs/" + first, "alice-key").status, 404);
  EXPECT_FALSE(fs::exists(gw.shared() / ".jobs" / first));
  EXPECT_EQ(gw.call("GET", "/jobs/" + second, "alice-key").status, 200);

  const std::string fourth = gw.start_job("gated").json().get_or("job", Value()).as_string();
  EXPECT_EQ(gw.call("GET", "/jobs/" + second, "alice-key").status, 404);
  // Every kept job is running now.
  const HttpResponse refused = gw.start_job("hello", {{"X-Correlation-ID", "refused"}});
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.header("Retry-After"), "1");
  ASSERT_EQ(gw.audit_lines("refused").size(), 1u);
  EXPECT_NE(gw.audit_lines("refused")[0].find("BUSY"), std::string::npos);
  // Both gated jobs wait on the same gate file, so one write releases both.
  gw.open_gate();
  EXPECT_EQ(gw.call("GET", "/jobs/" + fourth + "/result?wait=30", "alice-key").status, 200);
  EXPECT_EQ(gw.call("GET", "/jobs/" + third + "/result?wait=30", "alice-key").status, 200);
}

// With JobRetention 0, a job is dropped once it ends, and its stored result is never written. The
// test waits for the audit line, which marks the end, before polling for the 404.
TEST(JobsLimitsTest, WithoutRetentionAJobIsForgottenWhenItEnds) {
  Gateway gw("JobRetention 0\n");
  const std::string id = gw.start_job("hello").json().get_or("job", Value()).as_string();
  ASSERT_TRUE(eventually([&] { return !gw.audit_lines(id).empty(); }));
  EXPECT_TRUE(eventually([&] { return gw.call("GET", "/jobs/" + id, "alice-key").status == 404; }));
  EXPECT_FALSE(fs::exists(gw.shared() / ".jobs"));
}

// stop() must still be blocked 300 ms later while the gated job runs. It must return once the gate
// opens, and the job's audit line must show a normal 200.
TEST(JobsLimitsTest, GracefulShutdownLetsRunningJobsEnd) {
  Gateway gw("");
  const std::string id = gw.start_job("gated", {{"X-Correlation-ID", "at-shutdown"}})
                             .json()
                             .get_or("job", Value())
                             .as_string();
  ASSERT_TRUE(eventually([&] { return fs::exists(gw.gate() / "started"); }));
  std::future<void> stopped = std::async(std::launch::async, [&] { gw.stop(); });
  EXPECT_EQ(stopped.wait_for(300ms), std::future_status::timeout);
  gw.open_gate();
  EXPECT_EQ(stopped.wait_for(30s), std::future_status::ready);
  ASSERT_EQ(gw.audit_lines(id).size(), 1u);
  EXPECT_NE(gw.audit_lines(id)[0].find(" status=200 "), std::string::npos);
}

TEST(JobsLimitsTest, StartupRemovesStoredResults) {
  Gateway gw("", false);
  const fs::path stale = gw.shared() / ".jobs/stale-job";
  fs::create_directories(stale.parent_path());
  std::ofstream(stale) << "{}\n";
  gw.start();
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_EQ(gw.call("GET", "/jobs/stale-job", "alice-key").status, 404);
}

}  // namespace
}  // namespace tolvan::api
