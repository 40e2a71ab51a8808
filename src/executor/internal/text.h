#pragma once

// Turning captured bytes into the text an execution result carries: UTF-8 decoding, strict or
// with replacement characters, and universal line endings.
// Thread-safety: pure functions.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "executor/spool.h"

namespace tolvan::executor::detail {

/// Raised by strict decoding; the message names the stream and the offending byte.
class DecodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// `bytes` when they are valid UTF-8; otherwise throws DecodeError naming `what`, the first
/// invalid byte and its offset.
std::string decode_utf8_strict(std::string bytes, std::string_view what);

/// CR LF and lone CR both become LF.
std::string universal_newlines(std::string text);

/// Decodes a byte stream that arrives in parts into a spool, giving exactly what the
/// whole-text functions above give for all of it at once: a character split between two parts
/// is held back until the next one, and a CR at the end of a part swallows an LF at the start
/// of the next.
/// Strict decoding stops writing at the first invalid byte and throws its DecodeError (naming
/// the offset in the whole stream) from `finish`.
class TextDecoder {
 public:
  enum class Mode { Strict, Replace };
  TextDecoder(Mode mode, bool universal_newlines, std::string what)
      : mode_(mode), newlines_(universal_newlines), what_(std::move(what)) {}

  /// Decodes the next part of the stream into `out`.
  void feed(std::string_view bytes, Spool& out);
  /// The end of the stream: writes what was held back, or throws DecodeError.
  void finish(Spool& out);

 private:
  void emit(std::string_view text, Spool& out);

  Mode mode_;
  bool newlines_;
  std::string what_;
  std::string carry_;         // the start of a character whose other bytes have not arrived
  std::string scratch_;       // carry_ and the next part, joined
  std::uint64_t offset_ = 0;  // stream offset of carry_
  bool after_cr_ = false;     // the last character written was a CR turned into LF
  std::optional<std::string> error_;
};

}  // namespace tolvan::executor::detail
