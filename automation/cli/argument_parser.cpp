#include "automation/cli/argument_parser.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <span>
#include <string_view>

#include "automation/cli/command_table.h"
#include "automation/cli/help_texts.h"

namespace kivo {

namespace {

using Arguments = std::span<const std::string>;

constexpr std::string_view kDataDir = "--data-dir";
constexpr std::string_view kDataDirPrefix = "--data-dir=";
constexpr std::string_view kCompletion = "--generate-completion-script";
constexpr std::string_view kCompletionPrefix = "--generate-completion-script=";
constexpr std::string_view kFormatPrefix = "--format=";

// An option-looking argument: begins with a dash and is not a lone dash.
bool isDashed(std::string_view argument) { return argument.size() > 1 && argument.front() == '-'; }

bool isHelpFlag(std::string_view argument) { return argument == "-h" || argument == "--help"; }

// A value may follow an option unless it looks like an option itself.
bool canBeValue(std::string_view argument) { return !isDashed(argument); }

bool isTopLevelName(std::string_view word) {
  const auto& names = CommandTable::topLevelNames();
  return std::find(names.begin(), names.end(), word) != names.end();
}

// An optional sign, then ASCII digits, within the signed 64-bit range.
bool readsAsInteger(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return false;
  const std::uint64_t limit =
      static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + (negative ? 1 : 0);
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (value > (limit - digit) / 10) return false;
    value = value * 10 + digit;
  }
  return true;
}

AutomationError toolUsageError(const std::string& message) {
  return usageError(message, std::nullopt, "");
}

ParseOutcome parseCompletionRequest(const std::optional<std::string>& shell) {
  if (!shell) throw toolUsageError("Missing value for '--generate-completion-script <shell>'");
  if (*shell == "zsh" || *shell == "bash" || *shell == "fish")
    return ParseOutcome::completion(*shell);
  throw toolUsageError("The value '" + *shell +
                       "' is invalid for '--generate-completion-script <shell>'. Please provide "
                       "one of 'zsh', 'bash' or 'fish'.");
}

// The index just after data-folder arguments starting at `i`.
std::size_t skippingDataDir(const std::vector<std::string>& arguments, std::size_t i) {
  while (i < arguments.size()) {
    if (arguments[i] == kDataDir) {
      i += 2;
    } else if (arguments[i].starts_with(kDataDirPrefix)) {
      i += 1;
    } else {
      break;
    }
  }
  return i;
}

ParseOutcome parseCommandArguments(const CommandSpec& spec, Arguments arguments,
                                   std::optional<std::string> dataDir) {
  const std::string pathText = spec.pathText();
  ParsedCommand parsed{spec, {}, {}, {}};
  bool separatorSeen = false;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    if (separatorSeen || !isDashed(argument)) {
      const bool full =
          spec.arguments.empty() ||
          (!spec.arguments.back().variadic && parsed.positionals.size() >= spec.arguments.size());
      if (full) throw usageError("Unexpected argument '" + argument + "'", std::nullopt, pathText);
      parsed.positionals.push_back(argument);
      continue;
    }
    if (argument == "--") {
      separatorSeen = true;
      continue;
    }
    if (isHelpFlag(argument)) return ParseOutcome::help(HelpTexts::helpText(spec.path));

    const OptionSpec* option = nullptr;
    std::optional<std::string> inlineValue;
    if (argument.starts_with("--")) {
      const std::size_t equals = argument.find('=');
      if (equals != std::string::npos) inlineValue = argument.substr(equals + 1);
      option = spec.option(std::string_view(argument).substr(0, equals));
    } else if (argument.size() == 2) {
      option = spec.option(argument[1]);
    } else if (argument[2] == '=') {
      option = spec.option(argument[1]);
      inlineValue = argument.substr(3);
    }
    if (option == nullptr) {
      // A search query that begins with a dash is the likely mistake here.
      if (pathText == "search")
        throw AutomationError(ErrorCode::usage, "Query starts with \"-\". Use --query to pass it");
      throw usageError("Unknown option '" + argument + "'", std::nullopt, pathText);
    }
    const std::string typed = argument.substr(0, argument.find('='));

    if (!option->valueName) {
      if (inlineValue)
        throw usageError("The option '" + typed + "' does not take a value", std::nullopt,
                         pathText);
      parsed.ordered.emplace_back(option->longName, std::nullopt);
      continue;
    }
    const std::string display = typed + " <" + *option->valueName + ">";
    // The option's help goes with an error only: the help texts are built on first use.
    const auto help = [&]() -> std::optional<OptionHelpPair> {
      if (auto description = HelpTexts::optionHelp(option->longName, pathText))
        return OptionHelpPair{display, std::move(*description)};
      return std::nullopt;
    };
    std::string value;
    if (inlineValue) {
      value = std::move(*inlineValue);
    } else if (i + 1 < arguments.size() && (option->freeText || canBeValue(arguments[i + 1]))) {
      value = arguments[++i];
    } else {
      throw usageError("Missing value for '" + display + "'", help(), pathText);
    }
    if (option->longName == "--format" && !outputFormatFromRaw(value))
      throw usageError("The value '" + value + "' is invalid for '" + display +
                           "'. Please provide one of 'tsv', 'csv' or 'json'.",
                       help(), pathText);
    if (option->integer && !readsAsInteger(value))
      throw usageError("The value '" + value + "' is invalid for '" + display + "'", help(),
                       pathText);
    if (option->longName == kDataDir) {
      // A folder name is taken as typed: a backslash in a path is a backslash.
      dataDir = std::move(value);
      continue;
    }
    if (option->escapes) value = TextEscapes::unescape(value);
    parsed.ordered.emplace_back(option->longName, std::move(value));
  }
  parsed.dataDir = std::move(dataDir);
  return ParseOutcome::run(std::move(parsed));
}

ParseOutcome resolveCommand(const std::string& word, Arguments rest,
                            std::optional<std::string> dataDir) {
  if (!isTopLevelName(word)) throw unknownWordError(word, CommandTable::topLevelNames(), "");
  std::vector<std::string> path = {word};
  std::vector<std::string> remaining(rest.begin(), rest.end());
  const auto& groups = CommandTable::subcommands();
  if (const auto group = groups.find(word); group != groups.end()) {
    const std::size_t j = skippingDataDir(remaining, 0);
    const auto& words = group->second;
    if (j < remaining.size() &&
        std::find(words.begin(), words.end(), remaining[j]) != words.end()) {
      path.push_back(remaining[j]);
      remaining.erase(remaining.begin() + static_cast<std::ptrdiff_t>(j));
    } else {
      const auto& defaults = CommandTable::defaultSubcommands();
      const auto fallback = defaults.find(word);
      const bool askedForHelp = j < remaining.size() && isHelpFlag(remaining[j]);
      // A group without a default command takes no arguments of its own: a word is a mistyped
      // subcommand.
      if (fallback == defaults.end() && !askedForHelp && j < remaining.size() &&
          !isDashed(remaining[j]))
        throw unknownWordError(remaining[j], words, word);
      if (askedForHelp || fallback == defaults.end())
        return ParseOutcome::help(HelpTexts::helpText(path));
      path.push_back(fallback->second);
    }
  }
  const auto& specs = CommandTable::specsByPath();
  const auto spec = specs.find(path);
  if (spec == specs.end()) throw toolUsageError("Unexpected argument '" + word + "'");
  return parseCommandArguments(spec->second, remaining, std::move(dataDir));
}

}  // namespace

ParseOutcome parseCommandLine(const std::vector<std::string>& argumentVector) {
  const Arguments arguments =
      argumentVector.empty() ? Arguments() : Arguments(argumentVector).subspan(1);
  std::optional<std::string> dataDir;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    if (isHelpFlag(argument)) return ParseOutcome::help(HelpTexts::overview());
    if (argument == "-v" || argument == "--version") return ParseOutcome::version();
    if (argument == "help") {
      const Arguments after = arguments.subspan(i + 1);
      return parseHelpRequest(std::vector<std::string>(after.begin(), after.end()));
    }
    if (argument == kCompletion) {
      std::optional<std::string> shell;
      if (i + 1 < arguments.size() && canBeValue(arguments[i + 1])) shell = arguments[i + 1];
      return parseCompletionRequest(shell);
    }
    if (argument.starts_with(kCompletionPrefix))
      return parseCompletionRequest(argument.substr(kCompletionPrefix.size()));
    if (argument == kDataDir) {
      if (i + 1 >= arguments.size() || !canBeValue(arguments[i + 1]))
        throw toolUsageError("Missing value for '--data-dir <path>'");
      dataDir = arguments[++i];
      continue;
    }
    if (argument.starts_with(kDataDirPrefix)) {
      dataDir = argument.substr(kDataDirPrefix.size());
      continue;
    }
    if (isDashed(argument)) throw toolUsageError("Unknown option '" + argument + "'");
    return resolveCommand(argument, arguments.subspan(i + 1), std::move(dataDir));
  }
  return ParseOutcome::help(HelpTexts::overview());
}

std::optional<CommandSpec> specForArguments(const std::vector<std::string>& arguments) {
  if (arguments.size() < 2) return std::nullopt;
  std::size_t i = skippingDataDir(arguments, 1);
  if (i >= arguments.size() || !isTopLevelName(arguments[i])) return std::nullopt;
  const std::string& word = arguments[i];
  const auto& specs = CommandTable::specsByPath();
  const auto& groups = CommandTable::subcommands();
  std::vector<std::string> path = {word};
  if (const auto group = groups.find(word); group != groups.end()) {
    i = skippingDataDir(arguments, i + 1);
    const auto& words = group->second;
    if (i < arguments.size() &&
        std::find(words.begin(), words.end(), arguments[i]) != words.end()) {
      path.push_back(arguments[i]);
    } else {
      const auto& defaults = CommandTable::defaultSubcommands();
      const auto fallback = defaults.find(word);
      if (fallback == defaults.end()) return std::nullopt;
      path.push_back(fallback->second);
    }
  }
  const auto spec = specs.find(path);
  if (spec == specs.end()) return std::nullopt;
  return spec->second;
}

OutputFormat requestedOutputFormat(const std::vector<std::string>& arguments) {
  OutputFormat format = OutputFormat::tsv;
  const std::optional<CommandSpec> spec = specForArguments(arguments);
  std::size_t i = 1;
  while (i < arguments.size()) {
    const std::string& argument = arguments[i];
    if (argument == "--") break;
    if (argument == "--format") {
      if (i + 1 < arguments.size()) {
        if (const auto named = outputFormatFromRaw(arguments[i + 1])) format = *named;
      }
      i += 2;
      continue;
    }
    if (argument.starts_with(kFormatPrefix)) {
      if (const auto named =
              outputFormatFromRaw(std::string_view(argument).substr(kFormatPrefix.size())))
        format = *named;
      i += 1;
      continue;
    }
    if (!isDashed(argument) || argument.find('=') != std::string::npos || !spec) {
      i += 1;
      continue;
    }
    // Step over the value of a value option the way the parser would take it.
    const OptionSpec* option = nullptr;
    if (argument.starts_with("--")) {
      option = spec->option(std::string_view(argument));
    } else if (argument.size() == 2) {
      option = spec->option(argument[1]);
    }
    if (option == nullptr || !option->valueName || i + 1 >= arguments.size()) {
      i += 1;
    } else if (option->freeText || canBeValue(arguments[i + 1])) {
      i += 2;
    } else {
      i += 1;
    }
  }
  return format;
}

}  // namespace kivo
