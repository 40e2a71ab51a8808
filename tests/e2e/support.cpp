/*
 * Runs the built program as a child process in a temporary directory on a loopback port, and talks
 * HTTP to it over one fresh connection per request. A Gateway writes fixed alias and user files
 * when constructed and writes the configuration file when started. It then forks and execs the
 * binary with stdout and stderr sent to files, and polls until the port accepts a connection or
 * the child has exited. `reap` records the exit status once and sets `pid_` to -1; `start_raw`,
 * `wait_exit` and the destructor all rely on that. Free helpers read /proc for processes and their
 * parents, and turn wait statuses into exit codes.
 */
#include "tests/e2e/support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

namespace tolvan::e2e {

std::string tolvan_binary() {
  return TOLVAN_BINARY;
}
std::string source_dir() {
  return TOLVAN_SOURCE_DIR;
}

namespace {

// Process aliases covering stdout with a validated parameter, several values with exit code 3
// mapped to 200, a directory returned as a zip, and one file from the shared directory.
constexpr const char* kAliases = R"(# Several aliases in one file.
- name: echo
  type: process
  mode: inline
  parameters:
    text:
      validator: "[A-Za-z0-9 ]{1,20}"
  command: "printf '%s' {shell_quote(text)}"
  output:
    single_value:
      source: "%stdOut"
      content-type: text/plain

- name: multi
  type: process
  mode: inline
  command: "printf out; printf err >&2; exit 3"
  exitCodeMap:
    3: {status: 200, text: Three is fine}
  output:
    multiple_values:
      - parameter_name: out
        source: "%stdOut"
      - parameter_name: err
        source: "%stdErr"
      - parameter_name: code
        source: "%exitCode"

- name: folder
  type: process
  mode: inline
  parameters:
    name:
      validator: "[a-z]+"
  files:
    - location: in/name.txt
      content: "{name}"
  command: "cd %sharedDir && cp in/name.txt out/copy.txt && mkdir out/sub && printf x > out/sub/x.txt"
  output:
    single_value:
      source: out/
      content-type: application/zip

- name: fileout
  type: process
  mode: inline
  parameters:
    word:
      validator: "[a-z]+"
  command: "cd %sharedDir && printf '%s' {shell_quote(word)} | tr a-z A-Z > result.txt"
  output:
    single_value:
      source: result.txt
      content-type: text/plain
)";

// Aliases for exit handling: an unmapped exit code, a map with a "*" default of 503, a one-second
// timeout around a ten-second sleep, and a delay chosen per request.
constexpr const char* kStatusAliases = R"(- name: exit
  type: process
  mode: inline
  parameters:
    code:
      validator: "[0-9]{1,3}"
  command: "exit {code}"
  output:
    single_value:
      source: "%stdOut"
      content-type: text/plain

- name: mapped
  type: process
  mode: inline
  parameters:
    code:
      validator: "[0-9]{1,3}"
  command: "echo mapped; exit {code}"
  exitCodeMap:
    2: {status: 400, text: Division by zero}
    "*": 503
  output:
    single_value:
      source: "%stdOut"
      content-type: text/plain

- name: sleepy
  type: process
  mode: inline
  timeout: 1
  command: "sleep 10"
  output:
    single_value:
      source: "%stdOut"
      content-type: text/plain

- name: slow
  type: process
  mode: inline
  parameters:
    secs:
      validator: "[0-9]"
  command: "sleep {secs}; echo done"
  output:
    single_value:
      source: "%stdOut"
      content-type: text/plain
)";

// Some listed names (later, orphan, ghost) appear in neither alias file written here.
constexpr const char* kUsers = R"(- username: alice
  api_keys: [alice-key]
  aliases: [echo, multi, folder, fileout, exit, mapped, sleepy, slow, later, orphan]
- username: bob
  api_keys: [bob-key]
  aliases: [echo, ghost]
)";

}  // namespace

HttpResponse http(std::uint16_t port, const std::string& method, const std::string& target,
                  const HeaderList& headers, const std::string& body, bool tls) {
  // The timeout bounds each request at 60 seconds; with tls the connection uses the context from
  // insecure_tls_context.
  testing::Connection conn(port, tls ? testing::insecure_tls_context() : nullptr,
                           std::chrono::seconds(60));
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  for (const auto& [k, v] : headers)
    req += k + ": " + v + "\r\n";
  // An empty POST still carries "Content-Length: 0"; other methods with an empty body send no
  // length at all.
  if (!body.empty() || method == "POST")
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  if (!conn.send(req)) throw std::runtime_error("send failed");
  // Because the request asked for "Connection: close", reading until the peer closes yields
  // exactly one response.
  return testing::parse_response(conn.read_to_end());
}

// Binding to port 0 on loopback lets the kernel choose an unused port; getsockname reads it back
// before the socket is closed.
std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

std::optional<ProcStat> proc_stat(long pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name may itself contain spaces or parentheses, so it spans from the first '(' to
  // the last ')'. For "42 (a (b)) S 1 ...", comm is "a (b)", state is 'S' and ppid is 1.
  const std::size_t open = text.find('(');
  const std::size_t close = text.rfind(')');
  // A process that has gone leaves the stream empty, so neither parenthesis is found.
  if (open == std::string::npos || close == std::string::npos) return std::nullopt;
  ProcStat st;
  st.comm = text.substr(open + 1, close - open - 1);
  if (std::sscanf(text.c_str() + close + 1, " %c %ld", &st.state, &st.ppid) != 2) {
    return std::nullopt;
  }
  return st;
}

std::vector<std::pair<long, ProcStat>> children_of(long parent) {
  std::vector<std::pair<long, ProcStat>> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    // Only all-digit entries are process ids; processes that end during the scan give nullopt and
    // are skipped.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const long pid = std::stol(name);
    if (auto st = proc_stat(pid); st && st->ppid == parent) out.emplace_back(pid, *st);
  }
  return out;
}

int exit_code(int wait_status) {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  // A child killed by SIGKILL (9) yields 137, the same value a shell reports.
  if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
  return -1;
}

// ---- Gateway ------------------------------------------------------------------------------

Gateway::Gateway() : port_(free_port()) {
  // The default files are written first, so a test may add or overwrite files before calling
  // start.
  write("aliases.d/basic.yaml", kAliases);
  write("aliases.d/statuses.yml", kStatusAliases);
  write("auth.d/users.yaml", kUsers);
}

// Kill and wait, so no program outlives its test and no zombie is left.
Gateway::~Gateway() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

// Every directory and log points inside the temporary directory; lines from add_config come last.
fs::path Gateway::write_config() {
  const std::string d = dir().string();
  return write("tolvan.conf",
               "# written by the test\n"
               "ListenAddress 127.0.0.1\n"
               "ListenPort " +
                   std::to_string(port_) +
                   "\n"
                   "AliasDir " +
                   d +
                   "/aliases.d\n"
                   "AuthDir " +
                   d +
                   "/auth.d\n"
                   "SharedDir " +
                   d +
                   "/shared\n"
                   "LogDir " +
                   d +
                   "/logs\n"
                   "PidFile " +
                   d +
                   "/tolvan.pid\n"
                   "AppLog " +
                   d +
                   "/app.log info plain\n"
                   "AuditLog " +
                   d + "/audit.log\n" + extra_config_);
}

void Gateway::spawn(const std::vector<std::string>& args, const std::string& cwd) {
  const std::string out = path("stdout.txt").string();
  const std::string err = path("stderr.txt").string();
  const std::string work = cwd.empty() ? dir().string() : cwd;
  // The launcher comes first, so the binary becomes one of its arguments. `argv` points into
  // `argv_store`, which must stay alive until execvp.
  std::vector<std::string> argv_store = launcher_;
  argv_store.push_back(tolvan_binary());
  argv_store.insert(argv_store.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argv_store)
    argv.push_back(a.data());
  argv.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    const int in_fd = ::open("/dev/null", O_RDONLY);
    const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // A failed open or chdir exits with 127, just as a failed exec does, so start_raw sees an
    // early exit.
    if (in_fd < 0 || out_fd < 0 || err_fd < 0 || ::chdir(work.c_str()) != 0) _exit(127);
    ::dup2(in_fd, 0);
    ::dup2(out_fd, 1);
    ::dup2(err_fd, 2);
    ::execvp(argv[0], argv.data());
    _exit(127);
  }
  pid_ = pid;
  // Clear the status of any earlier child, so reap and wait_exit refer to this one.
  exit_status_.reset();
}

bool Gateway::start(const std::vector<std::string>& args) {
  std::vector<std::string> full = {"--config", write_config().string()};
  full.insert(full.end(), args.begin(), args.end());
  return start_raw(full);
}

bool Gateway::start_raw(const std::vector<std::string>& args, const std::string& cwd) {
  spawn(args, cwd);
  // The probe ends when the child has exited or when the port accepts a connection. The final
  // check returns false in the first case, and eventually returns false if neither happens in
  // time.
  return eventually([&] {
           if (reap()) return true;
           try {
             testing::Connection probe(port_);
             return true;
           } catch (const std::exception&) {
             return false;
           }
         }) &&
         !exit_status_.has_value();
}

bool Gateway::reap() {
  // Before any spawn this is false; after a reap it keeps returning true from the stored status.
  if (pid_ <= 0) return exit_status_.has_value();
  int status = 0;
  // WNOHANG returns 0 while the child runs and -1 on error; both count as not yet ended.
  if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
  exit_status_ = exit_code(status);
  pid_ = -1;
  return true;
}

int Gateway::run(const std::vector<std::string>& args, std::chrono::milliseconds limit) {
  spawn(args);
  return wait_exit(limit);
}

void Gateway::signal(int sig) const {
  if (pid_ > 0) ::kill(pid_, sig);
}

// The result of eventually is ignored. If the limit passes, the status stays empty and -1 is
// returned while the program keeps running until the destructor kills it.
int Gateway::wait_exit(std::chrono::milliseconds limit) {
  eventually([&] { return reap(); }, limit);
  return exit_status_.value_or(-1);
}

bool Gateway::log_shows(const std::string& text, std::chrono::milliseconds limit) const {
  // The whole log is reread on every poll, so text written at any point counts.
  return eventually([&] { return app_log().find(text) != std::string::npos; }, limit);
}

HttpResponse Gateway::run_alias(const std::string& alias_and_query, const std::string& key,
                                const std::string& body, const std::string& content_type) const {
  HeaderList headers;
  // An empty key sends no X-API-Key header, which lets tests request without credentials.
  if (!key.empty()) headers.emplace_back("X-API-Key", key);
  if (!content_type.empty()) headers.emplace_back("Content-Type", content_type);
  return request("POST", "/run/" + alias_and_query, headers, body);
}

// ---- JWT ----------------------------------------------------------------------------------

}  // namespace tolvan::e2e
