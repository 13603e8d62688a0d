#pragma once

#include <string>

#include "crypto/note_privacy_error.h"
#include "db/connection.h"

namespace kivo {

class NotePrivacy {
 public:
  // Throws NotePrivacyError::cleanupPending while an interrupted lock or unlock of the note
  // is still to be completed. Changes nothing.
  static void requireNoPendingTransition(const std::string& noteId, Connection& connection);
};

}  // namespace kivo
