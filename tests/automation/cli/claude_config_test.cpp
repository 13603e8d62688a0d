#include "automation/cli/claude_config.h"

#include <gtest/gtest.h>

#include "automation/base/json_value.h"
#include "test_support/run_process.h"

namespace kivo {
namespace {

using Strings = std::vector<std::string>;

TEST(ClaudeConfig, TagsAreTrimmedOfOneHashAndEmptyOnesDropped) {
  EXPECT_EQ(ClaudeConfig::normalizedTags({"#work", " home/kids ", "#", "##twice", "\u3000# \tx\n",
                                          "", " \u2028 ", "dup", "dup"}),
            (Strings{"work", "home/kids", "#twice", "x", "dup", "dup"}));
}

TEST(ClaudeConfig, ServerArgumentsCarryOnlyTheOptionsWithTagsLeft) {
  struct Case {
    Strings only;
    Strings exclude;
    Strings arguments;
  };
  const std::vector<Case> cases = {
      {{}, {}, {"mcp-server"}},
      {{"#work", " home/kids ", "#"},
       {"private"},
       {"mcp-server", "--only-tags", "work,home/kids", "--exclude-tags", "private"}},
      {{" ", "#"}, {"a", "#b"}, {"mcp-server", "--exclude-tags", "a,b"}},
      {{"work", "home"}, {"\t"}, {"mcp-server", "--only-tags", "work,home"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ClaudeConfig::serverArguments(c.only, c.exclude), c.arguments);
  }
}

TEST(ClaudeConfig, DesktopConfigIsTheExactFileWithoutFinalLineFeed) {
  EXPECT_EQ(ClaudeConfig::desktopConfig("/opt/k\"n/kivonotes", {"#work", " home/kids ", "#"},
                                        {"private"}),
            "{\n"
            "  \"mcpServers\": {\n"
            "    \"kivonotes\": {\n"
            "      \"command\": \"/opt/k\\\"n/kivonotes\",\n"
            "      \"args\": [\"mcp-server\", \"--only-tags\", \"work,home/kids\", "
            "\"--exclude-tags\", \"private\"]\n"
            "    }\n"
            "  }\n"
            "}");

  // Escapes as the automation JSON writes them; "/" and other letters stay; one argument alone.
  const std::string text = ClaudeConfig::desktopConfig("/K\\é\t\x01/kivonotes", {}, {});
  EXPECT_NE(text.find("\"command\": \"/K\\\\é\\t\\u0001/kivonotes\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"args\": [\"mcp-server\"]\n"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with("}")) << text;
  const JSONValue parsed = JSONValue::parse(text);
  const JSONValue* server = parsed.member("mcpServers")->member("kivonotes");
  ASSERT_NE(server, nullptr);
  EXPECT_EQ(server->member("command")->stringValue(), "/K\\é\t\x01/kivonotes");
}

TEST(ClaudeConfig, ClaudeCodeCommandQuotesThePathAndTheTagLists) {
  EXPECT_EQ(ClaudeConfig::claudeCodeCommand("/opt/kivonotes", {}, {}),
            "claude mcp add kivonotes -- '/opt/kivonotes' mcp-server");
  EXPECT_EQ(ClaudeConfig::claudeCodeCommand("/opt/K's Notes/kivonotes", {"work", " home/kids"},
                                            {"private"}),
            "claude mcp add kivonotes -- '/opt/K'\\''s Notes/kivonotes' mcp-server --only-tags "
            "'work,home/kids' --exclude-tags 'private'");

  // The shell reads back exactly the intended words, whatever the path and the tags hold,
  // including a tag list that itself begins with "--".
  const std::string path = "/opt/K's $(Notes)/kivo notes";
  const std::string line = ClaudeConfig::claudeCodeCommand(path, {"--x y", "it's"}, {"`id`;$HOME"});
  const std::string prefix = "claude mcp add kivonotes -- ";
  ASSERT_TRUE(line.starts_with(prefix)) << line;
  const auto result =
      test::runProcess("/bin/sh", {"-c", "printf '%s\\n' " + line.substr(prefix.size())},
                       {"", {{"PATH", "/usr/bin:/bin"}, {"HOME", "/nonexistent"}}});
  ASSERT_TRUE(result.exited);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, path +
                            "\nmcp-server\n--only-tags\n--x y,it's\n--exclude-tags\n"
                            "`id`;$HOME\n");
}

}  // namespace
}  // namespace kivo
