// Text form, literal form and float formatting.

#define PCRE2_CODE_UNIT_WIDTH 8
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>

#include <pcre2.h>

#include "value/internal/utf8.h"
#include "value/value.h"

namespace tolvan {

namespace {

// Length of the valid UTF-8 sequence at `s[i]`, or 0 when it is invalid; then `bad` is the
// length of the maximal subpart to replace (at least 1).
std::size_t utf8_valid_sequence(std::string_view s, std::size_t i, std::size_t& bad) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  // bad starts at 1, so a rejected lead byte, or a lead whose first continuation fails, is
  // replaced as a single byte.
  bad = 1;
  if (b0 < 0x80) return 1;
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    if (b0 == 0xE0) lo = 0xA0;  // overlong
    if (b0 == 0xED) hi = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;  // overlong
    if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    // Bytes 0x80–0xC1 and 0xF5–0xFF never start a sequence; 0xC0 and 0xC1 could only start
    // overlong two-byte forms.
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    // A sequence cut off by the end of the input is invalid, and bad covers the bytes accepted so
    // far: a trailing E2 82 gives bad = 2.
    if (i + k >= s.size()) return 0;
    const auto b = static_cast<unsigned char>(s[i + k]);
    // Only the first continuation byte has the narrowed lo..hi range; the later ones need just the
    // 10xxxxxx pattern.
    const bool ok = k == 1 ? (b >= lo && b <= hi) : (b & 0xC0) == 0x80;
    if (!ok) return 0;
    // bad grows only after a byte passes, which makes it the maximal subpart: for F0 9F 41, 9F
    // passes (bad 2) and 41 fails, so F0 9F becomes one U+FFFD and 41 is then read as 'A'.
    bad = k + 1;
  }
  return need + 1;
}

}  // namespace

std::size_t utf8_first_invalid(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t bad;
    const std::size_t n = utf8_valid_sequence(bytes, i, bad);
    // Reports the offset of the lead byte; bad is not needed here.
    if (n == 0) return i;
    i += n;
  }
  return std::string_view::npos;
}

std::string utf8_replace_invalid(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t bad;
    const std::size_t n = utf8_valid_sequence(bytes, i, bad);
    if (n == 0) {
      // U+FFFD encoded as UTF-8.
      out += "\xEF\xBF\xBD";
      // bad is at least 1, so the loop always advances.
      i += bad;
      continue;
    }
    out.append(bytes, i, n);
    i += n;
  }
  return out;
}

bool is_plain_file_name(std::string_view s) {
  // A string_view carries its own length, so an embedded NUL is found by find.
  return !s.empty() && s != "." && s != ".." && s.find('/') == std::string_view::npos &&
         s.find('\0') == std::string_view::npos;
}

namespace {

// Whether a non-ASCII code point is shown as is in a quoted literal: every code point outside
// the other (C*) and separator (Z*) categories is. The Unicode tables are PCRE2's.
bool printable_non_ascii(std::uint32_t cp) {
  // Compiled once, on first use, and kept for the life of the process.
  static pcre2_code* const code = [] {
    int err = 0;
    PCRE2_SIZE offset = 0;
    static constexpr char kPattern[] = "[\\p{C}\\p{Z}]";
    // PCRE2_ANCHORED makes the class match only at the start of the subject, which holds exactly
    // one code point.
    return pcre2_compile(reinterpret_cast<PCRE2_SPTR>(kPattern), PCRE2_ZERO_TERMINATED,
                         PCRE2_UTF | PCRE2_UCP | PCRE2_ANCHORED, &err, &offset, nullptr);
  }();
  // When compiling fails, every code point counts as printable and quote_literal copies it
  // unescaped.
  if (code == nullptr) return true;
  std::string one;
  detail::append_utf8(one, cp);
  // Match data is made for each call, so callers share only the compiled pattern.
  pcre2_match_data* md = pcre2_match_data_create(1, nullptr);
  if (md == nullptr) return true;
  const int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(one.data()), one.size(), 0,
                             PCRE2_NO_UTF_CHECK, md, nullptr);
  pcre2_match_data_free(md);
  // A negative result means no match, so the code point is outside C* and Z* and counts as
  // printable.
  return rc < 0;
}

void append_hex(std::string& out, std::uint32_t v, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Writes exactly `digits` lowercase nibbles, most significant first, and drops higher bits: v =
  // 0x1F with digits 4 gives "001f".
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
    out += kHex[(v >> shift) & 0xF];
}

void append_literal(std::string& out, const Value& v);

}  // namespace

std::string format_float(double d) {
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  char buf[64];
  // Shortest round-trip digits, in scientific form: [-]D[.DDD]e[+-]XX
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::string out;
  if (!sci.empty() && sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const std::size_t e_pos = sci.find('e');
  std::string digits;
  // The point is dropped from the mantissa: "1.2345e+03" gives digits "12345" and exp 3.
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digits += c;
  }
  int exp = 0;
  std::string_view exp_text = sci.substr(e_pos + 1);
  // from_chars does not accept a leading '+'.
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp);

  const int n = static_cast<int>(digits.size());
  if (exp >= -4 && exp < 16) {
    // 1.5e-03 becomes "0." plus two zeros plus "15", giving 0.0015.
    if (exp < 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-exp - 1), '0');
      out += digits;
    } else if (n <= exp + 1) {
      out += digits;
      out.append(static_cast<std::size_t>(exp + 1 - n), '0');
      out += ".0";
    } else {
      out += digits.substr(0, static_cast<std::size_t>(exp + 1));
      out += '.';
      out += digits.substr(static_cast<std::size_t>(exp + 1));
    }
    return out;
  }
  // Scientific form outside -4..15: 1.5e+20 stays 1.5e+20, and 1e-5 becomes 1e-05.
  out += digits[0];
  if (n > 1) {
    out += '.';
    out += digits.substr(1);
  }
  out += 'e';
  out += exp < 0 ? '-' : '+';
  const int a = std::abs(exp);
  if (a < 10) out += '0';
  out += std::to_string(a);
  return out;
}

std::string quote_literal(std::string_view s) {
  const bool has_single = s.find('\'') != std::string_view::npos;
  const bool has_double = s.find('"') != std::string_view::npos;
  // Double quotes only when they save escapes: it's becomes "it's", while a text holding both
  // kinds uses single quotes.
  const char quote = (has_single && !has_double) ? '"' : '\'';
  std::string out;
  out.reserve(s.size() + 2);
  out += quote;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = 1;
    const std::int32_t cp = detail::decode_utf8(s, i, len);
    // A byte that is not valid UTF-8 is shown as \xHH of that byte alone.
    if (cp < 0) {
      // Not UTF-8: shown as the byte's escape.
      out += "\\x";
      append_hex(out, static_cast<unsigned char>(s[i]), 2);
    } else if (cp == '\\' || cp == quote) {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp == '\t') {
      out += "\\t";
    } else if (cp < 0x20 || cp == 0x7F) {
      out += "\\x";
      append_hex(out, static_cast<std::uint32_t>(cp), 2);
    } else if (cp < 0x80 || printable_non_ascii(static_cast<std::uint32_t>(cp))) {
      // Printable characters are copied as their original bytes.
      out.append(s.substr(i, len));
    } else if (cp < 0x100) {
      out += "\\x";
      append_hex(out, static_cast<std::uint32_t>(cp), 2);
    } else if (cp < 0x10000) {
      out += "\\u";
      append_hex(out, static_cast<std::uint32_t>(cp), 4);
    } else {
      out += "\\U";
      append_hex(out, static_cast<std::uint32_t>(cp), 8);
    }
    i += len;
  }
  out += quote;
  return out;
}

namespace {

void append_literal(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::String:
      // Strings are quoted here, while to_text returns them bare, so strings nested in collections
      // always show quotes.
      out += quote_literal(v.as_string());
      return;
    case Value::Kind::Sequence: {
      out += '[';
      bool first = true;
      for (const Value& item : v.as_sequence()) {
        if (!first) out += ", ";
        first = false;
        append_literal(out, item);
      }
      out += ']';
      return;
    }
    case Value::Kind::Mapping: {
      out += '{';
      bool first = true;
      for (const auto& [key, item] : v.as_mapping()) {
        if (!first) out += ", ";
        first = false;
        // Keys go through the literal form too, so an integer key shows as 404 and a string key as
        // '404'.
        append_literal(out, key);
        out += ": ";
        append_literal(out, item);
      }
      out += '}';
      return;
    }
    default:
      // Scalars other than strings use their text form, and to_text sends only collections back
      // here, so the recursion ends.
      out += to_text(v);
      return;
  }
}

}  // namespace

std::string to_text(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null:
      return "None";
    case Value::Kind::Bool:
      return v.as_bool() ? "True" : "False";
    case Value::Kind::Int:
      return std::to_string(v.as_int());
    case Value::Kind::Float:
      return format_float(v.as_float());
    case Value::Kind::String:
      return v.as_string();
    case Value::Kind::Sequence:
    case Value::Kind::Mapping:
      return to_literal(v);
  }
  // Reached only if kind() falls outside the enumerators.
  return {};
}

std::string to_literal(const Value& v) {
  std::string out;
  append_literal(out, v);
  return out;
}

std::string sorted_literal(std::vector<std::string> words) {
  // std::sort compares bytes, so uppercase words sort before lowercase ones.
  std::sort(words.begin(), words.end());
  std::string out = "[";
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += ", ";
    out += quote_literal(words[i]);
  }
  out += ']';
  return out;
}

std::string to_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Only ASCII letters change; bytes of multi-byte UTF-8 are left as they are.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view strip(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  const std::size_t first = s.find_first_not_of(kSpace);
  // An empty or all-whitespace input gives an empty view. Any other result points into `s`, which
  // must outlive it.
  if (first == std::string_view::npos) return {};
  const std::size_t last = s.find_last_not_of(kSpace);
  return s.substr(first, last - first + 1);
}

}  // namespace tolvan
