// Tests against the real container engine (see testing/engine_fixture.h).

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "docker/docker.h"
#include "docker/testing/engine_fixture.h"
#include "testing/scoped.h"
#include "testing/temp_dir.h"
#include "value/codec.h"

namespace tolvan::docker {
namespace {

using testing::ContainerGuard;
using testing::EngineTest;

using DockerEngine = EngineTest;

TEST_F(DockerEngine, RunReportsExitCodeAndBothStreamsSeparately) {
  const Container c = client_->run(options("sh -c 'echo out; echo err >&2; exit 3'"));
  ContainerGuard guard(*client_, c.id);
  // The value returned by wait carries the container's exit code under "StatusCode", here the 3
  // from `exit 3`.
  EXPECT_EQ(client_->wait(c.id).at("StatusCode"), Value(3));
  EXPECT_EQ(client_->logs(c.id, LogStream::Stdout), "out\n");
  EXPECT_EQ(client_->logs(c.id, LogStream::Stderr), "err\n");
  // The container's "Image" attribute must be the Id of the local image, so run is checked to have
  // used the image the tag names.
  EXPECT_EQ(c.attrs.at("Image"), client_->inspect_image(testing::kLocalImage).at("Id"));
}

TEST_F(DockerEngine, LongInterleavedOutputArrivesWhole) {
  // Each iteration writes one line to each stream, so the 3000 pairs interleave stdout and stderr
  // closely and any frame lost, split or assigned to the wrong stream shows up in the comparison.
  const Container c = client_->run(options(
      "sh -c 'i=0; while [ $i -lt 3000 ]; do echo out$i; echo err$i >&2; i=$((i+1)); done'"));
  ContainerGuard guard(*client_, c.id);
  EXPECT_EQ(client_->wait(c.id).at("StatusCode"), Value(0));
  std::string want_out;
  std::string want_err;
  // Builds the expected texts the same way the shell loop writes them: "out0\n" through
  // "out2999\n", and likewise for "err".
  for (int i = 0; i < 3000; ++i) {
    want_out += "out" + std::to_string(i) + "\n";
    want_err += "err" + std::to_string(i) + "\n";
  }
  EXPECT_EQ(client_->logs(c.id, LogStream::Stdout), want_out);
  EXPECT_EQ(client_->logs(c.id, LogStream::Stderr), want_err);
}

TEST_F(DockerEngine, EnvironmentAndBindsReachTheContainer) {
  tolvan::testing::TempDir dir;
  dir.write("in/greeting.txt", "from the host");
  RunOptions o =
      options("sh -c 'echo \"$WHO|$EMPTY|\"; cat /in/greeting.txt; echo done > /out/result'");
  // The apostrophe tests quoting of values, and EMPTY must still arrive as a set but empty
  // variable, which makes echo print "it's me||".
  o.environment = {{"WHO", "it's me"}, {"EMPTY", ""}};
  // The host directory for the writable bind must exist before the container starts.
  std::filesystem::create_directories(dir / "out");
  o.binds = {{(dir / "in").string(), "/in", "ro"}, {(dir / "out").string(), "/out", "rw"}};
  const Container c = client_->run(o);
  ContainerGuard guard(*client_, c.id);
  EXPECT_EQ(client_->wait(c.id).at("StatusCode"), Value(0));
  // No newline follows "from the host", because the file was written without one and cat copies it
  // unchanged.
  EXPECT_EQ(client_->logs(c.id, LogStream::Stdout), "it's me||\nfrom the host");
  // The container wrote this file through the rw bind, so reading it on the host proves the bind
  // is writable both ways.
  std::ifstream result(dir / "out/result");
  std::string line;
  std::getline(result, line);
  EXPECT_EQ(line, "done");
}

TEST_F(DockerEngine, KillStopsASleepingContainerAndRemoveLeavesNothing) {
  const Container c = client_->run(options("sleep 300"));
  ContainerGuard guard(*client_, c.id);
  // A half-second limit on a 300-second sleep must end in Timeout while the container keeps
  // running.
  EXPECT_THROW(client_->wait(c.id, 0.5), Timeout);
  client_->kill(c.id);
  const Value result = client_->wait(c.id, 60);
  // A killed process does not exit normally, so its status is anything but 0.
  EXPECT_NE(result.at("StatusCode"), Value(0));
  EXPECT_THROW(client_->kill(c.id), ApiError);  // no longer running

  client_->remove(c.id, true);
  EXPECT_THROW(client_->inspect_container(c.id), NotFound);
  // Removing a container that is already gone reports NotFound rather than succeeding quietly.
  EXPECT_THROW(client_->remove(c.id, true), NotFound);
}

TEST_F(DockerEngine, ForcedRemovalOfARunningContainer) {
  // No guard here, because the test removes the still running container itself.
  const Container c = client_->run(options("sleep 300"));
  client_->remove(c.id, true);
  EXPECT_THROW(client_->inspect_container(c.id), NotFound);
  EXPECT_THROW(client_->logs(c.id, LogStream::Stdout), NotFound);
}

TEST_F(DockerEngine, PullFromTheRegistryMakesTheImageAvailable) {
  const std::string image = testing::fresh_registry_tag();
  // fresh_registry_tag yields a name that exists in the local registry but not yet among the
  // engine's images; an empty name means it could not be made.
  ASSERT_FALSE(image.empty()) << "cannot tag an image in the local registry";
  EXPECT_THROW(client_->inspect_image(image), ImageNotFound);
  client_->pull(image);
  EXPECT_TRUE(client_->inspect_image(image).at("Id").truthy());
  client_->remove_image(image);
  EXPECT_THROW(client_->inspect_image(image), ImageNotFound);
}

TEST_F(DockerEngine, RunPullsAnImageThatIsOnlyInTheRegistry) {
  const std::string image = testing::fresh_registry_tag();
  ASSERT_FALSE(image.empty()) << "cannot tag an image in the local registry";
  RunOptions o = options("echo pulled");
  o.image = image;
  const Container c = client_->run(o);
  ContainerGuard guard(*client_, c.id);
  EXPECT_EQ(client_->wait(c.id).at("StatusCode"), Value(0));
  EXPECT_EQ(client_->logs(c.id, LogStream::Stdout), "pulled\n");
  // The container is removed before its image, which it still references.
  client_->remove(c.id, true);
  client_->remove_image(image);
}

TEST_F(DockerEngine, UnavailableImageIsImageNotFoundAndItsPullFails) {
  const std::string image = testing::absent_registry_image();
  EXPECT_THROW(client_->inspect_image(image), ImageNotFound);
  // A failed pull surfaces as the general ApiError, while run turns the same absence into
  // ImageNotFound.
  EXPECT_THROW(client_->pull(image), ApiError);
  RunOptions o = options("true");
  o.image = image;
  EXPECT_THROW(client_->run(o), ImageNotFound);
}

TEST_F(DockerEngine, StartFailureIsAnErrorNotAMissingImage) {
  RunOptions o = options("no-such-program");
  try {
    client_->run(o);
    FAIL() << "run of a missing program succeeded";
  } catch (const ImageNotFound&) {
    FAIL() << "a start failure is not a missing image";
  } catch (const Error& e) {
    // The error must name the program that could not be started.
    EXPECT_NE(std::string(e.what()).find("no-such-program"), std::string::npos) << e.what();
  }
}

// With a terminal the engine sends the output unframed, all of it as stdout; without one,
// in frames. Both arrive as the container wrote them.
TEST_F(DockerEngine, OutputOfAContainerWithATerminalArrivesUnframed) {
  RunOptions o = options("sh -c 'echo out; echo err >&2'");
  o.tty = true;
  const Container c = client_->run(o);
  ContainerGuard guard(*client_, c.id);
  EXPECT_EQ(client_->wait(c.id).at("StatusCode"), Value(0));
  const std::string out = client_->logs(c.id, LogStream::Stdout);
  // The terminal turns each "\n" into "\r\n" and merges stderr into stdout, so both lines are
  // looked for in the one stream.
  EXPECT_NE(out.find("out\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("err\r\n"), std::string::npos) << out;
  // Stream frame headers contain zero bytes, so a NUL in the text means framing was not removed.
  EXPECT_EQ(out.find('\0'), std::string::npos) << "frame headers in terminal output";
}

// Descriptors of this process connected to the engine's unix socket.
std::vector<int> engine_connections(const std::string& engine_socket) {
  std::vector<int> fds;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    // Each entry's file name is the descriptor number.
    const int fd = std::stoi(entry.path().filename());
    sockaddr_un peer{};
    socklen_t len = sizeof peer;
    // Descriptors that are not connected sockets fail getpeername and are skipped.
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) continue;
    if (peer.sun_family == AF_UNIX && engine_socket == peer.sun_path) fds.push_back(fd);
  }
  return fds;
}

TEST_F(DockerEngine, ConnectionsAreKeptAliveAndNeverInherited) {
  const std::string host = client_->settings().host;
  if (!host.starts_with("unix://")) GTEST_SKIP() << "the engine is not on a unix socket";
  const std::string socket = host.substr(7);
  // A client of its own starts with no pooled connections, so the counts below reflect only its
  // pings.
  const Client client(client_->settings());
  const std::size_t before = engine_connections(socket).size();
  client.ping();
  const std::vector<int> kept = engine_connections(socket);
  for (int i = 0; i < 5; ++i)
    client.ping();
  // Exactly one new connection after the first ping means it stayed open after the answer.
  EXPECT_EQ(kept.size(), before + 1) << "the connection was not kept";
  // Five more pings must leave the same set of descriptors, so they all went over the kept
  // connection.
  EXPECT_EQ(engine_connections(socket), kept) << "the kept connection was not reused";
  for (const int fd : kept) {
    // Without FD_CLOEXEC, a program started by exec would inherit the connection to the engine.
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << "connection " << fd << " would be inherited";
  }
}

// The registry behind basic authentication: a pull with the credentials file works, without
// it (or with a wrong password) the engine's refusal comes back, and no message carries the
// password.
TEST_F(DockerEngine, PullsFromARegistryThatWantsALogin) {
  if (testing::kAuthRegistry.empty()) GTEST_SKIP() << "no registry with authentication";
  const std::string user = testing::env_or("TOLVAN_TEST_REGISTRY_USER", "");
  const std::string password = testing::env_or("TOLVAN_TEST_REGISTRY_PASSWORD", "");
  // A tag of its own, made through the registry without authentication (same storage).
  const std::string fresh = testing::fresh_registry_tag();
  ASSERT_FALSE(fresh.empty()) << "cannot tag an image in the local registry";
  // Replaces the plain registry prefix of the fresh tag with the authenticated registry's, keeping
  // repository and tag: a tag kRegistry + "/r:t" becomes kAuthRegistry + "/r:t".
  const std::string image = testing::kAuthRegistry + fresh.substr(testing::kRegistry.size());
  tolvan::testing::TempDir config;
  const auto with_login = [&](const std::string& pass) {
    // The "auth" entry is base64 of "user:password", the form the engine's credential files use.
    config.write("config.json", R"({"auths":{")" + testing::kAuthRegistry + R"(":{"auth":")" +
                                    base64_encode(user + ":" + pass) + R"("}}})");
  };
  // Points DOCKER_CONFIG at the temporary directory, so the pulls below read the config.json
  // written there.
  const tolvan::testing::ScopedEnv docker_config("DOCKER_CONFIG", config.path().c_str());
  try {
    // Clears any copy left by an earlier run; an error, such as the image being absent, is
    // ignored.
    client_->remove_image(image);
  } catch (const Error&) {
  }

  // Two refused cases: an empty config with no credentials, and the right user with a wrong
  // password.
  for (const std::string& pass : {std::string(), password + "x"}) {
    if (pass.empty()) {
      config.write("config.json", "{}");
    } else {
      with_login(pass);
    }
    try {
      client_->pull(image);
      FAIL() << "pulled without the right credentials";
    } catch (const ApiError& e) {
      const std::string message = e.what();
      // The refusal must mention authentication in some letter case and must never echo the real
      // password.
      EXPECT_NE(to_lower(message).find("auth"), std::string::npos) << message;
      EXPECT_EQ(message.find(password), std::string::npos) << message;
    }
  }
  with_login(password);
  client_->pull(image);
  EXPECT_TRUE(client_->inspect_image(image).at("Id").truthy());
  client_->remove_image(image);
  RunOptions o = options("echo from a private registry");
  o.image = image;
  // The image was just removed, so run must pull it again with the login.
  const Container c = client_->run(o);  // pulls it again, logged in
  ContainerGuard guard(*client_, c.id);
  EXPECT_EQ(client_->wait(c.id).at("StatusCode"), Value(0));
  EXPECT_EQ(client_->logs(c.id, LogStream::Stdout), "from a private registry\n");
  client_->remove(c.id, true);
  client_->remove_image(image);
}

}  // namespace
}  // namespace tolvan::docker
