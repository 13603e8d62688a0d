#pragma once

#include "automation/cli/command_environment.h"

namespace kivo {

// mcp-server: serves the MCP tools over the environment's streams until standard input ends.
const CommandHandlerTable& mcpServerHandlers();

}  // namespace kivo
