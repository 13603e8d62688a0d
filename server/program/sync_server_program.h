#pragma once

#include <string>
#include <vector>

namespace kivo {

// The program kivonotes-sync-server: the arguments after its name; the exit status (0, 1 for a
// server that could not start, 64 for a command line that cannot be used).
int runSyncServerProgram(const std::vector<std::string>& arguments);

}  // namespace kivo
