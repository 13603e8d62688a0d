// Typed tool arguments and their path-based messages.
#include "automation/mcp/mcp_arguments.h"

#include <gtest/gtest.h>

#include "automation/base/automation_error.h"
#include "test_support/error_of.h"

namespace kivo::test {
namespace {

MCPArguments argumentsOf(const std::string& json) { return MCPArguments(JSONValue::parse(json)); }

std::string failureOf(const std::function<void()>& body) {
  const auto error = errorOf<AutomationError>(body);
  if (!error) return "(no failure)";
  EXPECT_EQ(error->code(), ErrorCode::usage);
  EXPECT_FALSE(error->details());
  return error->what();
}

TEST(MCPArgumentsTest, ReadsIntegersStrictly) {
  const struct {
    std::string json;
    std::optional<std::int64_t> value;
    std::string failure;
  } cases[] = {
      {R"({"limit":5})", 5, ""},
      {R"({"limit":5.0})", 5, ""},
      {R"({"limit":1e2})", 100, ""},
      {R"({"limit":0})", 0, ""},
      {R"({"limit":null})", std::nullopt, ""},
      {R"({})", std::nullopt, ""},
      {R"({"limit":5.5})", std::nullopt, "Invalid value for limit"},
      {R"({"limit":"5"})", std::nullopt, "Invalid value for limit"},
      {R"({"limit":true})", std::nullopt, "Invalid value for limit"},
      {R"({"limit":1e20})", std::nullopt, "Invalid value for limit"},
      {R"({"limit":-1})", std::nullopt, "Limit must be non-negative"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    const MCPArguments arguments = argumentsOf(c.json);
    if (c.failure.empty()) {
      EXPECT_EQ(arguments.nonNegativeInt("limit", "Limit"), c.value);
    } else {
      EXPECT_EQ(failureOf([&] { arguments.nonNegativeInt("limit", "Limit"); }), c.failure);
    }
  }
  EXPECT_EQ(argumentsOf(R"({"n":-9007199254740993})").integer("n"), -9007199254740993);
}

TEST(MCPArgumentsTest, NamesTheFailingArgumentByItsPath) {
  const auto tags = [](const std::string& json) {
    return [json] { argumentsOf(json).stringArray("tags"); };
  };
  EXPECT_EQ(failureOf(tags(R"({"tags":["a",1]})")), "Invalid value for tags");
  EXPECT_EQ(failureOf(tags(R"({"tags":"a"})")), "Invalid value for tags");
  EXPECT_EQ(argumentsOf(R"({"tags":[]})").stringArray("tags"), std::vector<std::string>{});

  const auto edits = argumentsOf(R"({"edits":[{"find":"a"},{"find":3}]})").objectArray("edits");
  ASSERT_TRUE(edits);
  EXPECT_EQ((*edits)[1].path(), "edits[1].");
  EXPECT_EQ(failureOf([&] { (*edits)[1].string("find"); }), "Invalid value for edits[1].find");
  EXPECT_EQ(failureOf([&] { argumentsOf(R"({"edits":[{"find":"a"},"b"]})").objectArray("edits"); }),
            "Invalid value for edits");
  EXPECT_EQ(failureOf([&] {
              (*edits)[0].requireFields({"find", "replace"});
            }),
            "missing required field: edits[0].replace");

  EXPECT_EQ(failureOf([&] { argumentsOf(R"({"flag":"yes"})").boolean("flag"); }),
            "Invalid value for flag");
  EXPECT_EQ(failureOf([&] { argumentsOf(R"({"title":1})").string("title"); }),
            "Invalid value for title");
}

TEST(MCPArgumentsTest, NullCountsAsMissing) {
  const MCPArguments arguments =
      argumentsOf(R"({"text":null,"title":"first","off":false,"empty":""})");
  EXPECT_EQ(arguments.string("title"), "first");
  EXPECT_FALSE(arguments.has("text"));
  EXPECT_TRUE(arguments.has("off"));
  EXPECT_TRUE(arguments.has("empty"));
  EXPECT_FALSE(arguments.flag("text"));
  EXPECT_EQ(failureOf([&] {
              arguments.requireFields({"text", "content"});
            }),
            "missing required field: text");
  EXPECT_EQ(failureOf([&] {
              argumentsOf("{}").requireFields({"text", "content"});
            }),
            "missing required field: text");
  EXPECT_EQ(failureOf([&] { argumentsOf("[]").requireFields({"text"}); }),
            "missing required field: text");
  EXPECT_NO_THROW(argumentsOf("[]").requireFields({}));
}

TEST(MCPArgumentsTest, ARepeatedKeyYieldsItsFirstMember) {
  const MCPArguments built(JSONValue(
      JSONValue::Object{{"title", "first"}, {"title", "second"}, {"n", nullptr}, {"n", 1}}));
  EXPECT_EQ(built.string("title"), "first");
  EXPECT_FALSE(built.has("n"));
  // Read from the wire a key is never repeated: the reader keeps its last value.
  EXPECT_EQ(argumentsOf(R"({"title":"first","title":"second"})").string("title"), "second");
}

}  // namespace
}  // namespace kivo::test
