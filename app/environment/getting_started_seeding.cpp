/*
 * Asks for the getting started notes and returns what the seeding reports; a failure is logged and
 * gives an empty list, so launch continues.
 */
#include "environment/app_environment.h"
#include "foundation/log.h"
#include "gettingstarted/getting_started_notes.h"

namespace kivo {

std::vector<std::string> AppEnvironment::seedGettingStartedNotes(bool createdLibraryFolder) {
  try {
    return GettingStartedNotes::seedIfNew(store_, createdLibraryFolder);
  } catch (const std::exception& error) {
    Log::of("app").error(std::string("could not make the getting started notes: ") +
                         error.what());
    return {};
  }
}

}  // namespace kivo
