#pragma once

#include <string>

#include "db/connection.h"
#include "foundation/error.h"

namespace kivo {

class NotePrivacyError : public Error {
 public:
  enum class Kind { cleanupPending };

  static NotePrivacyError cleanupPending() {
    return NotePrivacyError(Kind::cleanupPending,
                            "An earlier lock or unlock of this note has not finished yet.");
  }
  Kind kind() const noexcept { return kind_; }

 private:
  NotePrivacyError(Kind kind, std::string message) : Error(std::move(message)), kind_(kind) {}
  Kind kind_;
};

class NotePrivacy {
 public:
  // Throws NotePrivacyError::cleanupPending while an interrupted lock or unlock of the note
  // is still to be completed. Changes nothing.
  static void requireNoPendingTransition(const std::string& noteId, Connection& connection);
};

}  // namespace kivo
