// GET /openapi.json: an OpenAPI 3.1.0 description of exactly what the caller may do.

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "api/internal/discovery.h"
#include "api/internal/handlers.h"
#include "api/internal/sse.h"
#include "auth/auth.h"
#include "config/config.h"
#include "validator/validator.h"
#include "value/codec.h"
#include "value/json.h"
#include "value/value.h"

namespace tolvan::api::detail {

namespace {

// A missing key, or a value that is not a mapping, yields a shared static null. Lookups can then
// be chained without checks, and the returned reference stays valid for the whole program.
const Value& field(const Value& mapping, std::string_view key) {
  static const Value kNull;
  const Value* v = mapping.is_mapping() ? mapping.find(key) : nullptr;
  return v ? *v : kNull;
}

// ---------------------------------------------------------------------------------------------
// The view of a definition

// The exit codes at which the answer of a completed run can change: the map's entry bounds, the
// codes just past them, and those no entry can cover (0, a signal's negative code, 256).
std::set<std::int64_t> probe_codes(const validator::ExitCodeMap& map) {
  // Example: map entries 2–5 and 10–10 give the probe set {-1, 0, 1, 2, 6, 10, 11, 255, 256}.
  // std::set sorts the codes and merges duplicates, so each code is resolved only once.
  std::set<std::int64_t> codes{0, 1, -1, 255, 256};
  for (const validator::ExitCodeMap::Entry& entry : map.entries) {
    codes.insert(entry.lo);
    codes.insert(entry.hi + 1);
  }
  return codes;
}

std::vector<AliasView::Status> statuses_of(const validator::ExitCodeMap& map) {
  // Without a map the description promises the success answer only.
  if (map.form == validator::ExitCodeMap::Form::None) return {{200, standard_reason(200)}};
  // Per status, its descriptions in the order first met: the map's text, or the standard
  // phrase where the map gives none (the default "Command exited with code N" is not a text
  // of the map's).
  std::map<int, std::vector<std::string>> found;
  for (const std::int64_t code : probe_codes(map)) {
    const validator::ExitStatus resolved = validator::resolve_exit_status(map, code);
    // A resolved text equal to the generated default for that code is treated as no text, and the
    // standard reason phrase is used instead. Control characters are stripped from the map's own
    // text.
    std::string text = resolved.text && *resolved.text != validator::exit_status_default_text(code)
                           ? strip_control(*resolved.text)
                           : standard_reason(resolved.status);
    std::vector<std::string>& texts = found[resolved.status];
    // Several codes often resolve to the same status and text, so repeated texts are dropped.
    if (std::find(texts.begin(), texts.end(), text) == texts.end()) texts.push_back(text);
  }
  std::vector<AliasView::Status> statuses;
  for (const auto& [status, texts] : found) {
    std::string description;
    // The texts are joined with "; ". Status 400 with the texts "Bad input" and "Bad Request"
    // gives "Bad input; Bad Request".
    for (const std::string& text : texts)
      description += (description.empty() ? "" : "; ") + text;
    statuses.push_back({status, std::move(description)});
  }
  return statuses;
}

// This reads the definition's value form. When "parameters" is missing or is not a mapping, the
// alias has no parameters.
std::vector<AliasView::Parameter> parameters_of(const Value& definition) {
  std::vector<AliasView::Parameter> parameters;
  const Value& declared = field(definition, "parameters");
  if (!declared.is_mapping()) return parameters;
  for (const auto& [pname, pdef] : declared.as_mapping()) {
    AliasView::Parameter p;
    p.name = to_text(pname);
    const Value& pattern = field(pdef, "validator");
    // A falsy validator leaves the parameter without a pattern, so its schema is a plain string.
    if (pattern.truthy()) p.pattern = to_text(pattern);
    const Value* fallback = pdef.is_mapping() ? pdef.find("default") : nullptr;
    if (fallback != nullptr) p.fallback = validator::stringify(*fallback);
    // A parameter with a default is never required. Without one, whether it is required depends on
    // validator::is_required of its pattern.
    p.required = !fallback && validator::is_required(pattern);
    parameters.push_back(std::move(p));
  }
  return parameters;
}

}  // namespace

// A single output contributes only its content type. Multiple outputs become named members whose
// types are set by output_content.
AliasView alias_view(const std::string& name, const validator::AliasDefinition& definition) {
  AliasView view;
  view.name = name;
  view.type = to_text(definition.type_value);
  view.parameters = parameters_of(definition.to_value());
  view.statuses = statuses_of(definition.exit_code_map);
  if (definition.output.single) {
    view.content_type = strip_control(definition.output.single->content_type);
    return view;
  }
  view.multiple = true;
  // As the answer has them: a name given twice keeps its first place and its last source.
  for (const validator::OutputValue& entry : definition.output.multiple) {
    // A member whose source is "%exitCode" is later described as an integer. Every other member is
    // described as a string.
    AliasView::Member member{entry.parameter_name, entry.source == "%exitCode"};
    auto same = std::find_if(view.members.begin(), view.members.end(),
                             [&](const AliasView::Member& m) { return m.name == member.name; });
    // A repeated name keeps its first position but takes the later entry's source.
    if (same != view.members.end()) {
      same->exit_code = member.exit_code;
    } else {
      view.members.push_back(std::move(member));
    }
  }
  return view;
}

// ASCII letters, digits and "_" are kept as they are. Any other character, including a whole
// multibyte UTF-8 sequence, becomes a single "_". For example, "ä-b" (bytes C3 A4 2D 62) gives
// "run___b".
std::string operation_id_base(std::string_view name) {
  std::string id = "run_";
  for (std::size_t i = 0; i < name.size();) {
    const auto c = static_cast<unsigned char>(name[i]);
    const bool word =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    if (word) {
      id += static_cast<char>(c);
      ++i;
      continue;
    }
    id += '_';
    // One character: a lead byte and the continuation bytes that follow it.
    std::size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    std::size_t j = 1;
    // Counting stops at the first byte that is not a continuation byte, so a truncated sequence
    // never swallows the next character. A stray continuation byte has length 1 and gets its own
    // "_".
    while (j < length && i + j < name.size() &&
           (static_cast<unsigned char>(name[i + j]) & 0xC0) == 0x80)
      ++j;
    i += j;
  }
  return id;
}

namespace {

// ---------------------------------------------------------------------------------------------
// The document

Value schema_ref(std::string_view schema) {
  return Mapping{{"$ref", "#/components/schemas/" + std::string(schema)}};
}

Value json_content(Value schema) {
  return Mapping{{"application/json", Mapping{{"schema", std::move(schema)}}}};
}

Value string_schema() {
  return Mapping{{"type", "string"}};
}

// OpenAPI 3.1 expresses nullability as a type array, for example ["string", "null"].
Value nullable(std::string_view type) {
  return Mapping{{"type", Sequence{std::string(type), "null"}}};
}

// The answers every run can get before or instead of a completed execution.
const std::vector<std::pair<int, std::string_view>>& error_statuses() {
  // These are built once. run_responses merges them with the statuses a completed run can have.
  static const std::vector<std::pair<int, std::string_view>> kErrors{
      {400, "Bad request, or parameter validation failed (`errors` lists the problems)"},
      {401, "Authentication required"},
      {403, "Alias not allowed"},
      {429, "Too many concurrent executions (Retry-After: 1)"},
      {500, "Execution failed"},
      {503, "Container engine unavailable"},
      {504, "Execution timed out"}};
  return kErrors;
}

// The pattern is wrapped in a non-capturing group before anchoring. An alternation "a|b" then
// becomes "^(?:a|b)$", which must match the whole value, rather than "^a|b$".
Value parameter_schema(const AliasView::Parameter& p) {
  Mapping schema{{"type", "string"}};
  if (p.pattern) schema.append("pattern", "^(?:" + *p.pattern + ")$");
  if (p.fallback) schema.append("default", *p.fallback);
  return schema;
}

// When a name is repeated, only its first parameter is described. additionalProperties false
// declares that no other keys are expected.
Value parameters_schema(const AliasView& alias) {
  Mapping properties;
  Sequence required;
  std::unordered_set<std::string> seen;
  for (const AliasView::Parameter& p : alias.parameters) {
    if (!seen.insert(p.name).second) continue;
    properties.append(p.name, parameter_schema(p));
    if (p.required) required.emplace_back(p.name);
  }
  Mapping schema{{"type", "object"}, {"properties", std::move(properties)}};
  if (!required.empty()) schema.append("required", std::move(required));
  schema.append("additionalProperties", false);
  return schema;
}

// Every parameter is also listed as an optional query parameter, whatever its required flag says.
// The Prefer header is offered only when jobs are enabled.
Value query_parameters(const AliasView& alias, bool jobs) {
  Sequence list;
  for (const AliasView::Parameter& p : alias.parameters) {
    list.emplace_back(Mapping{
        {"name", p.name}, {"in", "query"}, {"required", false}, {"schema", parameter_schema(p)}});
  }
  if (jobs) {
    list.emplace_back(
        Mapping{{"name", "Prefer"},
                {"in", "header"},
                {"required", false},
                {"description", "respond-async: start the run as a job and answer 202 at once"},
                {"schema", string_schema()}});
  }
  return list;
}

// Parameters after ";" are ignored and the rest is compared in lowercase, so
// "application/problem+json; charset=utf-8" counts as JSON.
bool is_json_type(std::string_view content_type) {
  const std::string base = to_lower(strip(content_type.substr(0, content_type.find(';'))));
  return base == "application/json" || base.ends_with("+json");
}

// The body of a completed run: its declared output.
Mapping output_content(const AliasView& alias) {
  if (alias.multiple) {
    Mapping properties;
    Sequence names;
    for (const AliasView::Member& m : alias.members) {
      properties.append(m.name, Mapping{{"type", m.exit_code ? "integer" : "string"}});
      names.emplace_back(m.name);
    }
    Mapping schema{{"type", "object"}, {"properties", std::move(properties)}};
    if (!names.empty()) schema.append("required", std::move(names));
    return json_content(std::move(schema)).as_mapping();
  }
  const std::string_view type = alias.content_type;
  Mapping media;
  // A JSON output gets the empty schema, which accepts any JSON value. A text output gets a string
  // schema.
  if (is_json_type(type)) {
    media.append("schema", Mapping{});
  } else if (to_lower(type).starts_with("text/")) {
    media.append("schema", string_schema());
  }
  // Anything else is bytes as they are (a folder's zip archive, say): no schema describes them.
  return Mapping{{type.empty() ? "application/octet-stream" : std::string(type), std::move(media)}};
}

// This is the answer for a status that only an error can produce. Its body is the Error schema.
Value error_answer(std::string_view description) {
  return Mapping{{"description", std::string(description)},
                 {"content", json_content(schema_ref("Error"))}};
}

// Adds the Error body to a status that a completed run can have too.
void add_error(Mapping& response, std::string_view description) {
  Value* text = response.find("description");
  *text = to_text(*text) + "; or: " + std::string(description);
  Mapping& content = response.find("content")->as_mapping();
  // When the output is JSON as well, its schema becomes anyOf Error or the output, so a single
  // media type covers both.
  if (Value* json = content.find("application/json")) {
    // The output is JSON too: either the output or an Error.
    Value* output = json->as_mapping().find("schema");
    Value either = Mapping{{"anyOf", Sequence{schema_ref("Error"), std::move(*output)}}};
    *output = std::move(either);
    return;
  }
  // For any other output type, the Error body is added as a separate application/json entry.
  content.append("application/json", Mapping{{"schema", schema_ref("Error")}});
}

// Every completed run reports its exit code in X-Exit-Code, whatever its status.
Value completed_answer(const AliasView& alias, const AliasView::Status& status) {
  return Mapping{
      {"description", status.description},
      {"headers", Mapping{{"X-Exit-Code", Mapping{{"description", "The command's exit code"},
                                                  {"schema", Mapping{{"type", "integer"}}}}}}},
      {"content", output_content(alias)}};
}

// When the exit code map produces no 200, a new 200 is created just to hold the event-stream
// content.
void add_jobs_answers(Mapping& responses) {
  Value* ok = responses.find("200");
  if (ok == nullptr) {
    ok = &responses.set("200", Mapping{{"description", "Live output (Accept: text/event-stream)"},
                                       {"content", Mapping{}}});
  }
  ok->as_mapping().find("content")->as_mapping().append(
      "text/event-stream",
      Mapping{{"schema", Mapping{{"type", "string"},
                                 {"description",
                                  "With Accept: text/event-stream: the command's lines as events "
                                  "stdout and stderr as they come, then one event result"}}}});
  responses.set(
      "202",
      Mapping{{"description", "Accepted: the run goes on as a job (Prefer: respond-async)"},
              {"headers", Mapping{{"Location", Mapping{{"schema", string_schema()}}},
                                  {"Preference-Applied", Mapping{{"schema", string_schema()}}}}},
              {"content", json_content(schema_ref("JobAccepted"))}});
}

// Statuses from the map come first. An error status that coincides with one of them is merged
// through add_error instead of replacing it. For example, a map that can give 500 yields one 500
// entry describing both the output and the Error body. The std::map writes the statuses in
// ascending order.
Value run_responses(const AliasView& alias, bool jobs) {
  std::map<int, Value> by_status;
  for (const AliasView::Status& status : alias.statuses)
    by_status[status.status] = completed_answer(alias, status);
  for (const auto& [status, description] : error_statuses()) {
    auto it = by_status.find(status);
    if (it == by_status.end()) {
      by_status[status] = error_answer(description);
    } else {
      add_error(it->second.as_mapping(), description);
    }
  }
  Mapping responses;
  for (auto& [status, response] : by_status)
    responses.append(std::to_string(status), std::move(response));
  if (jobs) add_jobs_answers(responses);
  return responses;
}

Value run_operation(const AliasView& alias, const std::string& id, bool jobs) {
  Mapping media;
  // Both the JSON body and the form body refer to the same "{id}_parameters" schema. The first
  // append copies media and the second moves it.
  media.append("schema", schema_ref(id + "_parameters"));
  Mapping content;
  content.append("application/json", media);
  content.append("application/x-www-form-urlencoded", std::move(media));
  // The request body is optional, because parameters can also arrive in the query.
  Mapping body{{"required", false}, {"content", std::move(content)}};
  return Mapping{{"operationId", id},
                 {"summary", "Run " + alias.name},
                 {"tags", Sequence{alias.type}},
                 {"parameters", query_parameters(alias, jobs)},
                 {"requestBody", std::move(body)},
                 {"responses", run_responses(alias, jobs)}};
}

}  // namespace

namespace {

Value errors_only(std::initializer_list<std::pair<int, std::string_view>> statuses) {
  Mapping responses;
  for (const auto& [status, description] : statuses)
    responses.append(std::to_string(status), error_answer(description));
  return responses;
}

// The new status goes first and the existing ones follow in their order. cancel_job is built as
// 401, 404, then 204 is put in front, then 202, which gives 202, 204, 401, 404.
Value with_answer(Value responses, std::string_view status, std::string_view description,
                  Value content) {
  Mapping answer{{"description", std::string(description)}};
  // A null content, as for the 204, means the answer has no body.
  if (!content.is_null()) answer.append("content", std::move(content));
  Mapping all{{std::string(status), std::move(answer)}};
  for (auto& [key, value] : responses.as_mapping())
    all.append(std::move(key), std::move(value));
  return all;
}

Value job_id_parameter() {
  return Mapping{{"name", "id"}, {"in", "path"}, {"required", true}, {"schema", string_schema()}};
}

Value operation(std::string_view id, std::string_view summary, std::string_view tag,
                Value responses) {
  return Mapping{{"operationId", std::string(id)},
                 {"summary", std::string(summary)},
                 {"tags", Sequence{std::string(tag)}},
                 {"responses", std::move(responses)}};
}

void add_jobs_paths(Mapping& paths) {
  paths.append(
      "/jobs",
      Mapping{{"get", operation("list_jobs", "The caller's jobs, newest first", "jobs",
                                with_answer(errors_only({{401, "Authentication required"}}), "200",
                                            "The jobs", json_content(schema_ref("JobList"))))}});
  Value get_job =
      operation("get_job", "One job's state", "jobs",
                with_answer(errors_only({{401, "Authentication required"}, {404, "Job not found"}}),
                            "200", "The job", json_content(schema_ref("Job"))));
  Value cancel_job = operation(
      "cancel_job", "Stop a running job, or forget a finished one", "jobs",
      with_answer(
          with_answer(errors_only({{401, "Authentication required"}, {404, "Job not found"}}),
                      "204", "The finished job and its result are forgotten", nullptr),
          "202", "The run is stopped; the job is cancelled",
          json_content(schema_ref("JobAccepted"))));
  // The id parameter is declared once at path level, so it applies to both GET and DELETE.
  paths.append("/jobs/{id}", Mapping{{"parameters", Sequence{job_id_parameter()}},
                                     {"get", std::move(get_job)},
                                     {"delete", std::move(cancel_job)}});
  Mapping result =
      operation(
          "get_job_result", "A finished job's answer", "jobs",
          with_answer(errors_only({{400, "wait must be a whole number of seconds from 1 to 60"},
                                   {401, "Authentication required"},
                                   {404, "Job not found"},
                                   {409, "Job still running, or the execution was cancelled"}}),
                      "default", "Exactly the answer the run would have had synchronously",
                      Mapping{{"*/*", Mapping{}}}))
          .as_mapping();
  result.append(
      "parameters",
      Sequence{Mapping{{"name", "wait"},
                       {"in", "query"},
                       {"required", false},
                       {"description", "Wait up to this many seconds for the end"},
                       {"schema", Mapping{{"type", "integer"}, {"minimum", 1}, {"maximum", 60}}}}});
  paths.append("/jobs/{id}/result",
               Mapping{{"parameters", Sequence{job_id_parameter()}}, {"get", std::move(result)}});
}

void add_service_paths(Mapping& paths, bool jobs) {
  paths.append(
      "/aliases",
      Mapping{{"get", operation("list_aliases", "What the caller may run", "service",
                                with_answer(errors_only({{401, "Authentication required"}}), "200",
                                            "The aliases, in name order",
                                            json_content(schema_ref("AliasList"))))}});
  Mapping health = operation("health", "Whether the gateway serves, and its version", "service",
                             with_answer(errors_only({{401, "Authentication required"}}), "200",
                                         "Serving", json_content(schema_ref("Health"))))
                       .as_mapping();
  health.append("description", "When HealthApiKey is set, X-API-Key must be that key.");
  // The empty requirement object makes authentication optional here. An API key is just one of the
  // accepted alternatives.
  health.append("security", Sequence{Mapping{}, Mapping{{"apiKey", Sequence{}}}});
  paths.append("/health", Mapping{{"get", std::move(health)}});
  // The job routes are described only when jobs are enabled.
  if (jobs) add_jobs_paths(paths);
}

Value object(std::initializer_list<std::pair<std::string_view, Value>> properties,
             Sequence required) {
  Mapping members;
  for (const auto& [name, schema] : properties)
    members.append(std::string(name), schema);
  // Which properties are required is passed separately, so some can be left optional, as in
  // Health.
  return Mapping{{"type", "object"}, {"properties", std::move(members)}, {"required", required}};
}

Value array_of(Value items) {
  return Mapping{{"type", "array"}, {"items", std::move(items)}};
}

void add_service_schemas(Mapping& schemas, bool jobs) {
  schemas.append("Error",
                 object({{"error", string_schema()}, {"errors", array_of(string_schema())}},
                        Sequence{"error"}));
  const Value parameter = object({{"name", string_schema()},
                                  {"required", Mapping{{"type", "boolean"}}},
                                  {"validator", nullable("string")},
                                  {"default", nullable("string")}},
                                 Sequence{"name", "required", "validator", "default"});
  const Value alias =
      object({{"name", string_schema()},
              {"type", Mapping{{"enum", Sequence{"process", "container"}}}},
              {"parameters", array_of(parameter)},
              {"output", Mapping{{"enum", Sequence{"single_value", "multiple_values"}}}}},
             Sequence{"name", "type", "parameters", "output"});
  schemas.append("AliasList", object({{"aliases", array_of(alias)}}, Sequence{"aliases"}));
  // A reload state is either null or an object with success and time.
  const Value reload = Mapping{{"anyOf", Sequence{Mapping{{"type", "null"}},
                                                  object({{"success", Mapping{{"type", "boolean"}}},
                                                          {"time", string_schema()}},
                                                         Sequence{"success", "time"})}}};
  schemas.append("Health", object({{"status", string_schema()},
                                   {"version", string_schema()},
                                   {"aliases", Mapping{{"type", "integer"}}},
                                   {"auth_reload", reload},
                                   {"alias_reload", reload}},
                                  Sequence{"status", "version", "aliases"}));
  // Schemas for the job routes are added only when jobs are enabled, just as the paths are.
  if (!jobs) return;
  const Value state = Mapping{{"enum", Sequence{"running", "finished", "cancelled"}}};
  schemas.append("JobAccepted",
                 object({{"job", string_schema()}, {"status", state}}, Sequence{"job", "status"}));
  const Value job =
      object({{"job", string_schema()},
              {"alias", string_schema()},
              {"status", state},
              {"started", string_schema()},
              {"finished", nullable("string")},
              {"http_status", nullable("integer")},
              {"exit_code", nullable("integer")}},
             Sequence{"job", "alias", "status", "started", "finished", "http_status", "exit_code"});
  schemas.append("Job", job);
  schemas.append("JobList", object({{"jobs", array_of(schema_ref("Job"))}}, Sequence{"jobs"}));
}

Value security_schemes() {
  return Mapping{
      {"apiKey", Mapping{{"type", "apiKey"}, {"in", "header"}, {"name", "X-API-Key"}}},
      {"bearer", Mapping{{"type", "http"}, {"scheme", "bearer"}, {"bearerFormat", "JWT"}}}};
}

}  // namespace

Value openapi_document(const std::vector<AliasView>& aliases, const OpenApiOptions& options) {
  Mapping paths;
  Mapping schemas;
  add_service_schemas(schemas, options.jobs);
  paths.reserve(aliases.size() + 6);
  schemas.reserve(aliases.size() + 8);
  // A name can give the id another name has already (both "a-b" and "a.b" give run_a_b): the
  // later one in name order gets the first free "_2", "_3", ...
  std::unordered_set<std::string> ids;
  std::map<std::string, int> next_suffix;
  for (const AliasView& alias : aliases) {
    const std::string base = operation_id_base(alias.name);
    std::string id = base;
    // The suffix counter is kept per base name, and the ids set catches every collision. With
    // "a-b" then "a.b", the first gets run_a_b, the insert fails for the second, and it becomes
    // run_a_b_2. A third alias with the same base would try _3 first.
    for (int& n = next_suffix.try_emplace(base, 2).first->second; !ids.insert(id).second; ++n)
      id = base + "_" + std::to_string(n);
    schemas.append(id + "_parameters", parameters_schema(alias));
    // The alias name is percent-encoded for the path, while the operation id uses the sanitized
    // form.
    paths.append("/run/" + percent_encode(alias.name),
                 Mapping{{"post", run_operation(alias, id, options.jobs)}});
  }
  add_service_paths(paths, options.jobs);
  return Mapping{
      {"openapi", "3.1.0"},
      {"info",
       Mapping{{"title", "Tolvan"},
               {"version", options.version},
               {"description",
                "What this caller may run. Parameter patterns are informative: the gateway's "
                "regular expressions are PCRE2, and it alone decides."}}},
      {"security", Sequence{Mapping{{"apiKey", Sequence{}}}, Mapping{{"bearer", Sequence{}}}}},
      {"paths", std::move(paths)},
      {"components",
       Mapping{{"securitySchemes", security_schemes()}, {"schemas", std::move(schemas)}}}};
}

// The method is checked before authentication, so a wrong method answers 405 even without
// credentials. Only the aliases visible to this identity are described, and the job routes are
// always included.
Response handle_openapi(const Services& services, const Request& request,
                        const std::string& version) {
  Response r;
  if (request.method != "GET") return method_not_allowed("GET");
  const std::optional<auth::AuthInfo> identity =
      services.auth.authenticate_request(request.headers);
  if (!identity) return unauthenticated();
  const std::shared_ptr<const config::AliasSet> aliases = services.config.aliases();
  const auto visible = visible_aliases(*aliases, *identity);
  std::vector<AliasView> views;
  views.reserve(visible.size());
  for (const auto& [name, definition] : visible)
    views.push_back(alias_view(name, *definition));
  r.headers.emplace_back("Content-Type", "application/json");
  r.body = to_json(openapi_document(views, {.version = version, .jobs = true}),
                   JsonStyle{.spaced = true});
  return r;
}

}  // namespace tolvan::api::detail
