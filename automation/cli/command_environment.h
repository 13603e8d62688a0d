#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "automation/base/automation_context.h"
#include "automation/cli/cli_io.h"
#include "automation/base/library_provider.h"
#include "automation/cli/parsed_command.h"

namespace kivo {

// What every command body receives. A plain value; copies share the provider.
struct CommandEnvironment {
  AutomationContext context;
  CLIIO io;
  std::shared_ptr<LibraryProvider> libraryProvider;

  // The body text of a content-taking command: the last "--content" value; without one, the
  // empty text when standard input is a terminal, else all of standard input with ill-formed
  // UTF-8 replaced, said on standard error when it was. A failed read of standard input is an
  // AutomationError (internal).
  std::string content(const ParsedCommand& command) const;
};

// A command body: prints through the environment's streams and fails only with an
// AutomationError.
using CommandHandler = std::function<void(const ParsedCommand&, const CommandEnvironment&)>;
using CommandHandlerTable = std::map<std::vector<std::string>, CommandHandler>;

// The groups' tables joined; a path in two groups is a programming error that stops the process.
CommandHandlerTable joinedHandlerTables(const std::vector<const CommandHandlerTable*>& groups);

// Every command body the tool has, by path; built once per process on first use.
const CommandHandlerTable& commandHandlerTable();

}  // namespace kivo
