#include "automation/cli/kivonotes_cli.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>

#include "automation/base/automation_library.h"
#include "automation/cli/argument_parser.h"
#include "automation/cli/command_table.h"
#include "automation/cli/help_texts.h"
#include "automation/cli/shell_completion.h"
#include "cli_test_io.h"
#include "test_support/temp_dir.h"

namespace kivo {
namespace {

using Strings = std::vector<std::string>;

Strings argv(Strings arguments) {
  arguments.insert(arguments.begin(), "kivonotes");
  return arguments;
}

AutomationContext context() {
  return AutomationContext::isolated(Timestamp(std::chrono::seconds(1'765'000'000)));
}

// A context that must never be asked: the outcome reads nothing of the user's.
const AutomationContext& noContext() {
  ADD_FAILURE() << "asked for the context";
  static const AutomationContext unused = context();
  return unused;
}

// A lookup that must never be asked: the outcome needs no command body.
std::optional<CommandHandler> noLookup(const Strings& path) {
  ADD_FAILURE() << "looked up " << joinedPath(path);
  return std::nullopt;
}

AutomationError parseFailure(const Strings& arguments) {
  try {
    parseCommandLine(arguments);
  } catch (const AutomationError& error) {
    return error;
  }
  ADD_FAILURE() << "accepted " << ::testing::PrintToString(arguments);
  return AutomationError(ErrorCode::internal, "");
}

TEST(KivoNotesCLI, HelpVersionAndScriptsArePrintedWithoutACommandBody) {
  struct Case {
    Strings arguments;
    std::string out;
  };
  const std::vector<Case> cases = {
      {{}, HelpTexts::overview() + "\n"},
      {{"--help"}, HelpTexts::overview() + "\n"},
      {{"help", "all"}, HelpTexts::manual() + "\n"},
      {{"--version"}, "1.0.0 (2)\n"},
      // Scripts already end with their line feed.
      {{"--generate-completion-script", "fish"}, ShellCompletion::fish()},
      {{"--generate-completion-script", "zsh"}, ShellCompletion::zsh()},
      {{"--generate-completion-script=bash"}, ShellCompletion::bash()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    test::RecordedIO recorded;
    EXPECT_EQ(KivoNotesCLI::dispatch(argv(c.arguments), noContext, recorded.io(), noLookup), 0);
    EXPECT_EQ(recorded.out, c.out);
    EXPECT_EQ(recorded.err, "");
  }
}

TEST(KivoNotesCLI, ParseErrorsAnswerInTheFormatTheCommandLineAsksFor) {
  struct Case {
    Strings arguments;
    bool json;
  };
  const std::vector<Case> cases = {
      {{"list", "--bogus", "--format", "json"}, true},
      {{"list", "--format=json", "--limit", "many"}, true},
      {{"list", "--bogus"}, false},
      {{"list", "--bogus", "--format", "csv"}, false},
      {{"no-such-command"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    const AutomationError expected = parseFailure(argv(c.arguments));
    ASSERT_EQ(expected.code(), ErrorCode::usage);
    test::RecordedIO recorded;
    EXPECT_EQ(KivoNotesCLI::dispatch(argv(c.arguments), noContext, recorded.io(), noLookup), 64);
    if (c.json) {
      EXPECT_EQ(recorded.out, expected.jsonValue().compactText(false) + "\n");
      EXPECT_EQ(recorded.err, "");
      const JSONValue printed = JSONValue::parse(recorded.out.substr(0, recorded.out.size() - 1));
      EXPECT_EQ(printed.member("error")->member("code")->stringValue(), "usage");
    } else {
      EXPECT_EQ(recorded.err, "Error: " + expected.message() + "\n");
      EXPECT_EQ(recorded.out, "");
    }
  }
}

TEST(KivoNotesCLI, TheBodyOfThePathRunsAndItsFailureBecomesTheExitStatus) {
  struct Case {
    std::string name;
    Strings arguments;
    std::function<void(const CLIIO&)> body;
    int status;
    std::string out;
    std::string err;
  };
  const AutomationError missing(ErrorCode::noteNotFound, "Note not found: abc");
  const AutomationError usage(ErrorCode::usage, "Content is required");
  const std::vector<Case> cases = {
      {"silent success", {"tags", "add", "n1", "x"}, [](const CLIIO&) {}, 0, "", ""},
      {"printed success",
       {"show", "n1"},
       [](const CLIIO& io) { io.write("row\n"); },
       0,
       "row\n",
       ""},
      {"usage failure",
       {"append", "n1"},
       [&](const CLIIO&) { throw usage; },
       64,
       "",
       "Error: Content is required\n"},
      {"failure in csv is text",
       {"show", "n1", "--format", "csv"},
       [&](const CLIIO&) { throw missing; },
       1,
       "",
       "Error: Note not found: abc\n"},
      {"failure in json",
       {"show", "n1", "--format", "tsv", "--format", "json"},
       [&](const CLIIO&) { throw missing; },
       1,
       "{\"error\":{\"code\":\"note_not_found\",\"message\":\"Note not found: abc\"}}\n",
       ""},
      {"usage failure in json",
       {"show", "n1", "--format", "json"},
       [&](const CLIIO&) { throw usage; },
       64,
       "{\"error\":{\"code\":\"usage\",\"message\":\"Content is required\"}}\n",
       ""},
      {"output before the failure stays",
       {"show", "n1"},
       [&](const CLIIO& io) {
         io.write("partial\n");
         throw missing;
       },
       1,
       "partial\n",
       "Error: Note not found: abc\n"},
      {"an escaped exception is still an answer",
       {"show", "n1"},
       [](const CLIIO&) { throw std::runtime_error("boom"); },
       1,
       "",
       "Error: boom\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Strings looked;
    const auto lookup = [&](const Strings& path) -> std::optional<CommandHandler> {
      looked = path;
      return [&](const ParsedCommand& command, const CommandEnvironment& environment) {
        EXPECT_EQ(command.spec.path, looked);
        EXPECT_TRUE(environment.libraryProvider);
        c.body(environment.io);
      };
    };
    test::RecordedIO recorded;
    EXPECT_EQ(KivoNotesCLI::dispatch(argv(c.arguments), context(), recorded.io(), lookup),
              c.status);
    EXPECT_EQ(recorded.out, c.out);
    EXPECT_EQ(recorded.err, c.err);
    // The words the line begins with choose the body: "tags add" is not "tags list".
    const Strings expectedPath =
        c.arguments[0] == "tags" ? Strings{"tags", "add"} : Strings{c.arguments[0]};
    EXPECT_EQ(looked, expectedPath);
  }
}

TEST(KivoNotesCLI, AnAmbiguousAddressListsItsCandidatesOnePerLine) {
  const JSONValue details = JSONValue::object({
      {"candidates", JSONValue::array({
                         JSONValue::object({{"address", "# Plans"}, {"offset", 0}}),
                         JSONValue::object({{"address", "# Plans\n## Week"}}),
                         "# not an object",
                         JSONValue::object({{"address", 7}}),
                         JSONValue::object({{"title", "# no address"}}),
                         JSONValue::array({JSONValue::object({{"address", "# nested"}})}),
                         JSONValue::object({{"address", "# Plans\t2"}}),
                     })},
  });
  const AutomationError ambiguous(ErrorCode::ambiguous, "Section address is ambiguous: Plans",
                                  details);
  const auto lookup = [&](const Strings&) -> std::optional<CommandHandler> {
    return [&](const ParsedCommand&, const CommandEnvironment&) { throw ambiguous; };
  };
  test::RecordedIO recorded;
  EXPECT_EQ(KivoNotesCLI::dispatch(argv({"cat", "n1", "--section", "Plans"}), context(),
                                   recorded.io(), lookup),
            1);
  EXPECT_EQ(recorded.err,
            "Error: Section address is ambiguous: Plans\n"
            "  # Plans\n"
            "  # Plans\\n## Week\n"
            "  # Plans\\t2\n");
  EXPECT_EQ(recorded.out, "");

  // In json the details travel whole, candidates and all.
  test::RecordedIO json;
  EXPECT_EQ(KivoNotesCLI::dispatch(argv({"cat", "n1", "--section", "Plans", "--format", "json"}),
                                   context(), json.io(), lookup),
            1);
  EXPECT_EQ(json.out, ambiguous.jsonValue().compactText(false) + "\n");
  EXPECT_EQ(json.err, "");
}

TEST(KivoNotesCLI, APathWithoutABodyIsNotImplementedAndOpensNothing) {
  test::TempDir temp;
  const auto missingFolder = temp.path() / "missing";
  struct Case {
    Strings arguments;
    std::string out;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"tags", "list", "--data-dir", missingFolder.string()},
       "",
       "Error: Not implemented: tags list\n"},
      // The group word alone runs its default subcommand.
      {{"tags"}, "", "Error: Not implemented: tags list\n"},
      {{"list", "--format", "csv"}, "", "Error: Not implemented: list\n"},
      {{"list", "--format", "json"},
       "{\"error\":{\"code\":\"internal\",\"message\":\"Not implemented: list\"}}\n",
       ""},
  };
  const auto none = [](const Strings&) -> std::optional<CommandHandler> { return std::nullopt; };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    test::RecordedIO recorded;
    EXPECT_EQ(KivoNotesCLI::dispatch(argv(c.arguments), context(), recorded.io(), none), 1);
    EXPECT_EQ(recorded.out, c.out);
    EXPECT_EQ(recorded.err, c.err);
  }
  EXPECT_FALSE(std::filesystem::exists(missingFolder));
}

TEST(KivoNotesCLI, TheShippedTableAnswersEveryPathOfTheCommandTable) {
  for (const CommandSpec& spec : CommandTable::specs()) {
    const auto body = KivoNotesCLI::handler(spec.path);
    if (body) continue;
    test::RecordedIO recorded;
    Strings arguments = spec.path;
    for (std::size_t i = 0; i < spec.arguments.size(); ++i) arguments.push_back("x");
    EXPECT_EQ(KivoNotesCLI::run(argv(arguments), context(), recorded.io()), 1);
    EXPECT_EQ(recorded.err, "Error: Not implemented: " + spec.pathText() + "\n");
  }
  EXPECT_FALSE(KivoNotesCLI::handler({"no", "such"}));
}

TEST(KivoNotesCLI, TheProviderOpensTheLibraryOfTheDataFolder) {
  test::TempDir temp;
  const auto folder = temp.path() / "Empty";
  std::filesystem::create_directories(folder);
  const auto lookup = [](const Strings&) -> std::optional<CommandHandler> {
    return [](const ParsedCommand&, const CommandEnvironment& environment) {
      environment.libraryProvider->library();
    };
  };
  test::RecordedIO recorded;
  // A command asks for the context once, before its body runs.
  const AutomationContext isolated = context();
  int asked = 0;
  const KivoNotesCLI::ContextSource source = [&]() -> const AutomationContext& {
    ++asked;
    return isolated;
  };
  EXPECT_EQ(KivoNotesCLI::dispatch(argv({"list", "--data-dir", folder.string()}), source,
                                   recorded.io(), lookup),
            1);
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(recorded.err, "Error: No Kivo Notes library found at " +
                              AppPaths{folder}.databaseURL().string() + ".\n");
  // Opening never creates a library.
  EXPECT_TRUE(std::filesystem::is_empty(folder));
}

}  // namespace
}  // namespace kivo
