/*
 * Exercises load_yaml and load_yaml_file end to end. The tests cover YAML 1.1 scalar resolution,
 * key order and typing, duplicate keys, anchors, document counts, error messages with one-based
 * positions, size and depth caps, alias expansion limits and file reading. scalar() embeds text as
 * the value of key v in a one-line mapping, and error_of returns the YamlError message or "no
 * error", so most checks compare plain strings. Tests that must tell YamlReadError apart from
 * other YamlError kinds catch the derived type first.
 */
#include "value/yaml.h"

#include <chrono>
#include <cmath>
#include <string>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace tolvan {
namespace {

// Placing text after "v: " parses it in value position, so quotes and tags in text apply just as
// in a real document.
Value scalar(const std::string& text) {
  return load_yaml("v: " + text).at("v");
}

std::string error_of(const std::string& text) {
  try {
    (void)load_yaml(text);
  } catch (const YamlError& e) {
    return e.what();
  }
  return "no error";
}

TEST(Yaml, PlainScalarResolution) {
  // Each case checks the kind as well as equality, because Value equality treats 1 and 1.0 as
  // equal.
  const std::pair<const char*, Value> cases[] = {
      {"true", true},
      {"True", true},
      {"TRUE", true},
      {"yes", true},
      {"Yes", true},
      {"YES", true},
      {"on", true},
      {"On", true},
      {"ON", true},
      {"false", false},
      {"False", false},
      {"FALSE", false},
      {"no", false},
      {"No", false},
      {"NO", false},
      {"off", false},
      {"Off", false},
      {"OFF", false},
      {"y", "y"},
      {"n", "n"},
      {"tRUE", "tRUE"},
      {"~", Value()},
      {"null", Value()},
      {"Null", Value()},
      {"NULL", Value()},
      {"", Value()},
      {"nULL", "nULL"},
      {"0", 0},
      {"-0", 0},
      {"+12", 12},
      {"1_000", 1000},
      {"0x1f", 31},
      {"0x_1F", 31},
      {"-0x1f", -31},
      {"017", 15},
      {"0_17", 15},
      {"0b101", 5},
      {"-0b11", -3},
      {"0o17", "0o17"},
      {"1:30", 90},
      {"-1:30", -90},
      {"190:20:30", 685230},
      {"09", "09"},
      {"1:60", "1:60"},
      {"0x", "0x"},
      {"1.5", 1.5},
      {"1.0e+3", 1000.0},
      {"1e3", "1e3"},
      {"1.5e3", "1.5e3"},
      {".5", 0.5},
      {"-.5", "-.5"},
      {"1_000.5", 1000.5},
      {"1.", 1.0},
      {"-1.5E-2", -0.015},
      {"1:30.5", 90.5},
      {"1.2.3", "1.2.3"},
      {".", "."},
      {"2001-12-14", "2001-12-14"},
      {"<<", "<<"},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"'true'", "true"},
      {"\"12\"", "12"},
      {"'~'", "~"},
      {"''", ""},
      {"!!str 12", "12"},
      {"!!int '12'", 12},
      {"!!float 2", 2.0},
      {"!!bool 'yes'", true},
      {"!!null ''", Value()},
      {"! 12", "12"},
  };
  for (const auto& [text, expected] : cases) {
    const Value v = scalar(text);
    EXPECT_EQ(v.kind(), expected.kind()) << text;
    EXPECT_EQ(v, expected) << text;
  }
  EXPECT_EQ(scalar(".inf").as_float(), INFINITY);
  EXPECT_EQ(scalar("-.Inf").as_float(), -INFINITY);
  EXPECT_EQ(scalar("+.INF").as_float(), INFINITY);
  // NaN is checked with isnan because Value equality never holds for NaN.
  EXPECT_TRUE(std::isnan(scalar(".NaN").as_float()));
  // A 1.0 stays a float, 1 an integer.
  EXPECT_TRUE(scalar("1.0").is_float());
  EXPECT_TRUE(scalar("1").is_int());
}

TEST(Yaml, StructureOrderAndKeys) {
  const Value v = load_yaml(R"(
zeta: 1
alpha:
  - a
  - {b: 2, a: [x, 'y']}
404: int key
"404": string key
multi: |
  line one
  line two
)");
  // Keys must come back in document order, with int 404 and string "404" kept distinct. The
  // literal block keeps its final newline.
  std::vector<Value> keys;
  for (const auto& [k, _] : v.as_mapping())
    keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<Value>{"zeta", "alpha", 404, "404", "multi"}));
  EXPECT_EQ(v.at("404"), Value("string key"));
  EXPECT_EQ(*v.find(Value(404)), Value("int key"));
  EXPECT_EQ(to_literal(v.at("alpha")), "['a', {'b': 2, 'a': ['x', 'y']}]");
  EXPECT_EQ(v.at("multi"), Value("line one\nline two\n"));
}

TEST(Yaml, DuplicateKeysLastWinsInFirstPosition) {
  // Key a appears twice; the result keeps a in first position with the later value 3.
  const Value v = load_yaml("a: 1\nb: 2\na: 3\n");
  EXPECT_EQ(to_literal(v), "{'a': 3, 'b': 2}");
}

TEST(Yaml, AnchorsAreCopied) {
  // Aliases work for collections and scalars alike. An unknown alias name is reported with its
  // position.
  const Value v = load_yaml("base: &b {x: 1}\nuse: *b\nlist: [&s 5, *s]\n");
  EXPECT_EQ(v.at("use"), v.at("base"));
  EXPECT_EQ(to_literal(v.at("list")), "[5, 5]");
  EXPECT_NE(error_of("a: *nowhere\n").find("found undefined alias 'nowhere' at line 1"),
            std::string::npos);
}

TEST(Yaml, EmptyAndMultipleDocuments) {
  // Empty text, a comment-only stream and a bare "---" all load as None.
  EXPECT_TRUE(load_yaml("").is_null());
  EXPECT_TRUE(load_yaml("# only a comment\n").is_null());
  EXPECT_TRUE(load_yaml("---\n").is_null());
  EXPECT_EQ(load_yaml("- 1\n"), Value(Sequence{1}));
  EXPECT_EQ(error_of("a: 1\n---\nb: 2\n"),
            "expected a single document in the stream but found another document at line 2, "
            "column 1");
}

TEST(Yaml, SyntaxErrorsCarryLineAndColumn) {
  // libyaml's context and problem are joined with both positions. The reader error's byte offset
  // is converted to a character column.
  EXPECT_EQ(error_of("a: 1\nb: [1, 2\n"),
            "while parsing a flow sequence at line 2, column 4: did not find expected ',' or "
            "']' at line 3, column 1");
  EXPECT_EQ(error_of("a: 1\nb:\n  c: \"open\n"),
            "while scanning a quoted scalar at line 3, column 6: found unexpected end of stream "
            "at line 4, column 1");
  EXPECT_EQ(error_of("a: b: c\n"),
            "mapping values are not allowed in this context at line 1, column 5");
  EXPECT_EQ(error_of("ok: 1\nbad: \"\xff\"\n"),
            "invalid leading UTF-8 octet #ff at line 2, column 7");
  // The key [1, 2] starts at column 3 after "? ", which is where the scalar-key check reports it.
  EXPECT_EQ(error_of("? [1, 2]\n: x\n"), "mapping keys must be scalars at line 1, column 3");
  // Decimal overflow, hex overflow and INT64_MAX + 1 all fail instead of wrapping or falling back
  // to a float.
  EXPECT_EQ(error_of("n: 99999999999999999999\n"),
            "integer out of range: 99999999999999999999 at line 1, column 4");
  EXPECT_EQ(error_of("n: 0x10000000000000000\n"),
            "integer out of range: 0x10000000000000000 at line 1, column 4");
  EXPECT_EQ(error_of("n: 9223372036854775808\n"),
            "integer out of range: 9223372036854775808 at line 1, column 4");
  EXPECT_EQ(error_of("n: !!int abc\n"), "cannot read 'abc' as !!int at line 1, column 4");
  EXPECT_EQ(error_of("n: !custom x\n"),
            "cannot construct a value for the tag '!custom' at line 1, column 4");
}

TEST(Yaml, SizeAndDepthCaps) {
  // The size cap names its limit and the way round it, from text and from a file alike.
  const std::string too_large =
      "document is larger than the 4 MiB limit for one file; split it into several files";
  EXPECT_EQ(kMaxYamlBytes, std::size_t{4} << 20);
  // Exactly kMaxYamlBytes of comment characters is accepted; one more byte is rejected before
  // parsing.
  EXPECT_TRUE(load_yaml(std::string(kMaxYamlBytes, '#')).is_null());
  EXPECT_EQ(error_of(std::string(kMaxYamlBytes + 1, '#')), too_large);
  testing::TempDir dir;
  // YamlReadError is caught first, so an oversized file reported as unreadable fails the test
  // instead of matching the base handler.
  try {
    (void)load_yaml_file(dir.write("big.yaml", std::string(kMaxYamlBytes + 1, '#')));
    FAIL() << "no exception";
  } catch (const YamlReadError&) {
    FAIL() << "an oversized file reported as unreadable";
  } catch (const YamlError& e) {
    EXPECT_EQ(std::string(e.what()), too_large);
  }
  // Exactly at the depth limit is fine, one more level is not.
  std::string ok(kMaxYamlDepth, '[');
  ok += std::string(kMaxYamlDepth, ']');
  EXPECT_NO_THROW((void)load_yaml(ok));
  std::string deep(kMaxYamlDepth + 1, '[');
  deep += std::string(kMaxYamlDepth + 1, ']');
  // Column 65 is the first '[' past the limit, where its sequence start event is seen.
  EXPECT_EQ(error_of(deep), "document nests deeper than 64 levels at line 1, column 65");

  // Block nesting counts too.
  std::string block;
  // Builds seventy mapping levels by indenting each "k:" one space more than the last.
  for (int i = 0; i < 70; ++i)
    block += std::string(static_cast<std::size_t>(i), ' ') + "k:\n";
  EXPECT_NE(error_of(block).find("document nests deeper than 64 levels"), std::string::npos);

  // A very deep document fails at once instead of scanning the whole input.
  const auto start = std::chrono::steady_clock::now();
  std::string huge(100000, '[');
  huge += std::string(100000, ']');
  EXPECT_NE(error_of(huge).find("nests deeper"), std::string::npos);
  std::string huge_block;
  // Repeated "- " on one line nests a new block sequence at each pair.
  for (int i = 0; i < 100000; ++i)
    huge_block += "- ";
  EXPECT_NE(error_of(huge_block).find("nests deeper"), std::string::npos);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(Yaml, AliasesCannotExceedDepthOrExplode) {
  // A 60-level anchor fits at depth 1 (61 levels) but not inside five more brackets (66 levels).
  std::string nested = "a: &a " + std::string(60, '[') + std::string(60, ']') + "\n";
  EXPECT_NO_THROW((void)load_yaml(nested + "b: *a\n"));
  EXPECT_NE(error_of(nested + "b: [[[[[*a]]]]]\n").find("nests deeper than 64 levels"),
            std::string::npos);

  // Each of the keys b to j anchors a list of ten aliases to the previous anchor. Full expansion
  // therefore grows tenfold per level and passes the node limit well before j.
  std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  for (char c = 'b'; c <= 'j'; ++c) {
    const char prev = static_cast<char>(c - 1);
    bomb += std::string(1, c) + ": &" + c + " [";
    for (int i = 0; i < 10; ++i)
      bomb += std::string(i ? ", *" : "*") + prev;
    bomb += "]\n";
  }
  EXPECT_NE(error_of(bomb).find("document expands aliases beyond 1000000 nodes"),
            std::string::npos);
}

TEST(Yaml, Files) {
  testing::TempDir dir;
  // In a file, yes resolves to true just as it does in text.
  EXPECT_EQ(load_yaml_file(dir.write("a.yaml", "- x: yes\n")),
            Value(Sequence{Mapping{{"x", true}}}));
  try {
    (void)load_yaml_file(dir / "missing.yaml");
    FAIL() << "no exception";
  } catch (const YamlReadError& e) {
    EXPECT_EQ(std::string(e.what()),
              "cannot read " + (dir / "missing.yaml").string() + ": No such file or directory");
  }
  // A directory path fails as a read error, as does a file whose text is not valid UTF-8.
  EXPECT_THROW((void)load_yaml_file(dir.path()), YamlReadError);
  EXPECT_THROW((void)load_yaml_file(dir.write("latin1.yaml", "a: caf\xe9\n")), YamlReadError);
  // A syntax error is a YamlError but not a read error.
  try {
    (void)load_yaml_file(dir.write("bad.yaml", "a: [\n"));
    FAIL() << "no exception";
  } catch (const YamlReadError&) {
    FAIL() << "syntax error reported as a read error";
  } catch (const YamlError& e) {
    EXPECT_NE(std::string(e.what()).find("line 2, column 1"), std::string::npos);
  }
}

}  // namespace
}  // namespace tolvan
