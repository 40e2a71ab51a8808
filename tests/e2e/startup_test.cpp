// Starting the program: the command line, fatal startup errors with their exact reports, the
// missing default configuration, TLS, and the example configuration of the repository.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/scoped.h"
#include "tests/e2e/support.h"

namespace tolvan::e2e {
namespace {

// Holds a port the way another server would.
class PortHolder {
 public:
  // Binds a loopback listener on the port so the gateway's own bind fails. On Linux, SO_REUSEADDR
  // does not let a second socket bind a port that already has an active listener.
  explicit PortHolder(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 1);
  }
  // Closing the descriptor frees the port when the holder leaves scope. Copies are deleted so the
  // descriptor is never closed twice.
  ~PortHolder() { ::close(fd_); }
  PortHolder(const PortHolder&) = delete;
  PortHolder& operator=(const PortHolder&) = delete;

 private:
  int fd_;
};

// Help and version exit with 0, and usage errors exit with 2, printing usage to stderr only.
TEST(CommandLine, HelpVersionAndUsageErrors) {
  Gateway gw;
  EXPECT_EQ(gw.run({"--help"}), 0);
  EXPECT_NE(gw.out().find("Tolvan - Secure Execution Gateway"), std::string::npos);
  EXPECT_NE(gw.out().find("--prefetch-image on-start|on-config-change|no"), std::string::npos);
  EXPECT_EQ(gw.err(), "");

  // --version returns before the configuration is read, so a nonexistent path does not matter.
  EXPECT_EQ(gw.run({"--version", "--config", "/nonexistent/tolvan.conf"}), 0)
      << "the version needs no configuration";
  EXPECT_EQ(gw.out().rfind("Tolvan ", 0), 0u);

  EXPECT_EQ(gw.run({"--no-such-option"}), 2);
  EXPECT_EQ(gw.out(), "");
  EXPECT_NE(gw.err().find("Usage: tolvan"), std::string::npos);
  // An option given as the last argument without its value is also a usage error.
  EXPECT_EQ(gw.run({"--config", gw.write_config().string(), "--listen-port"}), 2)
      << "an option without its value";
}

// One fatal startup problem: how to provoke it and the exact stderr expected.
struct FatalCase {
  const char* label;
  // Prepares the files and returns the arguments after --config.
  std::function<std::vector<std::string>(Gateway&)> setup;
  // The complete standard error expected.
  std::function<std::string(Gateway&)> stderr_text;
  bool in_app_log;  // the first message also reaches the AppLog at error level
};

// gtest uses this to name the parameter by its label in failure output, instead of dumping its
// bytes.
void PrintTo(const FatalCase& c, std::ostream* os) {
  *os << c.label;
}

class FatalStartup : public ::testing::TestWithParam<FatalCase> {};

// The case's files written and its arguments, with --config in front unless it brings its own.
std::vector<std::string> fatal_args(Gateway& gw, const FatalCase& c) {
  // A case may supply its own --config first (MissingConfigFile). Otherwise the harness
  // configuration is put in front, including when the list is empty.
  std::vector<std::string> args = c.setup(gw);
  if (args.empty() || args[0] != "--config") {
    args.insert(args.begin(), {"--config", gw.write_config().string()});
  }
  return args;
}

TEST_P(FatalStartup, ReportsExactlyAndExitsWithStatusOne) {
  const FatalCase& c = GetParam();
  Gateway gw;
  // None of these needs a container engine; this one is certainly unreachable.
  tolvan::testing::ScopedEnv engine("DOCKER_HOST", "unix://" + gw.path("no-engine.sock").string());
  const std::vector<std::string> args = fatal_args(gw, c);
  EXPECT_EQ(gw.run(args), 1);
  const std::string expected = c.stderr_text(gw);
  EXPECT_EQ(gw.err(), expected);
  // A failed start must not leave a PID file behind.
  EXPECT_FALSE(fs::exists(gw.path("tolvan.pid"))) << "a failed start left a PID file";
  if (c.in_app_log) {
    // Drops the 7 characters of "ERROR: " and keeps the text up to the first newline. For example,
    // "ERROR: AuthDir does not exist: /x\n" becomes "AuthDir does not exist: /x".
    const std::string first = expected.substr(7, expected.find('\n') - 7);  // after "ERROR: "
    EXPECT_NE(gw.app_log().find(" ERROR tolvan " + first), std::string::npos) << gw.app_log();
  }
}

std::string d(Gateway& gw, const char* rel) {
  return gw.path(rel).string();
}

const FatalCase kFatalCases[] = {
    {"MissingConfigFile",
     [](Gateway& gw) {
       // Supplying --config here stops fatal_args from adding the harness configuration.
       return std::vector<std::string>{"--config", d(gw, "nope.conf")};
     },
     [](Gateway& gw) {
       return "ERROR: Configuration file not found: " + d(gw, "nope.conf") + "\n";
     },
     false},
    {"UnknownConfigKey",
     [](Gateway& gw) {
       gw.add_config("Bogus 1");
       return std::vector<std::string>{};
     },
     [](Gateway& gw) {
       const std::string conf = read_file(gw.path("tolvan.conf"));
       const auto line = std::count(conf.begin(), conf.begin() + conf.find("Bogus"), '\n') + 1;
       return "CONFIG ERROR: " + d(gw, "tolvan.conf") + ":" + std::to_string(line) +
              ": unknown key 'Bogus'\n";
     },
     false},
    {"BadOverride",
     [](Gateway&) {
       return std::vector<std::string>{"--listen-port", "abc"};
     },
     [](Gateway&) {
       return std::string(
           "CONFIG ERROR: --listen-port: ListenPort must be an integer from 1 to 65535, got "
           "'abc'\n");
     },
     false},
    {"SeveralBadOverrides",  // reported in the option table's order, PidFile before ListenPort
     [](Gateway&) {
       // Given in the order listen-port then pid-file, but the errors are expected in the option
       // table's order.
       return std::vector<std::string>{"--listen-port", "abc", "--pid-file", ""};
     },
     [](Gateway&) {
       return std::string(
           "CONFIG ERROR: --pid-file: missing value for 'PidFile'\n"
           "CONFIG ERROR: --listen-port: ListenPort must be an integer from 1 to 65535, got "
           "'abc'\n");
     },
     false},
    {"MissingAuthDir",
     [](Gateway& gw) {
       return std::vector<std::string>{"--auth-dir", d(gw, "none")};
     },
     [](Gateway& gw) { return "ERROR: AuthDir does not exist: " + d(gw, "none") + "\n"; }, true},
    {"NoAuthentication",
     [](Gateway& gw) {
       // Removing the only users file, with no JWT keys present, leaves no form of authentication.
       fs::remove(gw.path("auth.d/users.yaml"));
       return std::vector<std::string>{};
     },
     [](Gateway& gw) {
       return "ERROR: No authentication configured: no users and no JWT public keys found in " +
              d(gw, "auth.d") + ". At least one form of authentication is required.\n";
     },
     true},
    {"InvalidAlias",
     [](Gateway& gw) {
       // The alias lacks mode, command and output; all three problems are expected, not just the
       // first.
       gw.write("aliases.d/bad.yaml", "name: bad\ntype: process\n");
       return std::vector<std::string>{};
     },
     [](Gateway&) {
       return std::string(
           "ERROR: bad.yaml: alias 'bad': missing mandatory field 'mode'\n"
           "ERROR: bad.yaml: alias 'bad': process alias missing mandatory field 'command'\n"
           "ERROR: bad.yaml: alias 'bad': missing mandatory field 'output'\n");
     },
     true},
    {"NoAliases",
     [](Gateway& gw) {
       fs::remove_all(gw.path("aliases.d"));
       fs::create_directory(gw.path("aliases.d"));
       return std::vector<std::string>{};
     },
     [](Gateway& gw) {
       return "ERROR: No aliases configured in " + d(gw, "aliases.d") +
              ". At least one alias is required.\n";
     },
     true},
    {"EngineUnreachableInAContainer",
     [](Gateway& gw) {
       gw.write("aliases.d/boxed.yaml", R"(name: boxed
type: container
mode: inline
image: localhost/none:latest
output: {single_value: {source: "%stdOut", content-type: text/plain}}
)");
       // --container 1 declares that the gateway runs in a container, which together with a
       // container alias triggers the socket check against the unreachable DOCKER_HOST.
       return std::vector<std::string>{"--container", "1"};
     },
     [](Gateway& gw) {
       return std::string(
                  "ERROR: Tolvan is running in a container and at least one alias has type "
                  "'container', but the Docker socket is not reachable. Mount the Docker socket "
                  "(e.g. -v /var/run/docker.sock:/var/run/docker.sock).\nERROR: Container "
                  "engine: Cannot connect to the container engine at unix://") +
              gw.path("no-engine.sock").string() + ": No such file or directory\n";
     },
     true},
    {"UnreadableTlsMaterial",
     [](Gateway& gw) {
       // Neither file is ever created, so both the certificate and the key are reported.
       return std::vector<std::string>{"--ssl-enabled", "true",      "--ssl-cert",
                                       d(gw, "c.pem"),  "--ssl-key", d(gw, "k.pem")};
     },
     [](Gateway& gw) {
       return "ERROR: Cannot load SSL certificate " + d(gw, "c.pem") +
              ": No such file or directory\nERROR: Cannot load SSL private key " + d(gw, "k.pem") +
              ": No such file or directory\n";
     },
     true},
    {"SharedDirAndLogDirOthersCouldChange",
     [](Gateway& gw) {
       // Made first by another user, and open to everyone.
       fs::create_directory(gw.path("shared"));
       // Changing the owner to another uid needs privilege; the EXPECT flags a run that could not
       // set the case up.
       EXPECT_EQ(::chown(gw.path("shared").c_str(), 65534, 65534), 0);
       fs::create_directory(gw.path("logs"));
       // Both problems, one per directory, are expected in a single run.
       fs::permissions(gw.path("logs"), fs::perms(0777));
       return std::vector<std::string>{};
     },
     [](Gateway& gw) {
       return "ERROR: SharedDir " + d(gw, "shared") +
              " is owned by uid 65534, not by the gateway's user (uid " +
              std::to_string(::geteuid()) + ")\nERROR: LogDir " + d(gw, "logs") +
              " is writable by group or others (mode 0777)\n";
     },
     true},
};

INSTANTIATE_TEST_SUITE_P(Cases, FatalStartup, ::testing::ValuesIn(kFatalCases),
                         [](const ::testing::TestParamInfo<FatalCase>& row) {
                           return std::string(row.param.label);
                         });

// Everything under the gateway's directory, but the files the test harness itself writes.
std::vector<std::string> tree(const Gateway& gw) {
  // Snapshot of the gateway's directory for before/after comparisons. stdout.txt and stderr.txt
  // are excluded because the harness writes them on every run, and the list is sorted because
  // iteration order is unspecified.
  std::vector<std::string> paths;
  for (const auto& entry : fs::recursive_directory_iterator(gw.dir())) {
    const std::string rel = fs::relative(entry.path(), gw.dir()).string();
    if (rel != "stdout.txt" && rel != "stderr.txt") paths.push_back(rel);
  }
  std::sort(paths.begin(), paths.end());
  return paths;
}

// --check-config finds each fatal problem with the text startup uses, and leaves no trace.
TEST_P(FatalStartup, CheckModeReportsItAndCreatesNothing) {
  const FatalCase& c = GetParam();
  Gateway gw;
  tolvan::testing::ScopedEnv engine("DOCKER_HOST", "unix://" + gw.path("no-engine.sock").string());
  // --check-config goes first; the rest are the same arguments a real start would get.
  std::vector<std::string> args = fatal_args(gw, c);
  args.insert(args.begin(), "--check-config");
  const std::vector<std::string> before = tree(gw);
  EXPECT_EQ(gw.run(args), 1);
  // Startup logs its warnings; the check prints them too, and they depend on the machine.
  std::string errors;
  std::istringstream lines(gw.err());
  for (std::string line; std::getline(lines, line);) {
    // Drops machine-dependent warnings; what remains must be exactly the stderr a real start
    // prints.
    if (line.rfind("WARNING: ", 0) != 0) errors += line + "\n";
  }
  EXPECT_EQ(errors, c.stderr_text(gw));
  EXPECT_EQ(gw.out(), "");
  // Unchanged means no shared or log directory, no logs and no PID file were created.
  EXPECT_EQ(tree(gw), before) << "the check wrote something";
}

TEST(CheckMode, AGoodConfigurationIsCountedAndNothingIsCreated) {
  Gateway gw;
  gw.add_config("Container 0");
  const std::string conf = gw.write_config().string();
  const std::vector<std::string> before = tree(gw);
  EXPECT_EQ(gw.run({"--check-config", "--config", conf}), 0) << gw.err();
  // Eight aliases and two users come from the harness's default files.
  EXPECT_EQ(gw.out(), "Configuration OK (8 aliases, 2 users, 0 public keys)\n");
  EXPECT_EQ(gw.err(), "");
  EXPECT_EQ(tree(gw), before) << "the check wrote something";

  // Counts of one are singular; a JWT key counts as a public key.
  fs::remove_all(gw.path("aliases.d"));
  gw.write("aliases.d/one.yaml", R"(name: one
type: process
mode: inline
command: "true"
output: {single_value: {source: "%exitCode", content-type: text/plain}}
)");
  gw.write("auth.d/users.yaml", "- username: solo\n  api_keys: [k1]\n  aliases: [one]\n");
  gw.write("auth.d/keys.yaml", testing::key_item(make_rsa_key().second));
  EXPECT_EQ(gw.run({"--check-config", "--config", conf}), 0) << gw.err();
  EXPECT_EQ(gw.out(), "Configuration OK (1 alias, 1 user, 1 public key)\n") << gw.err();
}

TEST(CheckMode, ReportsEveryProblemAndWarningsApart) {
  Gateway gw;
  // An alias problem, an auth problem and unreadable TLS material at once.
  gw.write("aliases.d/zz.yaml", "name: zz\ntype: process\n");
  // aliases is a number here, not a list.
  gw.write("auth.d/broken.yaml", "- username: carol\n  api_keys: [k]\n  aliases: 5\n");
  const std::string conf = gw.write_config().string();
  EXPECT_EQ(gw.run({"--check-config", "--config", conf, "--ssl-enabled", "yes", "--ssl-cert",
                    gw.path("c.pem").string(), "--ssl-key", gw.path("k.pem").string()}),
            1);
  const std::string err = gw.err();
  EXPECT_NE(err.find("broken.yaml"), std::string::npos) << err;
  EXPECT_NE(err.find("zz.yaml: alias 'zz': "), std::string::npos) << err;
  EXPECT_NE(err.find("ERROR: Cannot load SSL certificate"), std::string::npos) << err;
  EXPECT_NE(err.find("ERROR: Cannot load SSL private key"), std::string::npos) << err;
  EXPECT_EQ(gw.out(), "");

  // A warning alone does not fail the check.
  Gateway warned;
  warned.add_config("Container 0");
  warned.write("aliases.d/overlap.yaml", R"(name: overlap
type: process
mode: inline
command: "exit 3"
exitCodeMap: {'*': 500, 3: 404}
output: {single_value: {source: "%exitCode", content-type: text/plain}}
)");
  EXPECT_EQ(warned.run({"--check-config", "--config", warned.write_config().string()}), 0);
  EXPECT_NE(warned.err().find("WARNING: Alias 'overlap': exitCodeMap entry '3' is unreachable"),
            std::string::npos)
      << warned.err();
  // The default eight plus overlap make nine; the warning does not stop the OK line.
  EXPECT_EQ(warned.out().rfind("Configuration OK (9 aliases", 0), 0u) << warned.out();

  // Check mode still treats a missing option value as a usage error with status 2.
  EXPECT_EQ(warned.run({"--check-config", "--listen-port"}), 2) << "a usage error";
}

TEST(FatalStartupOther, PortInUseEndsTheProgramWithStatusOne) {
  Gateway gw;
  PortHolder holder(gw.port());
  EXPECT_EQ(gw.run({"--config", gw.write_config().string()}), 1);
  EXPECT_NE(gw.err().find("ERROR: cannot listen on 127.0.0.1:" + std::to_string(gw.port())),
            std::string::npos)
      << gw.err();
  EXPECT_FALSE(fs::exists(gw.path("tolvan.pid")));
}

TEST(Startup, CreatesSharedDirAndLogDirClosedToOthersWhateverTheUmask) {
  Gateway gw;
  // With umask 0, directories created with default modes would be open to everyone, so the modes
  // checked below must be set explicitly. The umask is restored before any assertion so a failure
  // cannot leave it at 0 for later tests.
  const mode_t old_mask = ::umask(0);
  const bool started = gw.start();
  ::umask(old_mask);
  ASSERT_TRUE(started) << gw.err();
  struct stat st {};
  ASSERT_EQ(::stat(gw.path("shared").c_str(), &st), 0);
  // 0711 lets others pass through SharedDir without listing it; LogDir is closed to everyone but
  // the owner.
  EXPECT_EQ(st.st_mode & 07777, 0711u);
  ASSERT_EQ(::stat(gw.path("logs").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST(Startup, WithoutTheDefaultConfigFileTheDefaultsApplyAfterAWarning) {
  // The test needs the default path to be absent.
  if (fs::exists("/etc/tolvan/tolvan.conf")) GTEST_SKIP() << "/etc/tolvan/tolvan.conf exists";
  Gateway gw;
  const auto p = [&](const char* rel) { return gw.path(rel).string(); };
  // With no configuration file, every path is given as an option so nothing falls back to system
  // locations.
  ASSERT_TRUE(gw.start_raw({"--listen-port", std::to_string(gw.port()), "--alias-dir",
                            p("aliases.d"), "--auth-dir", p("auth.d"), "--shared-dir", p("shared"),
                            "--log-dir", p("logs"), "--pid-file", p("tolvan.pid"), "--app-log",
                            p("app.log") + " info plain", "--audit-log", p("audit.log")}))
      << gw.err();
  const std::string warning =
      "Config file not found: /etc/tolvan/tolvan.conf. Starting with default settings.";
  // The warning is the only thing on stderr.
  EXPECT_EQ(gw.err(), "WARNING: " + warning + "\n");
  EXPECT_EQ(gw.run_alias("echo?text=defaults").body, "defaults");
  gw.signal(SIGTERM);
  EXPECT_EQ(gw.wait_exit(), 0);
  const std::string log = gw.app_log();
  EXPECT_NE(log.find(" INFO tolvan Tolvan version "), std::string::npos) << log;
  EXPECT_NE(log.find(" INFO tolvan Running on "), std::string::npos) << log;
  // The same warning is also written to the AppLog at warning level.
  EXPECT_NE(log.find(" WARNING tolvan " + warning), std::string::npos) << log;
}

TEST(Startup, ServesHttpsWithTheConfiguredCertificate) {
  Gateway gw;
  const std::string cert = gw.path("cert.pem").string();
  const std::string key = gw.path("key.pem").string();
  // A self-signed P-256 certificate and an unencrypted key (-nodes), valid for two days.
  const std::string cmd =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
      "-days 2 -subj /CN=localhost -keyout " +
      key + " -out " + cert + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << "openssl could not make a certificate";
  ASSERT_TRUE(gw.start({"--ssl-enabled", "true", "--ssl-cert", cert, "--ssl-key", key}))
      << gw.err();

  const HttpResponse r =
      gw.request("POST", "/run/echo?text=secure", {{"X-API-Key", "alice-key"}}, "", true);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "secure");
  EXPECT_THROW(gw.request("POST", "/run/echo?text=plain", {{"X-API-Key", "alice-key"}}),
               std::runtime_error)
      << "plain HTTP on the TLS port";
}

TEST(Startup, TheExampleConfigurationServesAsDocumented) {
  Gateway gw;
  const auto p = [&](const char* rel) { return gw.path(rel).string(); };
  // Runs from the source directory so the relative examples path resolves. Only the listening port
  // and writable paths are overridden.
  ASSERT_TRUE(gw.start_raw(
      {"--config", "examples/tolvan.conf", "--listen-port", std::to_string(gw.port()),
       "--shared-dir", p("shared"), "--log-dir", p("logs"), "--pid-file", p("tolvan.pid"),
       "--app-log", p("app.log") + " info plain", "--audit-log", p("audit.log")},
      source_dir()))
      << gw.err();
  // The API key from the example auth configuration.
  const std::string key = "demo-key-3f9c2a7e51";
  HttpResponse r = gw.run_alias("greet?name=World", key);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "Hello, World!\n");
  // The value decodes to "Robert'; rm", which the alias's validator refuses.
  r = gw.run_alias("greet?name=Robert%27%3B%20rm", key);
  EXPECT_EQ(r.status, 400) << "validators refuse what the alias does not expect";

  // 7 divided by 2 gives 3, so the example's division is an integer one.
  r = gw.run_alias("divide", key, R"({"a": 7, "b": 2})", "application/json");
  EXPECT_EQ(r.body, "3\n");
  r = gw.run_alias("divide", key, R"({"a": 7, "b": 0})", "application/json");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.reason, "Division by zero");

  r = gw.run_alias("sysinfo", key);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(nlohmann::json::parse(r.body).at("exit_code"), 0) << r.body;

  r = gw.run_alias("report?title=Quarterly", key);
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("title.txt"), std::string::npos);
  EXPECT_NE(r.body.find("generated-at.txt"), std::string::npos);

  // Five seconds exceeds the example's time limit, giving 504; without a parameter the alias
  // sleeps 1 s.
  EXPECT_EQ(gw.run_alias("slow?seconds=5", key).status, 504);
  EXPECT_EQ(gw.run_alias("slow", key).body, "done after 1 s\n");
}

// Started with a soft descriptor limit of 256 under a hard limit of 1024: the gateway raises
// its own soft limit to 1024, warns that 1024 is too few for MaxConcurrentRuns 200, and the
// commands it runs still get 256.
TEST(Startup, RaisesTheDescriptorLimitAndWarnsWhenItIsTooLow) {
  Gateway gw;
  gw.write("aliases.d/limits.yaml", R"(- name: nofile
  type: process
  mode: inline
  command: "ulimit -n"
  output:
    single_value:
      source: "%stdOut"
      content-type: text/plain
)");
  gw.write("auth.d/limits.yaml",
           "- username: carol\n  api_keys: [carol-key]\n  aliases: [nofile]\n");
  gw.add_config("MaxConcurrentRuns 200");
  // prlimit starts the gateway with a soft descriptor limit of 256 under a hard limit of 1024.
  gw.set_launcher({"prlimit", "--nofile=256:1024", "--"});
  ASSERT_TRUE(gw.start()) << gw.err();

  const std::string limits = read_file("/proc/" + std::to_string(gw.pid()) + "/limits");
  const auto line = limits.find("Max open files");
  ASSERT_NE(line, std::string::npos) << limits;
  // The fields after the row title are the soft limit, the hard limit and the units.
  std::istringstream fields(limits.substr(line + std::string("Max open files").size()));
  std::string soft;
  std::string hard;
  fields >> soft >> hard;
  EXPECT_EQ(soft, "1024") << limits;
  EXPECT_EQ(hard, "1024") << limits;
  // The command reports 256, so the raised limit is not passed on to commands.
  EXPECT_EQ(gw.run_alias("nofile", "carol-key").body, "256\n");

  gw.signal(SIGTERM);
  EXPECT_EQ(gw.wait_exit(), 0);
  // The warning is looked for after shutdown, once the AppLog is complete.
  EXPECT_NE(gw.app_log().find(" WARNING tolvan The descriptor limit (RLIMIT_NOFILE) is 1024, but "
                              "MaxConcurrentRuns 200 needs about 1664; "),
            std::string::npos)
      << gw.app_log();
}

}  // namespace
}  // namespace tolvan::e2e
