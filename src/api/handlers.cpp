// The endpoints: /run/{alias}, /aliases, /health and /internal/logs/reopen.

#include "api/internal/handlers.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_set>
#include <utility>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include "api/internal/discovery.h"
#include "auth/auth.h"
#include "config/config.h"
#include "executor/executor.h"
#include "logger/logger.h"
#include "validator/validator.h"
#include "value/codec.h"
#include "value/json.h"
#include "value/value.h"

namespace tolvan::api::detail {

// Every JSON answer goes through here. The value is written in the spaced style and labelled
// application/json; Content-Type is the only header until callers add theirs.
Response json_response(int status, const Value& body) {
  Response r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "application/json");
  r.body = to_json(body, JsonStyle{.spaced = true});
  return r;
}

// The shape of every error body is {"error": text}; callers add any extra headers to the result.
Response error_response(int status, std::string_view text) {
  return json_response(status, Mapping{{"error", std::string(text)}});
}

// A 401 with a Bearer challenge. The health and log-reopen routes answer 401 through
// error_response instead, without this header.
Response unauthenticated() {
  Response r = error_response(401, "Authentication required");
  r.headers.emplace_back("WWW-Authenticate", "Bearer");
  return r;
}

// `allow` is the route's single method: "POST" for /run and the log route, "GET" for the others.
Response method_not_allowed(std::string_view allow) {
  Response r = error_response(405, "Method not allowed");
  r.headers.emplace_back("Allow", std::string(allow));
  return r;
}

// Returns the aliases the caller may see, sorted by name: those in `aliases` whose names appear in
// identity.allowed_aliases. Non-string entries of the allowed list are ignored, and a listed name
// with no alias behind it adds nothing.
std::vector<std::pair<std::string, config::AliasPtr>> visible_aliases(
    const config::AliasSet& aliases, const auth::AuthInfo& identity) {
  // One pass over each list: a caller may be allowed thousands of aliases.
  std::unordered_set<std::string_view> allowed;
  allowed.reserve(identity.allowed_aliases.size());
  // The set holds views into identity.allowed_aliases, which outlives this call, so no name is
  // copied.
  for (const Value& name : identity.allowed_aliases) {
    if (name.is_string()) allowed.insert(name.as_string());
  }
  std::vector<std::pair<std::string, config::AliasPtr>> visible;
  for (const auto& [name, definition] : aliases) {
    if (allowed.contains(name)) visible.emplace_back(name, definition);
  }
  // Sorting here keeps the listing independent of the order in which AliasSet iterates.
  std::sort(visible.begin(), visible.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  return visible;
}

namespace {

// Used for %exitCode values in multiple_values bodies.
constexpr JsonStyle kBodyStyle{.spaced = true};
constexpr std::string_view kRunPrefix = "/run/";

// The calling thread carries the request's correlation ID while it works on the request.
class CorrelationScope {
 public:
  // Setting the ID on construction and clearing it on destruction keeps it on the thread for
  // exactly the scope's life, even when the scope is left by an exception. Copying is deleted so
  // that one scope clears it once.
  explicit CorrelationScope(const std::string& cid) { logger::set_correlation_id(cid); }
  ~CorrelationScope() { logger::set_correlation_id(std::nullopt); }
  CorrelationScope(const CorrelationScope&) = delete;
  CorrelationScope& operator=(const CorrelationScope&) = delete;
};

// Where executions write files named after their correlation IDs, as the executor finds them.
CorrelationIds::Places current_places(const config::Config& config) {
  // Read from the configuration on each call. An unset or falsy SharedDir or LogDir falls back to
  // the built-in default.
  const Value shared = config.get("SharedDir");
  const Value logs = config.get("LogDir");
  return {shared.truthy() ? to_text(shared) : std::string(config::kDefaultSharedDir),
          logs.truthy() ? to_text(logs) : std::string(config::kDefaultLogDir)};
}

// Adds X-Correlation-ID to an answer. Most answers of answer() and execute() pass through here;
// the job routes' answers do not, since handle_jobs receives the ID itself.
Response finish(Response r, const std::string& cid) {
  r.headers.emplace_back("X-Correlation-ID", cid);
  return r;
}

// Splits at the first '?'. "/run/x?a=1&b=2" gives "/run/x" and "a=1&b=2". Without a '?' the query
// is empty, and "/run/x?" also gives an empty query.
std::pair<std::string_view, std::string_view> split_target(std::string_view target) {
  const std::size_t q = target.find('?');
  if (q == std::string_view::npos) return {target, {}};
  return {target.substr(0, q), target.substr(q + 1)};
}

// The alias named by a /run path, still percent-encoded; nullopt for any other path.
std::optional<std::string_view> run_segment(std::string_view path) {
  // "/run/a%2Fb" gives "a%2Fb". "/run/" and "/run/a/b" give nullopt and fall through to the other
  // routes, ending in 404.
  if (path.substr(0, kRunPrefix.size()) != kRunPrefix) return std::nullopt;
  const std::string_view segment = path.substr(kRunPrefix.size());
  if (segment.empty() || segment.find('/') != std::string_view::npos) return std::nullopt;
  return segment;
}

const Value& field(const Value& mapping, std::string_view key) {
  // A reference is returned, so the null used for a missing key or a non-mapping must be static to
  // outlive the call.
  static const Value kNull;
  const Value* v = mapping.is_mapping() ? mapping.find(key) : nullptr;
  return v ? *v : kNull;
}

// Compares digests so that neither the content nor the length of the presented key shows in
// the time taken.
bool key_matches(std::optional<std::string_view> presented, const Value& expected) {
  // A missing header never matches, whatever the expected key is.
  if (!presented) return false;
  const std::string want = to_text(expected);
  unsigned char a[SHA256_DIGEST_LENGTH];
  unsigned char b[SHA256_DIGEST_LENGTH];
  // Hashing first makes both inputs 32 bytes long, so the constant-time comparison below never
  // depends on their lengths.
  SHA256(reinterpret_cast<const unsigned char*>(presented->data()), presented->size(), a);
  SHA256(reinterpret_cast<const unsigned char*>(want.data()), want.size(), b);
  return CRYPTO_memcmp(a, b, sizeof a) == 0;
}

std::int64_t elapsed_ms(Clock::time_point since) {
  // Returns whole milliseconds since `since`, truncated.
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

// The optional audit fields: null while the alias type is unknown; once known, the values
// of the result, or "-" where the result has none.
struct AuditExtras {
  Value exit_code;
  Value pid;
  Value container_id;
  Value image_id;
};

Value audit_value(const Value& v) {
  // A missing value is logged as "-", and text is escaped so it stays one space-free field;
  // numbers and other values are written as they are.
  if (v.is_null()) return "-";
  if (v.is_string()) return audit_escape(v.as_string());
  return v;
}

AuditExtras audit_extras(const validator::AliasDefinition* definition,
                         const executor::RunResult* result) {
  // Without a definition every field stays null, which is how an audit line shows that the type
  // was never known.
  if (!definition) return {};
  static const executor::RunResult kNone;
  // A missing result is read as a default RunResult, so its fields go through audit_value like
  // those of a real result.
  const executor::RunResult& r = result != nullptr ? *result : kNone;
  AuditExtras extras;
  extras.exit_code = audit_value(r.returncode);
  // Only the fields of the alias's own type are filled: a pid for a process, the container and
  // image IDs for a container. The others stay null.
  if (definition->type == validator::AliasType::Process) {
    extras.pid = audit_value(r.pid);
  } else if (definition->type == validator::AliasType::Container) {
    extras.container_id = audit_value(r.container_id);
    extras.image_id = audit_value(r.image_id);
  }
  return extras;
}

// What one /run request has established so far, for its audit line.
struct RunRecord {
  std::string peer;
  std::string cid;
  std::string alias;
  std::string user = "-";
  config::AliasPtr definition = nullptr;  // set once the alias type is known
  Clock::time_point arrived = Clock::now();
  metrics::Metrics* metrics = nullptr;
  bool authenticated = false;  // the request reached the alias check
  bool executed = false;       // the executor ran it
};

void audit(const RunRecord& record, int status, std::string_view app_code,
           const executor::RunResult* result = nullptr) noexcept {
  // Metrics count only requests that passed authentication, so alias names from refused requests
  // never reach count_run.
  if (record.metrics != nullptr && record.authenticated) {
    record.metrics->count_run(record.alias, app_code);
    // Durations are observed only for requests that reached the executor and were not answered as
    // parameter failures or as a missing alias.
    if (record.executed && app_code != "INVALID_PARAMS" && app_code != "NOT_FOUND") {
      record.metrics->observe_run_duration(
          record.alias, std::chrono::duration<double>(Clock::now() - record.arrived).count());
    }
  }
  // The audit write is guarded so that a failure is logged instead of escaping this noexcept
  // function.
  try {
    const AuditExtras extras = audit_extras(record.definition.get(), result);
    // Every text field is escaped, so the peer, user, alias, app code and correlation ID each stay
    // free of spaces and control bytes.
    logger::write_audit(audit_escape(record.peer), audit_escape(record.user),
                        audit_escape(record.alias), elapsed_ms(record.arrived), status,
                        audit_escape(app_code), audit_escape(record.cid), extras.exit_code,
                        extras.pid, extras.container_id, extras.image_id);
  } catch (const std::exception& e) {
    logger::logger.error(std::string("Audit line not written: ") + e.what());
  }
}

// The parameter validation of a long run, before its first answer: the synchronous 400 when the
// parameters are refused. Any other failure is left to the execution, which reports it as a
// synchronous run would.
std::optional<Response> validate_early(const RunRecord& record, const Value& definition,
                                       const ParsedParameters& parsed) {
  validator::Messages errors;
  try {
    // Defaults are applied first, so an omitted parameter that has a default is validated as its
    // default value.
    errors = validator::validate_parameters(
        validator::apply_defaults(Value(parsed.parameters), definition), definition);
  } catch (...) {
    // Any exception here means there is no early answer; the execution then meets the same problem
    // and reports it.
    return std::nullopt;
  }
  if (errors.empty()) return std::nullopt;
  // Audited without a result, since nothing ran.
  audit(record, 400, "INVALID_PARAMS");
  Mapping body{{"error", "Parameter validation failed"}};
  // Every message is listed, not only the first one.
  body.append("errors", Sequence(errors.begin(), errors.end()));
  return json_response(400, body);
}

// The detail goes to the log only, and the client sees a bare 500 with "Internal error". `e` is
// null for a non-standard exception.
Response internal_error(std::string_view what, const std::exception* e) {
  logger::logger.error(std::string("Internal error while handling ") + std::string(what) + ": " +
                       (e ? e->what() : "unknown exception"));
  return error_response(500, "Internal error");
}

// ---------------------------------------------------------------------------------------------
// Building the answer of a completed execution

// The content of one output source: the streams or a collected file or folder (nullptr for
// a source that produced nothing); `folder` tells a folder's zip archive.
const executor::Spool* source_spool(const std::string& source,
                                    const executor::SpooledOutputs& spooled, bool& folder) {
  // Reset first, so that a stream source or a missing file reports not-folder.
  folder = false;
  // The two stream names are checked before any file lookup.
  if (source == "%stdOut") return spooled.out.get();
  if (source == "%stdErr") return spooled.err.get();
  const executor::SpooledFile* file = spooled.file(source);
  if (file == nullptr) return nullptr;
  folder = file->folder;
  return file->content.get();
}

// Does the same lookup as source_spool but returns the owning pointer. A response body can then
// keep a file spool alive after the SpooledOutputs it came from is destroyed.
std::shared_ptr<const executor::Spool> shared_spool(const std::string& source,
                                                    const executor::SpooledOutputs& spooled) {
  if (source == "%stdOut") return spooled.out;
  if (source == "%stdErr") return spooled.err;
  const executor::SpooledFile* file = spooled.file(source);
  return file != nullptr ? file->content : nullptr;
}

bool is_folder(const std::string& source) {
  // A source naming a folder ends in '/': "out/" does; "out" and "" do not.
  return !source.empty() && source.back() == '/';
}

// The JSON form of an output value as it goes into a multiple_values body: text as a JSON
// string, a folder's archive as base64 text in one. Written part by part into `out`, so a
// large value is never held whole.
void append_json_value(executor::Spool& out, const executor::Spool* content, bool base64) {
  // 48 KiB is 16384 groups of 3 bytes, so every full part encodes to whole base64 groups with no
  // padding. The pieces written one after another then form one valid base64 text.
  constexpr std::size_t kPart = 48 * 1024;  // a multiple of 3, for base64
  std::string part(kPart, '\0');
  std::string carry;  // a character cut at the end of the previous part
  std::string text;
  out.append("\"");
  // A null content has size 0, so a source that produced nothing is written as the empty string
  // "".
  const std::uint64_t size = content != nullptr ? content->size() : 0;
  for (std::uint64_t at = 0; at < size;) {
    const std::size_t n = content->read_at(at, part.data(), part.size());
    // A read that returns nothing ends the value early instead of looping.
    if (n == 0) break;
    at += n;
    std::string_view piece(part.data(), n);
    if (base64) {
      text = base64_encode(piece);
    } else {
      carry.append(piece);
      // While more data follows, the bytes of a UTF-8 sequence cut by the part boundary are held
      // back. If the two bytes of é straddle a boundary, its first byte stays in carry and is
      // escaped with the next part. At the end keep is 0, so every byte left is written.
      const std::size_t keep = at < size ? executor::utf8_incomplete_tail(carry) : 0;
      text.clear();
      append_json_string(text, std::string_view(carry).substr(0, carry.size() - keep));
      text = text.substr(1, text.size() - 2);  // without its quotes
      // carry is left holding only the held-back bytes.
      carry.erase(0, carry.size() - keep);
    }
    out.append(text);
  }
  out.append("\"");
}

// The status line and X-Exit-Code of a completed execution, from the alias's exit code map.
Response completed_status(const validator::AliasDefinition& definition, std::int64_t returncode) {
  const validator::ExitStatus resolved =
      validator::resolve_exit_status(definition.exit_code_map, returncode);
  Response r;
  r.status = resolved.status;
  // A text from the map becomes the reason phrase with control characters removed, so it cannot
  // break the status line. A text that is empty after that leaves the default reason.
  if (resolved.text) {
    std::string reason = strip_control(*resolved.text);
    if (!reason.empty()) r.reason = std::move(reason);
  }
  // The raw exit code is always sent, even when the map gives a status other than 200.
  r.headers.emplace_back("X-Exit-Code", std::to_string(returncode));
  return r;
}

// A single_value body: the source's content as it is.
void single_value_body(Response& r, const validator::OutputValue& single, std::int64_t returncode,
                       const executor::SpooledOutputs& spooled) {
  const std::string& source = single.source;
  // Control characters are removed from the configured content type before it becomes a header.
  r.headers.emplace_back("Content-Type", strip_control(single.content_type));
  if (source == "%exitCode") {
    // The body is the decimal exit code, e.g. "2", under the configured content type.
    r.body = std::to_string(returncode);
    return;
  }
  bool folder = false;
  const executor::Spool* content = source_spool(source, spooled, folder);
  // A source that produced nothing leaves the body empty; the status and headers still stand.
  if (content == nullptr) return;
  if (folder && !is_folder(source)) {
    // A folder named by a template that does not end in "/" is answered as its base64 text.
    auto body = std::make_shared<executor::Spool>(content->dir());
    append_json_value(*body, content, true);
    r.body = body->str().substr(1, body->size() - 2);
    return;
  }
  // Content backed by a file is answered from the file through the shared pointer; content in
  // memory is copied into the body.
  if (content->in_file()) {
    r.body_spool = shared_spool(source, spooled);
  } else {
    r.body = std::string(content->memory());
  }
}

// A multiple_values body: a JSON object of the entries' values.
void multiple_values_body(Response& r, const std::vector<validator::OutputValue>& entries,
                          const Value& returncode, const executor::SpooledOutputs& spooled) {
  r.headers.emplace_back("Content-Type", "application/json");
  // Members in declaration order; a name given twice keeps its first place and its last value.
  std::vector<std::pair<std::string, const validator::OutputValue*>> members;
  // For example, entries a, b, a give the members a then b, with a answered from the second a
  // entry.
  for (const validator::OutputValue& entry : entries) {
    auto same = std::find_if(members.begin(), members.end(),
                             [&](const auto& m) { return m.first == entry.parameter_name; });
    if (same != members.end()) {
      same->second = &entry;
    } else {
      members.emplace_back(entry.parameter_name, &entry);
    }
  }
  // The body spool is put beside standard output's spool, or in /tmp when there is no standard
  // output spool.
  const std::string spool_dir = spooled.out ? spooled.out->dir() : std::string("/tmp");
  auto body = std::make_shared<executor::Spool>(spool_dir);
  body->append("{");
  bool first = true;
  for (const auto& [name, entry] : members) {
    // Members are separated by ", " and keys are followed by ": ", matching the spaced style of
    // the other JSON answers.
    std::string head = first ? "" : ", ";
    first = false;
    append_json_string(head, name);
    head += ": ";
    body->append(head);
    if (entry->source == "%exitCode") {
      // The exit code is written as JSON: a number when the result holds one.
      body->append(to_json(returncode, kBodyStyle));
      continue;
    }
    bool folder = false;
    const executor::Spool* content = source_spool(entry->source, spooled, folder);
    // A folder's archive goes in as base64 text and anything else as escaped text; a source with
    // no content gives "".
    append_json_value(*body, content, folder);
  }
  body->append("}");
  // A body that grew into a file is sent from the file; otherwise it is copied out of memory.
  if (body->in_file()) {
    r.body_spool = std::move(body);
  } else {
    r.body = std::string(body->memory());
  }
}

// The answer of a completed execution: the status from the exit code map, the body from the
// alias's `output`.
Response completed(const validator::AliasDefinition& definition, const executor::RunResult& result,
                   const executor::SpooledOutputs& spooled) {
  // The exit code is taken as an integer for the status and header. multiple_values gets the
  // original Value, so its JSON form is the result's own.
  const std::int64_t returncode = result.returncode.as_int();
  Response r = completed_status(definition, returncode);
  // A definition with a single output answers with that source's content; any other definition
  // answers with the multiple_values object.
  if (definition.output.single) {
    single_value_body(r, *definition.output.single, returncode, spooled);
  } else {
    multiple_values_body(r, definition.output.multiple, result.returncode, spooled);
  }
  return r;
}

// ---------------------------------------------------------------------------------------------
// Endpoints

std::variant<Response, RunJob> handle_run(const Services& services, Request& request,
                                          std::string_view segment, std::string_view query,
                                          const CorrelationIds::Choice& cid) {
  // The record starts with what is known before authentication; user stays "-" until then.
  RunRecord record{.peer = request.peer,
                   .cid = cid.id,
                   .alias = percent_decode(segment, false),
                   .arrived = request.arrived,
                   .metrics = services.metrics};
  try {
    // The method is checked before authentication, so a wrong method gets 405 even without
    // credentials.
    if (request.method != "POST") {
      audit(record, 405, "BAD_REQUEST");
      return method_not_allowed("POST");
    }
    const std::optional<auth::AuthInfo> identity =
        services.auth.authenticate_request(request.headers);
    if (!identity) {
      audit(record, 401, "AUTH_REQUIRED");
      return unauthenticated();
    }
    // From here on the request counts in metrics (see audit).
    record.user = identity->user_id;
    record.authenticated = true;
    // Checked before the lookup, so nobody can probe for aliases they may not run.
    if (!identity->allows(record.alias)) {
      audit(record, 403, "FORBIDDEN");
      return error_response(403, "Alias not allowed");
    }
    // The parameters are read by the worker (their errors come before "not found"), so no
    // body of any size is parsed here, on a thread that serves every connection.
    config::AliasPtr definition = services.config.get_alias(record.alias);
    // A missing Content-Type gives an empty string.
    const auto content_type = request.headers.find("Content-Type");
    // The body is moved out of the request. control stays null here; admit gives an asynchronous
    // job its RunControl.
    return RunJob{.alias = std::move(record.alias),
                  .query = std::string(query),
                  .content_type = std::string(content_type.value_or(std::string_view())),
                  .body = std::move(request.body),
                  .definition = std::move(definition),
                  .user_id = std::move(record.user),
                  .correlation_id = cid.id,
                  .correlation_hold = cid.hold,
                  .peer = request.peer,
                  .arrived = request.arrived,
                  .mode = run_mode(request.headers),
                  .owner = identity_key(*identity, request.headers),
                  .control = nullptr};
  } catch (const std::exception& e) {
    // Any failure before the job is built is audited as 500 and answered with the generic error.
    audit(record, 500, "INTERNAL_ERROR");
    return internal_error("/run", &e);
  }
}

Value alias_entry(const std::string& name, const validator::AliasDefinition& alias) {
  // The listing is derived from the definition's own Value form, by reading its parameters and
  // output keys.
  const Value& definition = alias.to_value();
  Sequence parameters;
  const Value& declared = field(definition, "parameters");
  if (declared.is_mapping()) {
    for (const auto& [pname, pdef] : declared.as_mapping()) {
      const Value& pattern = field(pdef, "validator");
      // A parameter definition that is not a mapping has no default.
      const Value* fallback = pdef.is_mapping() ? pdef.find("default") : nullptr;
      // Each parameter lists its name, whether its validator makes it required, the validator
      // itself, and its default as a string (null when there is none), in the mapping's order.
      parameters.emplace_back(Mapping{
          {"name", to_text(pname)},
          {"required", validator::is_required(pattern)},
          {"validator", pattern},
          {"default", fallback ? Value(validator::stringify(*fallback)) : Value()},
      });
    }
  }
  const Value& output = field(definition, "output");
  Value kind;
  // If output held both keys, the second test wins and the kind is multiple_values; with neither
  // key, kind stays null.
  if (output.is_mapping() && output.find("single_value")) kind = "single_value";
  if (output.is_mapping() && output.find("multiple_values")) kind = "multiple_values";
  return Mapping{{"name", name},
                 {"type", alias.type_value},
                 {"parameters", std::move(parameters)},
                 {"output", std::move(kind)}};
}

Response handle_aliases(const Services& services, const Request& request) {
  // The method is checked first, then authentication. An authenticated caller allowed no alias
  // gets an empty list, never 403.
  if (request.method != "GET") return method_not_allowed("GET");
  const std::optional<auth::AuthInfo> identity =
      services.auth.authenticate_request(request.headers);
  if (!identity) return unauthenticated();
  Sequence listed;
  for (const auto& [name, definition] : visible_aliases(*services.config.aliases(), *identity))
    listed.push_back(alias_entry(name, *definition));
  return json_response(200, Mapping{{"aliases", std::move(listed)}});
}

Value outcome_value(const std::optional<config::Outcome>& outcome) {
  // Gives null when there is no outcome to report.
  if (!outcome) return nullptr;
  return Mapping{{"success", outcome->success}, {"time", logger::format_timestamp(outcome->at)}};
}

Response handle_health(const config::Config& config, const Request& request,
                       const std::string& version) {
  if (request.method != "GET") return method_not_allowed("GET");
  // The health route is open when HealthApiKey is unset or falsy; when it is set, X-API-Key must
  // match it.
  const Value key = config.get("HealthApiKey");
  if (key.truthy() && !key_matches(request.headers.find("X-API-Key"), key)) {
    return error_response(401, "Authentication required");
  }
  // The answer reports the alias count and the outcome of the last auth and alias reloads.
  return json_response(200, Mapping{{"status", "ok"},
                                    {"version", version},
                                    {"aliases", config.aliases()->size()},
                                    {"auth_reload", outcome_value(config.last_auth_reload())},
                                    {"alias_reload", outcome_value(config.last_alias_reload())}});
}

Response handle_reopen(const config::Config& config, const Request& request) {
  const Value key = config.get("LogsApiKey");
  // Without LogsApiKey the route answers 404 before any method check, as if it did not exist.
  if (!key.truthy()) return error_response(404, "Not found");
  if (request.method != "POST") return method_not_allowed("POST");
  if (!key_matches(request.headers.find("X-API-Key"), key)) {
    return error_response(401, "Authentication required");
  }
  logger::reopen_logs();
  return json_response(200, Mapping{{"status", "reopened"}});
}

Response handle_metrics(const config::Config& config, const Request& request,
                        const metrics::Metrics* metrics) {
  const Value key = config.get("MetricsApiKey");
  // Like the log route, metrics look absent (404) unless a key is configured and a Metrics object
  // exists.
  if (!key.truthy() || metrics == nullptr) return error_response(404, "Not found");
  if (request.method != "GET") return method_not_allowed("GET");
  std::optional<std::string_view> presented = request.headers.find("X-API-Key");
  // An Authorization header of the form "Bearer <token>", with the scheme in any case, replaces
  // the X-API-Key value: "bearer abc" presents "abc". A bare "Bearer " is not longer than the
  // prefix, so X-API-Key stays in use.
  if (const auto authorization = request.headers.find("Authorization")) {
    constexpr std::string_view kBearer = "Bearer ";
    if (authorization->size() > kBearer.size() &&
        std::equal(kBearer.begin(), kBearer.end(), authorization->begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) ==
                 std::tolower(static_cast<unsigned char>(b));
        })) {
      presented = authorization->substr(kBearer.size());
    }
  }
  // Unlike health and log reopen, a failure here carries the Bearer challenge.
  if (!key_matches(presented, key)) return unauthenticated();
  Response r;
  r.headers.emplace_back("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
  r.body = metrics->render();
  return r;
}

metrics::Route route_of(std::string_view path) {
  // Tested in order on a path without its query. /jobs matches exactly or with a following slash,
  // so "/jobsx" falls to Other; "/", "/ui" and anything under "/ui/" count as the console.
  if (path.starts_with("/run/")) return metrics::Route::Run;
  if (path == "/jobs" || path.starts_with("/jobs/")) return metrics::Route::Jobs;
  if (path == "/aliases") return metrics::Route::Aliases;
  if (path == "/health") return metrics::Route::Health;
  if (path == "/metrics") return metrics::Route::Metrics;
  if (path == "/internal/logs/reopen") return metrics::Route::Reopen;
  if (path == "/openapi.json") return metrics::Route::OpenApi;
  if (path == "/" || path == "/ui" || path.starts_with("/ui/")) return metrics::Route::Console;
  return metrics::Route::Other;
}

// One running execution, for the in-flight gauge.
class InFlight {
 public:
  // The gauge goes up on construction and down on destruction, so an exception out of the executor
  // still lowers it.
  explicit InFlight(metrics::Metrics* metrics) : metrics_(metrics) {
    if (metrics_ != nullptr) metrics_->run_started();
  }
  ~InFlight() {
    if (metrics_ != nullptr) metrics_->run_finished();
  }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;

 private:
  metrics::Metrics* metrics_;
};

// The answer to an execution's result, audited.
Response answer_result(RunRecord& record, const validator::AliasDefinition& definition,
                       executor::RunResult& result, const executor::SpooledOutputs& spooled) {
  using executor::Outcome;
  // Each outcome gets its status and application code. The four outcomes that break out of the
  // switch are logged with the executor's error text below.
  switch (result.outcome) {
    case Outcome::Completed: {
      // The status and body follow the alias's map and output; the app code is OK whatever status
      // the map gives.
      Response r = completed(definition, result, spooled);
      audit(record, r.status, "OK", &result);
      return r;
    }
    case Outcome::ValidationFailed: {
      audit(record, 400, "INVALID_PARAMS", &result);
      // Moved, not copied: a request of many parameters has as many messages.
      Sequence errors;
      // result.errors is left holding moved-from strings.
      errors.reserve(result.errors.size());
      for (std::string& e : result.errors)
        errors.emplace_back(std::move(e));
      Mapping body{{"error", "Parameter validation failed"}};
      body.append("errors", std::move(errors));
      return json_response(400, body);
    }
    case Outcome::TimedOut:
      audit(record, 504, "TIMEOUT", &result);
      return error_response(504, "Execution timed out");
    case Outcome::Cancelled:
      audit(record, 409, "CANCELLED", &result);
      return error_response(409, "Execution cancelled");
    case Outcome::AliasNotFound:
      // Dropping the definition makes the audit line carry null type fields, and NOT_FOUND is kept
      // out of the duration metric.
      record.definition.reset();
      audit(record, 404, "NOT_FOUND");
      return error_response(404, "Alias not found");
    case Outcome::OutputTooLarge:
      // The executor has logged which output passed which limit.
      audit(record, 500, "OUTPUT_TOO_LARGE", &result);
      return error_response(500, "Output too large");
    case Outcome::EngineUnavailable:
    case Outcome::RunFailed:
    case Outcome::ImageNotFound:
    case Outcome::UnknownType:
      break;
  }
  // Any outcome not answered above, including outcomes this switch does not list, reaches this log
  // line and one of the two answers below.
  logger::logger.error("Execution of alias " + quote_literal(record.alias) +
                       " failed: " + result.error);
  if (result.outcome == Outcome::EngineUnavailable) {
    // Only an unavailable container engine answers 503; the other failures answer 500.
    audit(record, 503, "ENGINE_UNAVAILABLE", &result);
    return error_response(503, "Container engine unavailable");
  }
  audit(record, 500, "EXEC_FAILED", &result);
  return error_response(500, "Execution failed");
}

}  // namespace

void Handlers::count(std::string_view target, bool credentials, int status) const noexcept {
  // Requests are counted by route and status. A 401 also counts as an auth failure: Invalid when
  // X-API-Key or Authorization was sent, Missing otherwise.
  if (metrics_ == nullptr) return;
  metrics_->count_request(route_of(split_target(target).first), status);
  if (status == 401) {
    metrics_->count_auth_failure(credentials ? metrics::AuthFailure::Invalid
                                             : metrics::AuthFailure::Missing);
  }
}

std::variant<Response, RunJob, Deferred> Handlers::handle(Request request) noexcept {
  std::string target;
  bool credentials = false;
  try {
    // Copied before request is moved into answer. If the copy throws, the request is still
    // answered and is counted with whatever was copied.
    target = request.target;
    credentials = request.headers.find("X-API-Key").has_value() ||
                  request.headers.find("Authorization").has_value();
  } catch (...) {
  }
  std::variant<Response, RunJob, Deferred> outcome = answer(std::move(request));
  // A Response is counted now. A RunJob is counted later by run() or busy(), and a Deferred when
  // its reply comes.
  if (const auto* r = std::get_if<Response>(&outcome)) count(target, credentials, r->status);
  if (auto* later = std::get_if<Deferred>(&outcome)) {
    // The deferred start is wrapped so the reply is counted before it is passed on. target is
    // captured by value because the request is gone by then.
    later->start = [this, target, credentials, start = std::move(later->start)](auto reply) {
      start([this, target, credentials, reply = std::move(reply)](Response r) {
        count(target, credentials, r.status);
        reply(std::move(r));
      });
    };
  }
  return outcome;
}

std::variant<Response, RunJob, Deferred> Handlers::answer(Request request) noexcept {
  const auto [path, query] = split_target(request.target);
  // Whether the path is a run decides whether the correlation ID is reserved.
  const std::optional<std::string_view> segment = run_segment(path);
  CorrelationIds::Choice cid;
  try {
    // A run holds its ID until it ends, so no other request can take it meanwhile.
    cid = correlation_ids_.choose(request.headers.find("X-Correlation-ID"), segment.has_value(),
                                  current_places(services_.config));
  } catch (const std::exception& e) {
    // No ID could be chosen, so the answer carries "-".
    return finish(internal_error(request.method, &e), "-");
  } catch (...) {
    return finish(internal_error(request.method, nullptr), "-");
  }
  // Everything handled below logs under this request's ID.
  CorrelationScope scope(cid.id);
  try {
    if (segment) {
      std::variant<Response, RunJob> outcome = handle_run(services_, request, *segment, query, cid);
      // Refusals from handle_run are answered here; an accepted run returns as a RunJob for a
      // worker.
      if (auto* r = std::get_if<Response>(&outcome)) return finish(std::move(*r), cid.id);
      // An asynchronous run needs a place among the kept jobs before anything starts.
      RunJob& job = std::get<RunJob>(outcome);
      if (job.mode == RunMode::Async) {
        // admit's refusal already carries its correlation header and audit line.
        if (std::optional<Response> full = admit(job)) return std::move(*full);
      }
      return std::move(job);
    }
    if (path == "/jobs" || path.starts_with("/jobs/")) {
      // The job routes set their own headers, so their answers are not passed through finish here.
      std::variant<Response, Deferred> routed = handle_jobs(request, path, query, cid.id);
      if (auto* r = std::get_if<Response>(&routed)) return std::move(*r);
      return std::get<Deferred>(std::move(routed));
    }
    if (path == "/aliases") return finish(handle_aliases(services_, request), cid.id);
    if (path == "/health") {
      return finish(handle_health(services_.config, request, version_), cid.id);
    }
    if (path == "/internal/logs/reopen") {
      return finish(handle_reopen(services_.config, request), cid.id);
    }
    if (path == "/metrics") {
      return finish(handle_metrics(services_.config, request, metrics_), cid.id);
    }
    // Discovery (openapi.cpp, console.cpp).
    if (path == "/openapi.json") {
      return finish(handle_openapi(services_, request, version_), cid.id);
    }
    if (is_console_path(path)) {
      return finish(handle_console(services_.config, request, path), cid.id);
    }
    // Any other path is answered with 404, including /run/ with no segment or with several
    // segments.
    return finish(error_response(404, "Not found"), cid.id);
  } catch (const std::exception& e) {
    return finish(internal_error(request.method, &e), cid.id);
  } catch (...) {
    return finish(internal_error(request.method, nullptr), cid.id);
  }
}

Response Handlers::run(const RunJob& job) noexcept {
  // Every synchronous run is counted under the Run route by its final status.
  Response r = execute(job);
  if (metrics_ != nullptr) metrics_->count_request(metrics::Route::Run, r.status);
  return r;
}

Response Handlers::execute(const RunJob& job, LongRun* long_run) noexcept {
  CorrelationScope scope(job.correlation_id);
  // handle_run authenticated and authorized the caller before the job was built, so the record
  // starts authenticated.
  RunRecord record{.peer = job.peer,
                   .cid = job.correlation_id,
                   .alias = job.alias,
                   .user = job.user_id,
                   .arrived = job.arrived,
                   .metrics = metrics_,
                   .authenticated = true};
  ParsedParameters parsed;
  try {
    // Parameters are read on the worker. A malformed body or query is answered with the parser's
    // status before an unknown alias would give 404.
    parsed = parse_parameters(job.query, job.content_type, job.body);
    if (!parsed.error.empty()) {
      audit(record, parsed.status, "BAD_REQUEST");
      return finish(error_response(parsed.status, parsed.error), job.correlation_id);
    }
    if (!job.definition) {
      audit(record, 404, "NOT_FOUND");
      return finish(error_response(404, "Alias not found"), job.correlation_id);
    }
  } catch (const std::exception& e) {
    audit(record, 500, "INTERNAL_ERROR");
    return finish(internal_error("/run", &e), job.correlation_id);
  } catch (...) {
    audit(record, 500, "INTERNAL_ERROR");
    return finish(internal_error("/run", nullptr), job.correlation_id);
  }
  record.definition = job.definition;  // the alias type is known from here on

  // A long run answers early, so its parameters are validated before that first answer.
  if (long_run != nullptr) {
    // A refusal here is the first answer of a long run; without one, accepted() lets the early
    // answer go out.
    if (std::optional<Response> refused =
            validate_early(record, job.definition->to_value(), parsed)) {
      return finish(std::move(*refused), job.correlation_id);
    }
    long_run->accepted();
  }

  executor::RunResult result;
  executor::SpooledOutputs spooled;
  try {
    // executed is set before run, so even a throwing execution has its duration observed.
    const InFlight in_flight(metrics_);
    record.executed = true;
    // The definition looked up when the request arrived is the one that runs and the one the
    // answer is built from.
    result = services_.executor.run(*job.definition, Value(std::move(parsed.parameters)), &spooled,
                                    long_run != nullptr ? long_run->control : nullptr);
  } catch (const std::exception& e) {
    logger::logger.error("Execution of alias " + quote_literal(job.alias) + " failed: " + e.what());
    audit(record, 500, "EXEC_FAILED");
    return finish(error_response(500, "Execution failed"), job.correlation_id);
  } catch (...) {
    logger::logger.error("Execution of alias " + quote_literal(job.alias) + " failed");
    audit(record, 500, "EXEC_FAILED");
    return finish(error_response(500, "Execution failed"), job.correlation_id);
  }
  try {
    // Building the answer can itself throw; that is audited with the result as a 500.
    return finish(answer_result(record, *job.definition, result, spooled), job.correlation_id);
  } catch (const std::exception& e) {
    audit(record, 500, "INTERNAL_ERROR", &result);
    return finish(internal_error("/run", &e), job.correlation_id);
  } catch (...) {
    audit(record, 500, "INTERNAL_ERROR", &result);
    return finish(internal_error("/run", nullptr), job.correlation_id);
  }
}

std::optional<Response> Handlers::admit(RunJob& job) noexcept {
  try {
    // The job gets its RunControl before it is admitted to the job store.
    job.control = std::make_shared<executor::RunControl>();
    if (admit_job(*jobs_, job)) return std::nullopt;
  } catch (const std::exception& e) {
    logger::logger.error(std::string("Cannot admit job: ") + e.what());
  }
  // A full store or a failure is answered with 429 through busy. counted is false because handle
  // counts the Response that answer returns.
  return busy(job, false);
}

Response Handlers::busy(const RunJob& job, bool counted) noexcept {
  CorrelationScope scope(job.correlation_id);
  try {
    const RunRecord record{.peer = job.peer,
                           .cid = job.correlation_id,
                           .alias = job.alias,
                           .user = job.user_id,
                           .definition = job.definition,
                           .arrived = job.arrived,
                           .metrics = metrics_,
                           .authenticated = true};
    audit(record, 429, "BUSY");
    if (job.mode == RunMode::Async) forget_refused(job);
    // counted asks busy to count the 429 itself, for callers whose answer handle does not count.
    if (metrics_ != nullptr && counted) metrics_->count_request(metrics::Route::Run, 429);
    Response r = error_response(429, "Too many concurrent executions");
    r.headers.emplace_back("Retry-After", "1");
    return finish(std::move(r), job.correlation_id);
  } catch (...) {
    // If even building the answer fails, a bodiless 429 still carries Retry-After and the
    // correlation ID.
    Response r;
    r.status = 429;
    r.headers = {{"Retry-After", "1"}, {"X-Correlation-ID", job.correlation_id}};
    return r;
  }
}

Response Handlers::reject(const Request& partial, int status, std::string_view error) noexcept {
  std::string cid = "-";
  // Counted as if no credentials were sent, so a 401 here counts as Missing.
  count(partial.target, false, status);
  try {
    // The ID is chosen without reserving it, because no run follows a rejected request.
    cid = correlation_ids_
              .choose(partial.headers.find("X-Correlation-ID"), false,
                      current_places(services_.config))
              .id;
    CorrelationScope scope(cid);
    const auto [path, query] = split_target(partial.target);
    if (const auto segment = run_segment(path)) {
      // Only /run requests are audited. The record has no metrics pointer, so audit adds no run
      // metrics.
      audit(RunRecord{.peer = partial.peer,
                      .cid = cid,
                      .alias = percent_decode(*segment, false),
                      .arrived = partial.arrived},
            status, "BAD_REQUEST");
    }
    return finish(error_response(status, error), cid);
  } catch (...) {
    // If anything fails, the bare status goes out with whatever ID was chosen, "-" at worst.
    Response r;
    r.status = status;
    r.headers = {{"X-Correlation-ID", cid}};
    return r;
  }
}

bool is_valid_correlation_id(std::string_view id) {
  const auto alnum = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  };
  // Accepted IDs have 1 to 64 ASCII characters, start with a letter or digit, and continue with
  // letters, digits, '.', '_' or '-'. "req-42_a.b" passes; "-x", ".x", "a/b" and a 65-character ID
  // do not.
  if (id.empty() || id.size() > 64 || !alnum(id.front())) return false;
  return std::all_of(id.begin() + 1, id.end(),
                     [&](char c) { return alnum(c) || c == '.' || c == '_' || c == '-'; });
}

namespace {

// Whether anything (a file, a directory, a link, even a dangling one) is at `p`; a path that
// cannot be checked counts as present.
bool present(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::symlink_status(p, ec).type() != std::filesystem::file_type::not_found;
}

// Whether files named after `id` exist where an execution would put its own: the run directory,
// the preserved files' directory and, for a run, flattened preserved files ("<id>_<name>").
bool taken_on_disk(const std::string& id, const CorrelationIds::Places& places, bool run) {
  // The ID is taken if its run directory or its preserved files' directory exists.
  if (present(places.shared_dir / id) || present(places.log_dir / id)) return true;
  if (!run) return false;
  const std::string flat = id + "_";
  std::error_code ec;
  std::filesystem::directory_iterator it(places.log_dir, ec);
  // A missing log directory holds no flattened files; any other failure to open it counts as
  // taken.
  if (ec) return ec != std::errc::no_such_file_or_directory;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (it->path().filename().native().starts_with(flat)) return true;
  }
  // An error while reading the directory also counts as taken.
  return static_cast<bool>(ec);
}

}  // namespace

CorrelationIds::Choice CorrelationIds::choose(std::optional<std::string_view> requested,
                                              bool reserve, const Places& places) {
  // A requested ID is used only if it is valid and free; otherwise a random one is chosen below,
  // without telling the caller.
  if (requested && is_valid_correlation_id(*requested)) {
    std::string id(*requested);
    if (!reserve) {
      // Without reserving, the in-memory check is made under the lock and the disk check after it,
      // and nothing is recorded.
      bool clash;
      {
        std::lock_guard lock(mutex_);
        clash = clashes(id);
      }
      if (!clash && !taken_on_disk(id, places, false)) return {std::move(id), nullptr};
    } else {
      std::shared_ptr<Hold> hold;
      {
        std::lock_guard lock(mutex_);
        // The ID is inserted before the Hold is made and taken out again if making the Hold
        // throws, so no reservation is left without an owner.
        if (!clashes(id)) {
          reserved_.insert(id);
          try {
            hold = std::make_shared<Hold>(*this, id);
          } catch (...) {
            reserved_.erase(id);
            throw;
          }
        }
      }
      // Reserved first, then the disk: a run that could write these files now has to hold a
      // clashing ID, which it cannot. A taken ID is released again as `hold` goes.
      if (hold && !taken_on_disk(id, places, true)) return {std::move(id), std::move(hold)};
    }
  }
  // A kept job keeps holding its ID (the job store holds its Hold), so the IDs of kept jobs
  // are among the reserved ones checked here, beside the runs in progress and the files.
  for (;;) {
    std::string id = random_uuid();
    // An unreserved random ID is returned without any clash or disk check.
    if (!reserve) return {std::move(id), nullptr};
    std::lock_guard lock(mutex_);
    // A reserved random ID is checked against the reservations only, not the disk.
    if (clashes(id)) continue;
    reserved_.insert(id);
    try {
      return {id, std::make_shared<Hold>(*this, id)};
    } catch (...) {
      reserved_.erase(id);
      throw;
    }
  }
}

bool CorrelationIds::reserved(const std::string& id) const {
  std::lock_guard lock(mutex_);
  return reserved_.contains(id);
}

// Must be called with mutex_ held. Flattened files are named "<id>_<name>", so IDs related through
// an underscore could name the same file: "a" with file "b_c" and "a_b" with file "c" both give
// "a_b_c". An ID therefore clashes with itself, with any reserved ID that begins with it plus '_',
// and with any reserved prefix of it that ends just before one of its underscores.
bool CorrelationIds::clashes(const std::string& id) const {
  if (reserved_.contains(id)) return true;
  const std::string longer = id + "_";
  // In sorted order, every string beginning with "id_" comes at or after "id_" and before any
  // string that does not begin with it. The first reserved ID not less than "id_" is thus the only
  // one to check: with "job_1" reserved, "job" clashes.
  const auto it = reserved_.lower_bound(longer);
  if (it != reserved_.end() && it->starts_with(longer)) return true;
  // Checks each prefix that ends just before an underscore: for "job_1_x" these are "job" and
  // "job_1".
  for (std::size_t at = id.find('_'); at != std::string::npos; at = id.find('_', at + 1)) {
    if (reserved_.contains(id.substr(0, at))) return true;
  }
  return false;
}

void CorrelationIds::release(const std::string& id) noexcept {
  // Erasing an ID that is not reserved does nothing.
  std::lock_guard lock(mutex_);
  reserved_.erase(id);
}

std::string audit_escape(std::string_view text) {
  // Bytes up to and including space, bytes from DEL up, and '%' itself become %XX in upper-case
  // hex, so the escaping can be undone. "a b%" gives "a%20b%25", and the bytes of é give "%C3%A9".
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c >= 0x7F || c == '%') {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
      continue;
    }
    out += ch;
  }
  return out;
}

// Drops C0 control bytes and DEL but keeps spaces and bytes from 0x80 up: "Busy\r\n" gives "Busy".
std::string strip_control(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F) continue;
    out += ch;
  }
  return out;
}

}  // namespace tolvan::api::detail
