#pragma once

// The execution engine: runs one alias from lookup to execution result. A process alias runs
// its rendered command through /bin/sh on this host, a container alias runs a throw-away
// container through the container engine; both may use a run directory under SharedDir for
// input, volume and output files, which is removed when the run ends.
//
// The execution result is a mapping whose keys, in this order, depend on the outcome:
//   alias not found                success, error
//   parameter validation failed    success, validation_error, errors, error
//   unknown alias type             success, error
//   process ran to completion      success, returncode, pid, stdout, stderr, file_outputs
//   process timed out              success, timed_out, returncode, pid, error
//   process output too large       success, output_too_large, returncode, pid, error
//   process cancelled              success, cancelled, returncode, pid, error
//   process run failed             success, error, pid
//   container engine unavailable   success, error
//   container ran to completion    success, returncode, container_id, image_id, stdout,
//                                  stderr, file_outputs
//   container timed out            success, timed_out, returncode, container_id, image_id, error
//   container output too large     success, output_too_large, returncode, container_id,
//                                  image_id, error
//   container cancelled            success, cancelled, returncode, container_id, image_id, error
//   container image not found      success, error, container_id, image_id
//   container run failed           success, error, container_id, image_id
// `success` means the command ran to completion; its exit status is `returncode`.
//
// MaxOutputSize bounds each captured stream, each output file and a folder output's files
// added up (by their sizes). A run whose output passes it is stopped at that moment, as at its
// time limit, and reported as "output too large"; the AppLog names the output and the limit.
// Output collection counts against the run's time limit: a run whose outputs are still being
// collected at the limit has timed out.//
// Failure: every outcome of a run is a result. Failures of the preparation (SharedDir or run
// directory creation, `preserveStreams` expansion) and of the lookup, defaulting and
// validation calls propagate as exceptions. Template paths (input file locations, output
// sources, relative volume sources) that lead outside the run directory fail the execution;
// nothing outside it is written, read or bound.
// Thread-safety: `run` and `execute_alias` may be called from any number of threads at once on
// one Executor; each call owns everything it creates.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "docker/docker.h"
#include "executor/run_control.h"
#include "executor/spool.h"
#include "validator/alias_definition.h"
#include "value/value.h"

namespace tolvan::config {
class Config;
}

namespace tolvan::executor {

/// How a run ended; each outcome has its own keys in the execution result (table above).
enum class Outcome {
  Completed,          // the command ran to completion; its exit status is `returncode`
  TimedOut,           // stopped at its time limit
  OutputTooLarge,     // stopped when an output passed MaxOutputSize
  Cancelled,          // stopped through its RunControl
  RunFailed,          // could not be run to completion
  ImageNotFound,      // the container image is not available
  EngineUnavailable,  // no container engine client
  AliasNotFound,      // no alias of that name
  ValidationFailed,   // the request's parameters are not valid
  UnknownType,        // the alias's type is neither process nor container
};

/// Which runner produced a result: it decides whether `pid` or the container ids belong in it.
enum class Runner { None, Process, Container };

/// The execution result in typed form. `to_value` gives the Value form described above.
struct RunResult {
  Outcome outcome = Outcome::RunFailed;
  Runner runner = Runner::None;
  Value returncode;    // the exit status when completed; null otherwise
  Value pid;           // process runs: the command's pid, null when it was not started
  Value container_id;  // container runs: the short ids, null when no container was created
  Value image_id;
  std::string error;                // the diagnostic of every outcome but Completed
  std::vector<std::string> errors;  // ValidationFailed: as `validate_parameters` returned them
  /// Completed: the outputs as the result carries them; null and empty when they were handed
  /// over through SpooledOutputs instead.
  Value stdout_text;
  Value stderr_text;
  Mapping file_outputs;

  /// A result of `outcome` with its diagnostic, for `runner`.
  static RunResult ended(Outcome outcome, std::string error, Runner runner = Runner::None);
  /// An empty result of a run by `runner`, to be filled in as it goes.
  static RunResult of(Runner runner);

  bool success() const { return outcome == Outcome::Completed; }
  /// The execution result, its keys in the documented order for the outcome.
  Value to_value() const&;
  /// The same, with the outputs moved into it instead of copied.
  Value to_value() &&;
};

/// Makes the container engine client; throws docker::Error when the engine cannot be reached.
using EngineFactory = docker::CachedClient::Factory;

class Executor {
 public:
  /// Reads its settings (SharedDir, LogDir, MaxTimeout, MaxOutputSize, ExternalDir,
  /// RefreshImage, ContainerNetwork) and looks aliases up in `config`, which must outlive it.
  /// Makes its container engine client with `engine` (from the environment when empty) on
  /// first use. Does not contact the container engine.
  explicit Executor(const config::Config& config, EngineFactory engine = {});
  /// Removes the control groups kept for later process runs.
  ~Executor();
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  /// Runs `alias` with `parameters` (a mapping, or null for none; taken by value, so a caller
  /// that moves a large request in spares the copy): defaults, validation, then the runner of
  /// its type. Everything about the run comes from `alias`, whatever the applied set holds.
  /// With `spooled`, a completed run's outputs are handed over there instead of being copied
  /// into the result: its outputs are then null and empty.
  /// With `control`, the run can be cancelled and its output watched as it arrives
  /// (run_control.h).
  RunResult run(const validator::AliasDefinition& alias, Value parameters = nullptr,
                SpooledOutputs* spooled = nullptr, const RunControl* control = nullptr);

  /// Looks the alias up, runs it as `run` does and returns the execution result described
  /// above (alias not found when there is none of that name).
  Value execute_alias(std::string_view alias_name, Value parameters = nullptr,
                      SpooledOutputs* spooled = nullptr, const RunControl* control = nullptr);

  /// The container engine client, made on first use and kept. Throws docker::Error when the
  /// engine cannot be reached (nothing is kept then).
  std::shared_ptr<docker::Client> get_docker_client();

 private:
  RunResult execute_process(const validator::AliasDefinition& alias, const Mapping& params,
                            SpooledOutputs& spooled, const RunControl* control);
  RunResult execute_container(const validator::AliasDefinition& alias, const Mapping& params,
                              SpooledOutputs& spooled, const RunControl* control);

  const config::Config& config_;
  docker::CachedClient engine_;
};

namespace detail {

/// The alias's `timeout` (60 when absent, null, false or 0; a boolean counts as 0 or 1),
/// capped by `max_timeout` (MaxTimeout) when it is a number other than 0. Throws ValueError for
/// a timeout that is not a number.
Value resolve_timeout(const Value& alias_cfg, const Value& max_timeout);

/// The template text of one environment value: booleans as true/false, strings as they are,
/// other scalars in their text form.
std::string env_value(const Value& var_def);

/// The environment of a process alias: null when the alias declares no `environment` (the
/// command inherits the gateway's), otherwise the gateway's environment with each alias
/// variable rendered (with `run_dir`) and set over it, as a name-to-text mapping.
Value build_env(const Value& alias_cfg, const Mapping& params,
                const std::optional<std::string>& run_dir);

/// The 12-character form of an engine id: the part after the last ":", cut to 12 characters;
/// null for a null or empty id.
Value short_id(const Value& full_id);

}  // namespace detail

}  // namespace tolvan::executor
