/*
 * Writes captured stdout and stderr into LogDir according to stream entries, which are mappings
 * with "stream" and optional "filename" and "flatten" keys. For each entry, the matching capture
 * is picked and skipped if absent or empty; a destination relative to LogDir is then built under
 * the correlation ID's name and passed to write_file. A failure is logged on the "tolvan" logger,
 * and the remaining entries are still written. preserve_spooled_streams follows the same path for
 * captures held either in memory or behind an open file descriptor.
 */
#include <string>

#include "preserve/internal/files.h"
#include "preserve/preserve.h"
#include "value/log.h"

namespace tolvan::preserve {

namespace detail {

// A non-null, non-empty "filename" wins. Otherwise the name is the stream plus ".log"; for
// example, "stderr" gives "stderr.log".
std::string stream_filename(const Value& entry) {
  if (const Value* filename = entry.find("filename"); filename != nullptr && !filename->is_null()) {
    std::string text = to_text(*filename);
    if (!text.empty()) return text;
  }
  return to_text(entry.at("stream")) + ".log";
}

// Flatten puts "id_filename" directly in log_dir; otherwise the file goes to log_dir/id/filename.
// Callers pass "" for log_dir, which yields a path relative to LogDir.
std::string stream_dest_path(const std::string& filename, bool flatten, const std::string& log_dir,
                             const std::string& correlation_id) {
  if (flatten) return join_path(log_dir, correlation_id + "_" + filename);
  return join_path(join_path(log_dir, correlation_id), filename);
}

}  // namespace detail

void preserve_streams(const Sequence& entries, const std::optional<std::string>& captured_stdout,
                      const std::optional<std::string>& captured_stderr, const Value& log_dir,
                      std::string_view correlation_id) {
  // With no entries, the function returns before LogDir is resolved.
  if (entries.empty()) return;
  const std::string dir = resolve_log_dir(log_dir);
  const std::string cid = detail::log_name_for(correlation_id);
  for (const Value& entry : entries) {
    const std::string stream = to_text(entry.at("stream"));
    // Pointing at the caller's optional avoids a copy. Any stream name other than stdout or stderr
    // leaves it null, and that entry is skipped.
    const std::optional<std::string>* content = nullptr;
    if (stream == "stdout") content = &captured_stdout;
    if (stream == "stderr") content = &captured_stderr;
    if (content == nullptr || !content->has_value() || (*content)->empty()) continue;

    const Value* flatten = entry.find("flatten");
    // The destination is built relative to LogDir so that write_file receives LogDir and the path
    // below it separately. The full dest is used only in the error message.
    const std::string rel = detail::stream_dest_path(
        detail::stream_filename(entry), flatten != nullptr && flatten->truthy(), "", cid);
    const std::string dest = join_path(dir, rel);
    // Invalid UTF-8 is replaced before writing, so the file always holds valid text.
    const std::string error = write_file(dir, rel, utf8_replace_invalid(**content));
    if (!error.empty()) {
      log::get_logger("tolvan").error("Stream preserve failed: failed to preserve " + stream +
                                      " to " + quote_literal(dest) + ": " + error);
    }
  }
}

void preserve_spooled_streams(const Sequence& entries,
                              const std::optional<SpooledStream>& captured_stdout,
                              const std::optional<SpooledStream>& captured_stderr,
                              const Value& log_dir, std::string_view correlation_id) {
  if (entries.empty()) return;
  const std::string dir = resolve_log_dir(log_dir);
  const std::string cid = detail::log_name_for(correlation_id);
  for (const Value& entry : entries) {
    const std::string stream = to_text(entry.at("stream"));
    const std::optional<SpooledStream>* content = nullptr;
    if (stream == "stdout") content = &captured_stdout;
    if (stream == "stderr") content = &captured_stderr;
    if (content == nullptr || !content->has_value() || (*content)->size == 0) continue;

    const Value* flatten = entry.find("flatten");
    const std::string rel = detail::stream_dest_path(
        detail::stream_filename(entry), flatten != nullptr && flatten->truthy(), "", cid);
    const std::string dest = join_path(dir, rel);
    const SpooledStream& s = **content;
    // A capture spooled to a descriptor is copied from fd for size bytes without UTF-8
    // replacement. An in-memory capture is replaced first, as in preserve_streams.
    const std::string error = s.fd >= 0 ? write_file_from(dir, rel, s.fd, s.size)
                                        : write_file(dir, rel, utf8_replace_invalid(s.memory));
    if (!error.empty()) {
      log::get_logger("tolvan").error("Stream preserve failed: failed to preserve " + stream +
                                      " to " + quote_literal(dest) + ": " + error);
    }
  }
}

}  // namespace tolvan::preserve
