/*
 * Gives each kind of refused lock change a fixed sentence, which the constructor passes to the
 * base as the message while it keeps the kind for comparison.
 */
#include "vault/note_lock_change_error.h"

namespace kivo {

namespace {

const char* messageFor(NoteLockChangeError::Kind kind) {
  switch (kind) {
    case NoteLockChangeError::Kind::notFound:
      return "The note was not found.";
    case NoteLockChangeError::Kind::alreadyLocked:
      return "The note is already locked.";
    case NoteLockChangeError::Kind::notLocked:
      return "The note is not locked.";
    case NoteLockChangeError::Kind::inTrash:
      return "The note is in the trash.";
    case NoteLockChangeError::Kind::unsavedText:
      return "The note has unsaved text.";
  }
  // Reached only by a value outside the enumerators; without a default case, compilers can warn
  // when a new kind is missing above.
  return "The note's lock could not be changed.";
}

}  // namespace

NoteLockChangeError::NoteLockChangeError(Kind kind) : Error(messageFor(kind)), kind_(kind) {}

}  // namespace kivo
