#include "privacyui/password_sheet_model.h"

#include <atomic>

#include "crypto/crypto_error.h"
#include "crypto/note_privacy_error.h"
#include "foundation/log.h"
#include "foundation/text_normalization.h"
#include "privacyui/privacy_errors.h"
#include "vault/note_vault.h"
#include "vault/privacy_error_code.h"

namespace kivo {

namespace {

std::uint64_t nextSheetId() {
  static std::atomic<std::uint64_t> counter{0};
  return ++counter;
}

// Canonically equivalent spellings of a password are the same password.
bool sameText(const std::string& a, const std::string& b) {
  return TextNormalization::composed(a) == TextNormalization::composed(b);
}

}  // namespace

PasswordSheetModel::Texts PasswordSheetModel::texts(Kind kind) {
  switch (kind.kase) {
    case Kind::Case::unlock: {
      std::string message;
      switch (kind.purpose) {
        case Purpose::lockNotes:
          message = "Enter your Note Password to lock the selected notes.";
          break;
        case Purpose::removeLock:
          message = "Enter your Note Password to remove the lock from this note.";
          break;
        case Purpose::recoverJournals:
          message = "Enter your Note Password to continue recovery for the affected note.";
          break;
      }
      return {
          "Unlock Notes", message, {{"Note Password", Field::password}}, std::nullopt, "Unlock"};
    }
    case Kind::Case::create:
      return {"Create a Note Password",
              "Choose a password for your locked notes. You will type it to open them.",
              {{"Password", Field::password}, {"Confirm Password", Field::confirmation}},
              "This password cannot be recovered. If you forget it, your locked notes cannot be "
              "opened again.",
              "Create Password"};
    case Kind::Case::change:
      return {"Change Note Password",
              "Locked notes stay locked and readable with the new password.",
              {{"Current Password", Field::password},
               {"New Password", Field::newPassword},
               {"Confirm New Password", Field::confirmation}},
              "The new password cannot be recovered either. Keep it somewhere safe.",
              "Change Password"};
  }
  return {};
}

PasswordSheetModel::PasswordSheetModel(Kind kind, NoteVault& vault)
    : id_(nextSheetId()), kind_(kind), vault_(vault), scope_(vault) {}

PasswordSheetModel::~PasswordSheetModel() { closeScope(); }

const std::string& PasswordSheetModel::text(Field field) const noexcept {
  switch (field) {
    case Field::password:
      return password_;
    case Field::newPassword:
      return newPassword_;
    case Field::confirmation:
      return confirmation_;
  }
  return password_;
}

void PasswordSheetModel::setText(Field field, std::string value) {
  switch (field) {
    case Field::password:
      observers_.assign(password_, std::move(value), Property::password);
      break;
    case Field::newPassword:
      observers_.assign(newPassword_, std::move(value), Property::newPassword);
      break;
    case Field::confirmation:
      observers_.assign(confirmation_, std::move(value), Property::confirmation);
      break;
  }
}

void PasswordSheetModel::clearFields() {
  setText(Field::password, {});
  setText(Field::newPassword, {});
  setText(Field::confirmation, {});
}

void PasswordSheetModel::openScope() { scope_.open(); }

void PasswordSheetModel::closeScope() { scope_.close(); }

std::optional<std::string> PasswordSheetModel::mismatchMessage() const {
  if (confirmation_.empty()) return std::nullopt;
  const std::string* other = nullptr;
  if (kind_.kase == Kind::Case::change) other = &newPassword_;
  if (kind_.kase == Kind::Case::create) other = &password_;
  if (other == nullptr || sameText(confirmation_, *other)) return std::nullopt;
  return std::string(mismatchText);
}

bool PasswordSheetModel::canSubmit() const {
  if (isWorking_) return false;
  switch (kind_.kase) {
    case Kind::Case::change:
      return !password_.empty() && !newPassword_.empty() && sameText(confirmation_, newPassword_);
    case Kind::Case::create:
      return !password_.empty() && sameText(confirmation_, password_);
    case Kind::Case::unlock:
      return !password_.empty();
  }
  return false;
}

void PasswordSheetModel::setErrorMessage(std::optional<std::string> message) {
  observers_.assign(errorMessage_, std::move(message), Property::errorMessage);
}

void PasswordSheetModel::setWorking(bool working) {
  observers_.assign(isWorking_, working, Property::isWorking);
}

// The model stays alive until the vault answered, so a cancelled sheet still ends its work.
void PasswordSheetModel::submit() {
  if (!canSubmit()) return;
  setWorking(true);
  setErrorMessage(std::nullopt);
  auto self = shared_from_this();
  auto done = [self](std::exception_ptr error) {
    if (!error) return self->succeed();
    self->clearFields();
    self->setErrorMessage(self->failureMessage(error));
    Log::of("app").notice("password sheet failed: " + privacyErrorCode(error));
    self->setWorking(false);
  };
  switch (kind_.kase) {
    case Kind::Case::create:
      vault_.createPassword(password_, done);
      break;
    case Kind::Case::change:
      vault_.changePassword(password_, newPassword_, done);
      break;
    case Kind::Case::unlock:
      vault_.unlock(password_, done);
      break;
  }
}

void PasswordSheetModel::succeed() {
  clearFields();
  // Whatever action the model holds now: a dismissed sheet holds one that does nothing.
  const SuccessAction action = onSuccess;
  action([self = shared_from_this()] { self->setWorking(false); });
}

bool PasswordSheetModel::canUseTouchID() const {
  return kind_.isUnlock() && vault_.canUseTouchID();
}

void PasswordSheetModel::unlockWithTouchID() {
  if (!kind_.isUnlock() || !vault_.canUseTouchID() || isWorking_) return;
  setWorking(true);
  setErrorMessage(std::nullopt);
  vault_.unlockWithTouchID(
      [self = shared_from_this()](NoteVault::TouchIDOutcome outcome, std::exception_ptr error) {
        if (!error && outcome == NoteVault::TouchIDOutcome::unlocked) return self->succeed();
        if (auto message = keyringFailureMessage(outcome, error))
          self->setErrorMessage(std::move(message));
        self->setWorking(false);
      });
}

std::optional<std::string> PasswordSheetModel::keyringFailureMessage(
    NoteVault::TouchIDOutcome outcome, const std::exception_ptr& error) {
  using O = NoteVault::TouchIDOutcome;
  if (error) return notUnlockedText;
  if (outcome == O::keyMismatch) return keyMismatchText;
  if (outcome == O::unlocked || outcome == O::cancelled) return std::nullopt;
  return enterPasswordText;
}

std::string PasswordSheetModel::failureMessage(const std::exception_ptr& error) const {
  if (hasErrorKind<CryptoError>(error, CryptoError::Kind::wrongPassword)) return wrongPasswordText;
  if (kind_.kase == Kind::Case::change) return "The password could not be changed.";
  if (kind_.isUnlock()) return notUnlockedText;
  if (hasErrorKind<NotePrivacyError>(error, NotePrivacyError::Kind::passwordAlreadySet))
    return "A Note Password already exists. Close this window and try again.";
  return "The password could not be created.";
}

void PasswordSheetModel::cancel() {
  clearFields();
  const std::function<void()> action = onCancel;
  action();
}

}  // namespace kivo
