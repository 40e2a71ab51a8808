/*
 * Turns byte strings into text: strict UTF-8 checking, CR and CRLF conversion to LF, and
 * TextDecoder, which takes a stream chunk by chunk through feed and must end with finish. feed
 * holds back an incomplete UTF-8 sequence at the end of a chunk in carry_ and puts it in front of
 * the next chunk, so a character split across chunks is checked whole. offset_ counts the bytes
 * already passed on, which makes error offsets relative to the whole stream rather than to one
 * chunk. In strict mode the first invalid byte records error_, later feeds do nothing, and finish
 * throws it; otherwise invalid bytes go through utf8_replace_invalid. emit does the newline
 * conversion and uses after_cr_ to carry a CR across a chunk boundary.
 */
#include "executor/internal/text.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "value/value.h"

namespace tolvan::executor::detail {

// Returns the bytes unchanged when they are valid; otherwise throws DecodeError naming `what`, the
// first invalid byte in hex and its index, e.g. a lone 0xff at index 3 gives "... invalid byte
// 0xff at offset 3".
std::string decode_utf8_strict(std::string bytes, std::string_view what) {
  const std::size_t i = utf8_first_invalid(bytes);
  if (i == std::string_view::npos) return bytes;
  char hex[8];
  // The cast to unsigned char keeps bytes above 0x7f at two hex digits, so "0xff" plus the
  // terminator fits the 8-byte buffer.
  std::snprintf(hex, sizeof hex, "0x%02x", static_cast<unsigned char>(bytes[i]));
  throw DecodeError(std::string(what) + " is not valid UTF-8: invalid byte " + hex + " at offset " +
                    std::to_string(i));
}

// Rewrites in place with a read index r and a write index w that never passes r, so no second
// buffer is needed: "a\r\nb\rc" becomes "a\nb\nc" and the string is then cut to w.
std::string universal_newlines(std::string text) {
  std::size_t w = 0;
  for (std::size_t r = 0; r < text.size(); ++r) {
    if (text[r] != '\r') {
      text[w++] = text[r];
      continue;
    }
    text[w++] = '\n';
    // Skips the LF of a CRLF so the pair yields one LF, not two.
    if (r + 1 < text.size() && text[r + 1] == '\n') ++r;
  }
  text.resize(w);
  return text;
}

namespace {

// The length of the ASCII prefix of `s`, eight bytes at a time.
std::size_t ascii_prefix(std::string_view s) {
  // Tests eight bytes per step by masking the high bit of each; memcpy avoids an unaligned read.
  // The word holding the first non-ASCII byte stops the fast loop and the byte loop finds its
  // exact position.
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, s.data() + i, 8);
    if ((word & 0x8080808080808080ull) != 0) break;
  }
  while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80)
    ++i;
  return i;
}

// The same message as decode_utf8_strict, but with a 64-bit offset counted over the whole stream.
std::string invalid_message(std::string_view what, unsigned char byte, std::uint64_t offset) {
  char hex[8];
  std::snprintf(hex, sizeof hex, "0x%02x", byte);
  return std::string(what) + " is not valid UTF-8: invalid byte " + hex + " at offset " +
         std::to_string(offset);
}

}  // namespace

// Passes text through when newline conversion is off; otherwise turns each CR and CRLF into LF. A
// CR that ends a chunk sets after_cr_, so an LF opening the next chunk is dropped: chunks "a\r"
// and "\nb" give "a\n" then "b".
void TextDecoder::emit(std::string_view text, Spool& out) {
  if (text.empty()) return;
  if (!newlines_) {
    out.append(text);
    return;
  }
  // Only the first byte of the next chunk can complete a pending CRLF, so the flag is cleared
  // whatever that byte is.
  if (after_cr_ && text[0] == '\n') text.remove_prefix(1);
  after_cr_ = false;
  // Runs without a CR go out as they are.
  while (!text.empty()) {
    const void* cr = std::memchr(text.data(), '\r', text.size());
    if (cr == nullptr) {
      out.append(text);
      return;
    }
    const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(cr) - text.data());
    out.append(text.substr(0, at));
    out.append("\n");
    text.remove_prefix(at + 1);
    if (text.empty()) {
      after_cr_ = true;
    } else if (text[0] == '\n') {
      text.remove_prefix(1);
    }
  }
}

// Nothing is decoded after an error or from an empty chunk. Carried bytes are joined with the new
// ones in scratch_, so a sequence split across two chunks is validated as one.
void TextDecoder::feed(std::string_view bytes, Spool& out) {
  if (error_ || bytes.empty()) return;
  std::string_view all = bytes;
  if (!carry_.empty()) {
    scratch_.assign(carry_);
    scratch_.append(bytes);
    all = scratch_;
  }
  // The incomplete tail is kept back for the next call; only the complete body is checked and
  // emitted now.
  const std::size_t keep = utf8_incomplete_tail(all);
  const std::string_view body = all.substr(0, all.size() - keep);
  const std::size_t plain = ascii_prefix(body);
  // A body that is all ASCII is valid UTF-8, so it skips validation.
  if (plain == body.size()) {
    emit(body, out);
  } else if (mode_ == Mode::Strict) {
    // Validation starts after the ASCII prefix and the index is shifted back to body coordinates;
    // adding offset_ places it in the whole stream.
    std::size_t bad = utf8_first_invalid(body.substr(plain));
    if (bad != std::string_view::npos) bad += plain;
    if (bad != std::string_view::npos) {
      error_ = invalid_message(what_, static_cast<unsigned char>(body[bad]), offset_ + bad);
      // Output already emitted stays; the stored message waits for finish.
      carry_.clear();
      return;
    }
    emit(body, out);
  } else {
    emit(body.substr(0, plain), out);
    emit(utf8_replace_invalid(body.substr(plain)), out);
  }
  // Only the body is counted; the tail is counted when a later call emits it, so no byte is
  // counted twice.
  offset_ += body.size();
  std::string tail(all.substr(all.size() - keep));
  carry_ = std::move(tail);
}

// Bytes still carried at the end can never complete a sequence: strict mode reports the first of
// them at offset_, the other mode replaces them. An error recorded by an earlier feed is thrown
// here too.
void TextDecoder::finish(Spool& out) {
  if (!error_ && !carry_.empty()) {
    if (mode_ == Mode::Strict) {
      error_ = invalid_message(what_, static_cast<unsigned char>(carry_[0]), offset_);
    } else {
      emit(utf8_replace_invalid(carry_), out);
    }
    carry_.clear();
  }
  if (error_) throw DecodeError(*error_);
}

}  // namespace tolvan::executor::detail
