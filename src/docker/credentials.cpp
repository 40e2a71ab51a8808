#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "docker/docker.h"
#include "docker/internal/wire.h"
#include "value/codec.h"
#include "value/files.h"
#include "value/json.h"
#include "value/value.h"

namespace tolvan::docker {
namespace {

// The one name that every Docker Hub alias and every reference without a registry part resolve to.
constexpr std::string_view kDockerHub = "docker.io";

// Uses a non-empty HOME first, then the password database entry of the effective user. Returns an
// empty string when neither gives a directory, and credentials_file then reports that there is no
// file.
std::string home_directory() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') return home;
  // Scratch space that getpwuid_r fills with the entry's strings. An entry that does not fit makes
  // the call return non-zero, and the function then returns an empty string.
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr) {
    return found->pw_dir;
  }
  return {};
}

// "https://host:port/v1/" -> "host:port"; Docker Hub's many names -> "docker.io".
std::string normalise_registry(std::string_view key) {
  for (std::string_view scheme : {"https://", "http://"}) {
    if (key.starts_with(scheme)) key.remove_prefix(scheme.size());
  }
  // When there is no slash, find returns npos and substr keeps the whole remaining key.
  key = key.substr(0, key.find('/'));
  // Lower-casing makes the comparison case-insensitive, so "Registry.Example:443" and
  // "registry.example:443" are the same registry.
  const std::string host = to_lower(key);
  if (host == "index.docker.io" || host == "registry-1.docker.io" || host == "docker.io") {
    return std::string(kDockerHub);
  }
  return host;
}

// Returns empty both when the field is absent and when it is not a string, so callers cannot tell
// the two apart.
std::string text_field(const Value& entry, const char* name) {
  const Value* v = entry.find(name);
  return v != nullptr && v->is_string() ? v->as_string() : std::string();
}

}  // namespace

namespace detail {

std::string registry_of(std::string_view image) {
  // The tag or digest is split off first, so the colon in "busybox:1.36" is not taken for a
  // registry port.
  const std::string repo = split_image_reference(image).first;
  const std::size_t slash = repo.find('/');
  if (slash == std::string::npos) return std::string(kDockerHub);
  const std::string first = repo.substr(0, slash);
  if (first.find_first_of(".:") == std::string::npos && first != "localhost") {
    return std::string(kDockerHub);
  }
  return normalise_registry(first);
}

// DOCKER_CONFIG names a directory, and config.json is appended to it; an empty value is ignored.
// Returns empty when no home directory is known.
std::string credentials_file() {
  const char* dir = std::getenv("DOCKER_CONFIG");
  if (dir != nullptr && *dir != '\0') return (std::filesystem::path(dir) / "config.json").string();
  const std::string home = home_directory();
  if (home.empty()) return {};
  return (std::filesystem::path(home) / ".docker" / "config.json").string();
}

// A missing file or an empty path means an anonymous pull (nullopt). A file that exists but cannot
// be read or parsed throws Error instead.
std::optional<RegistryCredentials> find_credentials(const std::string& config_path,
                                                    std::string_view registry) {
  if (config_path.empty()) return std::nullopt;
  std::error_code ec;
  // The error_code overload does not throw, so a failing check counts as an absent file.
  if (!std::filesystem::exists(config_path, ec)) return std::nullopt;
  // No size limit of its own: the file is the operator's.
  const TextFile file = read_text_file(config_path, std::numeric_limits<std::size_t>::max());
  if (file.error != 0) {
    throw Error("cannot read the registry credentials file " + config_path + ": " +
                std::strerror(file.error));
  }
  Value config;
  try {
    config = parse_json(file.text);
  } catch (const JsonError&) {
    // The reader's description could quote the file's content, and so a secret.
    throw Error("the registry credentials file " + config_path + " is not valid JSON");
  }
  // A file without an "auths" mapping, for example one holding only "credsStore", yields nullopt.
  const Value* auths = config.is_mapping() ? config.find("auths") : nullptr;
  if (auths == nullptr || !auths->is_mapping()) return std::nullopt;

  const std::string wanted = normalise_registry(registry);
  const Value* entry = nullptr;
  // Every key with a mapping value is normalised and compared. The last equivalent key seen is
  // kept, but a key spelled exactly like the requested registry ends the scan, so it wins.
  for (const auto& [key, value] : auths->as_mapping()) {
    if (!key.is_string() || !value.is_mapping()) continue;
    if (normalise_registry(key.as_string()) != wanted) continue;
    entry = &value;
    if (key.as_string() == registry) break;  // an exact key wins over an equivalent one
  }
  if (entry == nullptr) return std::nullopt;

  RegistryCredentials found;
  // The server is the registry as requested, not the key found in the file.
  found.server = std::string(registry);
  found.identity_token = text_field(*entry, "identitytoken");
  const std::string auth = text_field(*entry, "auth");
  // A non-empty "auth" takes precedence over separate username and password fields.
  if (!auth.empty()) {
    // The decoded text is split at its first colon, so a password may hold colons: "alice:pa:ss"
    // gives user "alice" and password "pa:ss". A decode failure or a missing colon throws without
    // quoting the value.
    const std::optional<std::string> decoded = base64_decode(strip(auth));
    const std::size_t colon = decoded ? decoded->find(':') : std::string::npos;
    if (colon == std::string::npos) {
      throw Error("the registry credentials file " + config_path +
                  " has an unreadable \"auth\" for " + std::string(registry) +
                  " (expected base64 of user:password)");
    }
    found.username = decoded->substr(0, colon);
    found.password = decoded->substr(colon + 1);
  } else {
    found.username = text_field(*entry, "username");
    found.password = text_field(*entry, "password");
  }
  // An entry with nothing usable, such as {}, counts as having no credentials.
  if (found.username.empty() && found.password.empty() && found.identity_token.empty()) {
    return std::nullopt;
  }
  return found;
}

// Empty fields are left out of the JSON document, while serveraddress is always set.
std::string registry_auth_header(const RegistryCredentials& credentials) {
  Mapping doc;
  if (!credentials.username.empty()) doc.set("username", credentials.username);
  if (!credentials.password.empty()) doc.set("password", credentials.password);
  if (!credentials.identity_token.empty()) doc.set("identitytoken", credentials.identity_token);
  doc.set("serveraddress", credentials.server);
  // URL-safe alphabet with padding, which is what the engines decode.
  std::string encoded = base64_encode(to_json(Value(std::move(doc))));
  // The standard base64 output is turned into the URL-safe alphabet; the padding is kept.
  for (char& c : encoded) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return encoded;
}

}  // namespace detail
}  // namespace tolvan::docker
