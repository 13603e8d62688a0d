#include "automation/base/json_value.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kivo {
namespace {

std::string parseFailure(std::string_view input) {
  try {
    JSONValue::parse(input);
  } catch (const JSONValue::ParseError& error) {
    return error.description();
  }
  return "<parsed>";
}

TEST(JSONValue, ParseErrorsNameTheByteAndTheReason) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"", "Invalid JSON at byte 0: unexpected end"},
      {"  ", "Invalid JSON at byte 2: unexpected end"},
      {"1 2", "Invalid JSON at byte 2: unexpected trailing data"},
      {"[1,]", "Invalid JSON at byte 3: unexpected character"},
      {"{\"a\":1,}", "Invalid JSON at byte 7: expected a key"},
      {"{\"a\":1", "Invalid JSON at byte 6: unterminated object"},
      {"{\"a\" 1}", "Invalid JSON at byte 5: expected :"},
      {"{\"a\":1 \"b\":2}", "Invalid JSON at byte 7: expected , or }"},
      {"{1:2}", "Invalid JSON at byte 1: expected a key"},
      {"{", "Invalid JSON at byte 1: expected a key"},
      {"[1 2]", "Invalid JSON at byte 3: expected , or ]"},
      {"[1", "Invalid JSON at byte 2: unterminated array"},
      {"01", "Invalid JSON at byte 2: leading zero"},
      {"-", "Invalid JSON at byte 1: invalid number"},
      {"1.", "Invalid JSON at byte 2: digits expected after ."},
      {"1e+", "Invalid JSON at byte 3: digits expected in exponent"},
      {"+1", "Invalid JSON at byte 0: unexpected character"},
      {"tru", "Invalid JSON at byte 0: invalid literal"},
      {"nul", "Invalid JSON at byte 0: invalid literal"},
      {"truex", "Invalid JSON at byte 4: unexpected trailing data"},
      {"\"\\x\"", "Invalid JSON at byte 3: invalid escape"},
      {"\"a\tb\"", "Invalid JSON at byte 3: unescaped control character"},
      {"\"\xff\"", "Invalid JSON at byte 3: invalid UTF-8"},
      {"\"ab", "Invalid JSON at byte 3: unterminated string"},
      {"\"ab\\", "Invalid JSON at byte 4: unterminated string"},
      {"\"\\u12\"", "Invalid JSON at byte 3: invalid \\u escape"},
      {"\"\\u12g4\"", "Invalid JSON at byte 5: invalid \\u escape"},
      {"\"\\ude00\"", "Invalid JSON at byte 7: lone surrogate"},
      {"\"\\ud83dx\"", "Invalid JSON at byte 7: lone surrogate"},
      {"\"\\ud83d\\u0041\"", "Invalid JSON at byte 13: lone surrogate"},
      {"\xef\xbb\xbf{}", "Invalid JSON at byte 0: unexpected character"},
      {std::string(129, '['), "Invalid JSON at byte 128: nesting too deep"},
  };
  for (const Case& c : cases) EXPECT_EQ(parseFailure(c.input), c.expected) << c.input;
}

TEST(JSONValue, ReadsEveryKindWithNumberTextsKept) {
  EXPECT_EQ(JSONValue::parse(" 1 "), JSONValue(1));
  EXPECT_EQ(JSONValue::parse(std::string(128, '[') + std::string(128, ']')).kind(),
            JSONValue::Kind::array);
  const JSONValue value = JSONValue::parse(
      R"({"i":-7,"z":-0,"f":1.50,"e":1E3,"big":9223372036854775808,"s":"\ud83d\ude00\u00e9",)"
      R"("n":null,"b":[true,false]})");
  EXPECT_EQ(*value.member("i"), JSONValue(-7));
  EXPECT_EQ(*value.member("z"), JSONValue::number("-0"));
  EXPECT_EQ(*value.member("f"), JSONValue::number("1.50"));
  EXPECT_EQ(*value.member("e"), JSONValue::number("1E3"));
  EXPECT_EQ(*value.member("big"), JSONValue::number("9223372036854775808"));
  EXPECT_EQ(value.member("s")->stringValue(), "\xF0\x9F\x98\x80\xC3\xA9");
  EXPECT_TRUE(value.member("n")->isNull());
  EXPECT_EQ(*value.member("b"), JSONValue(JSONValue::Array{true, false}));
  EXPECT_EQ(value.member("missing"), nullptr);
  EXPECT_EQ(JSONValue(1).member("i"), nullptr);
  EXPECT_EQ(value.keys(), (std::vector<std::string>{"i", "z", "f", "e", "big", "s", "n", "b"}));
  EXPECT_EQ(JSONValue::parse(R"("\u0000")").stringValue(), std::string(1, '\0'));
}

TEST(JSONValue, TheLastDuplicateKeyWinsInTheFirstPosition) {
  const JSONValue value = JSONValue::parse(R"({"a":1,"b":2,"a":3})");
  EXPECT_EQ(value, JSONValue(JSONValue::Object{{"a", 3}, {"b", 2}}));
  // Canonically equivalent but different bytes: two members.
  EXPECT_EQ(JSONValue::parse("{\"\xC3\xA9\":1,\"e\xCC\x81\":2}").keys().size(), 2u);
}

TEST(JSONValue, ExactMemberTakesTheFirstKeyWithTheSameBytes) {
  // Built, not parsed: only a built object keeps a repeated key.
  const JSONValue value(JSONValue::Object{{"e\xCC\x81", 1}, {"a", 2}, {"a", 3}});
  EXPECT_EQ(*value.exactMember("a"), JSONValue(2));
  EXPECT_EQ(value.exactMember("\xC3\xA9"), nullptr);
  EXPECT_EQ(*value.member("\xC3\xA9"), JSONValue(1));
  EXPECT_EQ(JSONValue(JSONValue::Array{1}).exactMember("a"), nullptr);
}

TEST(JSONValue, WritingIsCompactAndAFixedPoint) {
  const std::string input =
      "{ \"b\" : [1, 1.50, -0, 1e3, \"tab\\tq\\\"\\/\\u001b\\u001F\x7f\xC3\xA9\"],"
      " \"a\" : {\"y\": null, \"x\": true}, \"B\": false }";
  const std::string once = JSONValue::parse(input).compactText(false);
  EXPECT_EQ(once,
            "{\"b\":[1,1.50,-0,1e3,\"tab\\tq\\\"/\\u001b\\u001f\x7f\xC3\xA9\"],"
            "\"a\":{\"y\":null,\"x\":true},\"B\":false}");
  EXPECT_EQ(JSONValue::parse(once).compactText(false), once);
  const std::string sorted = JSONValue::parse(input).compactText(true);
  EXPECT_EQ(sorted,
            "{\"B\":false,\"a\":{\"x\":true,\"y\":null},"
            "\"b\":[1,1.50,-0,1e3,\"tab\\tq\\\"/\\u001b\\u001f\x7f\xC3\xA9\"]}");
  EXPECT_EQ(JSONValue::parse(sorted).compactText(true), sorted);
  const JSONValue controls(std::string("\b\f\n\r\"\\\x01"));
  EXPECT_EQ(controls.compactText(false), R"("\b\f\n\r\"\\\u0001")");
  // Sorting is stable for equal keys and puts a prefix first.
  const JSONValue dup(JSONValue::Object{{"ab", 1}, {"a", 2}, {"ab", 3}});
  EXPECT_EQ(dup.compactText(true), R"({"a":2,"ab":1,"ab":3})");
}

TEST(JSONValue, IntValueAcceptsOnlyExactIntegersWithinDoublePrecision) {
  struct Case {
    JSONValue value;
    std::optional<std::int64_t> expected;
  };
  const std::vector<Case> cases = {
      {JSONValue(42), 42},
      {JSONValue::number("3.0"), 3},
      {JSONValue::number("1e3"), 1000},
      {JSONValue::number("-0"), 0},
      {JSONValue::number("9007199254740992"), 9007199254740992},
      {JSONValue::number("9007199254740994"), std::nullopt},
      {JSONValue::number("2.5"), std::nullopt},
      {JSONValue::number("1e300"), std::nullopt},
      {JSONValue::number("1e999"), std::nullopt},
      {JSONValue::number("abc"), std::nullopt},
      {JSONValue("3"), std::nullopt},
      {JSONValue(true), std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.value.intValue(), c.expected) << c.value.compactText(false);
}

TEST(JSONValue, KeysCompareUnderCanonicalEquivalence) {
  const std::string composed = "caf\xC3\xA9", decomposed = "cafe\xCC\x81";
  const JSONValue value(JSONValue::Object{
      {composed, 1}, {"list", JSONValue::Array{JSONValue(JSONValue::Object{{composed, 2}})}}});
  ASSERT_NE(value.member(decomposed), nullptr);
  EXPECT_EQ(*value.member(decomposed), JSONValue(1));
  EXPECT_EQ(value, JSONValue(JSONValue::Object{
                       {decomposed, 1},
                       {"list", JSONValue::Array{JSONValue(JSONValue::Object{{decomposed, 2}})}}}));
  EXPECT_EQ(value.removingKey(decomposed),
            JSONValue(JSONValue::Object{{"list", JSONValue::Array{JSONValue::object()}}}));
}

TEST(JSONValue, EqualityIsByKindTextAndOrder) {
  EXPECT_NE(JSONValue(1), JSONValue::number("1"));
  EXPECT_NE(JSONValue::number("1.0"), JSONValue::number("1"));
  EXPECT_NE(JSONValue(JSONValue::Object{{"a", 1}, {"b", 2}}),
            JSONValue(JSONValue::Object{{"b", 2}, {"a", 1}}));
  EXPECT_NE(JSONValue(JSONValue::Array{1}), JSONValue(JSONValue::Array{1, 1}));
  EXPECT_EQ(JSONValue(), JSONValue(nullptr));
  EXPECT_NE(JSONValue(), JSONValue(false));
}

}  // namespace
}  // namespace kivo
