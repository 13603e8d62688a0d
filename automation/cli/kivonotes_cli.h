#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "automation/base/automation_context.h"
#include "automation/base/automation_error.h"
#include "automation/base/output_writer.h"
#include "automation/cli/cli_io.h"
#include "automation/cli/command_environment.h"

namespace kivo {

// The tool's entry: an argument vector becomes a help text, the version, a completion script or
// the run of one command, and every failure becomes printed output and an exit status (0
// success, 64 a wrong command line, 1 any other failure).
struct KivoNotesCLI {
  KivoNotesCLI() = delete;

  using HandlerLookup =
      std::function<std::optional<CommandHandler>(const std::vector<std::string>& path)>;
  // Asked only when a command runs: help, the version and completion scripts answer without
  // reading the user's time zone, locale, environment or folders.
  using ContextSource = std::function<const AutomationContext&()>;

  // `arguments` starts with the program name.
  static int run(const std::vector<std::string>& arguments, const AutomationContext& context,
                 const CLIIO& io);
  static int run(const std::vector<std::string>& arguments, const ContextSource& context,
                 const CLIIO& io);
  // run with another set of command bodies.
  static int dispatch(const std::vector<std::string>& arguments, const AutomationContext& context,
                      const CLIIO& io, const HandlerLookup& lookup);
  static int dispatch(const std::vector<std::string>& arguments, const ContextSource& context,
                      const CLIIO& io, const HandlerLookup& lookup);
  // The shipped body of exactly this path.
  static std::optional<CommandHandler> handler(const std::vector<std::string>& path);
  // json: the error object and a line feed on standard output; tsv and csv: "Error: ", the
  // message and one line per candidate address on standard error. Returns the exit status.
  static int reportError(const AutomationError& error, OutputFormat format, const CLIIO& io);
};

}  // namespace kivo
