#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kivo {

// One option of a command. `integer` and `freeText` follow from the long name alone, so that no
// table row can get them wrong.
struct OptionSpec {
  std::string longName;  // with its two dashes: "--title"
  std::optional<char> shortName;
  std::vector<std::string> aliases;      // further long names, with their dashes
  std::optional<std::string> valueName;  // absent for a flag
  std::optional<std::string>
      defaultValue;         // what the handler assumes; never filled in by the parser
  bool escapes = false;     // the value's backslash escapes are decoded
  bool repeatable = false;  // every occurrence carries meaning
  bool integer = false;     // the value must read as an integer
  bool freeText = false;    // the value may begin with a dash

  OptionSpec(std::string longName, std::optional<char> shortName = std::nullopt,
             std::vector<std::string> aliases = {},
             std::optional<std::string> valueName = std::nullopt,
             std::optional<std::string> defaultValue = std::nullopt, bool escapes = false,
             bool repeatable = false);

  bool operator==(const OptionSpec&) const = default;

  static bool isIntegerOption(std::string_view longName);
  static bool isFreeTextOption(std::string_view longName);

  // Shared rows, built once and reused by every command that lists them.
  static const OptionSpec& title();
  static const OptionSpec& format();
  static const OptionSpec& fields();
  static const OptionSpec& section();
  static const OptionSpec& limit();
  static const OptionSpec& noUpdateModified();
};

struct ArgumentSpec {
  std::string name;  // "note-id"
  bool variadic = false;

  bool operator==(const ArgumentSpec&) const = default;
};

// One command of the tool as data: its words, positionals, options and output support.
struct CommandSpec {
  std::vector<std::string> path;  // one or two words
  std::vector<ArgumentSpec> arguments;
  std::vector<OptionSpec> options;  // in help, completion and look-up order
  bool acceptsFormat = false;
  std::vector<std::string> defaultFields;
  std::vector<std::string> allFields;
  std::vector<std::string> extraFields;  // may be named, but "all" leaves them out
  bool readsContentFromStdin = false;

  bool operator==(const CommandSpec&) const = default;

  // The first option whose long name is `name`, else whose aliases hold it, option by option.
  const OptionSpec* option(std::string_view name) const;
  // The first option with this short name.
  const OptionSpec* option(char shortName) const;
  // The words joined by one space: "tags add".
  std::string pathText() const;
};

std::string joinedPath(const std::vector<std::string>& words);

}  // namespace kivo
