#pragma once

// Server-Sent Events of a streamed run: each output stream cut into lines and written as
// `stdout` / `stderr` events, and the closing `result` event.
//
// A line ends at "\n", "\r\n" or a lone "\r"; a line longer than kMaxLine bytes is sent in
// pieces (never cutting a UTF-8 character); bytes that are not UTF-8 become U+FFFD in the
// events. A "\r" at the end of a part waits for the next part, which may begin with "\n".
//
// Thread-safety: `feed` and `finish` may be called from several threads at once (a container
// run's two streams); each call's text is whole events.

#include <mutex>
#include <string>
#include <string_view>

#include "api/internal/handlers.h"
#include "executor/run_control.h"

namespace tolvan::api::detail {

class EventWriter {
 public:
  static constexpr std::size_t kMaxLine = 64 * 1024;

  /// The events for the lines `part` completes.
  std::string feed(executor::OutputStream stream, std::string_view part);
  /// The events for the last lines, those without an ending.
  std::string finish();

 private:
  struct Pending {
    std::string bytes;      // the line so far
    bool after_cr = false;  // the last byte seen was a "\r" ending a line
  };
  void feed_one(Pending& pending, const char* name, std::string_view part, std::string& out);

  std::mutex mutex_;
  Pending out_;
  Pending err_;
};

/// One event: `event: name`, its data line, and the blank line.
std::string sse_event(std::string_view name, std::string_view data);

/// The `result` event of a run answered with `response`: its status and reason phrase, its exit
/// code (null without one) and its error text (null unless the answer is an error).
std::string result_event(const Response& response);

/// The standard reason phrase of `status` (empty when it has none).
std::string standard_reason(int status);

}  // namespace tolvan::api::detail
