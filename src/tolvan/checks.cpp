// Checks run once before the service starts serving. Each returns its findings; the startup
// sequence decides what is fatal.

#include "tolvan/checks.h"

#include <arpa/inet.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "auth/auth.h"
#include "config/config.h"
#include "docker/docker.h"
#include "fetcher/fetcher.h"
#include "workspace/workspace.h"

namespace tolvan::service::detail {
namespace {

// True as soon as one alias holds a string "type" equal to "container"; an alias without "type",
// or with a non-string one, is skipped rather than treated as an error.
bool has_container_alias(const std::vector<Value>& aliases) {
  for (const Value& alias : aliases) {
    const Value* type = alias.find("type");
    if (type != nullptr && type->is_string() && type->as_string() == "container") return true;
  }
  return false;
}

// ---- OpenSSL helpers -----------------------------------------------------------------------

using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;
using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// The most recent OpenSSL error as text, and an empty queue for the next call.
std::string take_openssl_error(const char* fallback) {
  // Drains the whole error queue and keeps only the last code popped, so the returned text is the
  // newest error and the next OpenSSL call starts from an empty queue.
  unsigned long code = 0;
  unsigned long last = 0;
  while ((code = ERR_get_error()) != 0)
    last = code;
  // The queue was empty, so the caller's own description (for example "no certificate found")
  // stands in.
  if (last == 0) return fallback;
  char buf[256];
  // ERR_error_string_n truncates to the buffer and always terminates it, so 256 bytes bound the
  // message without overflow.
  ERR_error_string_n(last, buf, sizeof buf);
  return buf;
}

// The whole file as bytes; throws with the system's description when it cannot be read.
std::string read_file(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  // errno from fopen, such as ENOENT, gives texts like "No such file or directory" that the SSL
  // messages embed after the path.
  if (f == nullptr) throw std::runtime_error(std::strerror(errno));
  std::string data;
  char buf[8192];
  std::size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
    data.append(buf, n);
  // errno is captured before fclose, which could overwrite it, so a read error reports the
  // reader's own cause.
  const bool failed = std::ferror(f) != 0;
  const int err = errno;
  std::fclose(f);
  if (failed) throw std::runtime_error(std::strerror(err));
  return data;
}

X509Ptr load_certificate(const std::string& path) {
  const std::string pem = read_file(path);
  // Stale errors from earlier calls are cleared first; otherwise take_openssl_error could report
  // one of them instead of this parse failure.
  ERR_clear_error();
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  if (!bio) throw std::runtime_error(take_openssl_error("out of memory"));
  // Only the first PEM certificate in the file is read; a file without one, or with garbage, fails
  // here.
  X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free);
  if (!cert) throw std::runtime_error(take_openssl_error("no certificate found"));
  return cert;
}

// An encrypted key must fail at once instead of prompting for a password on the terminal.
int no_password(char*, int, int, void*) {
  // Returning -1 from the passphrase callback makes PEM_read_bio_PrivateKey fail on an encrypted
  // key, and the failure is reported like any unreadable key.
  return -1;
}

PkeyPtr load_private_key(const std::string& path) {
  const std::string pem = read_file(path);
  ERR_clear_error();
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  if (!bio) throw std::runtime_error(take_openssl_error("out of memory"));
  // The no_password callback keeps an encrypted key from blocking the check on a terminal prompt.
  PkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, no_password, nullptr), EVP_PKEY_free);
  if (!key) throw std::runtime_error(take_openssl_error("no private key found"));
  return key;
}

std::string public_key_der(EVP_PKEY* key) {
  unsigned char* der = nullptr;
  const int len = i2d_PUBKEY(key, &der);
  // An empty string means the key could not be encoded; validate_ssl counts an empty certificate
  // encoding as a mismatch.
  if (len <= 0) {
    ERR_clear_error();
    return {};
  }
  std::string out(reinterpret_cast<const char*>(der), static_cast<std::size_t>(len));
  OPENSSL_free(der);
  return out;
}

}  // namespace

std::optional<std::string> missing_config_warning(const std::string& config_path, bool is_default) {
  // An explicitly named file is never warned about here; check_configuration reports a missing
  // explicit file as an error before this is called.
  if (!is_default) return std::nullopt;
  struct stat st {};
  // lstat does not follow links, so even a dangling symbolic link at the default path counts as
  // present and suppresses the warning.
  if (::lstat(config_path.c_str(), &st) == 0) return std::nullopt;
  return "Config file not found: " + config_path + ". Starting with default settings.";
}

bool is_running_in_container(const Value& container_setting, const ContainerMarkers& markers) {
  return config::running_in_container(container_setting, markers.dockerenv, markers.containerenv,
                                      markers.env_name.c_str());
}

std::string container_mode_description(const Value& container_setting,
                                       const ContainerMarkers& markers) {
  // The explicit setting, when not null, decides over the marker files and environment variable;
  // see the ContainerChecks tests for which strings mean container.
  const char* env_label =
      is_running_in_container(container_setting, markers) ? "container" : "host";
  // "DETECTED" only when no setting is given at all; an empty string is still "configured".
  const char* source = container_setting.is_null() ? "DETECTED" : "configured";
  return std::string("Running on ") + env_label + " (" + source + ")";
}

std::optional<std::string> external_dir_startup_warning(const Value& container_setting,
                                                        const Value& external_dir,
                                                        const ContainerMarkers& markers) {
  // On the host the notice never applies, whatever ExternalDir holds.
  if (!is_running_in_container(container_setting, markers)) return std::nullopt;
  // A non-empty ExternalDir silences the notice; an empty string is not truthy and still triggers
  // it.
  if (external_dir.truthy()) return std::nullopt;
  return "Tolvan is running in a container but ExternalDir is not set; this is fine as long as "
         "no alias mounts a SharedDir-relative volume in a sibling container";
}

namespace {

// Why the engine named by the environment cannot be used; nullopt when it answers a ping.
std::optional<std::string> docker_socket_problem() noexcept {
  try {
    // from_env pings the engine; the client (and its connection) goes away right after.
    if (docker::Client::from_env() != nullptr) return std::nullopt;
    // A null client without an exception still counts as unreachable, with a fixed reason.
    return "no client";
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace

// Shares docker_socket_problem with validate_docker_socket, so both test the engine the same way;
// only the reason is dropped.
bool docker_socket_available() noexcept {
  return !docker_socket_problem();
}

std::vector<std::string> validate_docker_socket(const Value& container_setting,
                                                const std::vector<Value>& aliases,
                                                const ContainerMarkers& markers) {
  // The engine is contacted only after both cheap conditions hold, so a host setup or one without
  // container aliases never pings anything.
  if (!is_running_in_container(container_setting, markers)) return {};
  if (!has_container_alias(aliases)) return {};
  const std::optional<std::string> problem = docker_socket_problem();
  if (!problem) return {};
  // The engine's own reason follows on a line of its own: for a remote engine over TLS it is
  // the only useful part.
  return {
      "Tolvan is running in a container and at least one alias has type 'container', but "
      "the Docker socket is not reachable. Mount the Docker socket (e.g. -v "
      "/var/run/docker.sock:/var/run/docker.sock).",
      "Container engine: " + *problem};
}

std::vector<std::string> run_startup_fetcher(const std::vector<Value>& aliases,
                                             const Value& refresh_default,
                                             const Value& prefetch_default,
                                             fetcher::EngineClient& engine) {
  // Without container aliases the engine is not touched at all, whatever the refresh and prefetch
  // defaults are.
  if (!has_container_alias(aliases)) return {};
  try {
    // The aliases are copied into a Sequence because startup_pull takes that type, not the vector.
    return fetcher::startup_pull(Sequence(aliases.begin(), aliases.end()), refresh_default,
                                 prefetch_default, engine);
  } catch (const std::exception& e) {
    // Asking the engine whether an image is present failed for another reason than absence.
    return {std::string("Cannot check local images at startup: ") + e.what()};
  }
}

std::vector<std::string> validate_ssl(const std::string& cert_path, const std::string& key_path) {
  std::vector<std::string> errors;
  X509Ptr cert(nullptr, X509_free);
  PkeyPtr key(nullptr, EVP_PKEY_free);
  // Certificate and key are loaded independently, so a bad certificate does not hide a bad key;
  // both messages appear in that order.
  try {
    cert = load_certificate(cert_path);
  } catch (const std::exception& e) {
    errors.push_back("Cannot load SSL certificate " + cert_path + ": " + e.what());
  }
  try {
    key = load_private_key(key_path);
  } catch (const std::exception& e) {
    errors.push_back("Cannot load SSL private key " + key_path + ": " + e.what());
  }
  // Expiry and matching both need the certificate; without it only the load errors are returned.
  if (!cert) return errors;

  const ASN1_TIME* not_after = X509_get0_notAfter(cert.get());
  struct tm expiry {};
  // The expiry message is added only when the time also converts to a struct tm, since the text
  // embeds the formatted expiry; X509_cmp_current_time below zero means the expiry lies in the
  // past.
  if (not_after != nullptr && ASN1_TIME_to_tm(not_after, &expiry) == 1 &&
      X509_cmp_current_time(not_after) < 0) {
    char text[64];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &expiry);
    errors.push_back("SSL certificate " + cert_path + " has expired (expiry: " + text + ")");
  }
  // Leaves the error queue empty even when the expiry parse failed.
  ERR_clear_error();

  // The match test needs both parts, but an expired certificate has already been reported above,
  // so expiry and mismatch can both appear.
  if (!key) return errors;
  EVP_PKEY* cert_key = X509_get0_pubkey(cert.get());
  const std::string cert_der = cert_key != nullptr ? public_key_der(cert_key) : std::string();
  const std::string key_der = public_key_der(key.get());
  // Keys are compared by their DER public key encodings; an unencodable certificate key counts as
  // a mismatch rather than being skipped.
  if (cert_der.empty() || cert_der != key_der) {
    errors.push_back("SSL certificate " + cert_path + " and private key " + key_path +
                     " do not match");
  }
  ERR_clear_error();
  return errors;
}

std::pair<std::optional<std::string>, std::vector<std::string>> get_cert_info(
    const std::string& cert_path) {
  // Every failure, from reading the file to a bad name, ends in the catch-all below and yields
  // (nullopt, {}).
  try {
    X509Ptr cert = load_certificate(cert_path);
    std::optional<std::string> cn;
    const X509_NAME* subject = X509_get_subject_name(cert.get());
    // Starting at index -1 finds the first common name entry; any later ones are ignored.
    const int idx = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
    if (idx >= 0) {
      const ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, idx));
      unsigned char* utf8 = nullptr;
      const int len = ASN1_STRING_to_UTF8(&utf8, data);
      if (len < 0) throw std::runtime_error("bad common name");
      cn = std::string(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(len));
      OPENSSL_free(utf8);
    }

    std::vector<std::string> sans;
    using Names = std::unique_ptr<GENERAL_NAMES, void (*)(GENERAL_NAMES*)>;
    Names names(static_cast<GENERAL_NAMES*>(
                    X509_get_ext_d2i(cert.get(), NID_subject_alt_name, nullptr, nullptr)),
                [](GENERAL_NAMES* n) { GENERAL_NAMES_free(n); });
    // The names pointer is null when the certificate has no alternative name extension, which
    // leaves the list empty.
    for (int i = 0; names && i < sk_GENERAL_NAME_num(names.get()); ++i) {
      const GENERAL_NAME* name = sk_GENERAL_NAME_value(names.get(), i);
      // Only DNS and IP entries are kept, in certificate order; email, URI and other kinds are
      // skipped.
      if (name->type == GEN_DNS) {
        const ASN1_IA5STRING* dns = name->d.dNSName;
        sans.push_back("DNS:" +
                       std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(dns)),
                                   static_cast<std::size_t>(ASN1_STRING_length(dns))));
      } else if (name->type == GEN_IPADD) {
        const ASN1_OCTET_STRING* ip = name->d.iPAddress;
        const int len = ASN1_STRING_length(ip);
        // Four bytes are IPv4, sixteen IPv6; any other length is skipped instead of failing the
        // whole result.
        const int family = len == 4 ? AF_INET : len == 16 ? AF_INET6 : -1;
        char text[INET6_ADDRSTRLEN];
        if (family < 0 ||
            inet_ntop(family, ASN1_STRING_get0_data(ip), text, sizeof text) == nullptr) {
          continue;
        }
        sans.push_back(std::string("IP:") + text);
      }
    }
    ERR_clear_error();
    return {cn, sans};
  } catch (...) {
    ERR_clear_error();
    return {std::nullopt, {}};
  }
}

// ---- AuthDir and AliasDir ------------------------------------------------------------------

std::vector<std::string> load_auth(const config::Config& cfg, auth::Auth& auth) {
  try {
    // Problems reported by load_auth_config are returned as they are, before the emptiness test,
    // so an empty AuthDir with errors shows only those errors.
    std::vector<std::string> problems = auth.load_auth_config(cfg.get("AuthDir"));
    if (!problems.empty()) return problems;
  } catch (const std::exception& e) {
    return {e.what()};
  }
  // Users and public keys are alternatives: either alone satisfies the check.
  if (auth.users().empty() && auth.public_keys().empty()) {
    return {"No authentication configured: no users and no JWT public keys found in " +
            to_text(cfg.get("AuthDir")) + ". At least one form of authentication is required."};
  }
  return {};
}

std::pair<config::AliasSet, std::vector<std::string>> load_aliases(const config::Config& cfg) {
  try {
    auto loaded = cfg.load_aliases();
    // The "No aliases" message is added only when reading produced no errors, so it never hides
    // the real cause of an empty set.
    if (loaded.second.empty() && loaded.first.empty()) {
      loaded.second.push_back("No aliases configured in " + to_text(cfg.get("AliasDir")) +
                              ". At least one alias is required.");
    }
    return loaded;
  } catch (const std::exception& e) {
    // An exception becomes a single problem with an empty alias set, so the caller's count of
    // aliases is zero.
    return {config::AliasSet{}, {e.what()}};
  }
}

// ---- SharedDir and LogDir ------------------------------------------------------------------

std::vector<std::string> prepare_private_dirs(const Value& shared_dir, const Value& log_dir,
                                              bool create_missing) {
  std::vector<std::string> errors;
  const auto prepare = [&](const Value& configured, std::string_view fallback, mode_t mode,
                           std::string_view what) {
    // A null or empty setting falls back to the directory's default path.
    const std::string path = configured.truthy() ? to_text(configured) : std::string(fallback);
    struct stat st {};
    // Without create_missing only a truly absent path (ENOENT) is skipped; any other lstat failure
    // still goes to open_private_dir and is reported. errno is read only when lstat failed, thanks
    // to the short-circuit.
    if (!create_missing && ::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return;
    try {
      // Its exceptions map to messages: UnsafeDirError keeps its own text, filesystem errors give
      // the system description of their code, anything else its what().
      workspace::open_private_dir(path, mode, what);
    } catch (const workspace::UnsafeDirError& e) {
      errors.push_back(e.what());
    } catch (const std::filesystem::filesystem_error& e) {
      errors.push_back("Cannot prepare " + std::string(what) + " " + path + ": " +
                       e.code().message());
    } catch (const std::exception& e) {
      errors.push_back("Cannot prepare " + std::string(what) + " " + path + ": " + e.what());
    }
  };
  // SharedDir is prepared before LogDir, and a failure of one does not stop the other; messages
  // keep that order.
  prepare(shared_dir, config::kDefaultSharedDir, workspace::kSharedDirMode, "SharedDir");
  prepare(log_dir, config::kDefaultLogDir, kLogDirMode, "LogDir");
  return errors;
}

// ---- Descriptors ---------------------------------------------------------------------------

DescriptorLimit raise_descriptor_limit() noexcept {
  DescriptorLimit out;
  struct rlimit rl;
  // If the current limits cannot be read, every field stays 0.
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return out;
  out.before = out.soft = rl.rlim_cur;
  out.hard = rl.rlim_max;
  // Soft already equals hard: before and soft are reported equal and nothing is changed.
  if (rl.rlim_cur == rl.rlim_max) return out;
  // An unlimited hard limit still stops at the kernel's fs.nr_open.
  rlim_t target = rl.rlim_max;
  if (target == RLIM_INFINITY) {
    // 1024*1024 is the fallback when nr_open cannot be opened or does not parse as a number.
    unsigned long long nr_open = 1024 * 1024;
    if (std::FILE* f = std::fopen("/proc/sys/fs/nr_open", "re")) {
      if (std::fscanf(f, "%llu", &nr_open) != 1) nr_open = 1024 * 1024;
      std::fclose(f);
    }
    target = static_cast<rlim_t>(nr_open);
  }
  // Nothing is lowered: a target not above the current soft limit leaves it as it was.
  if (target <= rl.rlim_cur) return out;
  struct rlimit raised = rl;
  raised.rlim_cur = target;
  // Only the soft limit changes; on failure out.soft keeps the value read at the start.
  if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) out.soft = target;
  return out;
}

std::optional<std::string> descriptor_limit_warning(const Value& max_runs,
                                                    unsigned long long soft) {
  // A non-integer, zero or negative MaxConcurrentRuns gives no warning.
  if (!max_runs.is_int() || max_runs.as_int() < 1) return std::nullopt;
  const unsigned long long runs = static_cast<unsigned long long>(max_runs.as_int());
  // Example: 256 runs need 64 + 8 * 256 = 2112, so a soft limit of 1024 warns and 2112 does not.
  const unsigned long long need = DESCRIPTORS_BASE + DESCRIPTORS_PER_RUN * runs;
  if (soft >= need) return std::nullopt;
  return "The descriptor limit (RLIMIT_NOFILE) is " + std::to_string(soft) +
         ", but MaxConcurrentRuns " + std::to_string(runs) + " needs about " +
         std::to_string(need) +
         "; runs beyond the limit will fail. Raise the hard limit (LimitNOFILE= of the "
         "systemd unit, ulimit -Hn) or lower MaxConcurrentRuns.";
}

}  // namespace tolvan::service::detail
