// Container runs: a throw-away container through the container engine, with the alias's
// volumes bound in.

#include <errno.h>
#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>

#include "config/config.h"
#include "executor/executor.h"
#include "executor/internal/reaper.h"
#include "executor/internal/runner.h"
#include "executor/internal/text.h"
#include "fetcher/fetcher.h"
#include "template/template.h"
#include "value/codec.h"

namespace tolvan::executor {

namespace detail {

namespace {

void add_bind(std::vector<docker::Bind>& binds, std::string host, std::string location,
              std::string mode) {
  const auto same = std::find_if(binds.begin(), binds.end(),
                                 [&](const docker::Bind& b) { return b.host == host; });
  if (same != binds.end()) {
    same->container = std::move(location);
    same->mode = std::move(mode);
    return;
  }
  binds.push_back({std::move(host), std::move(location), std::move(mode)});
}

void write_volume_file(const RunDirFs& run_dir, const std::string& rel,
                       const Value& content_template, const Mapping& params) {
  run_dir.write_file(rel, tmpl::render(content_template, params));
}

// The engine follows links when it binds a path, so a bound path must not contain any.
void check_bindable(const RunDirFs& run_dir, const std::string& rendered) {
  if (run_dir.open(rendered, O_PATH, 0, /*no_symlinks=*/true)) return;
  if (errno == ELOOP) {
    throw FsError("cannot bind volume source " + quote_literal(run_dir.path() + "/" + rendered) +
                  ": it passes through a symbolic link");
  }
  throw FsError(run_dir.describe("cannot bind volume source", rendered, errno));
}

}  // namespace

std::string to_host_path(const std::string& local_path, const std::string& shared_dir,
                         const std::string& external_dir) {
  namespace fs = std::filesystem;
  if (external_dir.empty()) return local_path;
  const fs::path local = normalise(fs::absolute(local_path).string());
  const fs::path shared = normalise(fs::absolute(shared_dir).string());
  return (fs::path(external_dir) / local.lexically_relative(shared)).string();
}

Volumes build_volumes(const std::vector<validator::Volume>& volumes, const Mapping& params,
                      const RunDirFs* run_dir, const std::string& shared_dir,
                      const std::string& external_dir) {
  Volumes out;
  const auto need_run_dir = [&]() -> const RunDirFs& {
    if (run_dir == nullptr) throw std::logic_error("volume files need a run directory");
    return *run_dir;
  };
  for (const validator::Volume& volume : volumes) {
    std::string local;
    bool is_dir = false;
    if (volume.source.is_null()) {
      const RunDirFs& rd = need_run_dir();
      std::string name = random_uuid();
      name.erase(std::remove(name.begin(), name.end(), '-'), name.end());
      write_volume_file(rd, "auto/" + name, volume.content, params);
      local = rd.path() + "/auto/" + name;
      add_bind(out.binds, to_host_path(local, shared_dir, external_dir), volume.location, "rw");
    } else {
      const std::string declared = to_text(volume.source);
      if (declared.starts_with('/')) {
        add_bind(out.binds, declared, volume.location, "ro");
        continue;
      }
      const RunDirFs& rd = need_run_dir();
      const std::string rendered = tmpl::render(volume.source, params);
      const std::string rel = inside_run_dir(rd.path(), rendered, "volume source");
      local = rd.path() + "/" + rendered;
      is_dir = declared.ends_with('/');
      if (is_dir) {
        rd.make_dirs(rel);
      } else {
        write_volume_file(rd, rel, volume.content, params);
      }
      check_bindable(rd, rendered);
      add_bind(out.binds, to_host_path(local, shared_dir, external_dir), volume.location,
               volume.mode);
    }
    if (preserve::is_preserve_enabled(volume.preserve)) {
      out.to_preserve.push_back(
          {local, is_dir, preserve::normalize_preserve(volume.preserve), volume.preserve_prefix});
    }
  }
  return out;
}

}  // namespace detail

namespace {

// How long the wait may still take after the kill before forced removal ends the container.
constexpr std::chrono::seconds kKillGrace(10);
// The time each engine call may take once the time limit has passed (kill, logs, removal), so
// an engine that stopped answering cannot hold the request past the limit for long.
constexpr double kCallAfterLimit = 3.0;
// The wait itself gives up this long after the limit: after the kill, the log fetches, the
// grace and the forced removal have had their time.
constexpr double kWaitAfterLimit = static_cast<double>(kKillGrace.count()) + 4 * kCallAfterLimit;

// A client for the same engine whose every call gives up after `seconds`.
std::shared_ptr<docker::Client> impatient(const docker::Client& client, double seconds) {
  docker::Settings settings = client.settings();
  settings.request_timeout_seconds = seconds;
  settings.stall_timeout_seconds = seconds;
  return std::make_shared<docker::Client>(std::move(settings));
}

// Removes the container with force when it goes out of scope; a removal the engine cannot do
// now is retried in the background.
class ContainerRemover {
 public:
  ContainerRemover(std::shared_ptr<docker::Client> client, std::string id)
      : client_(std::move(client)), id_(std::move(id)) {}
  ~ContainerRemover() { remove_now(); }
  ContainerRemover(const ContainerRemover&) = delete;
  ContainerRemover& operator=(const ContainerRemover&) = delete;

  /// The client the removal goes through from now on.
  void use(std::shared_ptr<docker::Client> client) { client_ = std::move(client); }

  void remove_now() noexcept {
    if (done_) return;
    done_ = true;
    detail::remove_container(client_, id_);
  }

 private:
  std::shared_ptr<docker::Client> client_;
  const RunControl* control_;
  std::string id_;
  bool done_ = false;
};

// One output stream of the container, followed while it runs: decoded into its spool as it
// arrives and counted; once it passes the limit nothing more is kept and the container is
// killed, as at the time limit.
struct StreamCapture {
  StreamCapture(const char* stream_name, const std::string& spool_dir)
      : name(stream_name),
        text(std::make_shared<Spool>(spool_dir)),
        decoder(detail::TextDecoder::Mode::Replace, false, stream_name) {}

  const char* name;
  std::shared_ptr<Spool> text;
  detail::TextDecoder decoder;
  std::uint64_t bytes = 0;
  bool over = false;
  std::exception_ptr error;
  std::future<void> done;
};

// Reads the stream's log into the capture. Followed (`live`), the call lasts while the container
// runs, and its last part may be missing when the engine closes the stream before it has
// written the end of the log; read again after the stop, it passes over the bytes it already
// has and adds the rest.
void read_log(StreamCapture& capture, const std::shared_ptr<docker::Client>& client,
              const std::string& id, docker::LogStream which, bool live, std::uint64_t limit,
              const std::function<void()>& stop, const RunControl* control) {
  std::uint64_t skip = live ? 0 : capture.bytes;
  try {
    client->logs(
        id, which,
        [&](std::string_view part) {
          if (capture.over || capture.error) return;
          if (skip > 0) {
            const std::size_t n =
                static_cast<std::size_t>(std::min<std::uint64_t>(skip, part.size()));
            skip -= n;
            part.remove_prefix(n);
            if (part.empty()) return;
          }
          capture.bytes += part.size();
          if (capture.bytes > limit) {
            capture.over = true;
            stop();
            return;
          }
          if (control != nullptr) {
            control->output(
                which == docker::LogStream::Stdout ? OutputStream::Stdout : OutputStream::Stderr,
                part);
          }
          try {
            capture.decoder.feed(part, *capture.text);
          } catch (...) {
            capture.error = std::current_exception();
          }
        },
        live);
    if (!live && !capture.over && !capture.error) capture.decoder.finish(*capture.text);
  } catch (...) {
    if (!capture.error) capture.error = std::current_exception();
  }
}

std::chrono::duration<double> seconds_for(double s) {
  constexpr double kMaxSeconds = 100.0 * 365 * 24 * 3600;
  return std::chrono::duration<double>(std::clamp(s, 0.0, kMaxSeconds));
}

// Waits for the container's wait call for at most `seconds`, or until the run is cancelled.
// True when the wait has returned.
bool wait_unless_cancelled(const std::future<Value>& waiter, double seconds,
                           const RunControl* control) {
  if (control == nullptr) {
    return waiter.wait_for(seconds_for(seconds)) == std::future_status::ready;
  }
  const auto deadline =
      std::chrono::steady_clock::now() +
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(seconds_for(seconds));
  constexpr auto kSlice = std::chrono::milliseconds(50);
  for (;;) {
    if (control->cancelled()) return false;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      return waiter.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    }
    if (waiter.wait_for(std::min<std::chrono::steady_clock::duration>(kSlice, deadline - now)) ==
        std::future_status::ready) {
      return true;
    }
  }
}

// The container's image, command and environment, rendered for this run.
docker::RunOptions container_options(const validator::AliasDefinition& alias, const Mapping& params,
                                     const std::optional<std::string>& run_dir) {
  docker::RunOptions options;
  options.image = alias.image;
  if (alias.command.truthy()) options.command = tmpl::render(alias.command, params);
  for (const auto& [key, definition] : alias.environment) {
    std::string value = tmpl::render(Value(detail::env_value(definition)), params, run_dir);
    auto same = std::find_if(options.environment.begin(), options.environment.end(),
                             [&](const auto& kv) { return kv.first == key; });
    if (same != options.environment.end()) {
      same->second = std::move(value);
    } else {
      options.environment.emplace_back(key, std::move(value));
    }
  }
  return options;
}

// Follows one started container to its end, or to its limit, where it is killed: its exit
// status, with its streams complete in `out` and `err` and handed to `frame` for preservation.
// Throws OutputTooLarge when a stream passed the limit and CollectionTimedOut at the time limit
// (the streams read go to `frame` then, when they were read whole), or RunCancelled when the
// run was cancelled through `control`, which also sees the output as it arrives.
class ContainerWatch {
 public:
  ContainerWatch(std::shared_ptr<docker::Client> client, const docker::Container& container,
                 ContainerRemover& remover, double remaining, const detail::Budget& budget,
                 const RunControl* control)
      : client_(std::move(client)),
        control_(control),
        id_(container.id),
        remover_(remover),
        remaining_(remaining),
        budget_(budget),
        out_("stdout", budget.spool_dir),
        err_("stderr", budget.spool_dir),
        stopper_(impatient(*client_, kCallAfterLimit)) {}

  Value await(detail::RunFrame& frame, std::shared_ptr<Spool>& out, std::shared_ptr<Spool>& err) {
    // The wait runs on a worker of its own so this thread can stop waiting at the limit. It
    // gives up some time after the limit, so the worker is joined in bounded time even when
    // the engine stops answering.
    std::future<Value> waiter = std::async(
        std::launch::async, [client = client_, id = id_, limit = remaining_ + kWaitAfterLimit] {
          return client->wait(id, limit);
        });
    follow();
    // Should anything below fail while the container runs, it is killed so the followers end.
    struct KillUnlessDone {
      ContainerWatch& watch;
      ~KillUnlessDone() {
        const auto running = [](StreamCapture& c) {
          return c.done.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
        };
        if (running(watch.out_) || running(watch.err_)) watch.stop();
      }
    } kill_unless_done{*this};

    if (!wait_unless_cancelled(waiter, remaining_, control_)) {
      stop_at_limit(waiter);
      if (!out_.error && !err_.error) frame.captured(out_.text, err_.text);
      if (control_ != nullptr && control_->cancelled()) throw detail::RunCancelled();
      throw detail::CollectionTimedOut();
    }
    const Value status = waiter.get();
    complete_logs(client_);
    if (out_.error) std::rethrow_exception(out_.error);
    if (err_.error) std::rethrow_exception(err_.error);
    frame.captured(out_.text, err_.text);
    out = out_.text;
    err = err_.text;
    return status;
  }

 private:
  void stop() {
    std::call_once(stop_once_, [&] {
      try {
        stopper_->kill(id_);
      } catch (...) {
      }
    });
  }

  // Both streams are followed while the container runs, each on a worker of its own that
  // ends when the container stops (or when the engine has been silent past the limit).
  void follow() {
    const std::shared_ptr<docker::Client> follower =
        impatient(*client_, remaining_ + kWaitAfterLimit);
    const std::function<void()> stop_it = [this] { stop(); };
    for (auto [capture, which] : {std::pair{&out_, docker::LogStream::Stdout},
                                  std::pair{&err_, docker::LogStream::Stderr}}) {
      capture->done = std::async(std::launch::async, [this, capture, which, follower, stop_it] {
        read_log(*capture, follower, id_, which, true, budget_.limit, stop_it, control_);
      });
    }
  }

  // Once the container has stopped: the followers are done, and what they may have missed at
  // the end is read now. A follower that failed leaves its stream to this reading alone.
  void complete_logs(const std::shared_ptr<docker::Client>& reader) {
    out_.done.wait();
    err_.done.wait();
    const std::function<void()> stop_it = [this] { stop(); };
    for (auto [capture, which] : {std::pair{&out_, docker::LogStream::Stdout},
                                  std::pair{&err_, docker::LogStream::Stderr}}) {
      if (capture->over) continue;
      capture->error = nullptr;
      read_log(*capture, reader, id_, which, false, budget_.limit, stop_it, control_);
    }
    if (out_.over) throw detail::OutputTooLarge(out_.name, budget_.limit);
    if (err_.over) throw detail::OutputTooLarge(err_.name, budget_.limit);
  }

  void stop_at_limit(std::future<Value>& waiter) {
    const std::shared_ptr<docker::Client> after_limit = impatient(*client_, kCallAfterLimit);
    remover_.use(after_limit);
    stop();
    // The killed container stops and the wait returns; should the kill have failed, the
    // forced removal ends it; should the engine not answer at all, the wait gives up.
    if (waiter.wait_for(kKillGrace) != std::future_status::ready) remover_.remove_now();
    waiter.wait();
    complete_logs(after_limit);
  }

  std::shared_ptr<docker::Client> client_;
  const RunControl* control_;
  std::string id_;
  ContainerRemover& remover_;
  double remaining_;
  const detail::Budget& budget_;
  StreamCapture out_;
  StreamCapture err_;
  std::shared_ptr<docker::Client> stopper_;
  std::once_flag stop_once_;
};

}  // namespace

RunResult Executor::execute_container(const validator::AliasDefinition& alias,
                                      const Mapping& params, SpooledOutputs& spooled,
                                      const RunControl* control) {
  using namespace detail;
  // Preparation: failures here propagate to the caller and nothing needs closing.
  RunFrame frame(config_, alias);
  const Value external = config_.get("ExternalDir");
  const std::string external_dir = external.truthy() ? to_text(external) : "";

  std::shared_ptr<docker::Client> client;
  try {
    client = get_docker_client();
  } catch (const std::exception& e) {
    app_log().error(std::string("Docker client unavailable: ") + e.what());
    const RunResult result = RunResult::ended(Outcome::EngineUnavailable,
                                              std::string("Docker not available: ") + e.what());
    frame.close(true);
    return result;
  }

  RunResult result = RunResult::of(Runner::Container);
  Value time_limit;
  run_guarded(result, spooled, {"Container", "Container"}, time_limit, [&] {
    const Value& alias_cfg = alias.to_value();
    const RunDirFs* rd = frame.files();
    docker::RunOptions options = container_options(alias, params, frame.run_dir());
    Volumes volumes = build_volumes(alias.volumes, params, rd, frame.shared_dir(), external_dir);
    options.binds = std::move(volumes.binds);
    frame.volumes_to_preserve() = std::move(volumes.to_preserve);
    precreate_output_dirs(alias_cfg, params, rd);

    time_limit = resolve_timeout(alias_cfg, config_.get("MaxTimeout"));
    const double pull_time =
        fetcher::refresh_before_run(client, alias_cfg, config_.get("RefreshImage"), time_limit);
    const double remaining = std::max(0.0, time_limit.as_float() - pull_time);
    const Value network = config_.get("ContainerNetwork");
    if (network.truthy()) options.network_mode = to_text(network);

    if (app_log().enabled_for(log::DEBUG)) {
      app_log().debug("Running container: image=" + quote_literal(options.image) +
                      " cmd=" + (options.command ? quote_literal(*options.command) : "None"));
    }
    if (control != nullptr && control->cancelled()) throw RunCancelled();
    // A container whose start failed and that could not be removed then (the engine went
    // away) is removed in the background once the engine is back.
    const docker::Container container = client->run(
        options, [&client](const std::string& id) { detail::remove_container(client, id); });
    ContainerRemover remover(client, container.id);
    result.container_id = short_id(container.id.empty() ? Value() : Value(container.id));
    const Value* image_ref = container.attrs.find("Image");
    result.image_id = short_id(image_ref != nullptr ? *image_ref : Value());

    const Budget budget{
        max_output_size(config_),
        Clock::now() + std::chrono::duration_cast<Clock::duration>(seconds_for(remaining)),
        frame.shared_dir()};
    ContainerWatch watch(client, container, remover, remaining, budget, control);
    std::shared_ptr<Spool> out;
    std::shared_ptr<Spool> err;
    const Value status = watch.await(frame, out, err);
    const Value* code = status.find("StatusCode");
    Value returncode = code != nullptr ? *code : Value(0);
    collect_output_files(alias_cfg, params, rd, budget, spooled);
    spooled.out = std::move(out);
    spooled.err = std::move(err);
    result.outcome = Outcome::Completed;
    result.returncode = std::move(returncode);
  });
  frame.close(true);
  return result;
}

}  // namespace tolvan::executor
