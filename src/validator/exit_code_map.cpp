// The exit code map: its grammar, the shadowing warnings, and exit code resolution.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "validator/alias_definition.h"
#include "validator/validator.h"
#include "value/log.h"

namespace tolvan::validator {
namespace {

// kMinCode and kMaxCode bound every nonzero key, so exit code 0 can only be reached through the
// exact key "0". The wildcard and the open-ended "N-" and "-N" forms fill in these bounds.
constexpr std::int64_t kMinCode = 1;
constexpr std::int64_t kMaxCode = 255;

// A run of decimal digits as read from a key. Leading zeros are allowed; numbers too large for
// an integer saturate, and `decimal` keeps their exact value for messages.
struct Number {
  // When the digits overflow, `value` saturates at the int64 maximum. That is still outside 1-255,
  // so the key is rejected while `decimal` keeps the exact digits for the message.
  std::int64_t value = 0;
  std::string decimal;
};

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

Number read_number(std::string_view digits) {
  // Leading zeros are stripped before conversion, so "007" gives decimal "7". A run made only of
  // zeros gives "0".
  const std::size_t first = digits.find_first_not_of('0');
  Number n;
  n.decimal = first == std::string_view::npos ? "0" : std::string(digits.substr(first));
  for (char c : n.decimal) {
    // The check comes before the multiply: value * 10 + 9 fits exactly when value <= (max - 9) /
    // 10. For example, twenty nines clamp to the maximum instead of wrapping.
    if (n.value > (std::numeric_limits<std::int64_t>::max() - 9) / 10) {
      n.value = std::numeric_limits<std::int64_t>::max();
      break;
    }
    n.value = n.value * 10 + (c - '0');
  }
  return n;
}

bool in_range(std::int64_t n) {
  return n >= kMinCode && n <= kMaxCode;
}

// `lo` and `hi` are the inclusive bounds of the exit codes the key covers; a "zero" key covers
// only 0.
struct Key {
  std::string_view kind;
  std::int64_t lo = 0;
  std::int64_t hi = 0;
};

// Classifies a key's text form; nullopt after appending the problem to `errors`.
std::optional<Key> classify_key(const std::string& text, const Value& raw_key,
                                const std::string& label, Messages& errors) {
  // Only the exact text "0" is the zero key. "00" passes `all_digits`, reads as 0 and fails
  // `in_range`, giving "exit code 0 out of range 1-255".
  if (text == "0") return Key{"zero", 0, 0};
  if (text == "*") return Key{"wildcard", kMinCode, kMaxCode};
  if (all_digits(text)) {
    const Number n = read_number(text);
    if (!in_range(n.value)) {
      errors.push_back(label + ": exit code " + n.decimal + " out of range 1-255");
      return std::nullopt;
    }
    return Key{"exact", n.value, n.value};
  }
  // Only the first dash splits the text. "1-2-3" leaves "2-3" on the right, which is not all
  // digits, and "-" alone matches none of the three forms; both fall through to the invalid-key
  // message.
  const std::size_t dash = text.find('-');
  if (dash != std::string::npos) {
    const std::string_view left = std::string_view(text).substr(0, dash);
    const std::string_view right = std::string_view(text).substr(dash + 1);
    if (all_digits(left) && all_digits(right)) {
      const Number a = read_number(left);
      const Number b = read_number(right);
      // A zero on either side is checked before the range and order checks. So "0-5" and "5-0"
      // both get the dedicated zero message, while "3-999" gets the bounds message.
      if (a.value == 0 || b.value == 0) {
        errors.push_back(label + ": range cannot start at 0 (use \"0\" to target exit code 0)");
        return std::nullopt;
      }
      if (!in_range(a.value) || !in_range(b.value)) {
        errors.push_back(label + ": range bounds must be within 1-255");
        return std::nullopt;
      }
      if (a.value > b.value) {
        errors.push_back(label + ": range start " + a.decimal + " is greater than end " +
                         b.decimal);
        return std::nullopt;
      }
      return Key{"range", a.value, b.value};
    }
    if (all_digits(left) && right.empty()) {
      const Number n = read_number(left);
      if (n.value == 0) {
        errors.push_back(label + ": range cannot start at 0 (use \"0\" to target exit code 0)");
        return std::nullopt;
      }
      if (!in_range(n.value)) {
        errors.push_back(label + ": range bound must be within 1-255");
        return std::nullopt;
      }
      return Key{"from", n.value, kMaxCode};
    }
    // The "-N" form has no separate zero check: "-0" reads as 0, fails `in_range` and gets the
    // bounds message.
    if (left.empty() && all_digits(right)) {
      const Number n = read_number(right);
      if (!in_range(n.value)) {
        errors.push_back(label + ": range bound must be within 1-255");
        return std::nullopt;
      }
      return Key{"to", kMinCode, n.value};
    }
  }
  // Unlike the other messages, this one quotes the raw key's literal rather than the per-entry
  // label.
  errors.push_back("exitCodeMap: invalid key " + to_literal(raw_key));
  return std::nullopt;
}

// Orders the unexpected keys of a value mapping: numbers numerically, texts by code point, and
// keys of different kinds by kind, so mixed keys still come out in one stable order.
bool key_less(const Value& a, const Value& b) {
  // All numbers compare through `as_float`, so integer and float keys interleave by value. For
  // mixed kinds, every number takes the Int rank, and keys of the same non-text kind fall back to
  // comparing their text forms.
  const bool a_num = a.is_number();
  const bool b_num = b.is_number();
  if (a_num && b_num) return a.as_float() < b.as_float();
  if (a.is_string() && b.is_string()) return a.as_string() < b.as_string();
  const int ka = a_num ? static_cast<int>(Value::Kind::Int) : static_cast<int>(a.kind());
  const int kb = b_num ? static_cast<int>(Value::Kind::Int) : static_cast<int>(b.kind());
  if (ka != kb) return ka < kb;
  return to_text(a) < to_text(b);
}

std::string overlap_codes(std::int64_t lo, std::int64_t hi) {
  // For example, (7, 7) gives "7" and (3, 5) gives "3-5".
  if (lo == hi) return std::to_string(lo);
  return std::to_string(lo) + "-" + std::to_string(hi);
}

// Reads an integer field of a stored entry.
std::optional<std::int64_t> int_field(const Value& entry, std::string_view key) {
  const Value* v = entry.find(key);
  // An entry whose lo or hi is missing or not an integer yields nullopt, and the overlap pass then
  // skips it.
  if (v == nullptr || !v->is_int()) return std::nullopt;
  return v->as_int();
}

}  // namespace

namespace detail {

bool is_valid_exit_status(const Value& value) {
  if (!value.is_int()) return false;  // booleans are their own kind
  const std::int64_t n = value.as_int();
  // Only 2xx, 4xx and 5xx count; 302 or 100 is rejected, and so is a float such as 404.0, because
  // it is not an int.
  return (n >= 200 && n <= 299) || (n >= 400 && n <= 499) || (n >= 500 && n <= 599);
}

std::optional<ExitStatus> parse_exit_code_map_value(const Value& value, const std::string& label,
                                                    Messages& errors) {
  if (value.is_mapping()) {
    Sequence unexpected;
    for (const auto& [key, item] : value.as_mapping()) {
      // Unexpected keys are only reported; parsing continues, so a mapping with extra keys can
      // still be accepted while the message stays in `errors`.
      if (key.is_string() && (key.as_string() == "status" || key.as_string() == "text")) continue;
      unexpected.push_back(key);
    }
    if (!unexpected.empty()) {
      // Sorting makes the message independent of the mapping's order.
      std::sort(unexpected.begin(), unexpected.end(), key_less);
      errors.push_back(label + ": unexpected key(s) " + to_literal(Value(std::move(unexpected))));
    }
    const Value* status = value.find("status");
    const Value* text = value.find("text");
    // A null status counts as missing, but a null text is allowed and leaves `text` unset.
    if (status == nullptr || status->is_null()) {
      errors.push_back(label + ": missing 'status'");
      return std::nullopt;
    }
    if (text != nullptr && !text->is_null() && !text->is_string()) {
      errors.push_back(label + ": 'text' must be a string");
      return std::nullopt;
    }
    if (!is_valid_exit_status(*status)) {
      errors.push_back(label + ": status must be a 3-digit 2xx/4xx/5xx HTTP status, got " +
                       to_literal(*status));
      return std::nullopt;
    }
    ExitStatus parsed{static_cast<int>(status->as_int()), std::nullopt};
    if (text != nullptr && text->is_string()) parsed.text = text->as_string();
    return parsed;
  }
  if (is_valid_exit_status(value))
    return ExitStatus{static_cast<int>(value.as_int()), std::nullopt};
  errors.push_back(label + ": must be an integer status or a {status, text} mapping, got " +
                   to_literal(value));
  return std::nullopt;
}

// Each entry is compared with every earlier one, including earlier entries that were themselves
// shadowed. "*" then "404" warns for 404. "404" then "*" is a fallback and stays silent. Identical
// ranges count as inside each other and warn. "1-10" then "5-20" warns for 5-10.
void warn_exit_code_map_overlaps(const Value& alias_name, const Sequence& entries) {
  struct Seen {
    std::int64_t lo;
    std::int64_t hi;
    std::string raw_key;
  };
  std::vector<Seen> seen;
  log::Logger& logger = log::get_logger("tolvan");
  for (const Value& entry : entries) {
    const std::optional<std::int64_t> lo = int_field(entry, "lo");
    const std::optional<std::int64_t> hi = int_field(entry, "hi");
    if (!lo || !hi) continue;
    // An entry without raw_key shows an empty name in the warning.
    const std::string raw_key = to_text(entry.get_or("raw_key", ""));
    for (const Seen& earlier : seen) {
      // Disjoint ranges cannot shadow each other.
      if (*lo > earlier.hi || earlier.lo > *hi) continue;
      const bool later_inside = earlier.lo <= *lo && *hi <= earlier.hi;
      const bool earlier_inside = *lo <= earlier.lo && earlier.hi <= *hi;
      // A wider entry after a narrower one is a fallback: it still applies outside the overlap.
      if (earlier_inside && !later_inside) continue;
      logger.warning("Alias '" + to_text(alias_name) + "': exitCodeMap entry '" + raw_key +
                     "' is unreachable for exit code(s) " +
                     overlap_codes(std::max(*lo, earlier.lo), std::min(*hi, earlier.hi)) +
                     " \u2014 already matched by earlier entry '" + earlier.raw_key + "'");
    }
    // The entry is recorded only after its own comparisons, so it is never compared with itself.
    seen.push_back({*lo, *hi, raw_key});
  }
}

}  // namespace detail

Value parse_exit_code_map(const Value& value, const Value& alias_name, Messages& errors) {
  // An absent map parses to null without any error.
  if (value.is_null()) return nullptr;
  if (!value.is_mapping()) {
    const std::optional<ExitStatus> parsed =
        detail::parse_exit_code_map_value(value, "exitCodeMap", errors);
    if (!parsed) return nullptr;
    // The shorthand keeps only the status: a {status, text} shorthand drops its text, and
    // resolution then uses the default text.
    return Sequence{"shorthand", parsed->status};
  }
  Sequence entries;
  for (const auto& [raw_key, raw_value] : value.as_mapping()) {
    const std::string key_text = to_text(raw_key);
    // The label quotes the raw key's literal, so a number key 404 and a text key "404" read
    // differently in messages.
    const std::string label = "exitCodeMap[" + to_literal(raw_key) + "]";
    const std::optional<Key> key = classify_key(key_text, raw_key, label, errors);
    if (!key) continue;  // the value of a rejected key is not examined
    const std::optional<ExitStatus> parsed =
        detail::parse_exit_code_map_value(raw_value, label, errors);
    if (!parsed) continue;
    // The keys are inserted in the order the parsed-form contract promises: kind, lo, hi, status,
    // text, raw_key.
    entries.emplace_back(Mapping{
        {"kind", key->kind},
        {"lo", key->lo},
        {"hi", key->hi},
        {"status", parsed->status},
        {"text", parsed->text ? Value(*parsed->text) : Value()},
        {"raw_key", key_text},
    });
  }
  // Warnings cover only the entries that parsed. The map is returned even when `errors` gained
  // messages.
  detail::warn_exit_code_map_overlaps(alias_name, entries);
  return Sequence{"map", std::move(entries)};
}

// Exit code 0 looks for a "zero" entry anywhere in the map. Any other code uses the shorthand, or
// else the first covering entry in declared order. For example, with "1-5" -> 500 and "*" -> 400,
// code 3 gives 500, code 9 gives 400, and codes like 300 or -1 match nothing and give 422.
ExitStatus resolve_exit_status(const ExitCodeMap& map, std::int64_t returncode) {
  const auto text_of = [returncode](const ExitCodeMap::Entry& entry) {
    // An empty text counts as no text.
    return entry.text && !entry.text->empty() ? *entry.text : exit_status_default_text(returncode);
  };
  if (returncode == 0) {
    for (const ExitCodeMap::Entry& entry : map.entries) {
      if (entry.kind == "zero") return {entry.status, text_of(entry)};
    }
    return {200, std::nullopt};  // a shorthand never applies to exit code 0
  }
  if (map.form == ExitCodeMap::Form::Shorthand) {
    return {map.shorthand, exit_status_default_text(returncode)};
  }
  for (const ExitCodeMap::Entry& entry : map.entries) {
    // Zero entries are skipped here, so they never cover a nonzero code.
    if (entry.kind == "zero" || returncode < entry.lo || returncode > entry.hi) continue;
    return {entry.status, text_of(entry)};
  }
  return {422, exit_status_default_text(returncode)};
}

ExitStatus resolve_exit_status(const Value& exit_code_map, std::int64_t returncode) {
  // The Value form is converted to an ExitCodeMap and resolved by the overload above.
  return resolve_exit_status(ExitCodeMap::from_value(exit_code_map), returncode);
}

std::string exit_status_default_text(std::int64_t returncode) {
  return "Command exited with code " + std::to_string(returncode);
}

}  // namespace tolvan::validator
