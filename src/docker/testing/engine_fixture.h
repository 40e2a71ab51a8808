#pragma once

// Fixture for tests against the real container engine named by DOCKER_HOST. Without an engine
// the tests are skipped, unless TOLVAN_REQUIRE_ENGINE=1, where a missing engine fails them.
// The engine is expected to hold the local image kLocalImage and to reach a registry
// (kRegistry) holding kRegistryImage; containers get network mode "none". For tests only.

#include <cstdlib>
#include <memory>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "docker/docker.h"
#include "docker/internal/http.h"

namespace tolvan::docker::testing {

inline constexpr const char* kLocalImage = "localhost/gwtest-busybox:latest";
inline constexpr const char* kRegistryRepo = "gwtest-busybox";

/// An environment variable, or `fallback` when it is unset or empty.
inline std::string env_or(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::string(v) : std::string(fallback);
}

/// The test engine's registry without authentication (TOLVAN_TEST_REGISTRY, host:port).
inline const std::string kRegistry = env_or("TOLVAN_TEST_REGISTRY", "127.0.0.1:5000");
/// The same content behind basic authentication (TOLVAN_TEST_AUTH_REGISTRY), with the user
/// and password of TOLVAN_TEST_REGISTRY_USER and TOLVAN_TEST_REGISTRY_PASSWORD; empty when
/// the engine was started without one.
inline const std::string kAuthRegistry = env_or("TOLVAN_TEST_AUTH_REGISTRY", "");
inline const std::string kRegistryImage = kRegistry + "/" + kRegistryRepo + ":latest";

/// A name no other test run uses.
inline std::string unique_name(const std::string& prefix) {
  std::random_device rd;
  return prefix + std::to_string(rd()) + std::to_string(rd());
}

/// An image reference in the local registry that no engine has pulled yet: a fresh tag of
/// kRegistryImage, made by copying its manifest inside the registry. Empty on failure.
inline std::string fresh_registry_tag() {
  const std::string tag = unique_name("t");
  Settings settings;
  settings.host = "tcp://" + kRegistry;
  detail::Endpoint endpoint = detail::engine_endpoint(settings);
  endpoint.prefix.clear();  // the registry's API, not the engine's
  detail::ConnectionPool registry(settings, endpoint);
  detail::HttpCall get;
  get.method = "GET";
  get.path = "/v2/" + std::string(kRegistryRepo) + "/manifests/latest";
  get.headers = {
      "Accept: application/vnd.oci.image.manifest.v1+json, "
      "application/vnd.docker.distribution.manifest.v2+json"};
  get.total_timeout = 30;
  try {
    const detail::HttpReply manifest = registry.perform(get);
    if (manifest.status != 200 || manifest.content_type.empty()) return {};
    detail::HttpCall put;
    put.method = "PUT";
    put.path = "/v2/" + std::string(kRegistryRepo) + "/manifests/" + tag;
    put.body = manifest.body;
    put.content_type = manifest.content_type;
    put.total_timeout = 30;
    if (registry.perform(put).status != 201) return {};
  } catch (const Error&) {
    return {};
  }
  return kRegistry + "/" + kRegistryRepo + ":" + tag;
}

/// A reference in the local registry that does not exist there.
inline std::string absent_registry_image() {
  return kRegistry + "/" + kRegistryRepo + ":" + unique_name("absent");
}

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* host = std::getenv("DOCKER_HOST");
    const char* require = std::getenv("TOLVAN_REQUIRE_ENGINE");
    const bool required = require != nullptr && std::string(require) == "1";
    std::string why;
    if (host == nullptr || *host == '\0') {
      why = "DOCKER_HOST is not set";
    } else {
      try {
        client_ = Client::from_env();
      } catch (const Error& e) {
        why = e.what();
      }
    }
    if (why.empty()) return;
    if (required) {
      FAIL() << "TOLVAN_REQUIRE_ENGINE=1 but no container engine: " << why;
    }
    GTEST_SKIP() << "no container engine: " << why;
  }

  /// A short-lived container's options: the local test image, no network.
  static RunOptions options(std::string command) {
    RunOptions o;
    o.image = kLocalImage;
    o.command = std::move(command);
    o.network_mode = "none";
    return o;
  }

  std::shared_ptr<Client> client_;
};

/// Removes the container when the test ends, whatever happened.
class ContainerGuard {
 public:
  ContainerGuard(const Client& client, std::string id) : client_(client), id_(std::move(id)) {}
  ~ContainerGuard() {
    try {
      client_.remove(id_, true);
    } catch (const Error&) {
      // already gone
    }
  }
  ContainerGuard(const ContainerGuard&) = delete;
  ContainerGuard& operator=(const ContainerGuard&) = delete;

 private:
  const Client& client_;
  std::string id_;
};

}  // namespace tolvan::docker::testing
