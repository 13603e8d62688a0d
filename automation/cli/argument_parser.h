#pragma once

#include <optional>
#include <string>
#include <vector>

#include "automation/base/command_spec.h"
#include "automation/cli/parsed_command.h"
#include "automation/base/output_writer.h"

namespace kivo {

// The tool's argument vector (program name first) as a command, a help text, a completion
// request or the version request. Every refusal is an AutomationError with code usage; the
// first faulty argument decides.
ParseOutcome parseCommandLine(const std::vector<std::string>& arguments);

// The output format the command line asks for, read leniently so that even a refused command
// line can be answered in it; tsv when none is found.
OutputFormat requestedOutputFormat(const std::vector<std::string>& arguments);

// The command the vector names, found leniently; nothing when it names none.
std::optional<CommandSpec> specForArguments(const std::vector<std::string>& arguments);

}  // namespace kivo
