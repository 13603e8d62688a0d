#include <malloc.h>

#include <string>
#include <vector>

#include "server/program/sync_server_program.h"

int main(int argc, char** argv) {
  // Few arenas for the many request threads: what a large answer took is given back once it is
  // freed, instead of staying in an arena of each thread that once held one.
  mallopt(M_ARENA_MAX, 2);
  return kivo::runSyncServerProgram(std::vector<std::string>(argv + 1, argv + argc));
}
