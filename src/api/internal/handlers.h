#pragma once

// Request handling without any network code: a parsed request goes in, a response (or a run
// that needs an execution worker) comes out. The server (server.cpp) does the I/O, the limits
// and the scheduling; everything a client sees in a body or a status comes from here.
//
// Failure: the entry points never throw. An unexpected failure becomes 500
// {"error": "Internal error"}, logged at error level.
// Thread-safety: the entry points may be called from any thread at once. Each sets the calling
// thread's correlation ID for the duration of the call and clears it again.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "auth/auth.h"
#include "config/config.h"
#include "executor/executor.h"
#include "executor/run_control.h"
#include "executor/spool.h"
#include "metrics/metrics.h"
#include "value/value.h"

namespace tolvan::jobs {
class JobStore;
}

namespace tolvan::api::detail {

using Clock = std::chrono::steady_clock;

struct Request {
  std::string method;
  std::string target;  // path and query, as received
  auth::Headers headers;
  std::string body;
  std::string peer;  // the client's IP address
  Clock::time_point arrived = Clock::now();
};

struct Response {
  int status = 200;
  /// Reason phrase for the status line; nullopt means the standard phrase.
  std::optional<std::string> reason;
  /// Header names and values; values are free of control characters.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  /// When set, the body is this spool's content instead (a large output, sent from its file).
  std::shared_ptr<const executor::Spool> body_spool;
};

/// The correlation IDs of the runs in progress, and the choice of each request's ID.
///
/// A client-chosen ID names the run directory (SharedDir/<id>) and the preserved files
/// (LogDir/<id>/..., LogDir/<id>_...), so it is used only when no other run can be reached
/// through it: it must be well formed, no run in progress may have it, and nothing under those
/// names may exist yet. Otherwise the request gets a fresh UUID (no error). Two IDs clash when
/// they are equal or one is the other followed by "_": flattened preserved files are named
/// "<id>_<name>", so "a" and "a_b" can both produce the file "a_b_c".
///
/// Thread-safety: every member may be called from any thread. Checking and reserving an ID is
/// one step under one lock, so two requests can never both be given the same ID.
class CorrelationIds {
 public:
  /// Where an execution writes files named after its correlation ID.
  struct Places {
    std::filesystem::path shared_dir;
    std::filesystem::path log_dir;
  };

  /// Releases its ID when the last copy goes away.
  class Hold {
   public:
    Hold(CorrelationIds& owner, std::string id) : owner_(owner), id_(std::move(id)) {}
    ~Hold() { owner_.release(id_); }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

   private:
    CorrelationIds& owner_;
    std::string id_;
  };

  struct Choice {
    std::string id;
    /// Set when the ID was reserved for a run: it stays reserved while this lives.
    std::shared_ptr<Hold> hold;
  };

  /// The ID for a request: `requested` when it is well formed and free, else a fresh UUID (v4).
  /// With `reserve` (a run), the ID is reserved until the returned hold goes away, and the
  /// files a run would write under LogDir are looked for too. Never throws for a malformed or
  /// taken ID; a failing file-system check counts as taken.
  Choice choose(std::optional<std::string_view> requested, bool reserve, const Places& places);

  /// Whether `id` is reserved now (for tests).
  bool reserved(const std::string& id) const;

 private:
  bool clashes(const std::string& id) const;  // with a reserved ID; call with the lock held
  void release(const std::string& id) noexcept;

  mutable std::mutex mutex_;
  std::set<std::string> reserved_;  // ordered: IDs that begin with "<id>_" are found by range
};

/// How a run answers: once at its end (synchronous), at once with a job to ask later
/// (`Prefer: respond-async`), or as a stream of events while it runs (`Accept:
/// text/event-stream`).
enum class RunMode { Sync, Async, Stream };

/// A /run request that passed the checks that need no reading of its parameters; it needs a
/// worker, which reads the parameters, finds the alias and runs it.
struct RunJob {
  std::string alias;
  std::string query;  // still encoded
  std::string content_type;
  std::string body;
  /// The alias as applied when the request arrived (null when there was none): what runs, and
  /// what its answer is built from, whatever a reload applies meanwhile.
  config::AliasPtr definition;
  std::string user_id;
  std::string correlation_id;
  std::shared_ptr<CorrelationIds::Hold> correlation_hold;  // reserved while the job lives
  std::string peer;
  Clock::time_point arrived;
  RunMode mode = RunMode::Sync;
  std::string owner;                              // whose job it is (identity_key)
  std::shared_ptr<executor::RunControl> control;  // set for an admitted asynchronous run
};

/// An answer given later: `start` is called once, with the function that sends it (callable
/// once, from any thread).
struct Deferred {
  std::function<void(std::function<void(Response)> reply)> start;
};

/// Where a run that outlasts its first answer sends what it says, from its worker thread.
class Responder {
 public:
  virtual ~Responder() = default;
  /// A complete answer.
  virtual void answer(Response response) = 0;
  /// The status line and headers of an answer whose body follows in `stream` calls.
  virtual void begin_stream(Response head) = 0;
  /// More of the body; dropped once the client has gone.
  virtual void stream(std::string text) = 0;
  /// The body is complete.
  virtual void end_stream() = 0;
};

/// What `execute` does for a long run: the parameters are validated before anything is
/// answered, then `accepted` gives the first answer, and `control` goes to the run.
struct LongRun {
  virtual ~LongRun() = default;
  virtual void accepted() = 0;
  const executor::RunControl* control = nullptr;
};

/// What the handlers use; each must outlive them.
struct Services {
  const config::Config& config;  // settings, the applied aliases, the reload outcomes
  const auth::Auth& auth;
  executor::Executor& executor;
  metrics::Metrics* metrics = nullptr;  // counts requests and runs, shown on /metrics; optional
};

class Handlers {
 public:
  /// `version` is what /health reports.
  Handlers(const Services& services, std::string version);
  ~Handlers();

  /// Answers the request, or hands back the run it asks for, or an answer to be given later.
  /// Reads no body: what is proportional to the size of a request is left to `run`.
  std::variant<Response, RunJob, Deferred> handle(Request request) noexcept;
  /// Reads a run's parameters, executes it (on a worker thread) and builds its answer.
  Response run(const RunJob& job) noexcept;
  /// The same for an asynchronous or streamed run, which answers through `responder`.
  void run_long(const RunJob& job, const std::shared_ptr<Responder>& responder) noexcept;
  /// The answer to a run refused because every worker is busy (or, for an asynchronous run,
  /// every kept job is running): 429 with Retry-After. `counted`: the request is counted here.
  Response busy(const RunJob& job, bool counted = true) noexcept;
  /// The answer to a request the server refuses before it is complete (a header or body
  /// limit, a malformed request): `status` with `error` as body. `partial` holds whatever
  /// was received; a /run request is audited.
  Response reject(const Request& partial, int status, std::string_view error) noexcept;

  CorrelationIds& correlation_ids() { return correlation_ids_; }
  jobs::JobStore& job_store() { return *jobs_; }

 private:
  std::variant<Response, RunJob, Deferred> answer(Request request) noexcept;
  Response execute(const RunJob& job, LongRun* long_run = nullptr) noexcept;
  /// The /jobs routes (jobs_routes.cpp); `cid` is the request's correlation ID.
  std::variant<Response, Deferred> handle_jobs(const Request& request, std::string_view path,
                                               std::string_view query, const std::string& cid);
  /// Admits an asynchronous run into the job store; the 429 when it is full.
  std::optional<Response> admit(RunJob& job) noexcept;
  /// Forgets the job of an asynchronous run that was refused before it started.
  void forget_refused(const RunJob& job) noexcept;
  void run_async(const RunJob& job, Responder& responder);
  void run_stream(const RunJob& job, Responder& responder);
  /// Counts an answered request by its route, and a 401 by whether credentials came.
  void count(std::string_view target, bool credentials, int status) const noexcept;

  Services services_;
  std::string version_;
  metrics::Metrics* metrics_;
  CorrelationIds correlation_ids_;
  std::shared_ptr<jobs::JobStore> jobs_;
};

/// Whose jobs a request sees: "user:" and the identity's user_id, or for a token without
/// `sub`, "token:" and the SHA-256 of that token, so anonymous tokens never share jobs.
std::string identity_key(const auth::AuthInfo& identity, const auth::Headers& headers);

/// The mode a /run request asks for with its Prefer and Accept headers.
RunMode run_mode(const auth::Headers& headers);

/// Adds the asynchronous run `job` to `store`; false when every kept job is running.
bool admit_job(jobs::JobStore& store, const RunJob& job);

/// A JSON answer with `body` (spaced form).
Response json_response(int status, const Value& body);
/// A JSON answer `{"error": text}`.
Response error_response(int status, std::string_view text);
/// 401 "Authentication required", with `WWW-Authenticate: Bearer`.
Response unauthenticated();
/// 405 "Method not allowed", with `Allow: allow`.
Response method_not_allowed(std::string_view allow);

/// The aliases of `aliases` that `identity` may run, in name order (what /aliases and
/// /openapi.json show).
std::vector<std::pair<std::string, config::AliasPtr>> visible_aliases(
    const config::AliasSet& aliases, const auth::AuthInfo& identity);

// Building blocks, exposed for tests.

/// Whether a client-chosen correlation ID is acceptable: ^[A-Za-z0-9][A-Za-z0-9._-]{0,63}$.
bool is_valid_correlation_id(std::string_view id);

/// %XX sequences decoded (a malformed one is kept as it is); with `plus_as_space`, "+" is a
/// space, as in form data and query strings.
std::string percent_decode(std::string_view text, bool plus_as_space);

/// The audit form of a text field: space, control characters, "%" and every byte above 0x7E
/// percent-encoded ("%20", "%0A", "%C3%A9"), so a value can never split or forge a line.
std::string audit_escape(std::string_view text);

/// `text` without control characters (below 0x20, and 0x7F).
std::string strip_control(std::string_view text);

/// Request parameters from the query string and the body, or the client error for them.
struct ParsedParameters {
  Mapping parameters;
  int status = 200;   // 400 or 415 when `error` is set
  std::string error;  // empty when the parameters are usable
};

/// Merges `query` (form-encoded) and the body by its Content-Type (empty, application/json
/// object, application/x-www-form-urlencoded). A name given twice anywhere is an error.
ParsedParameters parse_parameters(std::string_view query, std::string_view content_type,
                                  std::string_view body);

}  // namespace tolvan::api::detail
