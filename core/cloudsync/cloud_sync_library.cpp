#include "cloudsync/cloud_sync_library.h"

#include "db/note_privacy.h"
#include "privacy/locked_note_access.h"
#include "store/note_store.h"

namespace kivo {

void CloudSyncLibrary::checkNotePassword(const std::string& password) {
  const NoteStore store(database(), nullptr, paths());
  // No key outlives the check.
  NotePrivacy(store).unlock(password)->revoke();
}

bool CloudSyncLibrary::hasNotePassword() {
  const NoteStore store(database(), nullptr, paths());
  return NotePrivacy(store).hasPassword();
}

}  // namespace kivo
