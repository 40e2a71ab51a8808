/*
 * Checks the behaviour of Value and its helpers using fixed tables of input and expected output,
 * plus direct assertions. Each table-driven test loops over pairs and streams the expected text
 * into the failure message, so a failing row can be identified. Together the tests pin down the
 * observable formats: shortest round-trip float text, the text and literal forms, the choice of
 * quotes, type names, accessor errors, Mapping key typing and order, cross-type numeric equality,
 * truthiness, and the ASCII-only text helpers.
 */
#include "value/value.h"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace tolvan {
namespace {

TEST(FormatFloat, ShortestTextThatReadsBack) {
  // Integral values keep a trailing ".0" so they stay distinct from ints. Exponent form starts
  // below 1e-4 (0.00001 gives "1e-05") and at 1e16, while 1e15 is still written out in full. The
  // 0.1 + 0.2 case shows that the shortest digits that read back exactly are chosen, not a rounded
  // display.
  const std::pair<double, std::string> cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {1.5, "1.5"},
      {-2.25, "-2.25"},
      {1000.0, "1000.0"},
      {0.1, "0.1"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {0.000123, "0.000123"},
      {1.5e-7, "1.5e-07"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},
      {1.5e20, "1.5e+20"},
      {123456789012345678.0, "1.2345678901234568e+17"},
      {1e100, "1e+100"},
      {1e-300, "1e-300"},
      {0.1 + 0.2, "0.30000000000000004"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {std::nan(""), "nan"},
  };
  for (const auto& [d, text] : cases)
    EXPECT_EQ(format_float(d), text) << text;
}

TEST(TextForm, Scalars) {
  // to_text leaves a top-level string as it is, but items inside collections are written in their
  // literal form, as the Sequence and Mapping cases show.
  EXPECT_EQ(to_text(Value("as is 'x'")), "as is 'x'");
  EXPECT_EQ(to_text(Value(-42)), "-42");
  // The most negative int64 must print in full, even though it has no positive counterpart.
  EXPECT_EQ(to_text(Value(INT64_MIN)), "-9223372036854775808");
  EXPECT_EQ(to_text(Value(3.0)), "3.0");
  EXPECT_EQ(to_text(Value(true)), "True");
  EXPECT_EQ(to_text(Value(false)), "False");
  EXPECT_EQ(to_text(Value()), "None");
  EXPECT_EQ(to_text(Value(Sequence{"a", 1})), "['a', 1]");
  EXPECT_EQ(to_text(Value(Mapping{{"k", "v"}})), "{'k': 'v'}");
}

TEST(LiteralForm, QuotingAndEscapes) {
  // Single quotes are the default. Text with a ' but no " is put in double quotes, and text with
  // both stays single-quoted with the ' escaped. Backslashes and control bytes are escaped. The
  // std::string built with length 5 keeps its embedded zero byte.
  const std::pair<std::string, std::string> cases[] = {
      {"deploy", "'deploy'"},
      {"", "''"},
      {"\\d+", "'\\\\d+'"},
      {"it's", "\"it's\""},
      {"say \"hi\"", "'say \"hi\"'"},
      {"it's \"x\"", "'it\\'s \"x\"'"},
      {"a\nb\r\tc", "'a\\nb\\r\\tc'"},
      {std::string("nul\0x", 5), "'nul\\x00x'"},
      {"\x1b[0m\x7f", "'\\x1b[0m\\x7f'"},
      {"caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80", "'caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80'"},
      {"\xc2\x85", "'\\x85'"},  // C1 control
      {"a\xc2\xa0"
       "b",
       "'a\\xa0b'"},                          // no-break space
      {"\xe2\x80\x8b", "'\\u200b'"},          // zero width space (format)
      {"\xe2\x80\xa8", "'\\u2028'"},          // line separator
      {"\xf3\xa0\x80\x81", "'\\U000e0001'"},  // language tag (format)
      {"bad\xff", "'bad\\xff'"},              // not UTF-8
  };
  for (const auto& [text, literal] : cases)
    EXPECT_EQ(quote_literal(text), literal) << literal;
}

TEST(LiteralForm, Collections) {
  // Keys of any scalar kind, None included, are written in insertion order. An inner string
  // containing ' switches to double quotes just as it does at top level.
  Mapping m{{"k", "v"}, {1, 2}, {Value(), Sequence{}}};
  EXPECT_EQ(to_literal(Value(m)), "{'k': 'v', 1: 2, None: []}");
  EXPECT_EQ(to_literal(Value(Sequence{"a", 1, 1.5, true, Value(), Mapping{}})),
            "['a', 1, 1.5, True, None, {}]");
  EXPECT_EQ(to_literal(Value(Sequence{Sequence{"it's"}})), "[[\"it's\"]]");
  // Sorting is by byte order, so the uppercase 'B' comes before every lowercase string.
  EXPECT_EQ(sorted_literal({"b", "a", "B", "ab"}), "['B', 'a', 'ab', 'b']");
  EXPECT_EQ(sorted_literal({}), "[]");
}

TEST(Value, TypeNamesAndAccessors) {
  EXPECT_EQ(Value().type_name(), "NoneType");
  EXPECT_EQ(Value(true).type_name(), "bool");
  EXPECT_EQ(Value(1).type_name(), "int");
  EXPECT_EQ(Value(1.0).type_name(), "float");
  EXPECT_EQ(Value("x").type_name(), "str");
  EXPECT_EQ(Value(Sequence{}).type_name(), "list");
  EXPECT_EQ(Value(Mapping{}).type_name(), "dict");

  EXPECT_EQ(Value(7).as_float(), 7.0);
  // Unsigned inputs become ints while they fit in int64. UINT64_MAX does not fit and is stored as
  // a float.
  EXPECT_TRUE(Value(std::size_t{3}).is_int());
  EXPECT_EQ(Value(std::uint64_t{INT64_MAX}).as_int(), INT64_MAX);
  EXPECT_TRUE(Value(UINT64_MAX).is_float());  // beyond the integer range
  try {
    (void)Value(7).as_string();
    FAIL() << "no exception";
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()), "expected str, got int");
  }
  // as_int refuses a bool and a non-integral float instead of converting them.
  EXPECT_THROW((void)Value(true).as_int(), ValueError);
  EXPECT_THROW((void)Value(1.5).as_int(), ValueError);

  const Value v(Mapping{{"name", "x"}, {404, "int key"}});
  try {
    (void)v.at("missing");
    FAIL() << "no exception";
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()), "key 'missing' not found");
  }
  EXPECT_EQ(v.at("name"), Value("x"));
  // at(0) on this mapping fails because it has no key 0. On a sequence the argument is an index,
  // so index 1 of a one-item list is out of range.
  EXPECT_THROW((void)v.at(0), ValueError);
  EXPECT_THROW((void)Value(Sequence{1}).at(1), ValueError);
  EXPECT_EQ(Value(Sequence{1}).at(0), Value(1));
  // find on a non-collection returns nullptr. get_or on a non-mapping returns the fallback instead
  // of throwing.
  EXPECT_EQ(Value("s").find("x"), nullptr);
  EXPECT_EQ(v.get_or("absent", 5), Value(5));
  EXPECT_EQ(Value(3).get_or("absent", "fb"), Value("fb"));
}

TEST(Mapping, KeysAreTypedAndOrderKept) {
  Mapping m;
  // Integer 404 and string "404" are separate keys. Setting 404 again keeps its first position, so
  // the size stays 3 and begin() is still the int key.
  m.set(404, "int");
  m.set("404", "str");
  m.set("a", 1);
  m.set(404, "int again");  // replaced in place
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m.begin()->first, Value(404));
  EXPECT_EQ(m.begin()->second, Value("int again"));
  EXPECT_EQ(*m.find("404"), Value("str"));  // string lookup matches only string keys
  EXPECT_EQ(*m.find(Value(404)), Value("int again"));
  EXPECT_EQ(*m.find(Value(404.0)), Value("int again"));  // numeric equality
  EXPECT_EQ(m.find(Value(true)), nullptr);
  // erase reports whether a key was removed, so a second erase of the same key returns false.
  EXPECT_TRUE(m.erase(Value("404")));
  EXPECT_FALSE(m.erase(Value("404")));
  EXPECT_EQ(m.size(), 2u);
}

TEST(Value, Equality) {
  // Ints and floats compare by numeric value, but bool, None and strings never equal a number. NaN
  // is unequal even to itself.
  EXPECT_EQ(Value(1), Value(1.0));
  EXPECT_NE(Value(1), Value(1.5));
  EXPECT_NE(Value(true), Value(1));
  EXPECT_NE(Value(false), Value(0.0));
  EXPECT_NE(Value(), Value(false));
  EXPECT_NE(Value("1"), Value(1));
  // 2^63 - 1 is not representable as a double: no false equality through rounding.
  EXPECT_NE(Value(INT64_MAX), Value(9223372036854775807.0));
  EXPECT_NE(Value(std::nan("")), Value(std::nan("")));
  // Mapping equality ignores key order and compares values numerically (1 equals 1.0). Sequence
  // equality depends on order.
  EXPECT_EQ(Value(Mapping{{"a", 1}, {"b", Sequence{1, "x"}}}),
            Value(Mapping{{"b", Sequence{1.0, "x"}}, {"a", 1}}));
  EXPECT_NE(Value(Mapping{{"a", 1}}), Value(Mapping{{"a", 1}, {"b", 2}}));
  EXPECT_NE(Value(Sequence{1, 2}), Value(Sequence{2, 1}));
}

TEST(Value, Truthiness) {
  // Only the empty or zero value of each kind is false. NaN, the string "0" and collections
  // holding a single None are all true.
  for (const Value& v : {Value(), Value(false), Value(0), Value(0.0), Value(""), Value(Sequence{}),
                         Value(Mapping{})}) {
    EXPECT_FALSE(v.truthy()) << to_literal(v);
  }
  for (const Value& v : {Value(true), Value(-1), Value(0.5), Value(std::nan("")), Value("0"),
                         Value(Sequence{Value()}), Value(Mapping{{"a", Value()}})}) {
    EXPECT_TRUE(v.truthy()) << to_literal(v);
  }
}

TEST(TextHelpers, LowerAndStrip) {
  // Only ASCII letters are lowered; the multi-byte UTF-8 sequence passes through byte for byte.
  EXPECT_EQ(to_lower("MiXeD \xc3\x89"), "mixed \xc3\x89");
  // strip removes space, tab, newline, carriage return, form feed and vertical tab from both ends.
  // It returns an empty string when nothing else is left.
  EXPECT_EQ(strip(" \t\n\r\f\vx y\v\f\r\n\t "), "x y");
  EXPECT_EQ(strip(" \t "), "");
  EXPECT_EQ(strip(""), "");
}

}  // namespace
}  // namespace tolvan
