#include "automation/cli/kivonotes_cli.h"

#include <exception>

#include "automation/base/automation_library.h"
#include "automation/cli/argument_parser.h"
#include "automation/cli/shell_completion.h"
#include "automation/cli/shell_quoting.h"

namespace kivo {

namespace {

// A note named by its first argument and not found there may be one named by its title: the
// message says how to name it so.
AutomationError withTitleHint(const AutomationError& error, const ParsedCommand& command) {
  if (error.code() != ErrorCode::noteNotFound || command.positionals.empty() ||
      !command.spec.option("--title") || command.has("--title") ||
      error.message() != "Note not found: " + command.positionals.front())
    return error;
  return AutomationError(error.code(),
                         error.message() + ". To name a note by its title, use --title " +
                             shellQuoted(command.positionals.front()) + ".",
                         error.details());
}

std::string completionScript(const std::string& shell) {
  if (shell == "zsh") return ShellCompletion::zsh();
  if (shell == "bash") return ShellCompletion::bash();
  if (shell == "fish") return ShellCompletion::fish();
  return {};
}

// The indented candidate lines of an ambiguous address; anything not shaped as a candidate is
// skipped.
std::string candidateLines(const std::optional<JSONValue>& details) {
  std::string lines;
  if (!details) return lines;
  const JSONValue* candidates = details->member("candidates");
  const JSONValue::Array* list = candidates ? candidates->arrayValue() : nullptr;
  if (!list) return lines;
  for (const JSONValue& candidate : *list) {
    if (!candidate.objectValue()) continue;
    const JSONValue* address = candidate.member("address");
    if (!address || address->kind() != JSONValue::Kind::string) continue;
    lines += "  " + TextEscapes::escape(*address->stringValue()) + "\n";
  }
  return lines;
}

}  // namespace

int KivoNotesCLI::run(const std::vector<std::string>& arguments, const AutomationContext& context,
                      const CLIIO& io) {
  return dispatch(arguments, context, io, handler);
}

int KivoNotesCLI::run(const std::vector<std::string>& arguments, const ContextSource& context,
                      const CLIIO& io) {
  return dispatch(arguments, context, io, handler);
}

int KivoNotesCLI::dispatch(const std::vector<std::string>& arguments,
                           const AutomationContext& context, const CLIIO& io,
                           const HandlerLookup& lookup) {
  return dispatch(
      arguments, [&]() -> const AutomationContext& { return context; }, io, lookup);
}

int KivoNotesCLI::dispatch(const std::vector<std::string>& arguments,
                           const ContextSource& contextSource, const CLIIO& io,
                           const HandlerLookup& lookup) {
  ParseOutcome outcome;
  try {
    outcome = parseCommandLine(arguments);
  } catch (const AutomationError& error) {
    return reportError(error, requestedOutputFormat(arguments), io);
  }
  switch (outcome.kind) {
    case ParseOutcome::Kind::help:
      io.write(outcome.text + "\n");
      return 0;
    case ParseOutcome::Kind::version:
      io.write(std::string(AutomationVersion::display) + "\n");
      return 0;
    case ParseOutcome::Kind::completion:
      io.write(completionScript(outcome.text));
      return 0;
    case ParseOutcome::Kind::command:
      break;
  }
  const ParsedCommand& command = *outcome.command;
  const auto body = lookup(command.spec.path);
  if (!body) {
    return reportError(
        AutomationError(ErrorCode::internal, "Not implemented: " + command.spec.pathText()),
        command.outputFormat(), io);
  }
  std::optional<std::filesystem::path> dataDirectory;
  if (command.dataDir) dataDirectory = *command.dataDir;
  const AutomationContext& context = contextSource();
  const CommandEnvironment environment{
      context, io, LibraryProvider::forDataDirectory(std::move(dataDirectory), context)};
  try {
    (*body)(command, environment);
    return 0;
  } catch (const AutomationError& error) {
    return reportError(withTitleHint(error, command), command.outputFormat(), io);
  } catch (const std::exception& error) {
    // A body lets nothing else escape; should one, it is still an answer and not a crash.
    return reportError(AutomationError(ErrorCode::internal, error.what()), command.outputFormat(),
                       io);
  }
}

std::optional<CommandHandler> KivoNotesCLI::handler(const std::vector<std::string>& path) {
  const CommandHandlerTable& table = commandHandlerTable();
  auto found = table.find(path);
  if (found == table.end()) return std::nullopt;
  return found->second;
}

int KivoNotesCLI::reportError(const AutomationError& error, OutputFormat format, const CLIIO& io) {
  if (format == OutputFormat::json) {
    io.write(error.jsonValue().compactText(/*sortKeys=*/false) + "\n");
  } else {
    io.writeError("Error: " + error.message() + "\n" + candidateLines(error.details()));
  }
  return error.exitStatus();
}

}  // namespace kivo
