// Runs that outlast one exchange: asynchronous jobs (Prefer: respond-async) and the /jobs
// routes, and streamed runs (Accept: text/event-stream).

#include <algorithm>
#include <cctype>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <openssl/sha.h>

#include "api/internal/handlers.h"
#include "api/internal/sse.h"
#include "config/config.h"
#include "jobs/jobs.h"
#include "logger/logger.h"
#include "value/json.h"
#include "value/value.h"

namespace tolvan::api::detail {

namespace {

// The spaced JSON style that json_answer uses for every body it writes.
constexpr JsonStyle kBodyStyle{.spaced = true};
// How long a DELETE waits for its run to stop before it answers anyway.
constexpr auto kCancelWait = std::chrono::seconds(30);
// handle_jobs skips this prefix's length to reach the id. The bare "/jobs" path is tested on its
// own because it has no trailing slash to skip.
constexpr std::string_view kJobsPrefix = "/jobs/";

// Every JSON answer from these routes carries the caller's correlation id in X-Correlation-ID,
// next to the serialized body.
Response json_answer(int status, const Value& body, const std::string& cid) {
  Response r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "application/json");
  r.headers.emplace_back("X-Correlation-ID", cid);
  r.body = to_json(body, kBodyStyle);
  return r;
}

// Error bodies are the single-key mapping {"error": text}, which is the shape of the Error schema
// that openapi.cpp describes.
Response error_answer(int status, std::string_view text, const std::string& cid) {
  return json_answer(status, Mapping{{"error", std::string(text)}}, cid);
}

Response not_found(const std::string& cid) {
  return error_answer(404, "Job not found", cid);
}

// Each byte is cast to unsigned char before std::tolower, because passing a negative char value to
// it is undefined behaviour.
std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Whether the comma-separated list `header` has `token` (before any ";" parameters), compared
// without case.
bool lists(std::string_view header, std::string_view token) {
  // Each pass cuts the next item off the front. When no comma is left, the rest of the text is the
  // last item and header becomes empty, which ends the loop. For example, "handling=lenient,
  // Respond-Async; wait=5" matches "respond-async" on the second item.
  while (!header.empty()) {
    const std::size_t comma = header.find(',');
    std::string_view item = header.substr(0, comma);
    header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
    item = item.substr(0, item.find(';'));
    // Only the header side is lowered, so callers must pass token already in lowercase.
    if (lower(strip(item)) == token) return true;
  }
  return false;
}

// An absent time becomes JSON null, so a job that is still running shows "finished": null.
Value timestamp(const std::optional<std::chrono::system_clock::time_point>& t) {
  if (!t) return nullptr;
  return logger::format_timestamp(*t);
}

// http_status and exit_code are null until the store has them, which matches the nullable fields
// of the Job schema.
Value job_value(const jobs::JobInfo& job) {
  return Mapping{{"job", job.id},
                 {"alias", job.alias},
                 {"status", jobs::status_name(job.status)},
                 {"started", timestamp(job.started)},
                 {"finished", timestamp(job.finished)},
                 {"http_status", job.http_status ? Value(*job.http_status) : Value()},
                 {"exit_code", job.exit_code ? Value(*job.exit_code) : Value()}};
}

// Only the first header named exactly "X-Exit-Code" counts, and the name match is case-sensitive.
// std::stoll reads a leading number, so "3x" gives 3. A value with no number, or one out of range,
// throws and yields no code; later headers are not searched.
std::optional<std::int64_t> exit_code_of(
    const std::vector<std::pair<std::string, std::string>>& headers) {
  for (const auto& [name, value] : headers) {
    if (name != "X-Exit-Code") continue;
    try {
      return std::stoll(value);
    } catch (...) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// The `wait` of a result query: 0 without one, -1 when it is not a whole number from 1 to 60.
int wait_seconds(std::string_view query) {
  // found stays 0 while no wait has been seen. Any accepted value is at least 1, so a nonzero
  // found also means a wait was already taken.
  int found = 0;
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    const std::size_t eq = pair.find('=');
    // Pairs whose decoded name is not "wait" are skipped, and so is a pair with no "=" that names
    // something else.
    if (percent_decode(pair.substr(0, eq), true) != "wait") continue;
    // A second wait is refused, even when it repeats the same value.
    if (found != 0) return -1;
    const std::string value =
        eq == std::string_view::npos ? "" : percent_decode(pair.substr(eq + 1), true);
    // At most two digits are allowed before std::stoi, so the conversion cannot overflow. "05"
    // gives 5. "0" passes here but fails the range check. "100" and "-1" fail here.
    if (value.empty() || value.size() > 2 ||
        !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return -1;
    }
    found = std::stoi(value);
    if (found < 1 || found > 60) return -1;
  }
  return found;
}

// The answer to GET /jobs/{id}/result as things stand.
Response result_answer(const jobs::JobStore& store, const std::string& id, const std::string& owner,
                       const std::string& cid) {
  // The lookup is filtered by owner, so another caller's job answers 404 exactly like an unknown
  // id.
  const std::optional<jobs::JobInfo> job = store.find(id, owner);
  if (!job) return not_found(cid);
  // A job without a result yet answers 409. A waiting request reaches this same check when its
  // deadline passes first.
  if (job->status == jobs::Status::Running) return error_answer(409, "Job still running", cid);
  std::optional<jobs::Result> stored = store.result(id, owner);
  // A job that is no longer running but has no stored result is logged and answered with a generic
  // 500.
  if (!stored) {
    logger::logger.error("The stored result of job " + id + " is missing");
    return error_answer(500, "Internal error", cid);
  }
  Response r;
  r.status = stored->status;
  r.reason = std::move(stored->reason);
  // Any stored X-Correlation-ID is dropped and replaced by the job id below, so the answer has
  // exactly one such header and it names the job.
  for (auto& [name, value] : stored->headers) {
    if (name != "X-Correlation-ID") r.headers.emplace_back(std::move(name), std::move(value));
  }
  r.headers.emplace_back("X-Correlation-ID", id);
  r.body = std::move(stored->body);
  // A large stored body may live in a spool rather than in body, so both are handed over.
  r.body_spool = std::move(stored->body_spool);
  return r;
}

}  // namespace

// The settings are read once, at construction. An empty shared_dir falls back to the default
// directory, and the job records live in ".jobs" under that spool directory.
Handlers::Handlers(const Services& services, std::string version)
    : services_(services), version_(std::move(version)), metrics_(services.metrics) {
  const std::shared_ptr<const config::Settings> configured = services_.config.settings();
  jobs::Settings settings;
  settings.spool_dir = configured->shared_dir.empty() ? std::string(config::kDefaultSharedDir)
                                                      : configured->shared_dir;
  settings.dir = std::filesystem::path(settings.spool_dir) / ".jobs";
  settings.retention_seconds = configured->job_retention;
  settings.max_jobs = static_cast<std::size_t>(configured->max_jobs);
  jobs_ = std::make_shared<jobs::JobStore>(std::move(settings));
  if (metrics_ != nullptr) {
    // The metrics callback holds only a weak_ptr, so it does not keep the store alive. Once the
    // store is gone, the callback reports default-constructed counts.
    metrics_->set_jobs_source([weak = std::weak_ptr<jobs::JobStore>(jobs_)] {
      metrics::JobCounts counts;
      if (const auto store = weak.lock()) {
        const jobs::Counts c = store->counts();
        counts = {c.running, c.finished, c.cancelled};
      }
      return counts;
    });
  }
}

Handlers::~Handlers() = default;

// Callers who all get the user id "jwt-anonymous" are told apart by the SHA-256 of their
// Authorization value past its first seven characters. Each digest byte becomes two lowercase hex
// digits, high nibble first, so 0x3a gives "3a" and the key is "token:" plus 64 digits. The
// "token:" and "user:" prefixes keep the two kinds of key from colliding.
std::string identity_key(const auth::AuthInfo& identity, const auth::Headers& headers) {
  if (identity.type == "jwt" && identity.user_id == "jwt-anonymous") {
    const std::string_view authorization = headers.find("Authorization").value_or("");
    const std::string_view token =
        authorization.substr(std::min<std::size_t>(7, authorization.size()));
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), digest);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string key = "token:";
    for (const unsigned char b : digest) {
      key += kHex[b >> 4];
      key += kHex[b & 0xF];
    }
    return key;
  }
  return "user:" + identity.user_id;
}

RunMode run_mode(const auth::Headers& headers) {
  // Prefer is checked first, so a request that asks for both respond-async and an event stream
  // runs as a job.
  if (lists(headers.find("Prefer").value_or(""), "respond-async")) return RunMode::Async;
  if (lists(headers.find("Accept").value_or(""), "text/event-stream")) return RunMode::Stream;
  return RunMode::Sync;
}

bool admit_job(jobs::JobStore& store, const RunJob& job) {
  return store.admit(job.correlation_id, job.owner, job.alias, job.control, job.correlation_hold);
}

// This drops the entry that admit_job created under the correlation id when the run is refused
// afterwards.
void Handlers::forget_refused(const RunJob& job) noexcept {
  jobs_->discard(job.correlation_id);
}

namespace {

// Remembers what has been said, so that a failure can still end the exchange properly.
class Said final : public Responder {
 public:
  // Each call records what has been sent before forwarding it. If the inner call throws, close
  // then knows not to send a second answer, and to end a stream whose start may have failed
  // halfway.
  explicit Said(Responder& inner) : inner_(inner) {}
  void answer(Response r) override {
    answered_ = true;
    inner_.answer(std::move(r));
  }
  void begin_stream(Response head) override {
    answered_ = streaming_ = true;
    inner_.begin_stream(std::move(head));
  }
  // Streamed text changes no state, because close only needs to know whether a stream is open.
  void stream(std::string text) override { inner_.stream(std::move(text)); }
  // streaming_ is cleared before forwarding, so a failing end_stream is not repeated by close.
  void end_stream() override {
    streaming_ = false;
    inner_.end_stream();
  }
  /// After an unexpected failure: 500 when nothing was answered, the end of a stream begun.
  void close(const std::string& cid) noexcept {
    // Every exception is swallowed here, because the function is noexcept and runs on a path that
    // is already failing.
    try {
      if (!answered_) inner_.answer(error_answer(500, "Internal error", cid));
      if (streaming_) inner_.end_stream();
    } catch (...) {
    }
  }

 private:
  Responder& inner_;
  bool answered_ = false;
  bool streaming_ = false;
};

}  // namespace

// The Said wrapper sits between the runs and the responder, so the failure path below knows what
// the client has already received.
void Handlers::run_long(const RunJob& job, const std::shared_ptr<Responder>& responder) noexcept {
  Said said(*responder);
  try {
    if (job.mode == RunMode::Async) {
      run_async(job, said);
    } else {
      run_stream(job, said);
    }
    // A normal return skips the cleanup that follows. That cleanup runs only after an exception.
    return;
  } catch (const std::exception& e) {
    logger::logger.error(std::string("Internal error in a long run: ") + e.what());
  } catch (...) {
    logger::logger.error("Internal error in a long run");
  }
  // For an async run the client may already hold its 202. Recording the 500 as the job's result
  // makes later result queries return it.
  said.close(job.correlation_id);
  if (job.mode == RunMode::Async) {
    // The job ends with the answer its request would have had; it is never left running.
    jobs_->finish(job.correlation_id,
                  jobs::Result{500,
                               std::nullopt,
                               {{"Content-Type", "application/json"}},
                               R"({"error": "Internal error"})",
                               nullptr},
                  std::nullopt, false);
  }
}

// The hooks' accepted() sends the 202 the moment the run is accepted. What execute returns
// afterwards is stored as the job's result instead of being sent.
void Handlers::run_async(const RunJob& job, Responder& responder) {
  struct Async : LongRun {
    Async(jobs::JobStore& s, const RunJob& j, Responder& r) : store(s), job(j), responder(r) {}
    void accepted() override {
      // The job is marked started before the 202 goes out, so a client acting on the Location
      // header finds it running.
      store.start(job.correlation_id);
      started = true;
      Response r = json_answer(202, Mapping{{"job", job.correlation_id}, {"status", "running"}},
                               job.correlation_id);
      r.headers.emplace_back("Location", "/jobs/" + job.correlation_id);
      r.headers.emplace_back("Preference-Applied", "respond-async");
      responder.answer(std::move(r));
    }
    jobs::JobStore& store;
    const RunJob& job;
    Responder& responder;
    bool started = false;
  } hooks(*jobs_, job, responder);
  // The run uses the same control object that admit_job handed to the store.
  hooks.control = job.control.get();
  Response r = execute(job, &hooks);
  // Metrics record the 202 that the client saw, not the final status of the run.
  if (metrics_ != nullptr)
    metrics_->count_request(metrics::Route::Run, hooks.started ? 202 : r.status);
  // A run refused before acceptance leaves no job behind, and the client gets the ordinary answer
  // a synchronous run would give.
  if (!hooks.started) {
    jobs_->discard(job.correlation_id);
    return responder.answer(std::move(r));
  }
  jobs::Result stored{r.status, std::move(r.reason), std::move(r.headers), std::move(r.body),
                      std::move(r.body_spool)};
  const std::optional<std::int64_t> exit_code = exit_code_of(stored.headers);
  // A run counts as cancelled only if it was cancelled and ended 409 with no exit code. A 409 that
  // carries an exit code is a completed run whose map chose 409, so it stays finished.
  const bool cancelled = job.control->cancelled() && stored.status == 409 && !exit_code;
  jobs_->finish(job.correlation_id, stored, exit_code, cancelled);
}

// Unlike an async run, a stream uses its own local control. Output reaches the client through the
// sink as server-sent event text.
void Handlers::run_stream(const RunJob& job, Responder& responder) {
  struct Stream : LongRun {
    Stream(const RunJob& j, Responder& r) : job(j), responder(r) {}
    void accepted() override {
      Response head;
      head.headers = {{"Content-Type", "text/event-stream"},
                      {"Cache-Control", "no-store"},
                      {"X-Correlation-ID", job.correlation_id}};
      responder.begin_stream(std::move(head));
      started = true;
    }
    const RunJob& job;
    Responder& responder;
    bool started = false;
  } hooks(job, responder);
  executor::RunControl control;
  EventWriter events;
  // EventWriter may hold a partial piece back, so an empty return sends nothing.
  control.set_output_sink([&events, &responder](executor::OutputStream s, std::string_view part) {
    std::string text = events.feed(s, part);
    if (!text.empty()) responder.stream(std::move(text));
  });
  hooks.control = &control;
  const Response r = execute(job, &hooks);
  if (metrics_ != nullptr)
    metrics_->count_request(metrics::Route::Run, hooks.started ? 200 : r.status);
  // A run refused before the stream began gets a plain answer instead of a stream.
  if (!hooks.started) return responder.answer(r);
  // Anything EventWriter still holds is flushed before the final result event, and then the stream
  // is closed.
  responder.stream(events.finish() + result_event(r));
  responder.end_stream();
}

std::variant<Response, Deferred> Handlers::handle_jobs(const Request& request,
                                                       std::string_view path,
                                                       std::string_view query,
                                                       const std::string& cid) {
  // The path is split into an id and a tail. "/jobs/abc/result" gives id "abc" and tail "/result".
  // "/jobs/" gives an empty id, and "/jobs/abc/x" gives a tail other than "/result"; both answer
  // 404 below.
  std::string_view rest = path == "/jobs" ? std::string_view() : path.substr(kJobsPrefix.size());
  const bool listing = path == "/jobs";
  std::string id(rest.substr(0, rest.find('/')));
  const std::string_view tail =
      rest.find('/') == std::string_view::npos ? std::string_view() : rest.substr(rest.find('/'));
  const bool result_route = tail == "/result";
  if ((!listing && id.empty()) || (!tail.empty() && !result_route)) {
    return error_answer(404, "Not found", cid);
  }
  // DELETE applies only to /jobs/{id}. The listing and the result route accept GET alone.
  const bool deletable = !listing && !result_route;
  if (request.method != "GET" && !(deletable && request.method == "DELETE")) {
    Response r = error_answer(405, "Method not allowed", cid);
    r.headers.emplace_back("Allow", deletable ? "GET, DELETE" : "GET");
    return r;
  }
  const std::optional<auth::AuthInfo> identity =
      services_.auth.authenticate_request(request.headers);
  if (!identity) {
    Response r = error_answer(401, "Authentication required", cid);
    r.headers.emplace_back("WWW-Authenticate", "Bearer");
    return r;
  }
  // Jobs are keyed by identity_key, so every lookup below sees only this caller's jobs.
  const std::string owner = identity_key(*identity, request.headers);
  if (listing) {
    Sequence listed;
    for (const jobs::JobInfo& job : jobs_->list(owner))
      listed.push_back(job_value(job));
    return json_answer(200, Mapping{{"jobs", std::move(listed)}}, cid);
  }
  // The job is looked up before any wait, so an unknown id or another caller's job answers 404 at
  // once.
  const std::optional<jobs::JobInfo> job = jobs_->find(id, owner);
  if (!job) return not_found(cid);
  // The deferred callbacks capture this shared_ptr, which keeps the store alive until they have
  // replied.
  const std::shared_ptr<jobs::JobStore> store = jobs_;
  if (result_route) {
    const int wait = wait_seconds(query);
    if (wait < 0) {
      return error_answer(400, "wait must be a whole number of seconds from 1 to 60", cid);
    }
    // Without a wait the current state is answered at once, and that is 409 for a running job. A
    // job that has already ended needs no waiting.
    if (wait == 0 || job->status != jobs::Status::Running) {
      return result_answer(*store, id, owner, cid);
    }
    // Whether the callback fires at the job's end or at the deadline, result_answer reports the
    // state at that moment. A job still running gets 409.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(wait);
    return Deferred{[store, id, owner, cid, deadline](std::function<void(Response)> reply) {
      store->when_ended(id, deadline, [store, id, owner, cid, reply = std::move(reply)] {
        reply(result_answer(*store, id, owner, cid));
      });
    }};
  }
  if (request.method == "GET") return json_answer(200, job_value(*job), cid);
  // Removal has three outcomes. An unknown job answers 404. A job that is no longer running is
  // forgotten and answers 204 with no body. A running job is being cancelled, and its answer is
  // deferred.
  switch (store->remove(id, owner)) {
    case jobs::JobStore::Removal::NotFound:
      return not_found(cid);
    case jobs::JobStore::Removal::Forgotten: {
      Response r;
      r.status = 204;
      r.headers.emplace_back("X-Correlation-ID", cid);
      return r;
    }
    case jobs::JobStore::Removal::Cancelling:
      break;
  }
  // Answered once the run has stopped, so its processes are gone by then.
  const auto deadline = std::chrono::steady_clock::now() + kCancelWait;
  return Deferred{[store, id, owner, cid, deadline](std::function<void(Response)> reply) {
    store->when_ended(id, deadline, [store, id, owner, cid, reply = std::move(reply)] {
      // The answer says "finished" only if the run completed before the cancellation took hold. A
      // job that is gone or still running at the deadline reports "cancelled".
      const std::optional<jobs::JobInfo> now = store->find(id, owner);
      const bool finished = now && now->status == jobs::Status::Finished;
      const char* status = finished ? "finished" : "cancelled";
      reply(json_answer(202, Mapping{{"job", id}, {"status", status}}, cid));
    });
  }};
}

}  // namespace tolvan::api::detail
