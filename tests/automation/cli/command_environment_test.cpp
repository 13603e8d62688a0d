#include "automation/cli/command_environment.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "automation/base/automation_error.h"
#include "automation/cli/argument_parser.h"
#include "cli_test_io.h"
#include "test_support/error_of.h"

namespace kivo {
namespace {

ParsedCommand parsed(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), "kivonotes");
  return *parseCommandLine(arguments).command;
}

TEST(CommandEnvironment, ContentComesFromTheLastContentOptionElseFromPipedInput) {
  struct Case {
    std::string name;
    std::vector<std::string> arguments;
    bool stdinIsTTY;
    std::string input;
    std::string content;
    int reads;
    bool warned = false;
  };
  const std::vector<Case> cases = {
      {"last option wins",
       {"append", "n1", "-c", "first", "--content", "second"},
       false,
       "piped",
       "second",
       0},
      {"an empty option is still content",
       {"append", "n1", "--content", ""},
       false,
       "piped",
       "",
       0},
      {"terminal input is not waited for", {"append", "n1"}, true, "typed", "", 0},
      {"piped input", {"append", "n1"}, false, "line one\nline two\n", "line one\nline two\n", 1},
      {"ill-formed UTF-8 is replaced",
       {"append", "n1"},
       false,
       "a\xFF"
       "b\xE2\x82",
       "a\xEF\xBF\xBD"
       "b\xEF\xBF\xBD",
       1,
       true},
      {"a replacement character that was given is no warning",
       {"append", "n1"},
       false,
       "a\xEF\xBF\xBD",
       "a\xEF\xBF\xBD",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::RecordedIO recorded;
    recorded.stdinIsTTY = c.stdinIsTTY;
    recorded.input = c.input;
    const CommandEnvironment environment{AutomationContext::isolated(Timestamp{}), recorded.io(),
                                         nullptr};
    EXPECT_EQ(environment.content(parsed(c.arguments)), c.content);
    EXPECT_EQ(recorded.stdinReads, c.reads);
    EXPECT_EQ(recorded.err,
              c.warned ? "Warning: standard input is not valid UTF-8; each ill-formed sequence "
                         "was stored as the replacement character U+FFFD.\n"
                       : "");
  }
}

TEST(CommandEnvironment, AFailedReadOfStandardInputIsReportedNotTakenAsEmpty) {
  test::RecordedIO recorded;
  CLIIO io = recorded.io();
  io.readStdin = []() -> std::string { throw std::runtime_error("Input/output error"); };
  const CommandEnvironment environment{AutomationContext::isolated(Timestamp{}), io, nullptr};
  const auto error = test::errorOf<AutomationError>([&] {
    environment.content(parsed({"append", "n1"}));
  });
  ASSERT_TRUE(error);
  EXPECT_EQ(*error, AutomationError(ErrorCode::internal,
                                    "Standard input could not be read: Input/output error"));
}

TEST(CommandHandlerTable, GroupsAreJoinedAndAPathInTwoGroupsStopsTheProcess) {
  int ran = 0;
  const CommandHandler body = [&](const ParsedCommand&, const CommandEnvironment&) { ++ran; };
  const CommandHandlerTable reads = {{{"list"}, body}, {{"tags", "list"}, body}};
  const CommandHandlerTable writes = {{{"tags", "add"}, body}};
  const CommandHandlerTable joined = joinedHandlerTables({&reads, &writes});
  EXPECT_EQ(joined.size(), 3u);
  EXPECT_TRUE(joined.count({"tags", "add"}));

  const CommandHandlerTable again = {{{"tags", "list"}, body}};
  EXPECT_DEATH(joinedHandlerTables({&reads, &writes, &again}), "tags list");
}

}  // namespace
}  // namespace kivo
