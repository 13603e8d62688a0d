#include "automation/cli/argument_parser.h"

#include <gtest/gtest.h>

#include "automation/cli/command_table.h"
#include "automation/cli/help_texts.h"

namespace kivo {
namespace {

using Strings = std::vector<std::string>;
using Ordered = std::vector<std::pair<std::string, std::optional<std::string>>>;

Strings argv(Strings arguments) {
  arguments.insert(arguments.begin(), "kivonotes");
  return arguments;
}

std::string usageFailure(const Strings& arguments) {
  try {
    parseCommandLine(argv(arguments));
  } catch (const AutomationError& error) {
    EXPECT_EQ(error.code(), ErrorCode::usage);
    EXPECT_FALSE(error.details());
    return error.message();
  }
  ADD_FAILURE() << "accepted: " << ::testing::PrintToString(arguments);
  return {};
}

ParsedCommand command(const Strings& arguments) {
  const ParseOutcome outcome = parseCommandLine(argv(arguments));
  if (outcome.kind != ParseOutcome::Kind::command || !outcome.command) {
    ADD_FAILURE() << "not a command: " << ::testing::PrintToString(arguments);
    return {CommandTable::specs().front(), {}, {}, {}};
  }
  return *outcome.command;
}

std::string toolTail() {
  return "\nUsage: kivonotes [--version] <subcommand>\n  See 'kivonotes --help' for more "
         "information.";
}

std::string commandTail(const std::string& path) {
  return "\nUsage: " + *HelpTexts::usageLine(path) + "\n  See 'kivonotes " + path +
         " --help' for more information.";
}

TEST(ArgumentParser, HelpVersionAndCompletionOutcomes) {
  const auto help = [](const Strings& words) {
    return ParseOutcome::help(HelpTexts::helpText(words));
  };
  const ParseOutcome overview = ParseOutcome::help(HelpTexts::overview());
  struct Case {
    Strings arguments;
    ParseOutcome outcome;
  };
  const std::vector<Case> cases = {
      {{}, overview},
      {{"-h"}, overview},
      {{"--help"}, overview},
      {{"help"}, overview},
      {{"help", "-h"}, overview},
      {{"--data-dir", "/x"}, overview},
      {{"--data-dir=/x", "--data-dir", "-"}, overview},
      {{"-h", "list"}, overview},
      {{"-h", "--bogus"}, overview},
      {{"-v"}, ParseOutcome::version()},
      {{"--version", "--bogus"}, ParseOutcome::version()},
      {{"--data-dir", "/x", "--version"}, ParseOutcome::version()},
      {{"help", "all"}, ParseOutcome::help(HelpTexts::manual())},
      {{"list", "-h"}, help({"list"})},
      {{"list", "--limit", "5", "--help", "--bogus"}, help({"list"})},
      {{"tags", "-h"}, help({"tags"})},
      {{"tags", "--data-dir", "/x", "--help"}, help({"tags"})},
      {{"tags", "add", "-h"}, help({"tags", "add"})},
      {{"app"}, help({"app"})},
      {{"app", "--title", "x"}, help({"app"})},
      {{"--generate-completion-script", "zsh"}, ParseOutcome::completion("zsh")},
      {{"--generate-completion-script=fish"}, ParseOutcome::completion("fish")},
      {{"--data-dir", "/x", "--generate-completion-script", "bash", "list"},
       ParseOutcome::completion("bash")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parseCommandLine(argv(c.arguments)), c.outcome)
        << ::testing::PrintToString(c.arguments);
  }
}

TEST(ArgumentParser, CommandsWithTheirPositionalsOptionsAndFolder) {
  struct Case {
    Strings arguments;
    Strings path;
    Strings positionals;
    Ordered ordered;
    std::optional<std::string> dataDir;
  };
  const std::vector<Case> cases = {
      {{"list"}, {"list"}, {}, {}, std::nullopt},
      {{"tags"}, {"tags", "list"}, {}, {}, std::nullopt},
      {{"pin", "--title", "Plan"}, {"pin", "list"}, {}, {{"--title", "Plan"}}, std::nullopt},
      {{"tags", "--data-dir", "/x", "add", "1234", "work"},
       {"tags", "add"},
       {"1234", "work"},
       {},
       "/x"},
      {{"--data-dir", "/a", "list", "--data-dir", "/b"}, {"list"}, {}, {}, "/b"},
      {{"--data-dir=/a", "list"}, {"list"}, {}, {}, "/a"},
      {{"list", "--data-dir=C:\\n"}, {"list"}, {}, {}, "C:\\n"},
      {{"list", "-n=-5"}, {"list"}, {}, {{"--limit", "-5"}}, std::nullopt},
      {{"list", "-n", "+7", "--limit=-9223372036854775808", "--count"},
       {"list"},
       {},
       {{"--limit", "+7"}, {"--limit", "-9223372036854775808"}, {"--count", {}}},
       std::nullopt},
      {{"list", "--format=csv", "-s", "title:asc", "--tag", "-"},
       {"list"},
       {},
       {{"--format", "csv"}, {"--sort", "title:asc"}, {"--tag", "-"}},
       std::nullopt},
      {{"search", "--", "-x"}, {"search"}, {"-x"}, {}, std::nullopt},
      {{"search", "--query", "-x"}, {"search"}, {}, {{"--query", "-x"}}, std::nullopt},
      {{"search", "-q", "--format"}, {"search"}, {}, {{"--query", "--format"}}, std::nullopt},
      {{"search", "-"}, {"search"}, {"-"}, {}, std::nullopt},
      {{"search-in", "1", "--find", "a\\nb", "-s", "\\\\t\\x"},
       {"search-in"},
       {"1"},
       {{"--string", "a\nb"}, {"--string", "\\t\\x"}},
       std::nullopt},
      {{"edit", "--find", "-a", "--replace", "b\\tc\\", "--find", "x", "--delete", "--all", "7"},
       {"edit"},
       {"7"},
       {{"--find", "-a"},
        {"--replace", "b\tc\\"},
        {"--find", "x"},
        {"--delete", {}},
        {"--all", {}}},
       std::nullopt},
      {{"append", "--section", "# A\\n## B", "--content="},
       {"append"},
       {},
       {{"--section", "# A\n## B"}, {"--content", ""}},
       std::nullopt},
      {{"tags", "add", "--title", "t", "a", "b", "c"},
       {"tags", "add"},
       {"a", "b", "c"},
       {{"--title", "t"}},
       std::nullopt},
      {{"pin", "add", "1", "global", "--", "-x", "--title"},
       {"pin", "add"},
       {"1", "global", "-x", "--title"},
       {},
       std::nullopt},
      {{"tags", "rename", "old", "--force", "new"},
       {"tags", "rename"},
       {"old", "new"},
       {{"--force", {}}},
       std::nullopt},
      {{"create", ""}, {"create"}, {""}, {}, std::nullopt},
      {{"app", "open", "1", "--header", "-x", "--selection-text", "--edit", "--selection-offset",
        "0"},
       {"app", "open"},
       {"1"},
       {{"--header", "-x"}, {"--selection-text", "--edit"}, {"--selection-offset", "0"}},
       std::nullopt},
  };
  for (const Case& c : cases) {
    const ParsedCommand parsed = command(c.arguments);
    const std::string label = ::testing::PrintToString(c.arguments);
    EXPECT_EQ(parsed.spec.path, c.path) << label;
    EXPECT_EQ(parsed.spec, CommandTable::specsByPath().at(c.path)) << label;
    EXPECT_EQ(parsed.positionals, c.positionals) << label;
    EXPECT_EQ(parsed.ordered, c.ordered) << label;
    EXPECT_EQ(parsed.dataDir, c.dataDir) << label;
  }
}

TEST(ArgumentParser, RepeatedOptionsKeepEveryOccurrence) {
  const ParsedCommand parsed =
      command({"edit", "--find", "a", "--replace", "b", "--find", "c", "--delete", "--title", "T"});
  EXPECT_EQ(parsed.value("--find"), "c");
  EXPECT_EQ(parsed.value("--replace"), "b");
  EXPECT_EQ(parsed.value("--delete"), std::nullopt);
  EXPECT_TRUE(parsed.has("--delete"));
  EXPECT_TRUE(parsed.has("--title"));
  EXPECT_FALSE(parsed.has("--all"));
  EXPECT_EQ(parsed.value("--data-dir"), std::nullopt);
  EXPECT_FALSE(parsed.has("--data-dir"));
  EXPECT_EQ(command({"search-in", "--find", "x", "-s", "y"}).value("--string"), "y");
}

// A mistyped command or subcommand, typed alone or after the help word, is refused and the
// nearest command is named, as version-control tools do for a near command.
TEST(ArgumentParser, UnknownWordsAreRefusedWithTheClosestCommand) {
  const auto appTail = commandTail("app");
  const auto tagsTail = commandTail("tags");
  struct Case {
    Strings arguments;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"lst"}, "Unexpected argument 'lst'\nDid you mean 'list'?" + toolTail()},
      {{"sarch", "x"}, "Unexpected argument 'sarch'\nDid you mean 'search'?" + toolTail()},
      {{"tgas"}, "Unexpected argument 'tgas'\nDid you mean 'tags'?" + toolTail()},
      {{"zzzzzz"}, "Unexpected argument 'zzzzzz'" + toolTail()},
      {{"help", "lst"}, "Unexpected argument 'lst'\nDid you mean 'list'?" + toolTail()},
      {{"help", "bogus"}, "Unexpected argument 'bogus'" + toolTail()},
      {{"help", "-"}, "Unexpected argument '-'" + toolTail()},
      {{"app", "status"}, "Unexpected argument 'status'" + appTail},
      {{"app", "opn"}, "Unexpected argument 'opn'\nDid you mean 'open'?" + appTail},
      {{"help", "app", "status"}, "Unexpected argument 'status'" + appTail},
      {{"help", "tags", "ad"}, "Unexpected argument 'ad'\nDid you mean 'add'?" + tagsTail},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(usageFailure(c.arguments), c.message) << ::testing::PrintToString(c.arguments);
  }
  // One letter is no basis for a guess, and a one-letter slip of a short word still is.
  EXPECT_EQ(closestWord("x", {"cat", "ls"}), std::nullopt);
  EXPECT_EQ(closestWord("ct", {"cat", "ls"}), "cat");
}

TEST(ArgumentParser, RefusalsWithTheirExactMessages) {
  const std::string listLimitHelp =
      "\nHelp:  --limit <limit>  " + *HelpTexts::optionHelp("--limit", "list");
  const std::string catTitleHelp =
      "\nHelp:  --title <title>  Select the note by title (any case) instead of by id.";
  const std::string formatHelp = "  Output format: tsv, csv or json.";
  struct Case {
    Strings arguments;
    std::string message;
  };
  const std::vector<Case> cases = {
      // Tool level.
      {{"--", "list"}, "Unknown option '--'" + toolTail()},
      {{"-", "list"}, "Unexpected argument '-'" + toolTail()},
      {{"bogus"}, "Unexpected argument 'bogus'" + toolTail()},
      {{"--format", "json", "list"}, "Unknown option '--format'" + toolTail()},
      {{"--data-dir"}, "Missing value for '--data-dir <path>'" + toolTail()},
      {{"--data-dir", "--help"}, "Missing value for '--data-dir <path>'" + toolTail()},
      {{"help", "list", "--bogus"}, "Unknown option '--bogus'" + toolTail()},
      {{"--generate-completion-script"},
       "Missing value for '--generate-completion-script <shell>'" + toolTail()},
      {{"--generate-completion-script", "--help"},
       "Missing value for '--generate-completion-script <shell>'" + toolTail()},
      {{"--generate-completion-script", "-"},
       "The value '-' is invalid for '--generate-completion-script <shell>'. Please provide one "
       "of 'zsh', 'bash' or 'fish'." +
           toolTail()},
      {{"--generate-completion-script="},
       "The value '' is invalid for '--generate-completion-script <shell>'. Please provide one "
       "of 'zsh', 'bash' or 'fish'." +
           toolTail()},
      {{"--generate-completion-script", "ZSH"},
       "The value 'ZSH' is invalid for '--generate-completion-script <shell>'. Please provide "
       "one of 'zsh', 'bash' or 'fish'." +
           toolTail()},
      // Positionals.
      {{"list", "foo"}, "Unexpected argument 'foo'" + commandTail("list")},
      {{"cat", "1", "2"}, "Unexpected argument '2'" + commandTail("cat")},
      {{"tags", "rename", "a", "b", "c"}, "Unexpected argument 'c'" + commandTail("tags rename")},
      {{"mcp-server", "--", "-x"}, "Unexpected argument '-x'" + commandTail("mcp-server")},
      // Unknown options.
      {{"tags", "--bogus"}, "Unknown option '--bogus'" + commandTail("tags list")},
      {{"list", "--bogus", "-h"}, "Unknown option '--bogus'" + commandTail("list")},
      {{"list", "-ns"}, "Unknown option '-ns'" + commandTail("list")},
      {{"list", "-n5"}, "Unknown option '-n5'" + commandTail("list")},
      {{"list", "--bogus=1"}, "Unknown option '--bogus=1'" + commandTail("list")},
      {{"append", "--format", "json"}, "Unknown option '--format'" + commandTail("append")},
      {{"edit", "--string", "x"}, "Unknown option '--string'" + commandTail("edit")},
      {{"search", "-x"}, "Query starts with \"-\". Use --query to pass it"},
      {{"search", "--bogus"}, "Query starts with \"-\". Use --query to pass it"},
      // Values.
      {{"list", "--limit=abc"},
       "The value 'abc' is invalid for '--limit <limit>'" + listLimitHelp + commandTail("list")},
      // A number after a short option that begins with a dash is another option, not its value.
      {{"list", "-n", "-5"},
       "Missing value for '-n <limit>'\nHelp:  -n <limit>  " +
           *HelpTexts::optionHelp("--limit", "list") + commandTail("list")},
      {{"list", "-n", "-x"},
       "Missing value for '-n <limit>'\nHelp:  -n <limit>  " +
           *HelpTexts::optionHelp("--limit", "list") + commandTail("list")},
      {{"list", "--limit"},
       "Missing value for '--limit <limit>'" + listLimitHelp + commandTail("list")},
      {{"list", "--limit="},
       "The value '' is invalid for '--limit <limit>'" + listLimitHelp + commandTail("list")},
      {{"list", "--limit", "1.5"},
       "The value '1.5' is invalid for '--limit <limit>'" + listLimitHelp + commandTail("list")},
      {{"list", "--limit", "9223372036854775808"},
       "The value '9223372036854775808' is invalid for '--limit <limit>'" + listLimitHelp +
           commandTail("list")},
      {{"list", "--limit", "+-1"},
       "The value '+-1' is invalid for '--limit <limit>'" + listLimitHelp + commandTail("list")},
      {{"list", "--limit", " 1"},
       "The value ' 1' is invalid for '--limit <limit>'" + listLimitHelp + commandTail("list")},
      {{"list", "--format", "JSON"},
       "The value 'JSON' is invalid for '--format <format>'. Please provide one of 'tsv', 'csv' "
       "or 'json'.\nHelp:  --format <format>" +
           formatHelp + commandTail("list")},
      {{"list", "--format="},
       "The value '' is invalid for '--format <format>'. Please provide one of 'tsv', 'csv' or "
       "'json'.\nHelp:  --format <format>" +
           formatHelp + commandTail("list")},
      {{"list", "--format", "-h"},
       "Missing value for '--format <format>'\nHelp:  --format <format>" + formatHelp +
           commandTail("list")},
      {{"cat", "--title"},
       "Missing value for '--title <title>'" + catTitleHelp + commandTail("cat")},
      {{"cat", "-t", "--section", "x"},
       "Missing value for '-t <title>'\nHelp:  -t <title>  Select the note by title (any case) "
       "instead of by id." +
           commandTail("cat")},
      {{"cat", "--section", "-x"},
       "Missing value for '--section <section>'\nHelp:  --section <section>  " +
           *HelpTexts::optionHelp("--section", "cat") + commandTail("cat")},
      {{"list", "--data-dir"},
       "Missing value for '--data-dir <path>'\nHelp:  --data-dir <path>  Use the library in "
       "<path> (also KIVONOTES_DATA_DIR or MORVELIN_DATA_DIR)." +
           commandTail("list")},
      {{"search-in", "--find"},
       "Missing value for '--find <string>'\nHelp:  --find <string>  " +
           *HelpTexts::optionHelp("--string", "search-in") + commandTail("search-in")},
      {{"list", "--count=1"}, "The option '--count' does not take a value" + commandTail("list")},
      {{"list", "--count="}, "The option '--count' does not take a value" + commandTail("list")},
      // The first fault decides.
      {{"list", "--limit", "x", "--bogus"},
       "The value 'x' is invalid for '--limit <limit>'" + listLimitHelp + commandTail("list")},
      {{"list", "--bogus", "--limit", "x"}, "Unknown option '--bogus'" + commandTail("list")},
  };
  for (const Case& c : cases)
    EXPECT_EQ(usageFailure(c.arguments), c.message) << ::testing::PrintToString(c.arguments);
}

TEST(ArgumentParser, EveryPathParsesAndAsksForItsHelp) {
  for (const CommandSpec& spec : CommandTable::specs()) {
    Strings words = spec.path;
    const ParsedCommand parsed = command(words);
    EXPECT_EQ(parsed.spec, spec);
    words.push_back("--help");
    const ParseOutcome help = parseCommandLine(argv(words));
    EXPECT_EQ(help, ParseOutcome::help(HelpTexts::helpText(spec.path))) << spec.pathText();
    EXPECT_FALSE(help.text.empty());
  }
}

TEST(RequestedOutputFormat, LenientReadOfFormat) {
  struct Case {
    Strings arguments;
    OutputFormat format;
  };
  const std::vector<Case> cases = {
      {{}, OutputFormat::tsv},
      {{"list"}, OutputFormat::tsv},
      {{"list", "--bogus", "--format", "json"}, OutputFormat::json},
      {{"--format", "json", "list"}, OutputFormat::json},
      {{"list", "--format=csv", "--format", "JSON"}, OutputFormat::csv},
      {{"list", "--format", "json", "--format="}, OutputFormat::json},
      {{"list", "--", "--format", "json"}, OutputFormat::tsv},
      {{"search", "--query", "--format", "json"}, OutputFormat::tsv},
      {{"search", "-q", "--format", "json"}, OutputFormat::tsv},
      {{"list", "--tag", "--format", "json"}, OutputFormat::json},
      {{"list", "--tag", "--format=json"}, OutputFormat::json},
      {{"list", "--tag", "-", "--format", "csv"}, OutputFormat::csv},
      {{"list", "--tag", "--x", "--format", "csv"}, OutputFormat::csv},
      {{"list", "--tag", "--format", "--format", "csv"}, OutputFormat::tsv},
      {{"tags", "--data-dir", "/x", "--title", "--format", "json"}, OutputFormat::json},
      {{"search-in", "--find", "--format", "--format", "json"}, OutputFormat::json},
      {{"bogus", "--format", "json"}, OutputFormat::json},
      {{"--format", "json"}, OutputFormat::json},
  };
  for (const Case& c : cases)
    EXPECT_EQ(requestedOutputFormat(argv(c.arguments)), c.format)
        << ::testing::PrintToString(c.arguments);
  EXPECT_EQ(requestedOutputFormat({}), OutputFormat::tsv);
}

TEST(SpecForArguments, FindsTheNamedCommandLeniently) {
  struct Case {
    Strings arguments;
    std::optional<Strings> path;
  };
  const std::vector<Case> cases = {
      {{}, std::nullopt},
      {{"--data-dir", "/x"}, std::nullopt},
      {{"bogus"}, std::nullopt},
      {{"--format", "json", "list"}, std::nullopt},
      {{"--data-dir", "/x", "--data-dir=/y", "list", "--bogus"}, Strings{"list"}},
      {{"tags"}, Strings{"tags", "list"}},
      {{"tags", "--data-dir", "/x", "rename"}, Strings{"tags", "rename"}},
      {{"pin", "--title", "x", "add"}, Strings{"pin", "list"}},
      {{"app"}, std::nullopt},
      {{"app", "open"}, Strings{"app", "open"}},
  };
  for (const Case& c : cases) {
    const std::optional<CommandSpec> spec = specForArguments(argv(c.arguments));
    EXPECT_EQ(spec ? std::optional<Strings>(spec->path) : std::nullopt, c.path)
        << ::testing::PrintToString(c.arguments);
  }
}

}  // namespace
}  // namespace kivo
