#include <string>
#include <vector>

#include "server/program/sync_server_program.h"

int main(int argc, char** argv) {
  return kivo::runSyncServerProgram(std::vector<std::string>(argv + 1, argv + argc));
}
