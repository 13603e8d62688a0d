#include "automation/cli/help_texts.h"

#include <gtest/gtest.h>

#include <sstream>

#include "automation/cli/command_table.h"

namespace kivo {
namespace {

using Strings = std::vector<std::string>;

Strings lines(const std::string& text) {
  Strings result;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) result.push_back(line);
  return result;
}

Strings split(const std::string& text, char separator) {
  Strings words;
  std::istringstream stream(text);
  for (std::string word; std::getline(stream, word, separator);) words.push_back(word);
  return words;
}

// Wrapped paragraphs joined back into single lines.
std::string unwrapped(std::string text) {
  const std::string continuation = "\n" + std::string(26, ' ');
  for (std::size_t at = text.find(continuation); at != std::string::npos;
       at = text.find(continuation, at))
    text.replace(at, continuation.size(), " ");
  return text;
}

std::size_t count(const std::string& text, const std::string& piece) {
  std::size_t n = 0;
  for (std::size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1))
    ++n;
  return n;
}

TEST(HelpTexts, OverviewAndShortOverviewAreTheFixedTexts) {
  const std::string& overview = HelpTexts::overview();
  EXPECT_EQ(overview.size(), 4685u);
  EXPECT_EQ(overview.find('\t'), std::string::npos);
  EXPECT_EQ(overview.rfind("OVERVIEW: Read and write your notes from the command line.\n\n", 0),
            0u);
  EXPECT_TRUE(overview.ends_with("                          or MORVELIN_DATA_DIR)."));
  EXPECT_NE(overview.find(R"(  Escapes: TSV cells and text options use \n \r \t \\.)"),
            std::string::npos);
  EXPECT_NE(overview.find("(==🔴text== and 🔵 🟢 🟡 🟣 for colours)"), std::string::npos);

  const std::string& brief = HelpTexts::shortOverview();
  EXPECT_EQ(brief.size(), 1346u);
  EXPECT_EQ(overview.rfind(brief.substr(0, brief.find("\n\n  Run")), 0), 0u);
  EXPECT_TRUE(
      brief.ends_with("  mcp-server              Serve the library to MCP clients over stdio.\n\n"
                      "  Run 'kivonotes help <subcommand>' for the full help of one subcommand."));

  // The overview's entries follow the same layout as every command's option entries.
  EXPECT_TRUE(overview.ends_with(
      "GLOBAL OPTIONS:\n" +
      HelpTexts::optionEntry("--data-dir <path>", *HelpTexts::optionHelp("--data-dir", ""))));
  EXPECT_NE(overview.find(HelpTexts::optionEntry("-v, --version", "Print the version.")),
            std::string::npos);
}

TEST(HelpTexts, ManualIsTheOverviewThenOneBlockPerCommand) {
  const Strings& paths = HelpTexts::commandPaths();
  ASSERT_EQ(paths.size(), 33u);
  const std::string& manual = HelpTexts::manual();
  const std::string rule(72, '-');
  ASSERT_EQ(manual.rfind(HelpTexts::overview(), 0), 0u);
  std::string expected = HelpTexts::overview();
  for (const std::string& path : paths) {
    std::string upper = path;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    expected +=
        "\n\n" + rule + "\nMORVELIN " + upper + "\n\n" + HelpTexts::helpText(split(path, ' '));
  }
  EXPECT_EQ(manual, expected);
  EXPECT_EQ(count(manual, "\n" + rule + "\nMORVELIN "), 33u);
  EXPECT_NE(manual.find("\nMORVELIN TAGS RENAME\n\nOVERVIEW: Rename a tag in every note."),
            std::string::npos);
  EXPECT_FALSE(manual.ends_with("\n"));
}

// Every command and group: the fixed head, its sections in order, the entry layout.
TEST(HelpTexts, EveryCommandHelpFollowsTheLayout) {
  const auto& groups = CommandTable::subcommands();
  std::size_t commands = 0;
  for (const std::string& path : HelpTexts::commandPaths()) {
    const Strings words = split(path, ' ');
    const std::string text = HelpTexts::helpText(words);
    ASSERT_FALSE(text.empty()) << path;
    const auto usage = HelpTexts::usageLine(path);
    ASSERT_TRUE(usage) << path;
    EXPECT_EQ(usage->rfind("kivonotes " + path + " ", 0), 0u) << *usage;
    EXPECT_EQ(text.find("\n\nUSAGE: " + *usage + "\n\n"), text.find("\n\n")) << path;
    EXPECT_FALSE(text.ends_with("\n")) << path;
    EXPECT_EQ(text.find("\n\n\n"), std::string::npos) << path;

    Strings headings;
    for (const std::string& line : lines(text)) {
      if (!line.empty() && line.front() != ' ' && line.ends_with(":")) headings.push_back(line);
      if (line.size() > 26 && line.starts_with(std::string(26, ' '))) {
        // A wrapped paragraph line stays within 52 characters.
        EXPECT_LE(line.size() - 26, 52u) << path << ": " << line;
      }
    }
    EXPECT_NE(text.find("\n  -h, --help              Show help for this command."),
              std::string::npos)
        << path;
    if (groups.contains(path)) {
      EXPECT_EQ(headings, (Strings{"OPTIONS:", "SUBCOMMANDS:"})) << path;
      EXPECT_TRUE(text.ends_with("\n\n  Run 'kivonotes help " + path +
                                 " <subcommand>' for the full help of one subcommand."));
      continue;
    }
    ++commands;
    const CommandSpec& spec = CommandTable::specsByPath().at(words);
    EXPECT_EQ(headings.front() == "ARGUMENTS:", !spec.arguments.empty()) << path;
    EXPECT_EQ(std::count(headings.begin(), headings.end(), "FIELDS:"),
              spec.defaultFields.empty() ? 0 : 1)
        << path;
    if (path != "mcp-server") {
      EXPECT_EQ(headings.back(), "EXAMPLES:") << path;
    }
    for (const OptionSpec& option : spec.options) {
      const auto help = HelpTexts::optionHelp(option.longName, path);
      ASSERT_TRUE(help) << path << " " << option.longName;
      EXPECT_EQ(help->find(" (default: "), std::string::npos);
      if (option.longName == "--data-dir") continue;
      std::string label = option.longName;
      if (option.valueName) label += " <" + *option.valueName + ">";
      EXPECT_NE(text.find(label), std::string::npos) << path << " " << label;
      if (option.defaultValue) {
        EXPECT_NE(unwrapped(text).find("(default: " + *option.defaultValue + ")"),
                  std::string::npos)
            << path << " " << option.longName;
      }
    }
  }
  EXPECT_EQ(commands, CommandTable::specs().size());
}

TEST(HelpTexts, SectionsOfSomeCommandsInOrder) {
  struct Case {
    std::string path;
    Strings headings;
  };
  const std::vector<Case> cases = {
      {"list", {"OPTIONS:", "FIELDS:", "RESULT:", "EXAMPLES:"}},
      {"search", {"ARGUMENTS:", "OPTIONS:", "FIELDS:", "SEARCH SYNTAX:", "RESULT:", "EXAMPLES:"}},
      {"create", {"ARGUMENTS:", "OPTIONS:", "FIELDS:", "NOTES:", "EXAMPLES:"}},
      {"edit", {"ARGUMENTS:", "OPTIONS:", "BATCHES:", "ATTACHMENT GATE:", "RESULT:", "EXAMPLES:"}},
      {"overwrite", {"ARGUMENTS:", "OPTIONS:", "NOTES:", "RESULT:", "EXAMPLES:"}},
      {"app get-selection", {"OPTIONS:", "FIELDS:", "RESULT:", "EXAMPLES:"}},
      {"mcp-server", {"OPTIONS:", "SETUP:", "SCOPES:", "ADDITIONS:", "PRIVACY:"}},
  };
  for (const Case& c : cases) {
    Strings headings;
    for (const std::string& line : lines(HelpTexts::helpText(split(c.path, ' '))))
      if (!line.empty() && line.front() != ' ' && line.ends_with(":")) headings.push_back(line);
    EXPECT_EQ(headings, c.headings) << c.path;
  }
}

TEST(HelpTexts, FixedLinesOfSomeCommands) {
  const std::string tags = HelpTexts::helpText({"tags"});
  EXPECT_NE(tags.find("\n  list (default)          List tags, library-wide or of one note.\n"),
            std::string::npos)
      << tags;
  const std::string app = HelpTexts::helpText({"app"});
  EXPECT_EQ(app.find("(default)"), std::string::npos);
  EXPECT_TRUE(app.ends_with(
      "\n  get-selection           Print what is selected in the note open in the app."
      "\n\n  Run 'kivonotes help app <subcommand>' for the full help of one "
      "subcommand."))
      << app;
  EXPECT_NE(
      HelpTexts::helpText({"attachments"})
          .find("\n  add-url                 Attach a file downloaded from an https URL; a link\n"
                "                          is appended.\n"),
      std::string::npos);

  const std::string show = HelpTexts::helpText({"show"});
  EXPECT_NE(show.find("FIELDS:\n  Default: id, title, tags\n  All:     id, title, locked, tags, "
                      "length, created, modified, pins, location, todos, done, attachments\n"
                      "  Also on request: content (name it, or use --fields all,content)."),
            std::string::npos)
      << show;
  EXPECT_EQ(HelpTexts::helpText({"outline"}).find("Also on request"), std::string::npos);
  EXPECT_NE(HelpTexts::helpText({"tags", "add"})
                .find("RESULT:\n  Prints nothing on success; the exit status tells the result. "
                      "Failures go to stderr.\n  Tags go where the tag-position setting says"),
            std::string::npos);
  EXPECT_NE(HelpTexts::helpText({"list"}).find("  -s, --sort <sort>"), std::string::npos);
  // A label longer than 22 characters stands on a line of its own.
  EXPECT_NE(HelpTexts::helpText({"app", "open"})
                .find("\n  --selection-offset <selection-offset>\n                          UTF-8 "
                      "byte offset where the selection starts.\n"),
            std::string::npos);
  EXPECT_NE(HelpTexts::helpText({"append"}).find("(default: end)"), std::string::npos);
}

TEST(HelpTexts, LookUpsOfPathsAndOptions) {
  EXPECT_EQ(HelpTexts::helpText({"tags", "bogus"}), "");
  EXPECT_EQ(HelpTexts::helpText({}), "");
  EXPECT_EQ(HelpTexts::usageLine(""), "kivonotes [--version] <subcommand>");
  EXPECT_EQ(HelpTexts::usageLine("bogus"), std::nullopt);
  EXPECT_EQ(HelpTexts::usageLine("edit"), "kivonotes edit [<options>] [<note-id>]");
  EXPECT_EQ(HelpTexts::optionHelp("--find", "search-in"),
            HelpTexts::optionHelp("--string", "search-in"));
  EXPECT_NE(HelpTexts::optionHelp("--find", "search-in")->find("Text to look for"),
            std::string::npos);
  EXPECT_EQ(HelpTexts::optionHelp("--limit", "list"),
            "Return at most this many notes. 0 prints nothing (use --count for the number).");
  EXPECT_EQ(HelpTexts::optionHelp("--title", "tags list"),
            "Select a note by title (any case). Without a note, the command covers the whole "
            "library.");
  EXPECT_EQ(HelpTexts::optionHelp("--position", "append")->find("(default"), std::string::npos);
  EXPECT_EQ(HelpTexts::optionHelp("--data-dir", "mcp-server"),
            "Use the library in <path> (also KIVONOTES_DATA_DIR or MORVELIN_DATA_DIR).");
  EXPECT_EQ(HelpTexts::optionHelp("--bogus", "list"), std::nullopt);
  EXPECT_EQ(HelpTexts::optionHelp("--title", "list"), std::nullopt);
}

TEST(HelpTexts, OptionEntryLayout) {
  EXPECT_EQ(HelpTexts::optionEntry("--count", "Print it."), "  --count                 Print it.");
  EXPECT_EQ(HelpTexts::optionEntry(std::string(22, 'x'), "P"), "  " + std::string(22, 'x') + "  P");
  EXPECT_EQ(HelpTexts::optionEntry(std::string(23, 'x'), "P"),
            "  " + std::string(23, 'x') + "\n" + std::string(26, ' ') + "P");
  const std::string word52(52, 'w');
  EXPECT_EQ(HelpTexts::optionEntry("-a", word52 + " b"),
            "  -a" + std::string(22, ' ') + word52 + "\n" + std::string(26, ' ') + "b");
  EXPECT_EQ(HelpTexts::optionEntry("-a", ""), "  -a");
}

TEST(UsageError, LinesInOrder) {
  struct Case {
    std::string message;
    std::optional<OptionHelpPair> help;
    std::string path;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"Missing value for '--title <title>'",
       OptionHelpPair{"--title <title>", "Select the note by title (any case) instead of by id."},
       "cat",
       "Missing value for '--title <title>'\n"
       "Help:  --title <title>  Select the note by title (any case) instead of by id.\n"
       "Usage: kivonotes cat [<note-id>] [--title <title>] [--section <section>] [--offset "
       "<offset>] [--limit <limit>] [--format <format>]\n"
       "  See 'kivonotes cat --help' for more information."},
      {"Unknown option '--x'", std::nullopt, "",
       "Unknown option '--x'\nUsage: kivonotes [--version] <subcommand>\n"
       "  See 'kivonotes --help' for more information."},
      {"m", std::nullopt, "tags  bogus",
       "m\n  See 'kivonotes tags bogus --help' for more information."},
  };
  for (const Case& c : cases) {
    const AutomationError error = usageError(c.message, c.help, c.path);
    EXPECT_EQ(error.code(), ErrorCode::usage);
    EXPECT_EQ(error.message(), c.text);
    EXPECT_FALSE(error.details());
  }
}

TEST(HelpRequest, WordsAfterHelp) {
  const auto help = [](const Strings& words) { return HelpTexts::helpText(words); };
  struct Case {
    Strings arguments;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{}, HelpTexts::overview()},
      {{"-h"}, HelpTexts::overview()},
      {{"all"}, HelpTexts::manual()},
      {{"all", "list"}, HelpTexts::shortOverview()},
      {{"tags", "add"}, help({"tags", "add"})},
      {{"tags", "add", "more"}, help({"tags", "add"})},
      {{"list", "-h", "--bogus"}, help({"list"})},
      {{"list", "--help"}, help({"list"})},
  };
  for (const Case& c : cases) {
    const ParseOutcome outcome = parseHelpRequest(c.arguments);
    EXPECT_EQ(outcome.kind, ParseOutcome::Kind::help);
    EXPECT_EQ(outcome.text, c.text) << ::testing::PrintToString(c.arguments);
  }
  try {
    parseHelpRequest({"list", "--bogus"});
    ADD_FAILURE();
  } catch (const AutomationError& error) {
    EXPECT_EQ(error.message(),
              "Unknown option '--bogus'\nUsage: kivonotes [--version] "
              "<subcommand>\n  See 'kivonotes --help' for more information.");
  }
}

}  // namespace
}  // namespace kivo
