/*
 * Tests `parse_command_line` through a helper that prepends the program name and captures both
 * output streams, covering help, version, usage errors, override order and repeated options. Two
 * tests carry the parsed overrides on into `config::Config::load` to check the order of its error
 * messages and what an empty Container means there. The last test gives `resolve_version` a
 * made-up package status file, package file lists and build version, and checks the order in which
 * it falls back from one source to the next.
 */
#include "tolvan/cli.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "config/config.h"
#include "tolvan/checks.h"
#include "tolvan/version.h"
#include "value/testing/temp_dir.h"

namespace tolvan::service {
namespace {

struct Parsed {
  std::variant<CommandLine, int> result;
  std::string out;
  std::string err;
};

// The vector is taken by value, so the program name can be put in front as argv[0] without
// touching the caller's list.
Parsed parse(std::vector<const char*> args) {
  args.insert(args.begin(), "tolvan");
  std::ostringstream out, err;
  auto result = parse_command_line(static_cast<int>(args.size()), args.data(), out, err);
  return {std::move(result), out.str(), err.str()};
}

TEST(ParseCommandLine, HelpListsEveryOptionWithItsMetavarAndHelpOnStandardOutput) {
  const Parsed p = parse({"--help"});
  ASSERT_EQ(std::get<int>(p.result), 0);
  EXPECT_EQ(p.err, "");
  EXPECT_NE(p.out.find("Tolvan - Secure Execution Gateway"), std::string::npos);
  EXPECT_NE(p.out.find("Configuration file path (default: /etc/tolvan/tolvan.conf)"),
            std::string::npos);
  EXPECT_NE(p.out.find("Detach from the terminal and run as a background daemon"),
            std::string::npos);
  // Starts at 0: the title comes first in the help text, so every option must be found later than
  // that.
  std::size_t last = 0;
  for (const config::SettingKey& o : config::setting_keys()) {
    if (o.option.empty()) continue;
    const std::string flag(o.option);
    // Each option must appear followed by its metavar, and each one after the previous, so the
    // help keeps the table's order.
    const std::size_t at = p.out.find(flag + " " + std::string(o.metavar));
    ASSERT_NE(at, std::string::npos) << flag;
    EXPECT_GT(at, last) << flag << " out of order";
    last = at;
    // The search starts at the option's own position, so the help text found belongs to this
    // option or a later one, not an earlier one.
    EXPECT_NE(p.out.find("Override " + std::string(o.key) + " ", at), std::string::npos) << flag;
  }
  EXPECT_NE(p.out.find("(path [level] [format])"), std::string::npos);
  EXPECT_NE(p.out.find("Override Container auto-detection from configuration"), std::string::npos);
  EXPECT_EQ(std::get<int>(parse({"-h"}).result), 0);
}

TEST(ParseCommandLine, VersionPrintsProgramNameAndVersion) {
  const Parsed p = parse({"--version"});
  ASSERT_EQ(std::get<int>(p.result), 0);
  EXPECT_EQ(p.out, "Tolvan " + version_info().version + "\n");
}

TEST(ParseCommandLine, UsageErrorsExitWithStatusTwoOnStandardError) {
  // An unknown option, two options whose value is missing, and a positional argument the app does
  // not accept: all four are usage errors.
  const std::vector<std::vector<const char*>> rows = {
      {"--no-such-option"},
      {"--listen-port"},  // value missing
      {"--config"},
      {"stray-positional"},
  };
  for (const auto& row : rows) {
    const Parsed p = parse(row);
    ASSERT_TRUE(std::holds_alternative<int>(p.result)) << row[0];
    EXPECT_EQ(std::get<int>(p.result), 2) << row[0];
    EXPECT_EQ(p.out, "") << row[0];
    EXPECT_NE(p.err.find("Usage: tolvan"), std::string::npos) << row[0];
  }
}

TEST(ParseCommandLine, OverridesKeepTypedTextInTableOrder) {
  // Typed in the order SslEnabled, ListenPort, Container; the expected result puts ListenPort
  // first, so the order comes from the table, and `--container ""` is kept with its empty value.
  const Parsed p = parse({"--ssl-enabled", "false", "--listen-port", "8443", "--daemon", "--config",
                          "rel/tolvan.conf", "--container", ""});
  const auto& cl = std::get<CommandLine>(p.result);
  EXPECT_TRUE(cl.daemon);
  EXPECT_EQ(cl.config, "rel/tolvan.conf");
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"ListenPort", "8443"}, {"SslEnabled", "false"}, {"Container", ""}};
  EXPECT_EQ(cl.overrides, expected);

  // Texts the store will refuse are still passed on unchanged: the parser checks no choices.
  const Parsed odd = parse({"--refresh-image=sometimes", "--listen-port", "port"});
  const std::vector<std::pair<std::string, std::string>> odd_expected = {
      {"ListenPort", "port"}, {"RefreshImage", "sometimes"}};
  EXPECT_EQ(std::get<CommandLine>(odd.result).overrides, odd_expected);
}

TEST(ParseCommandLine, NothingGivenMeansNoOverridesAndDefaultConfig) {
  const Parsed p = parse({});
  const auto& cl = std::get<CommandLine>(p.result);
  EXPECT_FALSE(cl.daemon);
  EXPECT_FALSE(cl.config.has_value());
  EXPECT_TRUE(cl.overrides.empty());
}

TEST(ParseCommandLine, RepeatedOptionTakesTheLastValue) {
  // Only one pair comes out, so TakeLast replaces the earlier value instead of adding a second
  // entry.
  const Parsed p = parse({"--log-level", "info", "--log-level", "debug"});
  const auto& cl = std::get<CommandLine>(p.result);
  ASSERT_EQ(cl.overrides.size(), 1u);
  EXPECT_EQ(cl.overrides[0].second, "debug");
}

// From the command line through the configuration store: several bad overrides are reported
// in the option table's order, whatever order they were typed in and whatever their keys'
// alphabetical order.
TEST(ParseCommandLine, BadOverridesAreReportedInOptionTableOrder) {
  tolvan::testing::TempDir tmp;
  // An empty file, so every error comes from the overrides.
  const std::string conf = tmp.write("tolvan.conf", "").string();
  // Typed with PrefetchImage first and ListenPort last.
  const Parsed p = parse({"--prefetch-image", "sometimes", "--auth-reload", "-1", "--log-level",
                          "loud", "--ssl-enabled", "maybe", "--listen-port", "0"});
  const auto& cl = std::get<CommandLine>(p.result);
  std::vector<std::string> errors;
  try {
    config::Config cfg;
    cfg.load(conf, cl.overrides);
  } catch (const config::ConfigError& e) {
    errors = e.errors();
  }
  // The expected order is the table's: not the typed order, which begins with --prefetch-image,
  // and not alphabetical, which would put AuthReload first. Each message starts with the option it
  // came from.
  EXPECT_EQ(errors,
            (std::vector<std::string>{
                "--listen-port: ListenPort must be an integer from 1 to 65535, got '0'",
                "--ssl-enabled: SslEnabled must be true or false, got 'maybe'",
                "--log-level: LogLevel must be one of ['critical', 'debug', 'error', 'info', "
                "'trace', 'warn', 'warning'], got 'loud'",
                "--auth-reload: AuthReload must be a whole number of seconds (0 or more), got '-1'",
                "--prefetch-image: PrefetchImage must be one of ['no', 'on-config-change', "
                "'on-start'], got 'sometimes'",
            }));
}

// `Container ""` in the file is an explicit choice of the host; only `--container ""` hands
// the decision back to detection.
TEST(ParseCommandLine, EmptyContainerInTheFileMeansTheHostAsConfigured) {
  tolvan::testing::TempDir tmp;
  // The file sets Container to an empty string.
  const std::string conf = tmp.write("tolvan.conf", "Container \"\"\n").string();
  // A .dockerenv file exists, containerenv does not, and the variable's name is one that is not
  // set, so detection alone would answer "container".
  const detail::ContainerMarkers in_a_container{.dockerenv = tmp.write(".dockerenv", "").string(),
                                                .containerenv = (tmp / "absent").string(),
                                                .env_name = "TOLVAN_TEST_NO_SUCH_VARIABLE"};
  // No arguments keep the file's empty value, which means the host as configured; `--container ""`
  // hands the choice to detection, which finds the marker file; "1" sets a container directly.
  for (const auto& [args, expected] : std::vector<std::pair<std::vector<const char*>, std::string>>{
           {{}, "Running on host (configured)"},
           {{"--container", ""}, "Running on container (DETECTED)"},
           {{"--container", "1"}, "Running on container (configured)"},
       }) {
    const Parsed parsed = parse(args);
    const auto& cl = std::get<CommandLine>(parsed.result);
    config::Config cfg;
    cfg.load(conf, cl.overrides);
    EXPECT_EQ(detail::container_mode_description(cfg.get("Container"), in_a_container), expected)
        << (args.empty() ? "(file only)" : args[0]);
  }
}

TEST(ResolveVersion, PrefersThePackageShippingTheExecutableThenKnownNamesThenTheBuild) {
  tolvan::testing::TempDir tmp;
  // Canonical form, so the executable path written into the .list file contains no symbolic links.
  const std::string dir = std::filesystem::canonical(tmp.path()).string();
  std::filesystem::create_directories(dir + "/info");
  const std::string exe = dir + "/tolvan-bin";
  std::ofstream(exe) << "x";
  // Three entries: tolvan-gateway and tolvan are installed with different versions, and tolvan-dbg
  // is deinstalled.
  std::ofstream(dir + "/status") << "Package: tolvan-gateway\nStatus: install ok installed\n"
                                    "Version: 2.0-1\n\n"
                                    "Package: tolvan\nStatus: install ok installed\n"
                                    "Version: 1.5-3\n\n"
                                    "Package: tolvan-dbg\nStatus: deinstall ok config-files\n"
                                    "Version: 9.9\n";
  // Only tolvan-gateway's file list contains the executable, so its version wins over the package
  // named tolvan.
  std::ofstream(dir + "/info/tolvan-gateway:amd64.list") << "/usr\n" << exe << "\n";
  VersionSources sources{.dpkg_status = dir + "/status",
                         .dpkg_info_dir = dir + "/info",
                         .executable = exe,
                         .build_version = "0.1.0"};

  VersionInfo v = resolve_version(sources);
  EXPECT_EQ(v.version, "2.0-1");
  EXPECT_EQ(v.found_pkg, "tolvan-gateway");

  // Once no list contains the executable, the installed package named tolvan is chosen.
  sources.executable = dir + "/status";  // not shipped by any package
  v = resolve_version(sources);
  EXPECT_EQ(v.version, "1.5-3");
  EXPECT_EQ(v.found_pkg, "tolvan");

  // Without a status file there is no package, so the build version is used and found_pkg stays
  // empty.
  sources.dpkg_status = dir + "/missing";
  v = resolve_version(sources);
  EXPECT_EQ(v.version, "0.1.0");
  EXPECT_FALSE(v.found_pkg.has_value());

  // With no build version either, the result is "unknown".
  sources.build_version.clear();
  EXPECT_EQ(resolve_version(sources).version, "unknown");
}

}  // namespace
}  // namespace tolvan::service
