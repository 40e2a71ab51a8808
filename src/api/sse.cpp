// Server-Sent Events of streamed runs.

#include "api/internal/sse.h"

#include <boost/beast/http/status.hpp>

#include "value/json.h"
#include "value/value.h"

namespace tolvan::api::detail {

namespace {

// Where to cut `bytes` for a piece of at most `limit` bytes: before the UTF-8 character that
// the limit would cut (at the limit itself when there is none to keep whole).
std::size_t cut_point(std::string_view bytes, std::size_t limit) {
  if (limit >= bytes.size()) return bytes.size();
  const auto continuation = [&](std::size_t i) {
    return (static_cast<unsigned char>(bytes[i]) & 0xC0) == 0x80;
  };
  std::size_t at = limit;
  // A UTF-8 character has at most three continuation bytes, so this steps back at most three. For
  // example, if `limit` lands on the A9 of "\xC3\xA9", the cut moves back one byte to C3 and the
  // whole character goes into the next piece.
  for (int back = 0; back < 3 && at > 0 && continuation(at); ++back)
    --at;
  // If the cut reached the start, or is still on a continuation byte after three steps, there is
  // no lead byte to keep whole, so the cut falls at `limit`.
  return at == 0 || continuation(at) ? limit : at;
}

void emit_line(const char* name, std::string_view line, std::string& out) {
  // The line has no CR or LF in it, so it fits in a single `data:` field. Invalid UTF-8 bytes are
  // replaced before framing.
  out += sse_event(name, utf8_replace_invalid(line));
}

}  // namespace

std::string sse_event(std::string_view name, std::string_view data) {
  std::string out;
  // The extra 16 bytes are exactly the fixed text: "event: " (7), "\ndata: " (7) and "\n\n" (2).
  out.reserve(name.size() + data.size() + 16);
  out += "event: ";
  out += name;
  out += "\ndata: ";
  out += data;
  out += "\n\n";
  return out;
}

// Keeps an unfinished line in `p` across calls, so a line split over several parts still becomes a
// single event. `p.after_cr` remembers a '\r' that ended the previous part, so a '\n' opening the
// next part is dropped rather than producing an empty line.
void EventWriter::feed_one(Pending& p, const char* name, std::string_view part, std::string& out) {
  for (std::size_t i = 0; i < part.size(); ++i) {
    const char c = part[i];
    if (p.after_cr) {
      p.after_cr = false;
      if (c == '\n') continue;  // the second half of "\r\n"
    }
    if (c == '\n' || c == '\r') {
      // Every CR or LF ends a line, including an empty one, and each line becomes its own event.
      emit_line(name, p.bytes, out);
      p.bytes.clear();
      p.after_cr = c == '\r';
      continue;
    }
    // Runs of ordinary bytes are taken whole.
    std::size_t end = part.find_first_of("\r\n", i);
    if (end == std::string_view::npos) end = part.size();
    p.bytes.append(part.substr(i, end - i));
    // `end` is past `i` because `c` is not a line ending. Setting `i` to `end - 1` lets the loop's
    // `++i` land on the ending, or past the end of `part`.
    i = end - 1;
    // Overlong lines are emitted in pieces of at most `kMaxLine` bytes as they accumulate, so the
    // pending buffer stays bounded.
    while (p.bytes.size() > kMaxLine) {
      const std::size_t n = cut_point(p.bytes, kMaxLine);
      emit_line(name, std::string_view(p.bytes).substr(0, n), out);
      p.bytes.erase(0, n);
    }
  }
}

std::string EventWriter::feed(executor::OutputStream stream, std::string_view part) {
  std::string out;
  // A single lock covers both pending lines, so each call's events come out contiguous.
  std::lock_guard lock(mutex_);
  if (stream == executor::OutputStream::Stdout) {
    feed_one(out_, "stdout", part, out);
  } else {
    feed_one(err_, "stderr", part, out);
  }
  return out;
}

std::string EventWriter::finish() {
  std::string out;
  std::lock_guard lock(mutex_);
  // A trailing line with no ending is flushed here, stdout before stderr. Resetting the state
  // afterwards also clears `after_cr`.
  if (!out_.bytes.empty()) emit_line("stdout", out_.bytes, out);
  if (!err_.bytes.empty()) emit_line("stderr", err_.bytes, out);
  out_ = Pending{};
  err_ = Pending{};
  return out;
}

std::string standard_reason(int status) {
  const auto phrase =
      boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
  return std::string(phrase.data(), phrase.size());
}

std::string result_event(const Response& response) {
  Value exit_code;
  bool completed = false;
  // Any `X-Exit-Code` header marks the run as completed, even when its value does not parse; in
  // that case `exit_code` stays null. With repeated headers, the last value that parses wins.
  for (const auto& [name, value] : response.headers) {
    if (name != "X-Exit-Code") continue;
    completed = true;
    try {
      exit_code = static_cast<std::int64_t>(std::stoll(value));
    } catch (...) {
    }
  }
  Value error;
  // The body's "error" is read only for runs that did not complete and whose body is in memory. A
  // parse failure, a non-mapping body or a missing key all leave `error` null.
  if (!completed && !response.body_spool) {
    try {
      const Value body = parse_json(response.body);
      if (const Value* text = body.is_mapping() ? body.find("error") : nullptr) error = *text;
    } catch (...) {
    }
  }
  const std::string reason = response.reason ? *response.reason : standard_reason(response.status);
  const Value data = Mapping{{"status", response.status},
                             {"reason", reason},
                             {"exit_code", std::move(exit_code)},
                             {"error", std::move(error)}};
  return sse_event("result", to_json(data, JsonStyle{.spaced = true}));
}

}  // namespace tolvan::api::detail
