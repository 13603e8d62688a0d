/*
 * Runs the unlock attempts of the pane over a locked note and publishes their progress as
 * observable properties. An attempt sets isWorking, clears the old message, asks the vault and, in
 * the answer, stores a failure before isWorking drops, so an observer sees the message while the
 * attempt still counts as running. The authentication scope is opened and closed from outside, and
 * closed at the latest by the destructor.
 */
#include "privacyui/locked_note_model.h"

#include "crypto/crypto_error.h"
#include "environment/app_environment.h"
#include "privacyui/password_sheet_model.h"
#include "privacyui/privacy_errors.h"
#include "vault/note_vault.h"

namespace kivo {

namespace {

std::string storedTitle(AppEnvironment& environment, const std::string& noteId) {
  try {
    if (const auto note = environment.store().note(noteId)) return note->title;
  } catch (const std::exception&) {
    // The pane still shows, as "Untitled".
  }
  return {};
}

}  // namespace

// The title is read with noteId_, because the parameter has been moved from by then; this relies
// on noteId_ being declared before title_.
LockedNoteModel::LockedNoteModel(AppEnvironment& environment, std::string noteId)
    : noteId_(std::move(noteId)),
      title_(storedTitle(environment, noteId_)),
      vault_(environment.vault()),
      scope_(vault_) {}

LockedNoteModel::~LockedNoteModel() { closeScope(); }

void LockedNoteModel::setPassword(std::string value) {
  observers_.assign(password_, std::move(value), Property::password);
}

void LockedNoteModel::setErrorMessage(std::optional<std::string> message) {
  observers_.assign(errorMessage_, std::move(message), Property::errorMessage);
}

void LockedNoteModel::setWorking(bool working) {
  observers_.assign(isWorking_, working, Property::isWorking);
}

bool LockedNoteModel::canUseTouchID() const { return vault_.canUseTouchID(); }

void LockedNoteModel::openScope() { scope_.open(); }

void LockedNoteModel::closeScope() { scope_.close(); }

void LockedNoteModel::unlock() {
  if (isWorking_ || password_.empty()) return;
  setWorking(true);
  // Cleared first, so that the same failure twice in a row appears as a new message.
  setErrorMessage(std::nullopt);
  // The strong reference keeps the model alive for the answer; it requires a model owned by a
  // shared_ptr, as make() gives.
  vault_.unlock(password_, [self = shared_from_this()](std::exception_ptr error) {
    self->setPassword({});
    if (error) {
      self->setErrorMessage(hasErrorKind<CryptoError>(error, CryptoError::Kind::wrongPassword)
                                ? PasswordSheetModel::wrongPasswordText
                                : PasswordSheetModel::notUnlockedText);
    }
    self->setWorking(false);
  });
}

void LockedNoteModel::unlockWithTouchID() {
  if (isWorking_) return;
  setWorking(true);
  setErrorMessage(std::nullopt);
  vault_.unlockWithTouchID(
      [self = shared_from_this()](NoteVault::TouchIDOutcome outcome, std::exception_ptr error) {
        if (auto message = PasswordSheetModel::keyringFailureMessage(outcome, error))
          self->setErrorMessage(std::move(message));
        self->setWorking(false);
      });
}

}  // namespace kivo
