#pragma once

// Discovery: the OpenAPI description of what one caller may run (GET /openapi.json) and the
// web console (GET / and /ui/...), served from files compiled into the program.
//
// The description is built from a plain view of each alias (`AliasView`): `alias_view` is the
// one place that reads an alias definition, so the generator does not depend on how
// definitions are stored. Commands, images, environment, volumes, files and output sources
// never reach a view, so they cannot reach the document either.
//
// Failure: the builders throw only on allocation failure; the handlers' callers turn any
// exception into 500 (handlers.cpp).
// Thread-safety: pure functions of their arguments; the console's files are immutable.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/internal/handlers.h"
#include "validator/alias_definition.h"
#include "value/value.h"

namespace tolvan::api::detail {

/// What the description shows of one alias.
struct AliasView {
  struct Parameter {
    std::string name;
    std::optional<std::string> pattern;   // the validator, when it has one
    std::optional<std::string> fallback;  // the default's text form, when it has one
    bool required = false;                // a validator that refuses the empty text, and no default
  };
  /// One status a completed run can be answered with, and its description: the exit code
  /// map's texts for it, or the standard reason phrase where the map gives none.
  struct Status {
    int status = 200;
    std::string description;
  };
  /// One member of a multiple_values answer.
  struct Member {
    std::string name;
    bool exit_code = false;  // a JSON integer; otherwise a string
  };

  std::string name;
  std::string type;
  std::vector<Parameter> parameters;
  std::vector<Status> statuses;  // ascending, each status once
  bool multiple = false;         // multiple_values: `members`; single_value: `content_type`
  std::string content_type;
  std::vector<Member> members;
};

/// The view of an applied alias definition (a validated mapping carrying `_exit_code_map`).
/// The statuses are every status its exit code map can give for some exit code (0, the
/// signal codes and codes above 255 included), with the map's texts.
AliasView alias_view(const std::string& name, const validator::AliasDefinition& definition);

struct OpenApiOptions {
  std::string version;  // what /health reports
  /// Whether the server runs jobs (Prefer: respond-async) and streams live output (Accept:
  /// text/event-stream): adds the 202 answer, the event stream under 200 and the /jobs routes.
  bool jobs = false;
};

/// The OpenAPI 3.1.0 document for a caller who may run exactly `aliases` (in name order).
Value openapi_document(const std::vector<AliasView>& aliases, const OpenApiOptions& options);

/// "run_" + the name with every character outside [A-Za-z0-9_] (a UTF-8 sequence counts as
/// one character; a malformed byte as one) replaced by "_".
std::string operation_id_base(std::string_view name);

/// GET /openapi.json, authenticated like /aliases.
Response handle_openapi(const Services& services, const Request& request,
                        const std::string& version);

/// Whether `path` is one of the console's: "/", "/ui" or anything under "/ui/".
bool is_console_path(std::string_view path);
/// GET / (302 to /ui/) and the console's files; 404 for all of them when `Console` is off.
Response handle_console(const config::Config& config, const Request& request,
                        std::string_view path);

/// One file of the console as compiled in (console_assets.cpp, generated at build time).
struct ConsoleAsset {
  std::string_view path;  // "/ui/", "/ui/console.js", ...
  std::string_view content_type;
  std::string_view etag;  // strong, with its quotes
  std::string_view body;
};
/// Every file of the console.
const std::vector<ConsoleAsset>& console_assets();

/// Whether an If-None-Match value matches `etag` (a list of entity tags, or "*"; weak
/// comparison, as for this header).
bool etag_matches(std::string_view if_none_match, std::string_view etag);

}  // namespace tolvan::api::detail
