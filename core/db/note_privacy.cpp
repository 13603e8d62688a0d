#include "db/note_privacy.h"

namespace kivo {

void NotePrivacy::requireNoPendingTransition(const std::string& noteId, Connection& connection) {
  auto pending = connection.selectOne<std::int64_t>(
      "SELECT EXISTS(SELECT 1 FROM privacy_transition WHERE noteId = ?)", noteId);
  if (pending.value_or(0) == 1) throw NotePrivacyError::cleanupPending();
}

}  // namespace kivo
