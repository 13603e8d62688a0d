#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "automation/base/automation_error.h"
#include "automation/cli/parsed_command.h"

namespace kivo {

// The option a usage error is about: how it was typed with its value name, and its help.
struct OptionHelpPair {
  std::string display;  // "-n <limit>"
  std::string description;
};

// Everything the tool prints to explain itself. Each text is built once, on first use.
struct HelpTexts {
  HelpTexts() = delete;

  // Printed for an empty command line, -h, --help and help.
  static const std::string& overview();
  // The overview's head and command list, then a pointer to the help of one command.
  static const std::string& shortOverview();
  // The overview and every command's help, for `help all`.
  static const std::string& manual();

  // The paths with a help text, in manual order: 29 commands and 4 groups.
  static const std::vector<std::string>& commandPaths();
  // The help of the path, or the empty text when there is none.
  static std::string helpText(const std::vector<std::string>& words);
  // The usage line of a path text ("" is the tool itself).
  static std::optional<std::string> usageLine(std::string_view pathText);
  // The path's own help of the option, else the global one, else nothing.
  static std::optional<std::string> optionHelp(std::string_view longName,
                                               std::string_view pathText);

  // One help entry: the label after two spaces, the paragraph wrapped from column 27.
  static std::string optionEntry(std::string_view label, std::string_view paragraph);
};

// A refusal of the command line, laid out with its Help, Usage and See lines.
AutomationError usageError(std::string_view message, const std::optional<OptionHelpPair>& help,
                           std::string_view pathText);

// The known word a mistyped one most likely meant: at most two edits away (a swap of neighbours
// is one), and fewer edits than the word has letters; the earliest in `known` wins a tie.
std::optional<std::string> closestWord(std::string_view word,
                                       const std::vector<std::string>& known);

// "Unexpected argument '<word>'" for a word that names no command of the path, naming the
// closest one of `known` when there is one.
AutomationError unknownWordError(std::string_view word, const std::vector<std::string>& known,
                                 std::string_view pathText);

// The words after `help`.
ParseOutcome parseHelpRequest(const std::vector<std::string>& arguments);

}  // namespace kivo
