/*
 * Pulls container images for aliases at three moments: at startup, after a configuration reload,
 * and just before a run. Each pass first works out which images are due from the effective refresh
 * and prefetch policies, and only then obtains a Docker client through a Connect callback, so no
 * client is made when nothing is due. Every pull goes through counted_pull, which reports success
 * or failure to the observer set by set_pull_observer under a shared mutex. The startup and reload
 * passes return error messages to the caller, while the pre-run refresh never throws and returns
 * elapsed seconds.
 */
#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "docker/docker.h"
#include "fetcher/fetcher.h"
#include "value/log.h"
#include "value/value.h"

namespace tolvan::fetcher {
namespace {

// Grace given to an abandoned per-run pull beyond the caller's limit, so the pull's own time
// limit does not race the bounded wait; the worker then ends by itself.
constexpr double kAbandonedPullGraceSeconds = 5.0;

log::Logger& logger() {
  return log::get_logger("tolvan");
}

// Makes the client a pull pass uses, once the pass knows some image is due.
using Connect = std::function<std::shared_ptr<docker::Client>()>;

// An empty pointer means a client is built from the environment each time the callback runs;
// otherwise the given client is returned every time.
Connect connect_with(std::shared_ptr<docker::Client> client) {
  if (client) return [client = std::move(client)] { return client; };
  return [] { return docker::Client::from_env(); };
}

// Captures the engine by reference, so it must outlive the returned callback.
Connect connect_with(EngineClient& engine) {
  return [&engine] { return engine.get(); };
}

bool is_container_with_image(const Value& alias) {
  const Value* type = alias.find("type");
  if (type == nullptr || !type->is_string() || type->as_string() != "container") return false;
  const Value* image = alias.find("image");
  return image != nullptr && image->truthy();
}

std::string image_of(const Value& alias) {
  return to_text(alias.at("image"));
}

// Joins alias names with ", " in order and ignores the changed flag, e.g. {("a",true),("b",false)}
// gives "a, b".
std::string join_names(const std::vector<std::pair<std::string, bool>>& entries) {
  std::string names;
  for (const auto& [name, changed] : entries) {
    if (!names.empty()) names += ", ";
    names += name;
  }
  return names;
}

// Insertion-ordered map from image reference to its value; the lists here are small.
template <typename T>
T& slot(std::vector<std::pair<std::string, T>>& list, const std::string& image) {
  // A linear search keeps first-insertion order, so images are pulled in the order they first
  // appear; a missing image gets a default-constructed value.
  for (auto& entry : list) {
    if (entry.first == image) return entry.second;
  }
  list.emplace_back(image, T{});
  return list.back().second;
}

std::string timeout_text(const Value& timeout) {
  return to_text(timeout);
}

std::mutex& observer_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::function<void(bool)>& pull_observer() {
  static std::function<void(bool)> observer;
  return observer;
}

// Runs the observer under the lock and swallows anything it throws, so reporting never alters a
// pull's outcome.
void notify_pull(bool success) noexcept {
  try {
    std::lock_guard lock(observer_mutex());
    if (pull_observer()) pull_observer()(success);
  } catch (...) {
  }
}

// One pull by the policy, told to the observer whatever its outcome.
void counted_pull(const docker::Client& client, const std::string& image,
                  std::optional<double> timeout = {}) {
  // The failure is reported first, then the original exception is rethrown for the caller.
  try {
    client.pull(image, timeout);
  } catch (...) {
    notify_pull(false);
    throw;
  }
  notify_pull(true);
}

}  // namespace

// Replaces any previous observer; an empty function stops notifications.
void set_pull_observer(std::function<void(bool success)> observer) {
  std::lock_guard lock(observer_mutex());
  pull_observer() = std::move(observer);
}

namespace detail {

// Only ImageNotFound counts as absent; any other error from inspect_image propagates.
bool image_exists_locally(const docker::Client& client, const std::string& image) {
  try {
    client.inspect_image(image);
    return true;
  } catch (const docker::ImageNotFound&) {
    return false;
  }
}

}  // namespace detail

namespace {

std::vector<std::string> startup_pull_with(const Sequence& aliases, const Value& refresh_default,
                                           const Value& prefetch_default, const Connect& connect) {
  // Maps each image to "prefetch" or "refresh", with prefetch winning when aliases sharing an
  // image disagree: alias A with refreshImage on-start sets image x to refresh, then alias B with
  // prefetchImage on-config-change on x overwrites it to prefetch.
  std::vector<std::pair<std::string, std::string>> image_mode;
  for (const Value& alias : aliases) {
    if (!is_container_with_image(alias)) continue;
    const std::string image = image_of(alias);
    const std::string prefetch = effective_prefetch_image(alias, prefetch_default);
    const std::string refresh = effective_refresh_image(alias, refresh_default);
    if (prefetch == "on-start" || prefetch == "on-config-change") {
      slot(image_mode, image) = "prefetch";
      continue;
    }
    if (refresh != "on-start") continue;
    std::string& mode = slot(image_mode, image);
    if (mode != "prefetch") mode = "refresh";
  }
  if (image_mode.empty()) return {};

  std::shared_ptr<docker::Client> client;
  try {
    client = connect();
  } catch (const std::exception& e) {
    // A connection failure becomes the only error and no image is attempted.
    return {std::string("Cannot reach Docker to refresh/prefetch images at startup: ") + e.what()};
  }

  std::vector<std::string> errors;
  for (const auto& [image, mode] : image_mode) {
    // Refresh only updates images already present locally; prefetch pulls regardless.
    if (mode == "refresh" && !detail::image_exists_locally(*client, image)) continue;
    try {
      counted_pull(*client, image);
      logger().info("Pulled image " + quote_literal(image) + " at startup (" + mode + ")");
    } catch (const std::exception& e) {
      const std::string action = mode == "prefetch" ? "prefetch" : "refresh";
      // A failed pull is recorded and the remaining images are still tried.
      errors.push_back("Failed to " + action + " image " + quote_literal(image) +
                       " at startup: " + e.what());
    }
  }
  return errors;
}

std::vector<std::string> reload_pull_with(const Mapping& previous_aliases,
                                          const Mapping& new_aliases, const Value& prefetch_default,
                                          const Connect& connect) {
  struct Changed {
    std::string name;
    std::string image;
    bool image_changed;
  };
  std::vector<Changed> changed;
  for (const auto& [name_value, new_cfg] : new_aliases) {
    if (!is_container_with_image(new_cfg)) continue;
    // Only aliases whose effective prefetch policy is on-config-change count, and only if new or
    // their configuration differs from before.
    if (effective_prefetch_image(new_cfg, prefetch_default) != "on-config-change") continue;
    const Value* old_cfg = previous_aliases.find(name_value);
    const bool is_new = old_cfg == nullptr || old_cfg->is_null();
    if (!is_new && *old_cfg == new_cfg) continue;
    // True for new aliases or a different image; only these make a failure blocking. An alias
    // whose other settings changed but image stayed the same has a failed prefetch logged without
    // an error returned.
    const bool image_changed = is_new || old_cfg->get_or("image", Value()) != new_cfg.at("image");
    changed.push_back({to_text(name_value), image_of(new_cfg), image_changed});
  }
  if (changed.empty()) return {};

  std::shared_ptr<docker::Client> client;
  try {
    client = connect();
  } catch (const std::exception& e) {
    const std::string message =
        std::string("Cannot reach Docker to prefetch changed alias images: ") + e.what();
    logger().error(message);
    const bool blocking = std::any_of(changed.begin(), changed.end(),
                                      [](const Changed& c) { return c.image_changed; });
    // Unreachable Docker is returned to the caller only when some alias's image changed; it is
    // logged either way.
    if (blocking) return {message};
    return {};
  }

  // Groups aliases by image so each image is pulled once, keeping each alias's changed flag for
  // the blocking decision.
  std::vector<std::pair<std::string, std::vector<std::pair<std::string, bool>>>> images_to_pull;
  for (const Changed& c : changed)
    slot(images_to_pull, c.image).emplace_back(c.name, c.image_changed);

  std::vector<std::string> errors;
  for (const auto& [image, entries] : images_to_pull) {
    const std::string names = join_names(entries);
    try {
      counted_pull(*client, image);
      logger().info("Prefetched image " + quote_literal(image) + " for alias(es) " + names +
                    " after configuration change");
    } catch (const std::exception& e) {
      const std::string message = "Failed to prefetch image " + quote_literal(image) +
                                  " for alias(es) " + names + ": " + e.what();
      logger().error(message);
      const bool blocking = std::any_of(entries.begin(), entries.end(),
                                        [](const auto& entry) { return entry.second; });
      if (blocking) errors.push_back(message);
    }
  }
  return errors;
}

}  // namespace

std::vector<std::string> startup_pull(const Sequence& aliases, const Value& refresh_default,
                                      const Value& prefetch_default,
                                      std::shared_ptr<docker::Client> client) {
  return startup_pull_with(aliases, refresh_default, prefetch_default,
                           connect_with(std::move(client)));
}

std::vector<std::string> startup_pull(const Sequence& aliases, const Value& refresh_default,
                                      const Value& prefetch_default, EngineClient& engine) {
  return startup_pull_with(aliases, refresh_default, prefetch_default, connect_with(engine));
}

std::vector<std::string> reload_pull(const Mapping& previous_aliases, const Mapping& new_aliases,
                                     const Value& prefetch_default,
                                     std::shared_ptr<docker::Client> client) {
  return reload_pull_with(previous_aliases, new_aliases, prefetch_default,
                          connect_with(std::move(client)));
}

std::vector<std::string> reload_pull(const Mapping& previous_aliases, const Mapping& new_aliases,
                                     const Value& prefetch_default, EngineClient& engine) {
  return reload_pull_with(previous_aliases, new_aliases, prefetch_default, connect_with(engine));
}

double refresh_before_run(const std::shared_ptr<docker::Client>& client, const Value& alias_cfg,
                          const Value& refresh_default, const Value& timeout) noexcept {
  // Returns seconds spent, or 0.0 when the alias has no image or its policy is not "always"; pull
  // problems are logged rather than thrown.
  try {
    const Value* image_value = alias_cfg.find("image");
    if (image_value == nullptr || !image_value->truthy()) return 0.0;
    if (effective_refresh_image(alias_cfg, refresh_default) != "always") return 0.0;
    const std::string image = to_text(*image_value);
    const auto start = std::chrono::steady_clock::now();
    auto elapsed = [start] {
      return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    // A non-number, NaN or negative timeout becomes 0, so the caller abandons the pull at once
    // unless it already finished; infinity means wait indefinitely.
    double limit = timeout.is_number() ? timeout.as_float() : 0.0;
    if (std::isnan(limit) || limit < 0.0) limit = 0.0;
    const auto log_failure = [&image](const std::string& what) {
      logger().error("Image refresh (pull) failed for " + quote_literal(image) + ": " + what +
                     "; running with existing/implicit image");
    };
    const auto log_timeout = [&image, &timeout] {
      logger().error("Image refresh (pull) for " + quote_literal(image) + " timed out after " +
                     timeout_text(timeout) + "s; running with existing/implicit image");
    };
    if (!client) {
      log_failure("no container engine client");
      return elapsed();
    }

    // One worker of its own: a hanging registry can hold the worker, never the caller.
    auto outcome = std::make_shared<std::promise<void>>();
    std::future<void> done = outcome->get_future();
    // The worker's own limit exceeds the wait by the grace, e.g. a limit of 30 gives 35, so a
    // detached worker still stops by itself; an infinite limit passes no timeout.
    const double pull_limit = std::isinf(limit) ? limit : limit + kAbandonedPullGraceSeconds;
    std::thread worker([client, image, outcome, pull_limit] {
      try {
        if (std::isinf(pull_limit))
          counted_pull(*client, image);
        else
          counted_pull(*client, image, pull_limit);
        outcome->set_value();
      } catch (...) {
        outcome->set_exception(std::current_exception());
      }
    });
    // With an infinite limit the wait is skipped and the join below blocks until the pull ends.
    const bool finished =
        std::isinf(limit) ||
        done.wait_for(std::chrono::duration<double>(limit)) == std::future_status::ready;
    if (!finished) {
      worker.detach();  // abandoned: its outcome is ignored
      log_timeout();
      return elapsed();
    }
    worker.join();
    try {
      done.get();
    } catch (const docker::Timeout&) {
      log_timeout();
    } catch (const std::exception& e) {
      log_failure(e.what());
    }
    return elapsed();
  } catch (const std::exception& e) {
    // Only resource exhaustion (no thread, no memory) gets here; the run goes on regardless.
    logger().error(std::string("Image refresh (pull) could not run: ") + e.what());
    return 0.0;
  }
}

}  // namespace tolvan::fetcher
