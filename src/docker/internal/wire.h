#pragma once

// Pieces of the engine's wire formats, kept apart from the transport so they can be tested on
// their own. Internal to the docker library and its tests.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tolvan::docker::detail {

/// Log frames: an 8-byte header (stream type, three zero bytes, big-endian payload length)
/// followed by the payload. Chunks may split frames anywhere, headers included.
class LogDemuxer {
 public:
  /// `stream_type`: 1 for stdout, 2 for stderr.
  explicit LogDemuxer(int stream_type) : stream_type_(stream_type) {}

  void feed(std::string_view chunk);
  /// The wanted stream's payload received so far.
  const std::string& output() const { return output_; }
  std::string take() { return std::move(output_); }
  /// True when the input so far ends inside a frame.
  bool incomplete() const { return header_fill_ != 0 || remaining_ != 0; }

 private:
  int stream_type_;
  std::string output_;
  unsigned char header_[8] = {};
  std::size_t header_fill_ = 0;
  std::size_t remaining_ = 0;  // payload bytes left in the current frame
  bool keep_ = false;          // whether the current frame's payload is wanted
};

/// "repo[:tag]" or "repo@digest" as the pull's fromImage and tag; tag "latest" when the
/// reference names none. A colon before the last slash belongs to a registry port.
std::pair<std::string, std::string> split_image_reference(std::string_view image);

/// The first error reported in a pull's progress stream (JSON objects, one per line), from
/// "error" or else "errorDetail.message"; nullopt when the stream reports none.
std::optional<std::string> pull_stream_error(std::string_view body);

/// The engine's message from an error response body ("message" of a JSON object), or the
/// trimmed body, or "HTTP <status>" when it is empty.
std::string engine_message(int status, std::string_view body);

/// True when a 404 from container create means the image is missing (not, say, a network).
bool is_missing_image_message(std::string_view message);

/// Percent-encoding of a query value or path segment; `keep` lists extra characters left as is.
std::string url_encode(std::string_view text, std::string_view keep = "");

/// Log frames, or the raw bytes of a container with a terminal: decided by the first bytes
/// (a frame header is a stream type 0 to 2 and three zero bytes), so the framing needs no
/// inspect of the container and an engine that frames terminal output anyway still works.
class LogReader {
 public:
  explicit LogReader(int stream_type) : demux_(stream_type) {}
  void feed(std::string_view chunk);
  /// The wanted stream's content; call once the body has ended.
  std::string finish();

 private:
  LogDemuxer demux_;
  std::string start_;  // first bytes, kept until the framing is known
  int framing_ = 0;    // 0 undecided, 1 frames, 2 raw
  std::string raw_;
};

/// Registry credentials from a Docker-style config.json.
struct RegistryCredentials {
  std::string server;  // the registry as the image names it ("docker.io" for Docker Hub)
  std::string username;
  std::string password;
  std::string identity_token;
};

/// The registry an image reference pulls from: its first path component when that names a
/// host (has a dot or a port, or is "localhost"), else "docker.io".
std::string registry_of(std::string_view image);

/// $DOCKER_CONFIG/config.json, else ~/.docker/config.json of the current user; "" when there
/// is no home directory.
std::string credentials_file();

/// The "auths" entry for `registry` in the config file ("auth" as base64 of user:password,
/// or "username" and "password", or "identitytoken"); keys match with or without a scheme
/// and path, and Docker Hub under any of its names. nullopt when the file or the entry does
/// not exist. Throws Error for an unreadable or malformed file; the message never contains
/// the file's content.
std::optional<RegistryCredentials> find_credentials(const std::string& config_path,
                                                    std::string_view registry);

/// The X-Registry-Auth header value: the credentials as JSON, base64 (URL-safe, padded).
std::string registry_auth_header(const RegistryCredentials& credentials);

}  // namespace tolvan::docker::detail
