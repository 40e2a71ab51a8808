#pragma once

// The steps the process and container runners share or build on: the SharedDir, input and
// volume files, output directories and output collection, volume binds, and the closing stage.
// Every template path goes through `inside_run_dir` before it is used.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "docker/docker.h"
#include "executor/executor.h"
#include "executor/internal/run_dir_fs.h"
#include "executor/spool.h"
#include "preserve/preserve.h"
#include "value/log.h"
#include "value/value.h"

namespace tolvan::executor::detail {

/// The application logger.
log::Logger& app_log();

/// The alias field `key`, or null when absent.
const Value& field(const Value& alias_cfg, std::string_view key);

/// The configured SharedDir (config::kDefaultSharedDir when unset or empty). It is opened, and
/// created when missing, only for a run directory (`create_run_dir`).
std::string prepare_shared_dir(const config::Config& config);

/// A run directory made for one execution: its path, and the directory itself, open.
struct CreatedRunDir {
  std::optional<std::string> path;  // nullopt when the alias needs no run directory
  UniqueFd fd;
};

/// The run directory when the alias needs one (see workspace::create). A process alias with
/// `user` gets a run directory that belongs to that user. Throws like workspace::create.
CreatedRunDir create_run_dir(const std::string& shared_dir,
                             const validator::AliasDefinition& alias);

/// Writes one input file of a process alias: `location` rendered with the parameters only,
/// `content` rendered with the run directory.
void create_process_file(const validator::InputFile& file, const Mapping& params,
                         const RunDirFs& run_dir);

/// The declared output sources in order (single_value, then each multiple_values entry),
/// leaving out absent and empty ones.
std::vector<Value> output_sources(const Value& alias_cfg);

/// Creates the folders named by folder sources and the parent directories of file sources.
/// Nothing happens without a run directory.
void precreate_output_dirs(const Value& alias_cfg, const Mapping& params, const RunDirFs* run_dir);

using Clock = std::chrono::steady_clock;

/// MaxOutputSize in bytes (256 MiB when unset).
std::uint64_t max_output_size(const config::Config& config);

/// A run's output passed MaxOutputSize: `what` names the stream, file or folder.
class OutputTooLarge : public std::runtime_error {
 public:
  OutputTooLarge(const std::string& what, std::uint64_t limit)
      : std::runtime_error(what + " passed MaxOutputSize (" + std::to_string(limit) + " bytes)") {}
};

/// The run's time limit passed while its outputs were being collected.
class CollectionTimedOut : public std::runtime_error {
 public:
  CollectionTimedOut() : std::runtime_error("the time limit passed while collecting outputs") {}
};

/// The run was cancelled through its RunControl.
class RunCancelled : public std::runtime_error {
 public:
  RunCancelled() : std::runtime_error("Execution cancelled") {}
};

/// What output collection may take: bytes per output, and time until the run's deadline.
struct Budget {
  std::uint64_t limit = 0;
  Clock::time_point deadline = Clock::time_point::max();
  /// Where spool files are made (SharedDir).
  std::string spool_dir;
  /// Throws CollectionTimedOut once the deadline has passed.
  void check_time() const {
    if (Clock::now() >= deadline) throw CollectionTimedOut();
  }
};

/// Collects each declared file and folder output into `into.files` under its source as
/// declared: a file's text (UTF-8 with replacement characters, universal line endings), a
/// folder's deflate zip archive, or nothing (an empty spool) when the file cannot be read or
/// the folder does not exist. Special sources are left out; nothing without a run directory. A
/// file, or a folder entry, that leads outside the run directory through a symbolic link is
/// empty or skipped, with a warning. Throws OutputTooLarge for a file, or a folder's files
/// added up (by their sizes, so sparse files count whole), above `budget.limit`, and
/// CollectionTimedOut past the deadline.
void collect_output_files(const Value& alias_cfg, const Mapping& params, const RunDirFs* run_dir,
                          const Budget& budget, SpooledOutputs& into);

/// Writes the zip archive of the folder `rel` (relative to the run directory, already checked
/// with `inside_run_dir`) into `archive`; false when it is not an existing directory. `source`
/// names the output in warnings. Bounded by `budget` as above.
bool zip_folder(const RunDirFs& run_dir, const std::string& rel, const std::string& source,
                const Budget& budget, Spool& archive);

/// The execution result's form of spooled outputs: `stdout`, `stderr` and `file_outputs`
/// (folders in base64) as strings.
void materialise(RunResult& result, const SpooledOutputs& spooled);

/// The binds of a container alias's volumes and those to preserve; writes volume files and
/// creates folder volumes in the run directory on the way.
struct Volumes {
  std::vector<docker::Bind> binds;
  std::vector<preserve::PreserveSpec> to_preserve;
};
Volumes build_volumes(const std::vector<validator::Volume>& volumes, const Mapping& params,
                      const RunDirFs* run_dir, const std::string& shared_dir,
                      const std::string& external_dir);

/// The path under which the container engine sees `local_path`: unchanged when
/// `external_dir` is empty, else `external_dir` joined with the path relative to `shared_dir`.
std::string to_host_path(const std::string& local_path, const std::string& shared_dir,
                         const std::string& external_dir);

/// The closing stage of every guarded run: the captured streams (null when not captured) are
/// preserved into `log_dir` (LogDir), then (with a run directory) the marked volumes, then the
/// run directory is removed. Never throws.
void close_run(const Value& log_dir, const Sequence& stream_entries, const Spool* captured_stdout,
               const Spool* captured_stderr, const std::optional<std::string>& run_dir,
               const std::vector<preserve::PreserveSpec>* volumes_to_preserve) noexcept;

/// What one run holds from its preparation to its closing stage, for both runners: SharedDir,
/// the run directory, the stream entries to preserve, the captured streams and the volumes to
/// preserve.
class RunFrame {
 public:
  /// The preparation: SharedDir, the run directory when the alias needs one, the stream
  /// entries. Throws (SharedDir or run directory creation, `preserveStreams` expansion); there
  /// is nothing to close then.
  RunFrame(const config::Config& config, const validator::AliasDefinition& alias);
  RunFrame(const RunFrame&) = delete;
  RunFrame& operator=(const RunFrame&) = delete;

  const std::string& shared_dir() const { return shared_dir_; }
  const std::optional<std::string>& run_dir() const { return created_.path; }
  /// The run directory opened for file work (on first call); null without one.
  const RunDirFs* files();
  /// The streams the run produced, complete, for preservation.
  void captured(std::shared_ptr<Spool> out, std::shared_ptr<Spool> err);
  /// Volumes to preserve at the close (container runs).
  std::vector<preserve::PreserveSpec>& volumes_to_preserve() { return to_preserve_; }
  /// The closing stage (see `close_run`); with `volumes`, the marked volumes are preserved
  /// too. Never throws.
  void close(bool volumes) noexcept;

 private:
  const config::Config& config_;
  std::string shared_dir_;
  CreatedRunDir created_;
  Sequence stream_entries_;
  std::optional<RunDirFs> fs_;
  std::shared_ptr<Spool> out_;
  std::shared_ptr<Spool> err_;
  std::vector<preserve::PreserveSpec> to_preserve_;
};

/// The names a runner's outcomes use: "Command" or "Container" in the timeout message,
/// "Process" or "Container" in the logged execution error.
struct RunnerNames {
  const char* timed_out;
  const char* failed;
};

/// Runs `body`, a run's work from its first file to its last output, and records in `result`
/// how it ended: as `body` left it, or by the failure it threw (timed out after `time_limit`,
/// output too large, image not found, any other failure); after a failure `spooled` is empty.
void run_guarded(RunResult& result, SpooledOutputs& spooled, const RunnerNames& names,
                 const Value& time_limit, const std::function<void()>& body);

}  // namespace tolvan::executor::detail
