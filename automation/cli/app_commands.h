#pragma once

#include "automation/cli/command_environment.h"

namespace kivo {

// app open, app get-selection: the commands that talk to the running application.
const CommandHandlerTable& appCommandHandlers();

}  // namespace kivo
