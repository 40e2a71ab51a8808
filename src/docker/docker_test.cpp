/*
 * Tests the docker client at two levels. Pure helpers are fed inputs directly: command splitting,
 * log demultiplexing, image-reference parsing, pull-stream errors and registry credential lookup.
 * Client behaviour runs against a FakeEngine, whose handler scripts each HTTP exchange and records
 * every request line, so tests check both the outcome and the exact calls made. A TlsEngine built
 * on OpenSSL, with certificates made by the openssl command, covers certificate checks on both
 * sides. ScopedEnv sets environment variables for settings and credential lookup. Most tests loop
 * over case tables and tag each failure with its input.
 */
#include "docker/docker.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <exception>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include "docker/internal/wire.h"
#include "docker/testing/fake_engine.h"
#include "testing/scoped.h"
#include "testing/temp_dir.h"
#include "value/codec.h"
#include "value/json.h"

namespace tolvan::docker {
namespace {

using testing::Exchange;
using testing::FakeEngine;
using testing::HttpRequest;
using testing::log_frame;

// ---- command splitting -------------------------------------------------------------------

struct SplitCase {
  // Text handed to split_command.
  const char* input;
  // Expected words in order; an empty vector when the input holds only blanks.
  std::vector<std::string> words;
};

TEST(split_command, FollowsShellWordRulesWithoutExpansion) {
  // Each case pins one rule. Quoted and unquoted text next to each other form one word (a'b c'd
  // gives "ab cd"), and empty quotes still make empty words. $, *, ~ and # stay literal because
  // nothing is expanded.
  const SplitCase cases[] = {
      {"echo hello  world", {"echo", "hello", "world"}},
      {" \t\n", {}},
      {"sh -c 'echo $HOME; exit 3'", {"sh", "-c", "echo $HOME; exit 3"}},
      {R"(a'b c'd)", {"ab cd"}},
      {R"('' "" x)", {"", "", "x"}},
      {R"("a \"q\" \\ \$x \`y\` \n")", {R"(a "q" \ $x `y` \n)"}},
      {R"('back\slash' "it's")", {R"(back\slash)", "it's"}},
      {R"(a\ b \'c \\)", {"a b", "'c", "\\"}},
      {"one\\\ntwo \"x\\\ny\"", {"onetwo", "xy"}},
      {"$(rm -rf /) *.txt ~ #c", {"$(rm", "-rf", "/)", "*.txt", "~", "#c"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(split_command(c.input), c.words) << c.input;
  }
}

TEST(split_command, RejectsUnfinishedQuotingWithAMessage) {
  // Each unfinished input is paired with the exact message the thrown Error must carry.
  const std::pair<const char*, const char*> cases[] = {
      {"echo 'open", "unterminated single quote in command"},
      {"echo \"open \\\"", "unterminated double quote in command"},
      {"echo \\", "command ends with an unescaped backslash"},
  };
  for (const auto& [input, message] : cases) {
    try {
      split_command(input);
      // ADD_FAILURE, unlike FAIL, does not return from the test, so the remaining cases are still
      // checked.
      ADD_FAILURE() << "no error for " << input;
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), message) << input;
    }
  }
}

// ---- wire formats ------------------------------------------------------------------------

TEST(LogDemuxer, ReassemblesFramesSplitAnywhere) {
  // Frames of both streams are interleaved, and the stream includes an empty frame and a 300-byte
  // payload, so one frame spans several pieces even at the larger sizes.
  const std::string stream = log_frame(1, "out one\n") + log_frame(2, "err one\n") +
                             log_frame(1, "") + log_frame(1, std::string(300, 'x')) +
                             log_frame(2, "err two\n") + log_frame(1, "out two\n");
  const std::string want_out = "out one\n" + std::string(300, 'x') + "out two\n";
  // Piece sizes run 1 through 20, then 57, 94 and so on up to the whole stream, so headers and
  // payloads get cut at many different offsets.
  for (std::size_t piece = 1; piece <= stream.size(); piece += (piece < 20 ? 1 : 37)) {
    // Two demuxers read the same bytes, and each keeps only its own stream type: 1 for stdout, 2
    // for stderr.
    detail::LogDemuxer out(1);
    detail::LogDemuxer err(2);
    for (std::size_t i = 0; i < stream.size(); i += piece) {
      out.feed(std::string_view(stream).substr(i, piece));
      err.feed(std::string_view(stream).substr(i, piece));
    }
    EXPECT_EQ(out.output(), want_out) << "chunks of " << piece;
    EXPECT_EQ(err.output(), "err one\nerr two\n") << "chunks of " << piece;
    // Every frame was complete, so nothing is pending after the last piece.
    EXPECT_FALSE(out.incomplete());
  }
}

TEST(LogDemuxer, KeepsTheReceivedPartOfATruncatedFrame) {
  const std::string frame = log_frame(1, "abcdef");
  detail::LogDemuxer out(1);
  // Cuts the last two payload bytes, so "abcd" has arrived and "ef" never does.
  out.feed(std::string_view(frame).substr(0, frame.size() - 2));
  EXPECT_EQ(out.output(), "abcd");
  EXPECT_TRUE(out.incomplete());
}

TEST(LogReader, TellsFramesFromTerminalOutputByTheFirstBytes) {
  // Two real frames, against raw terminal text, text shorter than a header and an empty stream;
  // the last three must come back unchanged.
  const std::string frames = log_frame(1, "out\n") + log_frame(2, "err\n");
  const struct {
    std::string stream;
    int type;
    std::string want;
  } cases[] = {
      {frames, 1, "out\n"},
      {frames, 2, "err\n"},
      {"raw\r\noutput of a terminal\r\n", 1, "raw\r\noutput of a terminal\r\n"},
      {"hi\r\n", 1, "hi\r\n"},  // shorter than a frame header
      {"", 1, ""},
  };
  for (const auto& c : cases) {
    // Pieces of 1, 3 and 1000 bytes make the reader decide its framing whether the first bytes
    // arrive together or spread over several feeds.
    for (std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{1000}}) {
      detail::LogReader reader(c.type);
      for (std::size_t i = 0; i < c.stream.size(); i += piece)
        reader.feed(std::string_view(c.stream).substr(i, piece));
      EXPECT_EQ(reader.finish(), c.want) << "chunks of " << piece << ": " << c.stream;
    }
  }
}

TEST(split_image_reference, SeparatesTagDigestAndRegistryPort) {
  // The repository keeps a registry's port, because only a colon after the last slash starts a
  // tag. A digest after @ comes back in the tag position.
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"busybox", "busybox", "latest"},
      {"busybox:1.36", "busybox", "1.36"},
      {"127.0.0.1:5000/team/app", "127.0.0.1:5000/team/app", "latest"},
      {"127.0.0.1:5000/app:v2", "127.0.0.1:5000/app", "v2"},
      {"app@sha256:abcd", "app", "sha256:abcd"},
  };
  for (const auto& [ref, repo, tag] : cases) {
    EXPECT_EQ(detail::split_image_reference(ref),
              std::make_pair(std::string(repo), std::string(tag)))
        << ref;
  }
}

TEST(pull_stream_error, FindsAnErrorAnywhereInTheStream) {
  // A stream of plain status lines has no error.
  EXPECT_EQ(detail::pull_stream_error("{\"status\":\"Pulling\"}\n{\"status\":\"Done\"}\n"),
            std::nullopt);
  // An error line followed by more status lines still reports its message.
  EXPECT_EQ(detail::pull_stream_error("{\"status\":\"Pulling\"}\n"
                                      "{\"errorDetail\":{\"message\":\"manifest unknown\"},"
                                      "\"error\":\"manifest unknown\"}\n{\"status\":\"x\"}\n"),
            "manifest unknown");
  // An errorDetail message alone, without an "error" field, is enough.
  EXPECT_EQ(detail::pull_stream_error("{\"errorDetail\":{\"message\":\"denied\"}}"), "denied");
}

// ---- settings ----------------------------------------------------------------------------

using EnvVar = tolvan::testing::ScopedEnv;

TEST(Settings, ComeFromTheUsualEnvironment) {
  tolvan::testing::TempDir certs;
  // Only ca.pem and key.pem exist, so the check shows each certificate file is used only when it
  // is present.
  certs.write("ca.pem", "x");
  certs.write("key.pem", "x");
  {
    // All three variables are cleared, so from_env falls back to the unix socket default without
    // TLS.
    EnvVar host("DOCKER_HOST", nullptr);
    EnvVar verify("DOCKER_TLS_VERIFY", nullptr);
    EnvVar tls("DOCKER_TLS", nullptr);
    const Settings s = Settings::from_env();
    EXPECT_EQ(s.host, "unix:///var/run/docker.sock");
    EXPECT_FALSE(s.tls);
  }
  {
    EnvVar host("DOCKER_HOST", "tcp://engine.example:2376");
    EnvVar verify("DOCKER_TLS_VERIFY", "1");
    // DOCKER_TLS_VERIFY turns on TLS with verification, and certificates are looked up in this
    // directory.
    EnvVar path("DOCKER_CERT_PATH", certs.path().c_str());
    const Settings s = Settings::from_env();
    EXPECT_EQ(s.host, "tcp://engine.example:2376");
    EXPECT_TRUE(s.tls);
    EXPECT_TRUE(s.verify_peer);
    EXPECT_EQ(s.ca_cert, (certs / "ca.pem").string());
    EXPECT_EQ(s.client_cert, "");  // cert.pem is absent
    EXPECT_EQ(s.client_key, (certs / "key.pem").string());
  }
}

TEST(Client, AcceptsOnlyUnixAndTcpHosts) {
  // Accepted hosts include a bracketed IPv6 address without a port and a trailing slash. The
  // constructor does not contact an engine, so none is needed here.
  for (const char* good :
       {"unix:///run/engine.sock", "tcp://127.0.0.1:2375", "tcp://[::1]", "tcp://h/"}) {
    Settings s;
    s.host = good;
    EXPECT_NO_THROW(Client{s}) << good;
  }
  // Rejected hosts are a relative unix path, an empty path, other schemes, a tcp host without a
  // name and a bare path.
  for (const char* bad : {"unix://relative.sock", "unix://", "ssh://host", "http://h:1", "tcp://",
                          "/var/run/x.sock"}) {
    Settings s;
    s.host = bad;
    EXPECT_THROW(Client{s}, Error) << bad;
  }
}

// ---- transport and engine faults (fake engine) ---------------------------------------------

TEST(Client, MissingSocketIsAConnectionErrorNamingTheSocket) {
  tolvan::testing::TempDir dir;
  Settings s;
  // The socket file was never created in the fresh directory, so connecting fails with ENOENT,
  // whose text ends the message.
  s.host = "unix://" + (dir / "absent.sock").string();
  try {
    Client(s).ping();
    FAIL() << "ping succeeded";
  } catch (const ConnectionError& e) {
    EXPECT_EQ(std::string(e.what()), "Cannot connect to the container engine at " + s.host +
                                         ": No such file or directory");
  }
}

TEST(Client, ErrorStatusesBecomeTypedErrorsWithTheEngineMessage) {
  // Routes by path. Any other request, here kill, gets a 409 with a plain-text body, which shows a
  // non-JSON message is used as is without its trailing newline.
  FakeEngine engine([](const HttpRequest& req, Exchange& ex) {
    if (req.path == "/v1.41/_ping") return ex.reply(500, "{\"message\":\"engine is sick\"}");
    if (req.path == "/v1.41/images/nosuch:1/json")
      return ex.reply(404, "{\"message\":\"No such image: nosuch:1\"}");
    if (req.path == "/v1.41/containers/gone/json")
      return ex.reply(404, "{\"message\":\"no such container\"}");
    ex.reply(409, "conflict in plain text\n", "text/plain");
  });
  const Client client(engine.settings());
  try {
    client.ping();
    FAIL();
  } catch (const ApiError& e) {
    EXPECT_EQ(e.status(), 500);
    EXPECT_STREQ(e.what(), "engine is sick");
  }
  // A 404 from image inspection becomes ImageNotFound.
  EXPECT_THROW(client.inspect_image("nosuch:1"), ImageNotFound);
  try {
    client.inspect_container("gone");
    FAIL();
  } catch (const ImageNotFound&) {
    FAIL() << "a missing container is not a missing image";
  } catch (const NotFound& e) {
    EXPECT_STREQ(e.what(), "no such container");
  }
  try {
    client.kill("c1");
    FAIL();
  } catch (const ApiError& e) {
    EXPECT_EQ(e.status(), 409);
    EXPECT_STREQ(e.what(), "conflict in plain text");
  }
}

TEST(Client, PullFollowsTheStreamAndFailsOnAnErrorInside) {
  FakeEngine engine([](const HttpRequest& req, Exchange& ex) {
    ex.begin_chunked(200);
    // A status line is split across chunks ("Down" / "loading"), so the client must join lines
    // before reading them.
    ex.chunk("{\"status\":\"Pulling from app\"}\n{\"status\":\"Down");
    ex.chunk("loading\",\"progressDetail\":{}}\n");
    // Only the pull with tag "bad" gets an error line, and it comes after normal progress.
    if (req.target.find("tag=bad") != std::string::npos) {
      ex.chunk(
          "{\"errorDetail\":{\"message\":\"read: connection reset\"},\"error\":\"read: connection "
          "reset\"}\n");
    }
    ex.end_chunked();
  });
  const Client client(engine.settings());
  EXPECT_NO_THROW(client.pull("127.0.0.1:5000/app"));
  try {
    client.pull("127.0.0.1:5000/app:bad");
    FAIL() << "error in the stream was reported as success";
  } catch (const ApiError& e) {
    EXPECT_STREQ(e.what(), "read: connection reset");
  }
  // fromImage is percent-encoded, and a reference without a tag is pulled as "latest".
  EXPECT_EQ(engine.requests(),
            (std::vector<std::string>{
                "POST /v1.41/images/create?fromImage=127.0.0.1%3A5000%2Fapp&tag=latest",
                "POST /v1.41/images/create?fromImage=127.0.0.1%3A5000%2Fapp&tag=bad"}));
}

TEST(Client, ConnectionLostMidStreamOrMidWaitIsAConnectionError) {
  FakeEngine engine([](const HttpRequest& req, Exchange& ex) {
    // Returning without a reply closes the connection. The pull below gets a chunked body that
    // never ends.
    if (req.path.ends_with("/wait")) return;  // closes without a word
    ex.begin_chunked(200);
    ex.chunk("{\"status\":\"Downloading\"}\n");
    // the engine dies before finishing the stream
  });
  const Client client(engine.settings());
  EXPECT_THROW(client.pull("app"), ConnectionError);
  EXPECT_THROW(client.wait("c1"), ConnectionError);
}

TEST(Client, CallsPastTheirTimeLimitFailWithTimeout) {
  // hang never answers, so both calls can end only through their 0.3-second limit.
  FakeEngine engine([](const HttpRequest&, Exchange& ex) { ex.hang(); });
  const Client client(engine.settings());
  EXPECT_THROW(client.pull("app", 0.3), Timeout);
  EXPECT_THROW(client.wait("c1", 0.3), Timeout);
}

// A stream hands each part to the sink as it arrives, and may last longer than the stall
// limit as long as it keeps sending; one that falls silent for that long is a Timeout.
TEST(Client, StreamsArriveAsSentAndOnlySilenceTimesThemOut) {
  // The sink fulfils this promise on its first part. The handler waits for it before sending more,
  // which proves parts reach the sink while the body is still open.
  std::promise<void> first_seen;
  std::future<void> first_arrived = first_seen.get_future();
  bool sent_while_waiting = false;
  FakeEngine engine([&](const HttpRequest& req, Exchange& ex) {
    if (req.path == "/v1.41/containers/t1/json") {
      return ex.reply(200, R"({"Id":"t1","Config":{"Tty":true}})");
    }
    ex.begin_chunked(200);
    // The logs request gets "first\n"; any other request, the pull here, gets one status line and
    // then silence.
    ex.chunk(req.path == "/v1.41/containers/t1/logs" ? "first\n" : "{\"status\":\"Pulling\"}\n");
    if (req.path != "/v1.41/containers/t1/logs") return ex.hang();
    // The rest only once the sink has the first part: a client that held the body back
    // until its end would never get it.
    sent_while_waiting =
        first_arrived.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    // Six chunks 250 ms apart take 1.5 s, longer than the 1 s stall limit, but no gap reaches it,
    // so the stream must not time out.
    for (int i = 0; i < 6; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
      ex.chunk("more\n");
    }
    ex.end_chunked();
  });
  Settings settings = engine.settings();
  // A 1 s stall limit keeps the silent pull below short.
  settings.stall_timeout_seconds = 1.0;
  const Client client(settings);
  std::string received;
  client.logs(
      "t1", LogStream::Stdout,
      [&](std::string_view part) {
        // Only the first part fulfils the promise; a second set_value on the same promise would
        // throw.
        if (received.empty()) first_seen.set_value();
        received.append(part);
      },
      true);
  EXPECT_TRUE(sent_while_waiting);
  EXPECT_EQ(received, "first\nmore\nmore\nmore\nmore\nmore\nmore\n");
  try {
    client.pull("app");
    FAIL() << "a silent pull did not time out";
  } catch (const Timeout& e) {
    // The message names the method and the path without the version prefix, and gives the limit as
    // "1s".
    EXPECT_STREQ(e.what(),
                 "POST /images/create timed out: the container engine sent nothing for 1s");
  }
}

// An engine may close a kept connection while it is idle, or just as the next request goes
// out on it: the call is then made on a new connection, and the request reaches the engine
// once.
TEST(Client, AKeptConnectionTheEngineClosedIsReplacedWithoutAFailure) {
  // Covers both timings: the close lands while the connection sits idle, or while the next request
  // is already on it.
  for (const bool close_late : {false, true}) {
    SCOPED_TRACE(close_late ? "closed under the next request" : "closed while idle");
    FakeEngine engine([&](const HttpRequest& req, Exchange& ex) {
      if (req.path != "/v1.41/_ping") return ex.reply(200, R"({"Id":"c1"})");
      // A Content-Length reply without "Connection: close" lets the client keep the connection;
      // the handler then returns, which closes it.
      ex.send_raw("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nOK");  // kept open
      // The next request is sent on this connection meanwhile; it closes unanswered.
      if (close_late) std::this_thread::sleep_for(std::chrono::milliseconds(300));
    });
    const Client client(engine.settings());
    client.ping();
    // In the idle case the pause lets the close reach the client before the next call takes the
    // connection.
    if (!close_late) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(client.inspect_container("c1").at("Id"), Value("c1"));
    // The inspect appears exactly once, so the retry on a new connection did not send the request
    // twice.
    EXPECT_EQ(engine.requests(),
              (std::vector<std::string>{"GET /v1.41/_ping", "GET /v1.41/containers/c1/json"}));
  }
}

TEST(Client, WaitResultWithAnErrorIsAFailure) {
  FakeEngine engine([](const HttpRequest& req, Exchange& ex) {
    // "Error": null is a success, and the exit status 7 is returned as is.
    if (req.path == "/v1.41/containers/ok/wait")
      return ex.reply(200, "{\"StatusCode\":7,\"Error\":null}");
    // An Error object fails the wait even though StatusCode is 0, and its Message is wrapped in
    // the thrown ApiError.
    ex.reply(200, "{\"StatusCode\":0,\"Error\":{\"Message\":\"container vanished\"}}");
  });
  const Client client(engine.settings());
  EXPECT_EQ(client.wait("ok").at("StatusCode"), Value(7));
  try {
    client.wait("bad");
    FAIL() << "a failed wait read as status 0";
  } catch (const ApiError& e) {
    EXPECT_STREQ(e.what(), "waiting for container bad failed: container vanished");
  }
}

TEST(Client, LogsAreDemultiplexedUnlessTheContainerHasATerminal) {
  // Two stdout frames that the engine sends in 5-byte chunks below, so headers are split across
  // chunks.
  const std::string frames = log_frame(1, "hello ") + log_frame(1, "world\n");
  FakeEngine engine([&frames](const HttpRequest& req, Exchange& ex) {
    const bool tty = req.path.starts_with("/v1.41/containers/tty/");
    if (req.path.ends_with("/json")) {
      return ex.reply(200, tty ? "{\"Config\":{\"Tty\":true}}" : "{\"Config\":{\"Tty\":false}}");
    }
    // Framed and raw answers carry the same content type, so it cannot be what tells them apart.
    ex.begin_chunked(200, "application/vnd.docker.raw-stream");
    if (tty) {
      ex.chunk("raw\r\noutput\r\n");
    } else {
      for (std::size_t i = 0; i < frames.size(); i += 5)
        ex.chunk(frames.substr(i, 5));
    }
    ex.end_chunked();
  });
  const Client client(engine.settings());
  EXPECT_EQ(client.logs("plain", LogStream::Stdout), "hello world\n");
  EXPECT_EQ(client.logs("plain", LogStream::Stderr), "");  // the frames are all stdout
  EXPECT_EQ(client.logs("tty", LogStream::Stdout), "raw\r\noutput\r\n");
}

// The create request, and what run does around it: pull on a missing image, clean up after a
// failed start.
struct RunScript {
  // The first create's status. A non-201 status answers with create_message, which by default
  // reads as a missing image.
  int create_status_first = 201;
  // Status of any later create, that is, the retry after a pull.
  int create_status_after_pull = 201;
  const char* create_message = "no such image: app:latest: image not known";
  // Makes the pull stream carry an error line.
  bool pull_fails = false;
  int start_status = 204;
  int remove_status = 204;
};

// Runs Client::run against a fake engine that follows the script and returns each request as
// method and path, with the query cut off. Optional outputs capture the create body, the exception
// (rethrown when no pointer is given) and the ids passed to left_behind.
std::vector<std::string> run_against(const RunScript& script, RunOptions options,
                                     std::string* create_body = nullptr,
                                     std::exception_ptr* error = nullptr,
                                     std::vector<std::string>* left_behind = nullptr) {
  int creates = 0;
  FakeEngine engine([&](const HttpRequest& req, Exchange& ex) {
    if (req.path == "/v1.41/containers/create") {
      if (create_body != nullptr) *create_body = req.body;
      // The first create uses create_status_first and every later one create_status_after_pull.
      const int status =
          creates++ == 0 ? script.create_status_first : script.create_status_after_pull;
      if (status == 201) return ex.reply(201, "{\"Id\":\"abc123\",\"Warnings\":[]}");
      return ex.reply(status, std::string("{\"message\":\"") + script.create_message + "\"}");
    }
    if (req.path == "/v1.41/images/create") {
      ex.begin_chunked(200);
      ex.chunk(script.pull_fails ? "{\"error\":\"manifest unknown\"}\n" : "{\"status\":\"ok\"}\n");
      return ex.end_chunked();
    }
    if (req.path == "/v1.41/containers/abc123/start") {
      return ex.reply(script.start_status,
                      script.start_status == 204 ? "" : "{\"message\":\"exec failed\"}");
    }
    if (req.path == "/v1.41/containers/abc123/json")
      return ex.reply(200, "{\"Id\":\"abc123\",\"Image\":\"sha256:feed\"}");
    if (req.method == "DELETE") {
      return ex.reply(script.remove_status,
                      script.remove_status == 204 ? "" : "{\"message\":\"engine busy\"}");
    }
    ex.reply(500, "{\"message\":\"unexpected\"}");
  });
  try {
    const Container c = Client(engine.settings()).run(options, [&](const std::string& id) {
      if (left_behind != nullptr) left_behind->push_back(id);
    });
    // Reached only when run succeeds; the fake's inspect answer supplies the Image checked next.
    EXPECT_EQ(c.id, "abc123");
    EXPECT_EQ(c.attrs.at("Image"), Value("sha256:feed"));
  } catch (...) {
    if (error == nullptr) throw;
    *error = std::current_exception();
  }
  std::vector<std::string> calls;
  for (const auto& r : engine.requests())
    calls.push_back(r.substr(0, r.find('?')));
  return calls;
}

TEST(Client, RunSendsTheSplitCommandEnvironmentBindsAndNetwork) {
  RunOptions o;
  o.image = "app";
  o.command = "sh -c 'echo \"$A\"'";
  o.environment = {{"A", "1 2"}, {"B", "x=y"}};
  o.binds = {{"/srv/in", "/in", "ro"}, {"/srv/out", "/out", "rw"}};
  o.network_mode = "none";
  std::string body;
  // Bodies are compared as parsed JSON, so key order and spacing do not matter. Environment values
  // go out as NAME=value with no quoting ("A=1 2").
  run_against({}, o, &body);
  EXPECT_EQ(parse_json(body), parse_json(R"({"Image":"app","Cmd":["sh","-c","echo \"$A\""],
      "Env":["A=1 2","B=x=y"],
      "HostConfig":{"Binds":["/srv/in:/in:ro","/srv/out:/out:rw"],"NetworkMode":"none"}})"));

  // Without a command no Cmd is sent, and without a network mode no NetworkMode is sent.
  o.command.reset();  // the image's own command: no Cmd at all
  o.network_mode.reset();
  run_against({}, o, &body);
  EXPECT_EQ(parse_json(body), parse_json(R"({"Image":"app","Env":["A=1 2","B=x=y"],
      "HostConfig":{"Binds":["/srv/in:/in:ro","/srv/out:/out:rw"]}})"));
}

TEST(Client, RunPullsAMissingImageOnceAndRetries) {
  RunOptions o;
  o.image = "app";
  // A first create answered 404 leads to one pull, one more create, then start and inspect.
  EXPECT_EQ(run_against({.create_status_first = 404}, o),
            (std::vector<std::string>{"POST /v1.41/containers/create", "POST /v1.41/images/create",
                                      "POST /v1.41/containers/create",
                                      "POST /v1.41/containers/abc123/start",
                                      "GET /v1.41/containers/abc123/json"}));

  struct Case {
    const char* label;
    RunScript script;
  };
  // Whether the pull itself fails or the image is still missing afterwards, run throws
  // ImageNotFound carrying the create's message.
  const Case still_missing[] = {
      {"pull fails", {.create_status_first = 404, .pull_fails = true}},
      {"pull succeeds, image still missing",
       {.create_status_first = 404, .create_status_after_pull = 404}},
  };
  for (const auto& c : still_missing) {
    std::exception_ptr error;
    run_against(c.script, o, nullptr, &error);
    try {
      std::rethrow_exception(error);
    } catch (const ImageNotFound& e) {
      EXPECT_NE(std::string(e.what()).find("no such image: app:latest"), std::string::npos)
          << c.label;
    } catch (...) {
      ADD_FAILURE() << c.label << ": not ImageNotFound";
    }
  }
}

TEST(Client, RunDoesNotPullForOtherMissingThings) {
  RunOptions o;
  o.image = "app";
  std::exception_ptr error;
  // A 404 whose message is about a network, not an image, triggers no pull and is thrown as a
  // plain NotFound.
  const auto calls = run_against(
      {.create_status_first = 404, .create_message = "network foo not found"}, o, nullptr, &error);
  EXPECT_EQ(calls, std::vector<std::string>{"POST /v1.41/containers/create"});
  try {
    std::rethrow_exception(error);
  } catch (const ImageNotFound&) {
    FAIL();
  } catch (const NotFound& e) {
    EXPECT_STREQ(e.what(), "network foo not found");
  }
}

// A failed start removes the container; when that removal fails too, the caller is told the
// container's id, and the start's failure is the one thrown.
TEST(Client, RunRemovesTheContainerWhenStartFailsOrHandsItOver) {
  // The removal after a failed start either succeeds (204) or fails (500).
  for (const int remove_status : {204, 500}) {
    SCOPED_TRACE(remove_status);
    RunOptions o;
    o.image = "app";
    std::exception_ptr error;
    std::vector<std::string> left_behind;
    const auto calls = run_against({.start_status = 500, .remove_status = remove_status}, o,
                                   nullptr, &error, &left_behind);
    EXPECT_EQ(calls, (std::vector<std::string>{"POST /v1.41/containers/create",
                                               "POST /v1.41/containers/abc123/start",
                                               "DELETE /v1.41/containers/abc123"}));
    // The container id is handed over only when its removal failed.
    EXPECT_EQ(left_behind, remove_status == 204 ? std::vector<std::string>{}
                                                : std::vector<std::string>{"abc123"});
    try {
      // In both cases the start's 500 is the error thrown, not the removal's.
      std::rethrow_exception(error);
    } catch (const ApiError& e) {
      EXPECT_EQ(e.status(), 500);
      EXPECT_STREQ(e.what(), "exec failed");
    }
  }
}

TEST(Client, SharedBetweenThreads) {
  FakeEngine engine([](const HttpRequest& req, Exchange& ex) {
    // Echoes the two characters after "/containers/" as the Id; the ids c0 to c7 are exactly two
    // characters.
    ex.reply(200,
             "{\"Id\":\"" + req.path.substr(std::string("/v1.41/containers/").size(), 2) + "\"}");
  });
  const Client client(engine.settings());
  std::vector<std::thread> threads;
  std::vector<std::string> seen(8);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      const std::string id = "c" + std::to_string(t);
      for (int i = 0; i < 20; ++i) {
        const Value attrs = client.inspect_container(id);
        // A reply meant for another thread leaves this thread's slot empty, and the check below
        // then fails.
        if (attrs.at("Id") != Value(id)) return;
      }
      seen[static_cast<std::size_t>(t)] = id;
    });
  }
  for (auto& th : threads)
    th.join();
  for (int t = 0; t < 8; ++t)
    EXPECT_EQ(seen[static_cast<std::size_t>(t)], "c" + std::to_string(t));
}

// ---- TLS to a remote engine ----------------------------------------------------------------

// Certificates made by the openssl command: a CA, a second CA that signed nothing, a server
// certificate for 127.0.0.1 only (so "localhost" does not match it) and a client certificate.
bool make_certificates(const std::filesystem::path& dir) {
  // Elliptic-curve keys on P-256 without a passphrase, so the test needs no input.
  const std::string key = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  const std::string script =
      "cd '" + dir.string() + "' && " + "openssl req -x509 " + key +
      " -days 2 -subj /CN=ca -keyout ca-key.pem -out ca.pem && " + "openssl req -x509 " + key +
      " -days 2 -subj /CN=other -keyout o.pem -out other-ca.pem && " + "openssl req " + key +
      " -subj /CN=127.0.0.1 -keyout server-key.pem -out server.csr && " +
      "printf 'subjectAltName=IP:127.0.0.1\\nextendedKeyUsage=serverAuth\\n' > server.ext && " +
      "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca-key.pem -CAcreateserial -days 2 " +
      "-extfile server.ext -out server-cert.pem && " + "openssl req " + key +
      " -subj /CN=client -keyout key.pem -out client.csr && " +
      "printf 'extendedKeyUsage=clientAuth\\n' > client.ext && " +
      "openssl x509 -req -in client.csr -CA ca.pem -CAkey ca-key.pem -CAcreateserial -days 2 " +
      "-extfile client.ext -out cert.pem";
  // Output is discarded; the result is true only when every step succeeded.
  return std::system(("(" + script + ") >/dev/null 2>&1").c_str()) == 0;
}

// An engine behind TLS on 127.0.0.1 that requires a client certificate signed by its CA and
// answers every request 200 "OK" on a connection of its own.
class TlsEngine {
 public:
  explicit TlsEngine(const std::filesystem::path& dir) : ctx_(SSL_CTX_new(TLS_server_method())) {
    const std::string ca = (dir / "ca.pem").string();
    const std::string cert = (dir / "server-cert.pem").string();
    const std::string key = (dir / "server-key.pem").string();
    if (SSL_CTX_use_certificate_file(ctx_, cert.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx_, key.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_load_verify_locations(ctx_, ca.c_str(), nullptr) != 1) {
      throw std::runtime_error("TLS engine: unusable certificates");
    }
    // A client without a certificate fails the handshake.
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    // The address is all zeros apart from family and loopback, so the port is 0 and the kernel
    // picks one; getsockname then reads it back.
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 16) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("TLS engine: cannot listen");
    }
    port_ = ntohs(addr.sin_port);
    server_ = std::thread([this] { serve(); });
  }
  // Shutting the listening socket makes the pending accept4 fail, so serve returns and the join
  // ends.
  ~TlsEngine() {
    ::shutdown(listen_fd_, SHUT_RDWR);
    server_.join();
    ::close(listen_fd_);
    SSL_CTX_free(ctx_);
  }
  TlsEngine(const TlsEngine&) = delete;
  TlsEngine& operator=(const TlsEngine&) = delete;

  int port() const { return port_; }

 private:
  void serve() {
    for (;;) {
      // Any accept failure, including the one caused by shutdown, ends the loop.
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      // A 5-second receive limit keeps a client that stops sending from blocking the loop.
      const timeval limit{5, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) == 1) {
        std::string request;
        char buf[4096];
        int n = 0;
        // Reads only up to the end of the request headers; any body is ignored.
        while (request.find("\r\n\r\n") == std::string::npos &&
               (n = SSL_read(ssl, buf, sizeof buf)) > 0) {
          request.append(buf, static_cast<std::size_t>(n));
        }
        // "Connection: close" sends each request on a connection of its own.
        const std::string answer =
            "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nOK";
        SSL_write(ssl, answer.data(), static_cast<int>(answer.size()));
        SSL_shutdown(ssl);
      } else {
        // The alert goes out, then what the client sent meanwhile is read: closing with
        // unread data would reset the connection and lose the alert on the way.
        ::shutdown(fd, SHUT_WR);
        char buf[4096];
        while (::recv(fd, buf, sizeof buf, 0) > 0) {
        }
      }
      SSL_free(ssl);
      ::close(fd);
    }
  }

  SSL_CTX* ctx_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::thread server_;
};

// The engine's certificate is checked against the CA and the host name when verifying, the
// client certificate is presented, and every refusal says what was wrong; without
// verification any certificate is accepted.
TEST(Client, TlsToARemoteEngineChecksBothSidesCertificates) {
  tolvan::testing::TempDir dir;
  ASSERT_TRUE(make_certificates(dir.path())) << "the openssl command could not make certificates";
  const TlsEngine engine(dir.path());
  const std::string port = std::to_string(engine.port());
  struct Case {
    const char* name;
    const char* host;  // before the port
    bool verify;
    const char* ca;
    bool client_cert;
    const char* error;  // part of the ConnectionError; nullptr: the ping works
  };
  // The cases cover a trusted CA, a CA that signed nothing and the name "localhost", which the
  // IP-only certificate does not cover. They also cover a missing client certificate, which the
  // server refuses. The last passes with the wrong CA and the wrong name because verification is
  // off.
  const Case cases[] = {
      {"right", "127.0.0.1", true, "ca.pem", true, nullptr},
      {"wrong CA", "127.0.0.1", true, "other-ca.pem", true,
       "TLS handshake failed: the engine's certificate is not trusted ("},
      {"wrong name", "localhost", true, "ca.pem", true,
       "TLS handshake failed: the engine's certificate is not valid for 'localhost'"},
      {"no client certificate", "127.0.0.1", true, "ca.pem", false,
       "the engine refused the client certificate"},
      {"not verifying", "localhost", false, "other-ca.pem", true, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Settings s;
    s.host = std::string("tcp://") + c.host + ":" + port;
    s.tls = true;
    s.verify_peer = c.verify;
    s.ca_cert = (dir / c.ca).string();
    if (c.client_cert) {
      s.client_cert = (dir / "cert.pem").string();
      s.client_key = (dir / "key.pem").string();
    }
    try {
      Client(s).ping();
      EXPECT_EQ(c.error, nullptr) << "the ping worked";
    } catch (const ConnectionError& e) {
      ASSERT_NE(c.error, nullptr) << e.what();
      // The message must contain the expected part and name the host that was dialled.
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find(s.host), std::string::npos) << e.what();
    }
  }
}

// ---- registry credentials ----------------------------------------------------------------

TEST(RegistryCredentials, RegistryOfAnImageReference) {
  // Covers unqualified names, Docker Hub aliases, a registry with a port, localhost, and case
  // folding that keeps the port.
  const std::pair<const char*, const char*> cases[] = {
      {"busybox", "docker.io"},
      {"library/busybox:1.36", "docker.io"},
      {"team/app@sha256:abc", "docker.io"},
      {"docker.io/team/app", "docker.io"},
      {"index.docker.io/team/app", "docker.io"},
      {"registry.example/app:v1", "registry.example"},
      {"127.0.0.1:5000/app", "127.0.0.1:5000"},
      {"localhost/app", "localhost"},
      {"Registry.Example:443/team/app:v2", "registry.example:443"},
  };
  for (const auto& [image, registry] : cases)
    EXPECT_EQ(detail::registry_of(image), registry) << image;
}

TEST(RegistryCredentials, FoundByRegistryInTheConfigFile) {
  tolvan::testing::TempDir dir;
  const std::string file = (dir / "config.json").string();
  // The colon inside the password checks that auth splits at the first colon only.
  const std::string user_pass = base64_encode("alice:pa:ss");  // the password holds a colon
  struct Case {
    std::string config;
    const char* registry;
    std::optional<std::pair<std::string, std::string>> want;
  };
  // Cases: a bare key with auth; a URL key with scheme and path plus separate fields; the old Hub
  // URL matching docker.io; another registry; an empty entry; and a file with no auths at all.
  const Case cases[] = {
      {R"({"auths":{"127.0.0.1:5001":{"auth":")" + user_pass + R"("}}})", "127.0.0.1:5001",
       std::pair<std::string, std::string>{"alice", "pa:ss"}},
      {R"({"auths":{"https://registry.example/v2/":{"username":"bob","password":"pw"}}})",
       "registry.example", std::pair<std::string, std::string>{"bob", "pw"}},
      {R"({"auths":{"https://index.docker.io/v1/":{"auth":")" + user_pass + R"("}}})", "docker.io",
       std::pair<std::string, std::string>{"alice", "pa:ss"}},
      {R"({"auths":{"registry.example":{"username":"bob","password":"pw"}}})", "other.example",
       std::nullopt},
      {R"({"auths":{"127.0.0.1:5001":{}}})", "127.0.0.1:5001", std::nullopt},
      {R"({"credsStore":"desktop"})", "127.0.0.1:5001", std::nullopt},
  };
  for (const Case& c : cases) {
    // The same file is rewritten for each case, since it is read on every call.
    dir.write("config.json", c.config);
    const auto found = detail::find_credentials(file, c.registry);
    ASSERT_EQ(found.has_value(), c.want.has_value()) << c.config;
    if (!found) continue;
    EXPECT_EQ(found->username, c.want->first) << c.config;
    EXPECT_EQ(found->password, c.want->second) << c.config;
    EXPECT_EQ(found->server, c.registry);
  }
  // An absent file is not an error; the lookup finds nothing.
  EXPECT_EQ(detail::find_credentials((dir / "absent.json").string(), "docker.io"), std::nullopt);
}

TEST(RegistryCredentials, AMalformedFileIsAnErrorThatQuotesNoSecret) {
  tolvan::testing::TempDir dir;
  const std::string file = (dir / "config.json").string();
  // One file is JSON cut short and the other has an auth value that is not base64. The message
  // must name the file but contain neither the word "secret" nor the start of the encoded value.
  for (const std::string& config :
       {std::string(R"({"auths":{"r.example":{"auth":"c2VjcmV0LXBhc3N3b3Jk"}})"),  // cut short
        std::string(R"({"auths":{"r.example":{"auth":"secret-password"}}})")}) {   // not base64
    dir.write("config.json", config);
    try {
      detail::find_credentials(file, "r.example");
      FAIL() << "accepted " << config;
    } catch (const Error& e) {
      const std::string message = e.what();
      EXPECT_NE(message.find(file), std::string::npos) << message;
      EXPECT_EQ(message.find("secret"), std::string::npos) << message;
      EXPECT_EQ(message.find("c2VjcmV0"), std::string::npos) << message;
    }
  }
}

// An empty file is read (it is not JSON); a directory in its place cannot be read at all.
TEST(RegistryCredentials, AnEmptyFileIsNotJsonAndADirectoryIsUnreadable) {
  tolvan::testing::TempDir dir;
  const std::string empty = dir.write("empty.json", "").string();
  const std::string folder = (dir / "folder.json").string();
  std::filesystem::create_directories(folder);
  // The empty file can be read but fails to parse; the directory fails the read with its strerror
  // text.
  const std::pair<std::string, std::string> cases[] = {
      {empty, "the registry credentials file " + empty + " is not valid JSON"},
      {folder, "cannot read the registry credentials file " + folder + ": Is a directory"},
  };
  for (const auto& [file, message] : cases) {
    try {
      detail::find_credentials(file, "r.example");
      ADD_FAILURE() << "accepted " << file;
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), message);
    }
  }
}

// The credentials an X-Registry-Auth header carries, decoded; "" when the request has none.
std::string registry_auth_of(const std::string& head) {
  // Finds the header in the raw request head. The value starts 19 characters later, the length of
  // "\r\nX-Registry-Auth: ".
  const std::size_t at = head.find("\r\nX-Registry-Auth: ");
  if (at == std::string::npos) return "";
  const std::size_t start = at + 19;
  std::string value = head.substr(start, head.find("\r\n", start) - start);
  // Restores the standard base64 alphabet before decoding.
  for (char& c : value) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  const std::optional<std::string> json = base64_decode(value);
  // A value that does not decode comes back marked, so a failed assertion shows what was sent.
  return json ? *json : "<not base64: " + value + ">";
}

TEST(Client, PullsSendTheCredentialsOfTheImagesRegistryOnly) {
  tolvan::testing::TempDir home;
  // The config goes under a temporary home, which HOME points to below.
  home.write(".docker/config.json",
             R"({"auths":{"registry.example:5000":{"auth":")" + base64_encode("u:p w") + R"("}}})");
  std::vector<std::string> auths;
  // The handler may run on another thread than the test, so appends to auths are locked.
  std::mutex mutex;
  FakeEngine engine([&](const HttpRequest& req, Exchange& ex) {
    if (req.path == "/v1.41/images/create") {
      {
        std::lock_guard<std::mutex> lock(mutex);
        auths.push_back(registry_auth_of(req.head));
      }
      ex.begin_chunked(200);
      ex.chunk("{\"status\":\"ok\"}\n");
      return ex.end_chunked();
    }
    if (req.path == "/v1.41/containers/create") {
      return ex.reply(404, "{\"message\":\"No such image: registry.example:5000/app:latest\"}");
    }
    ex.reply(500, "{\"message\":\"unexpected\"}");
  });
  // Clearing DOCKER_CONFIG makes the lookup fall back to HOME.
  EnvVar config("DOCKER_CONFIG", nullptr);
  EnvVar home_var("HOME", home.path().c_str());
  const Client client(engine.settings());
  // Four pulls follow: one to the registry in the file, one to another registry, the single pull
  // inside run, and, after the file changes, one more to the other registry.
  client.pull("registry.example:5000/app:v1");
  client.pull("other.example/app");
  RunOptions o;
  o.image = "registry.example:5000/app";
  // The create answers 404 both times, so run pulls once and then throws.
  EXPECT_THROW(client.run(o), ImageNotFound);  // pulled, and still missing
  {
    // DOCKER_CONFIG now names the directory whose file was just rewritten. The file is read at
    // each pull, so the new entry applies at once.
    EnvVar moved("DOCKER_CONFIG", (home / ".docker").c_str());
    home.write(".docker/config.json",
               R"({"auths":{"other.example":{"username":"o","password":"q"}}})");
    client.pull("other.example/app");
  }
  // serveraddress is the registry as derived from the image reference.
  const std::string want =
      R"({"username": "u", "password": "p w", "serveraddress": "registry.example:5000"})";
  ASSERT_EQ(auths.size(), 4u);
  // Both sides pass through parse_json and to_json, so only content is compared, not formatting.
  EXPECT_EQ(to_json(parse_json(auths[0])), to_json(parse_json(want)));
  // A registry without an entry gets no header at all.
  EXPECT_EQ(auths[1], "") << "credentials went to another registry";
  EXPECT_EQ(to_json(parse_json(auths[2])), to_json(parse_json(want)));
  EXPECT_EQ(to_json(parse_json(auths[3])),
            to_json(parse_json(
                R"({"username": "o", "password": "q", "serveraddress": "other.example"})")));
}

}  // namespace
}  // namespace tolvan::docker
