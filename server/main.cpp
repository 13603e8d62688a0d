#include <malloc.h>

#include <string>
#include <vector>

#include "server/program/sync_server_program.h"

int main(int argc, char** argv) {
  // A few arenas, as many as the I/O threads at most, so that the request threads do not queue
  // on one arena's lock; what a large answer takes is mapped on its own and given back once it
  // is freed (a fixed threshold: the default one rises after such frees, keeping the next large
  // block in an arena instead).
  mallopt(M_ARENA_MAX, 8);
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  return kivo::runSyncServerProgram(std::vector<std::string>(argv + 1, argv + argc));
}
