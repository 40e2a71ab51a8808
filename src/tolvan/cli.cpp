// The command line of the `tolvan` program.

#include "tolvan/cli.h"

#include <ostream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "config/config.h"
#include "tolvan/version.h"

namespace tolvan::service {

namespace {

std::string help_for(const config::SettingKey& o) {
  if (o.key == "AppLog") return "Override AppLog from configuration (path [level] [format])";
  if (o.key == "Container") return "Override Container auto-detection from configuration";
  return "Override " + std::string(o.key) + " from configuration";
}

}  // namespace

std::variant<CommandLine, int> parse_command_line(int argc, const char* const* argv,
                                                  std::ostream& out, std::ostream& err) {
  CLI::App app{"Tolvan - Secure Execution Gateway", "tolvan"};
  app.set_version_flag(
      "--version", [] { return "Tolvan " + version_info().version; },
      "Show the program's version and exit");

  std::string config_path;
  bool daemon = false;
  // Values are kept exactly as typed: checking and converting them is the store's task.
  const std::string config_help =
      "Configuration file path (default: " + std::string(config::kDefaultConfigPath) + ")";
  CLI::Option* config_opt = app.add_option("--config", config_path, config_help)
                                ->type_name("CONFIG")
                                ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  app.add_flag("--daemon", daemon, "Detach from the terminal and run as a background daemon");
  bool check_config = false;
  app.add_flag("--check-config", check_config,
               "Check the configuration, AuthDir and AliasDir as startup would, then exit");

  // One option per settings key that has one, in the table's order.
  std::vector<const config::SettingKey*> keys;
  for (const config::SettingKey& key : config::setting_keys()) {
    if (!key.option.empty()) keys.push_back(&key);
  }
  std::vector<std::string> values(keys.size());
  std::vector<CLI::Option*> options(keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    options[i] = app.add_option(std::string(keys[i]->option), values[i], help_for(*keys[i]))
                     ->type_name(std::string(keys[i]->metavar))
                     ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  }

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    out << app.help();
    return 0;
  } catch (const CLI::CallForAllHelp&) {
    out << app.help();
    return 0;
  } catch (const CLI::CallForVersion& e) {
    out << e.what() << '\n';
    return 0;
  } catch (const CLI::ParseError& e) {
    err << "Usage: tolvan [OPTIONS]\n"
        << "tolvan: error: " << e.what() << '\n'
        << "Run with --help for the list of options.\n";
    return 2;
  }

  CommandLine cl;
  cl.daemon = daemon;
  cl.check_config = check_config;
  if (config_opt->count() > 0) cl.config = config_path;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (options[i]->count() > 0) cl.overrides.emplace_back(keys[i]->key, values[i]);
  }
  return cl;
}

}  // namespace tolvan::service
