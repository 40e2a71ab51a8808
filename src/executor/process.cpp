// Process runs: the rendered command through /bin/sh on this host.

#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "config/config.h"
#include "executor/executor.h"
#include "executor/internal/runner.h"
#include "executor/internal/spawn.h"
#include "executor/internal/text.h"
#include "template/template.h"

namespace tolvan::executor {

namespace detail {

void create_process_file(const validator::InputFile& file, const Mapping& params,
                         const RunDirFs& run_dir) {
  const std::string location = tmpl::render(file.location, params);
  const std::string rel = inside_run_dir(run_dir.path(), location, "input file location");
  const std::string content = tmpl::render(file.content, params, run_dir.path());
  run_dir.write_file(rel, content);
}

}  // namespace detail

namespace {

// How long the pipes are still read after the process group has been killed. Only a
// descendant that left the group can keep them open that long.
constexpr std::chrono::milliseconds kDrainGrace(1000);

detail::Clock::time_point deadline_after(double seconds) {
  constexpr double kMaxSeconds = 100.0 * 365 * 24 * 3600;
  const double s = std::clamp(seconds, 0.0, kMaxSeconds);
  using detail::Clock;
  return Clock::now() +
         std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

// The "NAME=value" array for execve; empty `storage` when `env` is null (inherit).
std::vector<const char*> make_envp(const Value& env, std::vector<std::string>& storage) {
  std::vector<const char*> envp;
  if (env.is_null()) return envp;
  for (const auto& [key, value] : env.as_mapping()) {
    const std::string name = to_text(key);
    const std::string text = to_text(value);
    if (name.empty() || name.find('=') != std::string::npos ||
        name.find('\0') != std::string::npos) {
      throw std::invalid_argument("invalid environment variable name " + quote_literal(name));
    }
    if (text.find('\0') != std::string::npos) {
      throw std::invalid_argument("environment variable " + quote_literal(name) +
                                  " contains a NUL character");
    }
    storage.push_back(name + "=" + text);
  }
  for (const std::string& s : storage)
    envp.push_back(s.c_str());
  envp.push_back(nullptr);
  return envp;
}

}  // namespace

namespace {

// What the shell is started with, rendered and checked before anything runs.
struct ShellLaunch {
  std::string command;
  Value env;  // null: the gateway's environment
  std::vector<std::string> env_storage;
  std::vector<const char*> envp;  // empty: the gateway's environment
  std::optional<detail::Credentials> credentials;
};

// The files, folders and command line of a process run, in the run directory of `frame`.
ShellLaunch prepare_shell(const validator::AliasDefinition& alias, const Mapping& params,
                          detail::RunFrame& frame) {
  using namespace detail;
  const Value& alias_cfg = alias.to_value();
  const RunDirFs* fs = frame.files();
  ShellLaunch launch;
  launch.command = tmpl::render(alias.command, params, frame.run_dir());
  launch.env = build_env(alias_cfg, params, frame.run_dir());
  for (const validator::InputFile& file : alias.files) {
    if (fs == nullptr) throw std::logic_error("input files need a run directory");
    create_process_file(file, params, *fs);
  }
  precreate_output_dirs(alias_cfg, params, fs);
  return launch;
}

// Runs the shell to its end, its time limit or its output limit, each stream decoded into its
// spool as it arrives and counted: the run is stopped the moment one passes the limit. Returns
// its exit status; throws CollectionTimedOut or OutputTooLarge.
int run_shell(const ShellLaunch& launch, const detail::Budget& budget, Value& pid,
              std::shared_ptr<Spool>& out, std::shared_ptr<Spool>& err, detail::RunFrame& frame,
              const RunControl* control) {
  using namespace detail;
  out = std::make_shared<Spool>(budget.spool_dir);
  err = std::make_shared<Spool>(budget.spool_dir);
  TextDecoder out_text(TextDecoder::Mode::Strict, true, "stdout");
  TextDecoder err_text(TextDecoder::Mode::Strict, true, "stderr");
  std::uint64_t out_bytes = 0;
  std::uint64_t err_bytes = 0;
  const auto sink = [&budget, control](const char* name, OutputStream stream, std::uint64_t& count,
                                       TextDecoder& decoder, Spool& into) {
    return [&budget, control, name, stream, &count, &decoder, &into](std::string_view part) {
      count += part.size();
      if (count > budget.limit) throw OutputTooLarge(name, budget.limit);
      if (control != nullptr) control->output(stream, part);
      decoder.feed(part, into);
    };
  };

  if (control != nullptr && control->cancelled()) throw RunCancelled();
  ShellProcess process(launch.command, launch.envp.empty() ? nullptr : launch.envp.data(),
                       launch.credentials ? &*launch.credentials : nullptr);
  pid = process.pid();
  process.set_sinks(sink("stdout", OutputStream::Stdout, out_bytes, out_text, *out),
                    sink("stderr", OutputStream::Stderr, err_bytes, err_text, *err));
  process.set_cancel(control);
  bool in_time;
  try {
    in_time = process.communicate(budget.deadline);
    if (!in_time) process.kill_and_drain(kDrainGrace);
  } catch (const OutputTooLarge&) {
    process.set_sinks([](std::string_view) {}, [](std::string_view) {});
    process.kill_and_drain(std::chrono::milliseconds(0));
    throw;
  }
  out_text.finish(*out);
  err_text.finish(*err);
  frame.captured(out, err);
  if (!in_time && control != nullptr && control->cancelled()) throw RunCancelled();
  if (!in_time) throw CollectionTimedOut();
  return process.returncode();
}

}  // namespace

RunResult Executor::execute_process(const validator::AliasDefinition& alias, const Mapping& params,
                                    SpooledOutputs& spooled, const RunControl* control) {
  using namespace detail;
  // Preparation: failures here propagate to the caller and nothing needs closing.
  RunFrame frame(config_, alias);
  RunResult result = RunResult::of(Runner::Process);
  Value timeout;
  run_guarded(result, spooled, {"Command", "Process"}, timeout, [&] {
    ShellLaunch launch = prepare_shell(alias, params, frame);
    timeout = resolve_timeout(alias.to_value(), config_.get("MaxTimeout"));
    if (alias.user) launch.credentials = lookup_user(*alias.user);
    if (app_log().enabled_for(log::DEBUG)) {
      app_log().debug("Executing process: " + quote_literal(launch.command));
    }
    launch.envp = make_envp(launch.env, launch.env_storage);
    const Budget budget{max_output_size(config_), deadline_after(timeout.as_float()),
                        frame.shared_dir()};
    std::shared_ptr<Spool> out;
    std::shared_ptr<Spool> err;
    const int returncode = run_shell(launch, budget, result.pid, out, err, frame, control);
    collect_output_files(alias.to_value(), params, frame.files(), budget, spooled);
    spooled.out = std::move(out);
    spooled.err = std::move(err);
    result.outcome = Outcome::Completed;
    result.returncode = returncode;
  });
  frame.close(false);
  return result;
}

}  // namespace tolvan::executor
