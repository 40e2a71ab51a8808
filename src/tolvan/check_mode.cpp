// `tolvan --check-config`: everything startup checks, without serving and without side
// effects. Each problem is one line with the text startup would use; warnings go to standard
// error too but do not fail the check.

#include "tolvan/check_mode.h"

#include <sys/stat.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "auth/auth.h"
#include "config/config.h"
#include "tolvan/checks.h"
#include "value/log.h"
#include "value/value.h"

namespace tolvan::service {
namespace {

// Prints the warnings that loading logs (exit code map overlaps and the like) as the check's
// own warning lines; other records are left to the checks' return values.
class WarningPrinter : public log::Handler {
 public:
  explicit WarningPrinter(std::ostream& err) : err_(err) {}

 protected:
  void emit(const log::Record& record) override {
    if (record.levelno == log::WARNING) err_ << "WARNING: " << record.message << std::endl;
  }

 private:
  std::ostream& err_;
};

// Installs the printer on the application logger for the lifetime of the check.
class ScopedWarnings {
 public:
  explicit ScopedWarnings(std::ostream& err) : logger_(log::get_logger("tolvan")) {
    saved_handlers_ = logger_.handlers();
    saved_level_ = logger_.level();
    logger_.set_level(log::WARNING);
    logger_.set_handlers({std::make_shared<WarningPrinter>(err)});
  }
  ~ScopedWarnings() {
    logger_.set_handlers(*saved_handlers_);
    logger_.set_level(saved_level_);
  }
  ScopedWarnings(const ScopedWarnings&) = delete;
  ScopedWarnings& operator=(const ScopedWarnings&) = delete;

 private:
  log::Logger& logger_;
  std::shared_ptr<const log::HandlerList> saved_handlers_;
  int saved_level_ = log::WARNING;
};

std::string counted(std::size_t n, const std::string& singular, const std::string& plural) {
  return std::to_string(n) + " " + (n == 1 ? singular : plural);
}

}  // namespace

int check_configuration(const CommandLine& cl, config::Config& cfg, auth::Auth& auth,
                        std::ostream& out, std::ostream& err) {
  const ScopedWarnings warnings(err);
  const std::string config_path = cl.config.value_or(std::string(config::kDefaultConfigPath));
  struct stat st {};
  if (cl.config && ::stat(config_path.c_str(), &st) != 0) {
    err << "ERROR: Configuration file not found: " << config_path << std::endl;
    return 1;
  }
  if (auto warning = detail::missing_config_warning(config_path, !cl.config)) {
    err << "WARNING: " << *warning << std::endl;
  }
  try {
    cfg.load(config_path, cl.overrides);
  } catch (const config::ConfigError& e) {
    // Where the directories are is not known for sure, so the check stops here.
    for (const std::string& message : e.errors())
      err << "CONFIG ERROR: " << message << std::endl;
    return 1;
  } catch (const std::exception& e) {
    err << "CONFIG ERROR: " << e.what() << std::endl;
    return 1;
  }

  std::vector<std::string> problems =
      detail::prepare_private_dirs(cfg.get("SharedDir"), cfg.get("LogDir"), false);
  const auto add = [&problems](std::vector<std::string> more) {
    problems.insert(problems.end(), more.begin(), more.end());
  };
  add(detail::load_auth(cfg, auth));
  auto [loaded, alias_errors] = detail::load_aliases(cfg);
  add(std::move(alias_errors));
  std::vector<Value> aliases;
  for (const auto& [name, definition] : loaded)
    aliases.push_back(definition->to_value());

  if (auto notice =
          detail::external_dir_startup_warning(cfg.get("Container"), cfg.get("ExternalDir"))) {
    err << "WARNING: " << *notice << std::endl;
  }
  add(detail::validate_docker_socket(cfg.get("Container"), aliases));
  if (cfg.get("SslEnabled").truthy()) {
    add(detail::validate_ssl(to_text(cfg.get("SslCert")), to_text(cfg.get("SslKey"))));
  }

  for (const std::string& problem : problems)
    err << "ERROR: " << problem << std::endl;
  if (!problems.empty()) return 1;
  out << "Configuration OK (" << counted(aliases.size(), "alias", "aliases") << ", "
      << counted(auth.users().size(), "user", "users") << ", "
      << counted(auth.public_keys().size(), "public key", "public keys") << ")" << std::endl;
  return 0;
}

}  // namespace tolvan::service
