// The OpenAPI description built from alias definitions as the configuration store holds them,
// and the console's conditional requests. The document as served, its validation against the
// OpenAPI schema and the console in a browser are tested end to end (tests/discovery).

#include "api/internal/discovery.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "validator/validator.h"
#include "value/json.h"
#include "value/value.h"
#include "value/yaml.h"

namespace tolvan::api::detail {
namespace {

// Views of the aliases in `yaml` (a list of definitions), validated as the store does, in the
// order given.
std::vector<AliasView> views(std::string_view yaml) {
  std::vector<AliasView> out;
  const Value loaded = load_yaml(yaml);
  for (Value definition : loaded.as_sequence()) {
    const validator::Messages problems = validator::validate_alias_definition(definition);
    // The streamed message is evaluated only when the expectation fails, so problems.front() is
    // read only when there is at least one problem.
    EXPECT_TRUE(problems.empty()) << problems.front();
    // The lookup is dereferenced without a check; each definition given to this helper carries a
    // name key.
    const std::string name = to_text(*definition.as_mapping().find("name"));
    out.push_back(alias_view(name, *validator::AliasDefinition::from_validated(definition)));
  }
  return out;
}

// Builds one YAML list item for a process alias in inline mode that runs echo hi and answers its
// standard output as text/plain. The name is single-quoted so that names such as a-b, a.b or a/b
// stay plain strings. `extra` goes between command and output, so it must be indented by two
// spaces and end in a newline, as the exitCodeMap and parameters texts in the tests are.
std::string definition_of(std::string_view name, std::string_view extra) {
  return "- name: '" + std::string(name) + "'\n  type: process\n  mode: inline\n" +
         "  command: 'echo hi'\n" + std::string(extra) +
         "  output: {single_value: {source: '%stdOut', content-type: text/plain}}\n";
}

// Follows `path` one mapping key at a time and returns the value reached. A missing key, or a
// non-mapping on the way, throws with the key and the JSON of the value it was looked up in. A
// failing test therefore shows what the document held instead of dereferencing null.
const Value& at(const Value& v, std::initializer_list<std::string_view> path) {
  const Value* cur = &v;
  for (const std::string_view key : path) {
    const Value* next = cur->is_mapping() ? cur->as_mapping().find(key) : nullptr;
    if (next == nullptr)
      throw std::runtime_error("no " + std::string(key) + " in " + to_json(*cur));
    cur = next;
  }
  return *cur;
}

// Returns the keys of a mapping as text, in the mapping's own order, so the comparisons below
// check the order of the keys as well as which keys are present.
std::vector<std::string> keys(const Value& mapping) {
  std::vector<std::string> out;
  for (const auto& [k, v] : mapping.as_mapping())
    out.push_back(to_text(k));
  return out;
}

TEST(OpenApiOperationIds, ReplaceOtherCharactersAndNumberClashesInNameOrder) {
  // Each character other than an ASCII letter, digit or underscore becomes one underscore after
  // the run_ prefix. In a-b.c d_E9 the hyphen, dot and space are replaced, while the underscore, E
  // and 9 stay.
  EXPECT_EQ(operation_id_base("greet"), "run_greet");
  EXPECT_EQ(operation_id_base("a-b.c d_E9"), "run_a_b_c_d_E9");
  // The two UTF-8 bytes of é give one underscore and the ! gives a second, hence two.
  EXPECT_EQ(operation_id_base("caf\xC3\xA9!"), "run_caf__");    // é is one character
  EXPECT_EQ(operation_id_base("\xF0\x9F\x98\x80x"), "run__x");  // so is an emoji
  EXPECT_EQ(operation_id_base("a\xFF\xFE"), "run_a__");         // malformed: one per byte

  // In name order: "a-b" and "a.b" both give run_a_b, and "a_b_2" would take the first
  // suffix the clash needs.
  std::string yaml;
  // The slash in a/b is replaced like the hyphen and the dot, so all three of those names share
  // the base run_a_b. The base of a_b_2 is the ID the second of them takes.
  for (const char* name : {"a-b", "a.b", "a/b", "a_b_2"})
    yaml += definition_of(name, "");
  const Value doc = openapi_document(views(yaml), {.version = "1.2.3"});
  std::vector<std::string> ids;
  // Only the /run/ paths carry an operationId per alias. The fixed routes after them are skipped,
  // and the IDs come out in path order.
  for (const auto& [path, item] : at(doc, {"paths"}).as_mapping()) {
    if (to_text(path).starts_with("/run/"))
      ids.push_back(to_text(at(item, {"post", "operationId"})));
  }
  // Traced: a-b takes run_a_b; a.b finds it taken and gets run_a_b_2; a/b finds both taken and
  // gets run_a_b_3; the base of a_b_2, run_a_b_2, is already taken, so it gets run_a_b_2_2.
  EXPECT_EQ(ids, (std::vector<std::string>{"run_a_b", "run_a_b_2", "run_a_b_3", "run_a_b_2_2"}));
  // The slash is percent-encoded in the path key; run_segment in handlers.cpp refuses a /run path
  // whose segment holds a raw slash, so this encoded form is the one that reaches the alias.
  EXPECT_EQ(keys(at(doc, {"paths"}))[2], "/run/a%2Fb");  // one path segment
}

TEST(OpenApiStatuses, AreWhatTheExitCodeMapCanGive) {
  // Each case is an exitCodeMap text to append to the definition (empty for none) and the statuses
  // with their descriptions expected on the alias view, in ascending status order.
  struct Case {
    std::string_view map;
    std::vector<std::pair<int, std::string>> statuses;
  };
  // A map given as a bare 404 still lists 200 for success and adds no 422. In the third case, 2
  // answers 400 with its own text and '*' answers 500 with the standard reason. In the fourth, 409
  // appears once with the texts of '1-9' and '10-' joined by '; ', and the entry for 3 adds no 418
  // because '1-9' already covers 3.
  const Case cases[] = {
      // Without a map only the success answer is described.
      {"", {{200, "OK"}}},
      {"  exitCodeMap: 404\n", {{200, "OK"}, {404, "Not Found"}}},
      // Codes the map does not cover (and signals, which no key covers) fall back to 422.
      {"  exitCodeMap:\n    2: {status: 400, text: Division by zero}\n    '*': 500\n",
       {{200, "OK"},
        {400, "Division by zero"},
        {422, "Unprocessable Entity"},
        {500, "Internal Server Error"}}},
      // A zero entry replaces 200; a shadowed entry gives nothing; one status, several texts.
      {"  exitCodeMap:\n    0: {status: 204, text: Nothing}\n    '1-9': {status: 409, text: Busy}\n"
       "    3: 418\n    '10-': {status: 409, text: Locked}\n",
       {{204, "Nothing"}, {409, "Busy; Locked"}, {422, "Unprocessable Entity"}}},
  };
  for (const Case& c : cases) {
    const std::vector<AliasView> v = views(definition_of("x", c.map));
    std::vector<std::pair<int, std::string>> got;
    for (const AliasView::Status& s : v[0].statuses)
      got.emplace_back(s.status, s.description);
    // The map text is streamed so that a failing case names itself.
    EXPECT_EQ(got, c.statuses) << c.map;
  }
}

TEST(OpenApiRun, ParametersResponsesAndContent) {
  // Three aliases. divide has a required parameter, a defaulted one and an unvalidated one, plus a
  // 400 for exit code 2. info is a container alias with a multiple_values output that mixes
  // standard output and the exit code, and a map that sends 1 to 500. pack has a single value that
  // is a folder answered as a zip.
  const std::vector<AliasView> v = views(
      definition_of("divide",
                    "  parameters:\n"
                    "    a: {validator: '-?[0-9]+'}\n"
                    "    b: {validator: '[0-9]*', default: 7}\n"
                    "    note: {}\n"
                    "  exitCodeMap:\n    2: {status: 400, text: Division by zero}\n") +
      "- name: info\n  type: container\n  mode: inline\n  image: busybox\n  exitCodeMap: {1: 500}\n"
      "  output:\n    multiple_values:\n"
      "      - {parameter_name: out, source: '%stdOut'}\n"
      "      - {parameter_name: code, source: '%exitCode'}\n"
      "- name: pack\n  type: process\n  mode: inline\n  command: 'true'\n"
      "  output: {single_value: {source: out/, content-type: application/zip}}\n");
  const Value doc = openapi_document(v, {.version = "1.2.3"});
  const Value& divide = at(doc, {"paths", "/run/divide", "post"});
  // The operation's tag is the alias type.
  EXPECT_EQ(at(divide, {"tags"}), Value(Sequence{"process"}));

  const Value& body = at(doc, {"components", "schemas", "run_divide_parameters"});
  // Each pattern is anchored as ^(?:...)$, so it must match the whole value. The numeric default 7
  // appears as the string "7". note, with no validator, is a plain string. Only a is required, and
  // any property outside the three declared ones is refused.
  EXPECT_EQ(to_json(body),
            R"({"type":"object","properties":{"a":{"type":"string","pattern":"^(?:-?[0-9]+)$"},)"
            R"("b":{"type":"string","pattern":"^(?:[0-9]*)$","default":"7"},)"
            R"("note":{"type":"string"}},"required":["a"],"additionalProperties":false})");
  // The body is optional because the same parameters are also described as query parameters below.
  EXPECT_EQ(at(divide, {"requestBody", "required"}), Value(false));
  EXPECT_EQ(keys(at(divide, {"requestBody", "content"})),
            (std::vector<std::string>{"application/json", "application/x-www-form-urlencoded"}));
  const Value& query = at(divide, {"parameters"});
  ASSERT_EQ(query.as_sequence().size(), 3u);
  // Query parameters keep declaration order, so index 1 is b. It has the same schema as in the
  // body and required false.
  EXPECT_EQ(to_json(query.as_sequence()[1]),
            R"({"name":"b","in":"query","required":false,)"
            R"("schema":{"type":"string","pattern":"^(?:[0-9]*)$","default":"7"}})");

  const Value& responses = at(divide, {"responses"});
  // The map's 400 joins 200 and the fixed error statuses in ascending order. There is no 404 or
  // 409 here, and no 202, since jobs are off.
  EXPECT_EQ(keys(responses), (std::vector<std::string>{"200", "400", "401", "403", "422", "429",
                                                       "500", "503", "504"}));
  // 400 is the map's answer (the output) or a refused request (an Error).
  EXPECT_EQ(to_text(at(responses, {"400", "description"})),
            "Division by zero; or: Bad request, or parameter validation failed (`errors` lists "
            "the problems)");
  // Both bodies are described under 400: the alias's text/plain output and the JSON Error.
  EXPECT_EQ(keys(at(responses, {"400", "content"})),
            (std::vector<std::string>{"text/plain", "application/json"}));
  EXPECT_EQ(to_text(at(responses, {"401", "content", "application/json", "schema", "$ref"})),
            "#/components/schemas/Error");
  EXPECT_NE(at(responses, {"200"}).as_mapping().find("headers"), nullptr);  // X-Exit-Code
  EXPECT_EQ(responses.as_mapping().find("202"), nullptr);

  // A multiple_values output becomes an object with one property per parameter_name. %exitCode is
  // typed integer, the other sources string, and all of them are required.
  EXPECT_EQ(to_json(at(doc, {"paths", "/run/info", "post", "responses", "200", "content"})),
            R"({"application/json":{"schema":{"type":"object","properties":)"
            R"({"out":{"type":"string"},"code":{"type":"integer"}},"required":["out","code"]}}})");
  EXPECT_EQ(at(doc, {"paths", "/run/info", "post", "tags"}), Value(Sequence{"container"}));
  // Exit code 1 answers 500 with the output, a failed run 500 with an Error: either.
  EXPECT_EQ(to_json(at(doc, {"paths", "/run/info", "post", "responses", "500", "content"})),
            R"({"application/json":{"schema":{"anyOf":[{"$ref":"#/components/schemas/Error"},)"
            R"({"type":"object","properties":{"out":{"type":"string"},"code":{"type":"integer"}},)"
            R"("required":["out","code"]}]}}})");
  // A folder source with a zip content type is described by its media type alone, with an empty
  // schema.
  EXPECT_EQ(to_json(at(doc, {"paths", "/run/pack", "post", "responses", "200", "content"})),
            R"({"application/zip":{}})");
}

TEST(OpenApiDocument, JobsAddTheAsyncAnswerTheStreamAndTheirRoutes) {
  // quiet maps exit code 0 to 204, so a completed run of it never answers 200.
  const std::vector<AliasView> v =
      views(definition_of("greet", "") + definition_of("quiet", "  exitCodeMap: {0: 204}\n"));
  const Value without = openapi_document(v, {.version = "1.2.3"});
  // Without jobs, only the per-alias paths, /aliases and /health are listed; /metrics,
  // /openapi.json, the console and the log route are not.
  EXPECT_EQ(keys(at(without, {"paths"})),
            (std::vector<std::string>{"/run/greet", "/run/quiet", "/aliases", "/health"}));
  EXPECT_EQ(to_text(at(without, {"info", "version"})), "1.2.3");
  EXPECT_EQ(to_json(at(without, {"components", "securitySchemes"})),
            R"({"apiKey":{"type":"apiKey","in":"header","name":"X-API-Key"},)"
            R"("bearer":{"type":"http","scheme":"bearer","bearerFormat":"JWT"}})");
  // The top-level security is a list of alternatives, so either scheme is enough.
  EXPECT_EQ(to_json(at(without, {"security"})), R"([{"apiKey":[]},{"bearer":[]}])");

  const Value with = openapi_document(v, {.version = "1.2.3", .jobs = true});
  // Enabling jobs adds the three job routes after the fixed ones.
  EXPECT_EQ(keys(at(with, {"paths"})),
            (std::vector<std::string>{"/run/greet", "/run/quiet", "/aliases", "/health", "/jobs",
                                      "/jobs/{id}", "/jobs/{id}/result"}));
  const Value& greet = at(with, {"paths", "/run/greet", "post", "responses"});
  // With jobs, a run's 200 can also be a server-sent event stream, beside the alias's own
  // text/plain.
  EXPECT_EQ(keys(at(greet, {"200", "content"})),
            (std::vector<std::string>{"text/plain", "text/event-stream"}));
  EXPECT_EQ(to_text(at(greet, {"202", "content", "application/json", "schema", "$ref"})),
            "#/components/schemas/JobAccepted");
  // A stream always begins with 200, even where a completed run never answers 200.
  const Value& quiet = at(with, {"paths", "/run/quiet", "post", "responses"});
  EXPECT_EQ(keys(at(quiet, {"200", "content"})), (std::vector<std::string>{"text/event-stream"}));
  // The map gives 204 no text, so it keeps the standard reason.
  EXPECT_EQ(to_text(at(quiet, {"204", "description"})), "No Content");
}

TEST(OpenApiDocument, ShowsNoCommandImageEnvironmentOrPath) {
  // Every place that could leak a deployment detail holds a SECRET marker: the image, the command,
  // an environment variable, the volume source and location, and the output folder.
  const std::vector<AliasView> v = views(
      "- name: secretive\n  type: container\n  mode: inline\n  image: "
      "registry.example/SECRET-IMAGE\n"
      "  command: 'SECRET-COMMAND {x}'\n  environment: {SECRET_ENV: SECRET-VALUE}\n"
      "  parameters: {x: {validator: '[a-z]+'}}\n"
      "  volumes:\n    - {source: SECRET-VOLUME/, location: /SECRET-LOCATION/}\n"
      "  output: {single_value: {source: SECRET-OUTPUT/, content-type: application/zip}}\n");
  const std::string doc = to_json(openapi_document(v, {.version = "1", .jobs = true}));
  // The full document, with jobs on, is searched for the marker and printed when the marker is
  // found.
  EXPECT_EQ(doc.find("SECRET"), std::string::npos) << doc;
}

TEST(ConsoleEtag, MatchesListsStarAndWeakTags) {
  struct Case {
    std::string_view header;
    bool match;
  };
  // The cases are: an equal tag, an unequal one, a match anywhere in a comma list, a weak tag
  // compared as its strong form, the * wildcard, an unquoted value, an empty header, and a list
  // with extra spaces around a weak member.
  const Case cases[] = {{R"("abc")", true},
                        {R"("abd")", false},
                        {R"("x", "abc")", true},
                        {R"(W/"abc")", true},
                        {"*", true},
                        {R"(abc)", false},
                        {"", false},
                        {R"("x",  W/"abc" ,"y")", true}};
  for (const Case& c : cases)
    EXPECT_EQ(etag_matches(c.header, R"("abc")"), c.match) << c.header;
}

TEST(ConsoleAssets, AreTheThreeFilesWithStrongTags) {
  std::vector<std::string> paths;
  for (const ConsoleAsset& a : console_assets()) {
    paths.emplace_back(a.path);
    EXPECT_FALSE(a.body.empty());
    // 34 characters with a quote at each end leaves 32 between the quotes. A W/ prefix would fail
    // the front check, so the tags are strong.
    EXPECT_TRUE(a.etag.size() == 34 && a.etag.front() == '"' && a.etag.back() == '"') << a.etag;
    EXPECT_TRUE(a.content_type.ends_with("; charset=utf-8"));
  }
  // The console's assets come in this exact order: the page at /ui/, then its script, then its
  // stylesheet.
  EXPECT_EQ(paths, (std::vector<std::string>{"/ui/", "/ui/console.js", "/ui/console.css"}));
}

}  // namespace
}  // namespace tolvan::api::detail
