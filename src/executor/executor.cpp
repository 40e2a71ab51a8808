/*
 * Runs a configured alias as a process or a container and turns its outcome into a result mapping.
 * Executor::run applies parameter defaults and validation, rejects unknown alias types, then
 * dispatches by type and turns spooled output into text only for successful runs it owns. RunFrame
 * holds per-run state: the shared directory, an optional run directory with its descriptor,
 * captured stdout and stderr spools, and the streams and volumes to preserve when close runs.
 * run_guarded turns exceptions raised during a run into an Outcome and an error text.
 * RunResult::to_value then gives each outcome its own key set and order.
 */
#include "executor/executor.h"

#include <unistd.h>

#include <exception>
#include <utility>

#include "config/config.h"
#include "executor/internal/descendants.h"
#include "executor/internal/runner.h"
#include "executor/internal/spawn.h"
#include "logger/logger.h"
#include "preserve/preserve.h"
#include "template/template.h"
#include "validator/validator.h"
#include "workspace/workspace.h"

// Read by build_env to copy the process environment.
extern char** environ;

namespace tolvan::executor {

namespace detail {

// Function-local static, so the logger is looked up only once, on first use.
log::Logger& app_log() {
  static log::Logger& logger = log::get_logger("tolvan");
  return logger;
}

// A missing key yields a reference to a static null Value instead of throwing, so callers can test
// truthy or is_mapping directly, and the reference stays valid.
const Value& field(const Value& alias_cfg, std::string_view key) {
  static const Value kNull;
  const Value* v = alias_cfg.find(key);
  return v != nullptr ? *v : kNull;
}

// Any falsy SharedDir, including an unset one, falls back to config::kDefaultSharedDir.
std::string prepare_shared_dir(const config::Config& config) {
  const Value configured = config.get("SharedDir");
  return configured.truthy() ? to_text(configured) : std::string(config::kDefaultSharedDir);
}

CreatedRunDir create_run_dir(const std::string& shared_dir,
                             const validator::AliasDefinition& alias) {
  // Returned with no path when the alias needs no run directory.
  CreatedRunDir created;
  const Value& alias_cfg = alias.to_value();
  if (!workspace::needs_run_dir(alias_cfg)) return created;
  std::optional<workspace::Owner> owner;
  // An owner is passed only for process aliases whose user resolves to a uid other than the
  // effective one; otherwise the directory keeps default ownership.
  if (alias.type == validator::AliasType::Process && alias.user) {
    try {
      const Credentials credentials = lookup_user(*alias.user);
      if (credentials.uid != ::geteuid())
        owner = workspace::Owner{credentials.uid, credentials.gid};
    } catch (const std::exception&) {
      // An unknown user fails the run when the command is started, with its own message.
    }
  }
  // The correlation id is handed to workspace::create, and an empty string is used when none is
  // set.
  const std::string cid = logger::get_correlation_id().value_or("");
  workspace::RunDir made = workspace::create(shared_dir, alias_cfg, cid, owner);
  created.path = std::move(made.run_dir);
  created.fd = std::move(made.fd);
  return created;
}

std::uint64_t max_output_size(const config::Config& config) {
  constexpr auto kDefault = static_cast<std::uint64_t>(config::kDefaultMaxOutputSize);
  const Value configured = config.get("MaxOutputSize");
  // Non-integer, zero or negative values fall back to the default; for example, 102400 is used as
  // given.
  if (configured.is_int() && configured.as_int() > 0) {
    return static_cast<std::uint64_t>(configured.as_int());
  }
  return kDefault;
}

namespace {

// Gives preserve a view of a spool: a file-backed spool passes its descriptor, otherwise its
// memory buffer. A null spool becomes nullopt, meaning no stream.
std::optional<preserve::SpooledStream> stream_of(const Spool* spool) {
  if (spool == nullptr) return std::nullopt;
  preserve::SpooledStream s;
  s.size = spool->size();
  if (spool->in_file()) {
    s.fd = spool->fd();
  } else {
    s.memory = spool->memory();
  }
  return s;
}

}  // namespace

// noexcept: every failure is logged, never thrown. Streams are preserved first, and their failure
// does not stop the rest. Volumes are preserved before cleanup deletes the run directory, because
// afterwards they would be gone.
void close_run(const Value& log_dir, const Sequence& stream_entries, const Spool* captured_stdout,
               const Spool* captured_stderr, const std::optional<std::string>& run_dir,
               const std::vector<preserve::PreserveSpec>* volumes_to_preserve) noexcept {
  try {
    const std::string cid = logger::get_correlation_id().value_or("");
    try {
      preserve::preserve_spooled_streams(stream_entries, stream_of(captured_stdout),
                                         stream_of(captured_stderr), log_dir, cid);
    } catch (const std::exception& e) {
      app_log().error(std::string("Stream preserve failed: ") + e.what());
    }
    // Without a run directory there are no volumes to copy and nothing to delete.
    if (!run_dir) return;
    if (volumes_to_preserve != nullptr)
      preserve::preserve_volumes(*volumes_to_preserve, log_dir, cid);
    workspace::cleanup(*run_dir);
  } catch (const std::exception& e) {
    app_log().error(std::string("Closing stage failed: ") + e.what());
  } catch (...) {
    app_log().error("Closing stage failed");
  }
}

// created_ is initialised from shared_dir_, so it depends on shared_dir_ already being set.
RunFrame::RunFrame(const config::Config& config, const validator::AliasDefinition& alias)
    : config_(config),
      shared_dir_(prepare_shared_dir(config)),
      created_(create_run_dir(shared_dir_, alias)),
      stream_entries_(preserve::expand_preserve_streams(alias.field("preserveStreams"))) {}

// Builds RunDirFs on first call, moving the run directory's descriptor into it; later calls return
// the same object, and the result is null when there is no run directory.
const RunDirFs* RunFrame::files() {
  if (!created_.path) return nullptr;
  if (!fs_) fs_.emplace(*created_.path, std::move(created_.fd));
  return &*fs_;
}

// Holds shared ownership of the spools so close can still preserve them after the runner is done
// with them.
void RunFrame::captured(std::shared_ptr<Spool> out, std::shared_ptr<Spool> err) {
  out_ = std::move(out);
  err_ = std::move(err);
}

// A failed LogDir lookup leaves log_dir null, so close stays noexcept and cleanup still runs.
// Passing false skips volume preservation but not cleanup.
void RunFrame::close(bool volumes) noexcept {
  Value log_dir;
  try {
    log_dir = config_.get("LogDir");
  } catch (...) {
  }
  close_run(log_dir, stream_entries_, out_.get(), err_.get(), created_.path,
            volumes ? &to_preserve_ : nullptr);
}

// Catch order matters: the specific run exceptions come before std::exception. Every catch
// discards partial spooled output. Exceptions not derived from std::exception are not caught here.
// Example: time_limit 1 with names.timed_out "Container" gives "Container timed out after 1
// seconds".
void run_guarded(RunResult& result, SpooledOutputs& spooled, const RunnerNames& names,
                 const Value& time_limit, const std::function<void()>& body) {
  try {
    body();
    return;
  } catch (const CollectionTimedOut&) {
    spooled = SpooledOutputs{};
    result.outcome = Outcome::TimedOut;
    result.error =
        std::string(names.timed_out) + " timed out after " + to_text(time_limit) + " seconds";
  } catch (const RunCancelled& e) {
    spooled = SpooledOutputs{};
    result.outcome = Outcome::Cancelled;
    result.error = e.what();
  } catch (const OutputTooLarge& e) {
    spooled = SpooledOutputs{};
    app_log().error(std::string("Output too large: ") + e.what() + "; the run was stopped");
    result.outcome = Outcome::OutputTooLarge;
    result.error = std::string("Output too large: ") + e.what();
  } catch (const docker::ImageNotFound& e) {
    spooled = SpooledOutputs{};
    result.outcome = Outcome::ImageNotFound;
    result.error = std::string("Container image not found: ") + e.what();
  } catch (const std::exception& e) {
    spooled = SpooledOutputs{};
    app_log().error(std::string(names.failed) + " execution error: " + e.what());
    result.outcome = Outcome::RunFailed;
    result.error = e.what();
  }
  // Reached only from a catch, since a completed body returns above.
  result.returncode = nullptr;  // only a completed run has an exit status
}

// A missing or falsy timeout (including 0 or false) becomes 60, true becomes 1, and any other
// non-number throws ValueError. A truthy numeric max_timeout caps the result: a timeout of 300
// with a maximum of 120 returns the maximum Value, 120.
Value resolve_timeout(const Value& alias_cfg, const Value& max_timeout) {
  const auto as_number = [](const Value& v) {
    if (v.is_bool()) return Value(v.as_bool() ? 1 : 0);
    if (!v.is_number()) throw ValueError("timeout must be a number, got " + to_literal(v));
    return v;
  };
  const Value& raw = field(alias_cfg, "timeout");
  const Value alias_timeout = raw.truthy() ? as_number(raw) : Value(60);
  if (max_timeout.truthy() && max_timeout.is_number() &&
      alias_timeout.as_float() > max_timeout.as_float()) {
    return max_timeout;
  }
  return alias_timeout;
}

// Booleans become "true" or "false" and strings pass unchanged; anything else goes through
// to_text.
std::string env_value(const Value& var_def) {
  if (var_def.is_bool()) return var_def.as_bool() ? "true" : "false";
  if (var_def.is_string()) return var_def.as_string();
  return to_text(var_def);
}

// Returns null, not an empty mapping, when the alias has no non-empty environment mapping.
// Otherwise it starts from the whole process environment and lets the alias variables override it.
Value build_env(const Value& alias_cfg, const Mapping& params,
                const std::optional<std::string>& run_dir) {
  const Value& environment = field(alias_cfg, "environment");
  if (!environment.is_mapping() || environment.as_mapping().empty()) return nullptr;
  Mapping env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const std::size_t eq = entry.find('=');
    // Entries without '=' or with an empty name are skipped.
    if (eq == std::string_view::npos || eq == 0) continue;
    const std::string_view name = entry.substr(0, eq);
    if (env.contains(name)) continue;  // the first definition is the one getenv sees
    env.set(std::string(name), std::string(entry.substr(eq + 1)));
  }
  for (const auto& [name, definition] : environment.as_mapping()) {
    // Each alias value is rendered as a template against the parameters and the run directory
    // before it is set.
    env.set(to_text(name), tmpl::render(Value(env_value(definition)), params, run_dir));
  }
  return env;
}

// Keeps what follows the last colon and cuts it to 12 characters, so "sha256:0123456789abcdef…"
// becomes "0123456789ab". A null id or empty text gives null.
Value short_id(const Value& full_id) {
  if (full_id.is_null()) return nullptr;
  const std::string text = to_text(full_id);
  if (text.empty()) return nullptr;
  const std::size_t colon = text.rfind(':');
  const std::string tail = colon == std::string::npos ? text : text.substr(colon + 1);
  return tail.substr(0, 12);
}

}  // namespace detail

namespace {

void append_output_keys(Mapping& m, const RunResult& r) {
  m.append("stdout", r.stdout_text);
  m.append("stderr", r.stderr_text);
  m.append("file_outputs", r.file_outputs);
}

// Process results carry pid; container results carry container_id and image_id, in that order.
void append_run_ids(Mapping& m, const RunResult& r) {
  if (r.runner == Runner::Process) {
    m.append("pid", r.pid);
  } else {
    m.append("container_id", r.container_id);
    m.append("image_id", r.image_id);
  }
}

// The result of a run stopped early: its flag, the returncode (null) and ids, then the error.
Value stopped(const RunResult& r, const char* flag) {
  Mapping m{{"success", false}, {flag, true}, {"returncode", r.returncode}};
  append_run_ids(m, r);
  m.append("error", r.error);
  return m;
}

}  // namespace

RunResult RunResult::ended(Outcome outcome, std::string error, Runner runner) {
  RunResult r;
  r.outcome = outcome;
  r.runner = runner;
  r.error = std::move(error);
  return r;
}

RunResult RunResult::of(Runner runner) {
  RunResult r;
  r.runner = runner;
  return r;
}

// Key order differs by outcome, and callers and tests depend on it. RunFailed and ImageNotFound
// put error before the ids. EngineUnavailable, AliasNotFound and UnknownType fall through to a
// result with only success and error.
Value RunResult::to_value() const& {
  switch (outcome) {
    case Outcome::Completed: {
      Mapping m{{"success", true}, {"returncode", returncode}};
      append_run_ids(m, *this);
      append_output_keys(m, *this);
      return m;
    }
    case Outcome::TimedOut:
      return stopped(*this, "timed_out");
    case Outcome::OutputTooLarge:
      return stopped(*this, "output_too_large");
    case Outcome::Cancelled:
      return stopped(*this, "cancelled");
    case Outcome::RunFailed:
    case Outcome::ImageNotFound: {
      Mapping m{{"success", false}, {"error", error}};
      append_run_ids(m, *this);
      return m;
    }
    case Outcome::ValidationFailed: {
      // Validation results carry both the list of messages and their joined text in error.
      Sequence listed(errors.begin(), errors.end());
      return Mapping{{"success", false},
                     {"validation_error", true},
                     {"errors", std::move(listed)},
                     {"error", error}};
    }
    case Outcome::EngineUnavailable:
    case Outcome::AliasNotFound:
    case Outcome::UnknownType:
      break;
  }
  return Mapping{{"success", false}, {"error", error}};
}

// The rvalue overload moves the output strings and file outputs instead of copying them. Keys
// match the const version, and non-completed outcomes are delegated to it.
Value RunResult::to_value() && {
  if (outcome != Outcome::Completed) return std::as_const(*this).to_value();
  Mapping m{{"success", true}, {"returncode", returncode}};
  append_run_ids(m, *this);
  m.append("stdout", std::move(stdout_text));
  m.append("stderr", std::move(stderr_text));
  m.append("file_outputs", std::move(file_outputs));
  return m;
}

Executor::Executor(const config::Config& config, EngineFactory engine)
    : config_(config), engine_(std::move(engine)) {}

Executor::~Executor() {
  detail::release_spare_groups();
}

std::shared_ptr<docker::Client> Executor::get_docker_client() {
  return engine_.get();
}

namespace {

// Joins the messages with ", ": ["a", "b"] gives "Parameter validation failed: a, b".
RunResult validation_failed(validator::Messages errors) {
  RunResult r = RunResult::ended(Outcome::ValidationFailed, "");
  std::string joined;
  for (const std::string& e : errors) {
    if (!joined.empty()) joined += ", ";
    joined += e;
  }
  r.error = "Parameter validation failed: " + joined;
  r.errors = std::move(errors);
  return r;
}

}  // namespace

RunResult Executor::run(const validator::AliasDefinition& alias, Value parameters,
                        SpooledOutputs* spooled, const RunControl* control) {
  // Falsy parameters become an empty mapping. Defaults are applied before validation, so default
  // values are validated too.
  Value params = parameters.truthy() ? std::move(parameters) : Value(Mapping{});
  const Value& alias_cfg = alias.to_value();
  params = validator::apply_defaults(std::move(params), alias_cfg);
  validator::Messages errors = validator::validate_parameters(params, alias_cfg);
  if (!errors.empty()) return validation_failed(std::move(errors));
  if (!params.is_mapping()) params = Mapping{};

  // Unknown types are rejected only after the parameters have passed validation.
  if (alias.type == validator::AliasType::Unknown) {
    return RunResult::ended(Outcome::UnknownType,
                            "Unknown alias type: " + to_literal(alias.type_value));
  }
  SpooledOutputs own;
  // Without caller spools the run writes into local ones, which must be turned into text before
  // they go out of scope.
  SpooledOutputs& into = spooled != nullptr ? *spooled : own;
  RunResult result = alias.type == validator::AliasType::Process
                         ? execute_process(alias, params.as_mapping(), into, control)
                         : execute_container(alias, params.as_mapping(), into, control);
  // Only successful runs are materialised; failed runs have already had their spools cleared by
  // run_guarded.
  if (spooled == nullptr && result.success()) detail::materialise(result, own);
  return result;
}

Value Executor::execute_alias(std::string_view alias_name, Value parameters,
                              SpooledOutputs* spooled, const RunControl* control) {
  const config::AliasPtr alias = config_.get_alias(alias_name);
  // An unknown name gives an AliasNotFound result with the name quoted, rather than an exception.
  if (!alias) {
    return RunResult::ended(Outcome::AliasNotFound,
                            "Alias " + quote_literal(alias_name) + " not found")
        .to_value();
  }
  return run(*alias, std::move(parameters), spooled, control).to_value();
}

}  // namespace tolvan::executor
