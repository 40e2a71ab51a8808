// The `tolvan` program: parse the command line, load configuration, auth and aliases, check the
// environment, optionally become a daemon, then serve until SIGTERM or SIGINT.
//
// The program builds every part here and hands each one what it uses; no library reaches for
// another's instance. Every startup failure is reported in the AppLog (once logging is
// configured) and on standard error, and ends the process with status 1 before any request is
// served. Only this file ends the process.

#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "api/api.h"
#include "auth/auth.h"
#include "config/config.h"
#include "executor/executor.h"
#include "fetcher/fetcher.h"
#include "logger/logger.h"
#include "metrics/metrics.h"
#include "tolvan/check_mode.h"
#include "tolvan/checks.h"
#include "tolvan/cli.h"
#include "tolvan/lifecycle.h"
#include "tolvan/signals.h"
#include "tolvan/version.h"
#include "value/log.h"
#include "value/value.h"
#include "watcher/watcher.h"

// The program's executor and HTTP layer, handed the process-wide configuration and auth.
namespace tolvan::executor {
Executor executor(config::config);
}
namespace tolvan::api {
Server api(config::config, auth::auth, executor::executor);
}

namespace {

using namespace tolvan;
namespace detail = tolvan::service::detail;

log::Logger& log_ = log::get_logger("tolvan");

// Removed by the exit hook; set once the PID file exists.
std::string g_pid_path;

void remove_pid_at_exit() {
  detail::remove_pid(g_pid_path);
}

// A fatal startup problem: the AppLog first, then the operator's terminal.
void report(const std::string& message) {
  log_.error(message);
  std::cerr << "ERROR: " << message << std::endl;
}

bool report_all(const std::vector<std::string>& messages) {
  for (const std::string& m : messages)
    report(m);
  return !messages.empty();
}

bool path_exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Shutdown threads started by SIGTERM/SIGINT; joined before the program ends so none is still
// inside the HTTP layer while the process tears down.
class ShutdownThreads {
 public:
  explicit ShutdownThreads(api::Server& server) : server_(server) {}

  void launch() {
    std::lock_guard lock(mutex_);
    threads_.emplace_back([this] {
      try {
        server_.graceful_shutdown();
      } catch (const std::exception& e) {
        log_.error(std::string("Graceful shutdown error: ") + e.what());
      }
    });
  }
  void join_all() {
    std::lock_guard lock(mutex_);
    for (std::thread& t : threads_)
      t.join();
    threads_.clear();
  }

 private:
  api::Server& server_;
  std::mutex mutex_;
  std::vector<std::thread> threads_;
};

// The parts of the running service, built once and handed to each other.
struct Program {
  // The settings store, the credentials and the HTTP server. The HTTP layer and the executor
  // still read these instances directly, so the program uses the same ones.
  config::Config& cfg = config::config;
  auth::Auth& auth = auth::auth;
  api::Server& server = api::api;

  // The engine client startup and reload pulls share; made when first needed.
  fetcher::EngineClient engine;
  // Reloads for SIGHUP and the watcher alike.
  watcher::Reloader reloader{cfg, auth, engine};
  watcher::ConfigWatcher config_watcher{reloader};
  ShutdownThreads shutdown_threads{server};
};

// Unhooks the metrics from the parts that count into them before the metrics go away.
struct MetricsHooks {
  explicit MetricsHooks(Program& parts) : program(parts) {}
  MetricsHooks(const MetricsHooks&) = delete;
  MetricsHooks& operator=(const MetricsHooks&) = delete;
  ~MetricsHooks() {
    program.reloader.set_observer(nullptr);
    fetcher::set_pull_observer(nullptr);
    program.server.set_metrics(nullptr);
  }
  Program& program;
};

// The names of the applied aliases, for the metrics' `alias` label.
std::vector<std::string> alias_names(const config::Config& cfg) {
  std::vector<std::string> names;
  for (const auto& [name, definition] : *cfg.aliases())
    names.push_back(to_text(name));
  return names;
}

void on_signal(Program& program, int signum) {
  switch (signum) {
    case SIGHUP:
      log_.info("SIGHUP received — reopening log files and reloading configuration");
      logger::reopen_logs();
      program.reloader.reload_all();
      break;
    case SIGTERM:
    case SIGINT:
      log_.info(detail::signal_display_name(signum) + " received — initiating graceful shutdown");
      program.config_watcher.stop();
      program.shutdown_threads.launch();
      break;
    case SIGCHLD:
      detail::reap_orphans();
      break;
    default:
      break;
  }
}

// Whether the settings loaded, and the warning to log once logging runs.
struct LoadedSettings {
  bool loaded = false;
  std::optional<std::string> warning;
};

// Loads the configuration file (an explicit one must exist, the default one may be missing)
// with the command-line overrides applied last; its problems go to standard error.

LoadedSettings load_settings(const service::CommandLine& cl, config::Config& cfg) {
  const bool config_is_default = !cl.config.has_value();
  const std::string config_path = cl.config.value_or(std::string(config::kDefaultConfigPath));
  if (cl.config && !path_exists(config_path)) {
    const std::string message = "Configuration file not found: " + config_path;
    std::cerr << "ERROR: " << message << std::endl;
    detail::log_pre_init_error(message);
    return {};
  }
  LoadedSettings result{.loaded = false,
                        .warning = detail::missing_config_warning(config_path, config_is_default)};
  if (result.warning) std::cerr << "WARNING: " << *result.warning << std::endl;
  try {
    cfg.load(config_path, cl.overrides);
  } catch (const config::ConfigError& e) {
    for (const std::string& err : e.errors())
      std::cerr << "CONFIG ERROR: " << err << std::endl;
    return result;
  } catch (const std::exception& e) {
    std::cerr << "CONFIG ERROR: " << e.what() << std::endl;
    return result;
  }
  result.loaded = true;
  return result;
}

// SharedDir and LogDir, then logging as configured and the first lines of the AppLog.
bool start_logging(const config::Config& cfg, const std::optional<std::string>& warning,
                   const detail::DescriptorLimit& descriptors) {
  const std::shared_ptr<const config::Settings> settings = cfg.settings();
  // SharedDir and LogDir first, so the logger never creates LogDir with the umask's mode.
  const std::vector<std::string> dir_errors =
      detail::prepare_private_dirs(settings->shared_dir, settings->log_dir);

  logger::setup_logging(cfg);
  log_.info("Tolvan version " + service::version_info().version + " starting");
  log_.info(detail::container_mode_description(settings->get("Container")));
  if (warning) log_.warning(*warning);
  if (report_all(dir_errors)) return false;

  if (auto descriptor_warning =
          detail::descriptor_limit_warning(settings->get("MaxConcurrentRuns"), descriptors.soft)) {
    log_.warning(*descriptor_warning);
  }
  return true;
}

// Authentication (at least one user or JWT key), then the aliases (all valid, at least one).
bool load_auth_and_aliases(Program& program) {
  if (report_all(detail::load_auth(program.cfg, program.auth))) return false;
  auto [aliases, alias_errors] = detail::load_aliases(program.cfg);
  if (report_all(alias_errors)) return false;
  program.cfg.apply_aliases(std::move(aliases));
  return true;
}

// The environment: container mode, the engine socket, startup pulls, TLS material.
bool check_environment(const config::Config& cfg, fetcher::EngineClient& engine) {
  const std::shared_ptr<const config::Settings> settings = cfg.settings();
  const Value container = settings->get("Container");
  const std::vector<Value> all_aliases = cfg.get_all_aliases();
  if (auto notice = detail::external_dir_startup_warning(container, settings->get("ExternalDir"))) {
    log_.warning(*notice);
  }
  if (report_all(detail::validate_docker_socket(container, all_aliases))) return false;
  if (report_all(detail::run_startup_fetcher(all_aliases, settings->get("RefreshImage"),
                                             settings->get("PrefetchImage"), engine))) {
    return false;
  }
  if (settings->ssl_enabled && report_all(detail::validate_ssl(to_text(settings->get("SslCert")),
                                                               to_text(settings->get("SslKey"))))) {
    return false;
  }
  return true;
}

// Detaches from the terminal; the parents left behind end here. False when a fork failed.
bool become_daemon() {
  const std::variant<detail::DaemonRole, std::string> role = detail::daemonize();
  if (const std::string* error = std::get_if<std::string>(&role)) {
    report(*error);
    return false;
  }
  // Exit hooks and destructors belong to the daemon.
  if (std::get<detail::DaemonRole>(role) == detail::DaemonRole::Leaver) ::_exit(0);
  return true;
}

// The signals the dispatcher handles. They are blocked before the first long-lived thread
// exists, so every thread inherits the mask and only the dispatcher ever receives them; until
// it runs, a signal waits. As PID 1 of a container every orphaned descendant becomes our
// child, so SIGCHLD is handled too.
std::vector<int> block_signals(bool reap) {
  std::vector<int> signals{SIGHUP, SIGTERM, SIGINT};
  if (reap) {
    ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
    signals.push_back(SIGCHLD);
  }
  service::SignalDispatcher::block_signals(signals);
  return signals;
}

// The metrics follow every reload, whether SIGHUP or the watcher made it.
void connect_metrics(Program& program, metrics::Metrics& metrics) {
  metrics.set_version(service::version_info().version);
  metrics.set_run_slots(static_cast<std::uint64_t>(program.cfg.settings()->max_concurrent_runs));
  metrics.set_aliases(alias_names(program.cfg));
  program.server.set_metrics(&metrics);
  program.reloader.set_observer(
      [&metrics, &cfg = program.cfg](watcher::Reloaded what, bool success) {
        metrics.count_reload(
            what == watcher::Reloaded::Auth ? metrics::Reload::Auth : metrics::Reload::Aliases,
            success);
        if (what == watcher::Reloaded::Aliases && success) metrics.set_aliases(alias_names(cfg));
      });
}

// Serves until a graceful shutdown makes the server return; the status the program ends with.
int serve(Program& program, const std::vector<int>& signals, bool reap) {
  program.cfg.record_startup_success();
  service::SignalDispatcher dispatcher;
  dispatcher.start(signals, [&program](int signum) { on_signal(program, signum); });
  if (reap) detail::reap_orphans();

  int status = 0;
  program.server.set_version(service::version_info().version);
  try {
    program.server.start();
  } catch (const std::exception& e) {
    report(e.what());
    status = 1;
  }

  dispatcher.stop();
  program.shutdown_threads.join_all();
  program.config_watcher.stop();
  if (status == 0) log_.info("Tolvan shutdown complete");
  return status;
}

int run(const service::CommandLine& cl) {
  // Every execution holds a few descriptors; the usual soft limit of 1024 runs out long before
  // MaxConcurrentRuns does. Commands get the original soft limit back.
  const detail::DescriptorLimit descriptors = detail::raise_descriptor_limit();

  Program program;
  const LoadedSettings loaded = load_settings(cl, program.cfg);
  if (!loaded.loaded) return 1;
  if (!start_logging(program.cfg, loaded.warning, descriptors)) return 1;
  if (!load_auth_and_aliases(program)) return 1;

  // Counted from the startup pulls on; served by the HTTP layer.
  metrics::Metrics metrics;
  const MetricsHooks hooks(program);
  fetcher::set_pull_observer([&metrics](bool success) { metrics.count_image_pull(success); });
  if (!check_environment(program.cfg, program.engine)) return 1;

  // Everything above ran attached to the terminal, so the operator saw its errors.
  if (cl.daemon && !become_daemon()) return 1;

  const bool reap = ::getpid() == 1;
  const std::vector<int> signals = block_signals(reap);
  connect_metrics(program, metrics);
  program.config_watcher.start();

  // After daemonizing, so the file holds the daemon's id. A daemon's standard error is the
  // null device by now; the AppLog still carries the message.
  const std::string pid_path = program.cfg.settings()->pid_file;
  if (const std::optional<std::string> error = detail::write_pid(pid_path)) {
    report(*error);
    program.config_watcher.stop();
    return 1;
  }
  g_pid_path = pid_path;
  std::atexit(remove_pid_at_exit);

  return serve(program, signals, reap);
}

}  // namespace

int main(int argc, char** argv) {
  // A client or log reader that goes away must not end the service; commands started by the
  // executor get the default dispositions back.
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGXFSZ, SIG_IGN);

  auto parsed = service::parse_command_line(argc, argv, std::cout, std::cerr);
  if (const int* status = std::get_if<int>(&parsed)) return *status;
  const auto& cl = std::get<service::CommandLine>(parsed);
  if (cl.check_config) {
    // The check serves nothing, so it needs no part but a store and credentials of its own.
    config::Config cfg;
    auth::Auth auth;
    return service::check_configuration(cl, cfg, auth, std::cout, std::cerr);
  }
  return run(cl);
}
