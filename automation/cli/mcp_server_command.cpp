// kivonotes mcp-server: the MCP server over standard input and output.
#include "automation/cli/mcp_server_command.h"

#include <memory>

#include "automation/cli/write_commands.h"
#include "automation/mcp/line_reader.h"
#include "automation/mcp/mcp_server.h"
#include "automation/mcp/mcp_tools.h"

namespace kivo {

namespace {

void mcpServerCommand(const ParsedCommand& command, const CommandEnvironment& environment) {
  // A bad scope ends the command before anything is read or written.
  NoteScope scope =
      NoteScope::read(command.value(NoteScope::onlyOption), command.value(NoteScope::excludeOption),
                      environment.context.environment);
  LineSource source = environment.io.readLine;
  if (!source) {
    auto chunks = std::make_shared<Chunks>(environment.io.readStdin);
    auto reader = std::make_shared<LineReader>([chunks] { return chunks->next(); });
    source = [reader] { return reader->nextLine(); };
  }
  MCPTools tools(environment.libraryProvider, environment.context, std::move(scope));
  MCPServer server(tools, std::move(source), environment.io.write);
  CLIBlocking::run<bool>([&] {
    server.run();
    return true;
  });
}

}  // namespace

const CommandHandlerTable& mcpServerHandlers() {
  static const CommandHandlerTable table = {{{"mcp-server"}, mcpServerCommand}};
  return table;
}

}  // namespace kivo
