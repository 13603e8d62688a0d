#pragma once

#include "db/connection.h"

namespace kivo {

// True when the library neither holds nor awaits a key bundle (the notes-password envelope):
// no envelope row, no pending change of it, and nothing of it on its way in or out on the
// chosen sync path (CloudKit when `cloudKit`, else the sync service). A pending deletion while
// sync is on does not count as held. One read inside the caller's access; throws the
// database's error.
bool lacksAccountKeyBundle(Connection& connection, bool cloudKit);

}  // namespace kivo
