#include "automation/cli/command_environment.h"

#include <cstdlib>
#include <exception>

#include "automation/base/automation_error.h"
#include "automation/cli/app_commands.h"
#include "automation/cli/read_commands.h"
#include "automation/cli/write_commands.h"
#include "automation/cli/mcp_server_command.h"
#include "automation/text/text_occurrences.h"
#include "foundation/log.h"

namespace kivo {

std::string CommandEnvironment::content(const ParsedCommand& command) const {
  if (auto given = command.value("--content")) return std::move(*given);
  if (io.stdinIsTTY) return {};
  std::string read;
  try {
    read = io.readStdin();
  } catch (const std::exception& error) {
    throw AutomationError(ErrorCode::internal,
                          std::string("Standard input could not be read: ") + error.what());
  }
  std::string text = replacingInvalidUtf8(read);
  // Bytes that were replaced are not stored as given: the person is told, not left to find out.
  if (text != read && io.writeError) {
    io.writeError(
        "Warning: standard input is not valid UTF-8; each ill-formed sequence was stored as "
        "the replacement character U+FFFD.\n");
  }
  return text;
}

CommandHandlerTable joinedHandlerTables(const std::vector<const CommandHandlerTable*>& groups) {
  CommandHandlerTable joined;
  for (const CommandHandlerTable* group : groups) {
    for (const auto& [path, handler] : *group) {
      if (!joined.emplace(path, handler).second) {
        Log::of("cli").fault("command path in two handler groups: " + joinedPath(path));
        std::abort();
      }
    }
  }
  return joined;
}

const CommandHandlerTable& commandHandlerTable() {
  // Each family of commands adds its table here as its bodies arrive.
  static const CommandHandlerTable table =
      joinedHandlerTables({&noteReadHandlers(), &noteContentHandlers(), &noteEditHandlers(),
                           &AttachmentCommands::handlers(), &mcpServerHandlers(),
                           &appCommandHandlers()});
  return table;
}

}  // namespace kivo
