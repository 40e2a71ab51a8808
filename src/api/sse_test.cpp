// Cutting output streams into events.

#include "api/internal/sse.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tolvan::api::detail {
namespace {

using executor::OutputStream;

// Joins every `data:` payload followed by "|", so empty lines stay visible: "data: a\ndata: \n"
// gives "a||".
std::string data_lines(const std::string& events) {
  std::string out;
  for (std::size_t at = 0; (at = events.find("data: ", at)) != std::string::npos;) {
    const std::size_t end = events.find('\n', at);
    // 6 is the length of "data: ".
    out += events.substr(at + 6, end - at - 6) + "|";
    at = end;
  }
  return out;
}

TEST(EventWriterTest, LinesEndAtEveryLineEndingWhereverThePartsAreCut) {
  struct Case {
    std::vector<std::string> parts;
    std::string lines;
  };
  const std::vector<Case> cases = {
      {{"a\nb\n"}, "a|b|"},
      {{"a\r\nb\rc"}, "a|b|c|"},
      {{"a\r", "\nb"}, "a|b|"},  // "\r\n" cut between parts is one ending
      {{"a\r", "b"}, "a|b|"},    // a lone "\r" at the end of a part
      {{"\n\n"}, "||"},          // empty lines are events too
      {{"ab", "cd\n", "e"}, "abcd|e|"},
      {{"\xC3", "\xA9\n"}, "\xC3\xA9|"},  // a character cut between parts
      {{"x\xFFy\n"}, "x\xEF\xBF\xBDy|"},  // not UTF-8
  };
  for (const Case& c : cases) {
    EventWriter w;
    std::string events;
    for (const std::string& p : c.parts)
      events += w.feed(OutputStream::Stdout, p);
    // `finish` is what emits the final unterminated line in cases such as "a\rb\rc" and "ab",
    // "cd\n", "e".
    events += w.finish();
    EXPECT_EQ(data_lines(events), c.lines) << c.parts.front();
  }
}

TEST(EventWriterTest, LongLinesGoInPiecesThatKeepCharactersWhole) {
  EventWriter w;
  // One byte short of the limit, then a two-byte character across it.
  const std::string line = std::string(EventWriter::kMaxLine - 1, 'a') + "\xC3\xA9" + "bc";
  std::string events = w.feed(OutputStream::Stderr, line);
  events += w.finish();
  const std::string lines = data_lines(events);
  // `EXPECT_TRUE` with a short message avoids printing the whole long string on failure, showing
  // only its size and last eight bytes.
  EXPECT_TRUE(lines == std::string(EventWriter::kMaxLine - 1, 'a') + "|" + "\xC3\xA9" + "bc|")
      << lines.size() << " ..." << lines.substr(lines.size() - 8);
  // Output fed as stderr is named "stderr" in its events.
  EXPECT_EQ(events.find("event: stderr\n"), 0u);
}

TEST(EventWriterTest, ResultEventCarriesStatusReasonExitCodeAndError) {
  Response done;
  done.status = 409;
  done.reason = "Already there";
  done.headers = {{"X-Exit-Code", "3"}, {"Content-Type", "application/json"}};
  // The exit-code header marks this run as completed, so the body's "error" is ignored and comes
  // out null.
  done.body = "{\"error\": \"not an error: output\"}";
  EXPECT_EQ(result_event(done),
            "event: result\ndata: {\"status\": 409, \"reason\": \"Already there\", \"exit_code\": "
            "3, \"error\": null}\n\n");
  Response failed;
  failed.status = 500;
  failed.headers = {{"Content-Type", "application/json"}};
  failed.body = "{\"error\": \"Execution failed\"}";
  // With no exit-code header, the reason falls back to the standard phrase for 500, and the error
  // is taken from the JSON body.
  EXPECT_EQ(result_event(failed),
            "event: result\ndata: {\"status\": 500, \"reason\": \"Internal Server Error\", "
            "\"exit_code\": null, \"error\": \"Execution failed\"}\n\n");
}

}  // namespace
}  // namespace tolvan::api::detail
