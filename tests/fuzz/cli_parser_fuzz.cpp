// Command lines typed by people and scripts: any vector made of the table's words, option names
// and a few values parses to help, the version, a completion request or a command of the table,
// or is refused with a usage error; the lenient format reading never fails.
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "automation/base/automation_error.h"
#include "automation/cli/argument_parser.h"
#include "automation/cli/command_table.h"

namespace {

const std::vector<std::string>& vocabulary() {
  static const std::vector<std::string> words = [] {
    std::set<std::string> unique = {"--",     "-",         "-h",
                                    "--help", "help",      "all",
                                    "-v",     "--version", "--generate-completion-script",
                                    "zsh",    "bash",      "abc",
                                    "5",      "-5",        "a\\nb",
                                    "\\",     "json",      "JSON",
                                    "",       "-x",        "-ns"};
    for (const kivo::CommandSpec& spec : kivo::CommandTable::specs()) {
      unique.insert(spec.path.begin(), spec.path.end());
      for (const kivo::OptionSpec& option : spec.options) {
        unique.insert(option.longName);
        unique.insert(option.aliases.begin(), option.aliases.end());
        if (option.shortName) unique.insert(std::string("-") + *option.shortName);
      }
    }
    return std::vector<std::string>(unique.begin(), unique.end());
  }();
  return words;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::string>& words = vocabulary();
  std::vector<std::string> arguments = {"kivonotes"};
  for (std::size_t i = 0; i < size; ++i) {
    const std::string& word = words[(data[i] & 0x7F) % words.size()];
    // A high bit glues the word to the previous argument as its inline value.
    if ((data[i] & 0x80) && arguments.size() > 1) {
      arguments.back() += "=" + word;
    } else {
      arguments.push_back(word);
    }
  }
  (void)kivo::requestedOutputFormat(arguments);
  (void)kivo::specForArguments(arguments);
  try {
    const kivo::ParseOutcome outcome = kivo::parseCommandLine(arguments);
    switch (outcome.kind) {
      case kivo::ParseOutcome::Kind::help:
        if (outcome.text.empty()) std::abort();
        break;
      case kivo::ParseOutcome::Kind::completion:
        if (outcome.text != "zsh" && outcome.text != "bash" && outcome.text != "fish") std::abort();
        break;
      case kivo::ParseOutcome::Kind::version:
        break;
      case kivo::ParseOutcome::Kind::command: {
        if (!outcome.command) std::abort();
        const kivo::ParsedCommand& command = *outcome.command;
        if (!kivo::CommandTable::specsByPath().contains(command.spec.path)) std::abort();
        for (const auto& [name, value] : command.ordered) {
          const kivo::OptionSpec* option = command.spec.option(name);
          if (option == nullptr || option->longName != name || name == "--data-dir") std::abort();
          if (value.has_value() != option->valueName.has_value()) std::abort();
        }
        const auto& specArguments = command.spec.arguments;
        if (command.positionals.size() > specArguments.size() &&
            (specArguments.empty() || !specArguments.back().variadic))
          std::abort();
        break;
      }
    }
  } catch (const kivo::AutomationError& error) {
    if (error.code() != kivo::ErrorCode::usage || error.message().empty()) std::abort();
  }
  return 0;
}
