// The kivonotes command: everything happens in KivoNotesCLI, so that it can be tested in process.
#include <string>
#include <vector>

#include "automation/base/automation_context.h"
#include "automation/cli/cli_io.h"
#include "automation/cli/kivonotes_cli.h"

int main(int argc, char** argv) {
  const std::vector<std::string> arguments(argv, argv + argc);
  return kivo::KivoNotesCLI::run(arguments, &kivo::AutomationContext::productionContext,
                                 kivo::CLIIO::standard());
}
