#pragma once

#include <map>
#include <string>
#include <vector>

#include "automation/base/command_spec.h"

namespace kivo {

// The tool's 29 commands and their indexes. Every list is built once per process, on first use,
// and only read afterwards.
struct CommandTable {
  CommandTable() = delete;

  // The commands as listed, without the options every command gets.
  static const std::vector<CommandSpec>& baseSpecs();
  // The table every reader uses: baseSpecs through addingGlobalOptions, same order.
  static const std::vector<CommandSpec>& specs();
  // First words of the paths, each once, in table order.
  static const std::vector<std::string>& topLevelNames();
  // Group word to its second words, in table order.
  static const std::map<std::string, std::vector<std::string>>& subcommands();
  // Group word to the subcommand run when only the group is named.
  static const std::map<std::string, std::string>& defaultSubcommands();
  static const std::map<std::vector<std::string>, CommandSpec>& specsByPath();

  // "--template" before "--if-not-exists" in create; "--data-dir" last everywhere.
  static CommandSpec addingGlobalOptions(CommandSpec spec);
  // The one-note listings (attachments list, pin list).
  static CommandSpec noteListSpec(std::vector<std::string> path, std::vector<std::string> fields,
                                  std::vector<OptionSpec> extraOptions);

  // The twelve fields of a note record, in output order.
  static const std::vector<std::string>& noteFields();
};

}  // namespace kivo
