#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "automation/base/command_spec.h"
#include "automation/base/output_writer.h"

namespace kivo {

// A command line matched against one command of the table.
struct ParsedCommand {
  CommandSpec spec;
  std::vector<std::string> positionals;
  // Every option as given; the name is the option's long name whatever form was typed, the value
  // is decoded, absent for a flag.
  std::vector<std::pair<std::string, std::optional<std::string>>> ordered;
  std::optional<std::string> dataDir;  // never recorded in `ordered`

  bool operator==(const ParsedCommand&) const = default;

  // The last value given for the option; absent when none carries a value.
  std::optional<std::string> value(std::string_view name) const;
  // Whether the option occurs at all, flag or value.
  bool has(std::string_view name) const;
  // The last value of an integer option as a number; the parser has already refused values
  // that are not integers, so only an absent option gives nothing.
  std::optional<std::int64_t> integer(std::string_view name) const;
  // The "--format" value; TSV when absent (the parser refuses any other text).
  OutputFormat outputFormat() const;
};

// What a command line asks for.
struct ParseOutcome {
  enum class Kind { command, help, completion, version };
  Kind kind = Kind::help;
  std::optional<ParsedCommand> command;  // command
  std::string text;                      // help: the text to print; completion: the shell

  bool operator==(const ParseOutcome&) const = default;

  static ParseOutcome run(ParsedCommand command) { return {Kind::command, std::move(command), {}}; }
  static ParseOutcome help(std::string text) { return {Kind::help, std::nullopt, std::move(text)}; }
  static ParseOutcome completion(std::string shell) {
    return {Kind::completion, std::nullopt, std::move(shell)};
  }
  static ParseOutcome version() { return {Kind::version, std::nullopt, {}}; }
};

}  // namespace kivo
