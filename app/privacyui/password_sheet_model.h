#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "db/observation_token.h"
#include "library/property_observers.h"
#include "privacyui/authentication_scope.h"
#include "vault/note_vault.h"

namespace kivo {

// The one model behind every dialog that asks for the Note Password: unlocking before a privacy
// operation, creating the first password, changing it. It checks what was typed, calls the
// vault and turns failures into short texts; the opener hears of success or cancellation
// through two actions. Main thread only; made shared so that answers arriving after the sheet
// went away find it gone.
class PasswordSheetModel final : public std::enable_shared_from_this<PasswordSheetModel> {
 public:
  enum class Purpose { lockNotes, removeLock, recoverJournals };
  enum class Field { password, newPassword, confirmation };
  enum class Property { password, newPassword, confirmation, errorMessage, isWorking };

  // An unlock carries its purpose, which only chooses the message.
  struct Kind {
    enum class Case { unlock, create, change };
    Case kase = Case::create;
    Purpose purpose = Purpose::lockNotes;  // unlock only

    static Kind unlock(Purpose purpose) { return {Case::unlock, purpose}; }
    static Kind create() { return {Case::create, Purpose::lockNotes}; }
    static Kind change() { return {Case::change, Purpose::lockNotes}; }
    bool isUnlock() const noexcept { return kase == Case::unlock; }
    friend bool operator==(const Kind& a, const Kind& b) noexcept {
      return a.kase == b.kase && (a.kase != Case::unlock || a.purpose == b.purpose);
    }
  };

  struct FieldText {
    std::string label;
    Field field;
  };
  struct Texts {
    std::string title;
    std::string message;
    std::vector<FieldText> fields;
    std::optional<std::string> warning;
    std::string primaryButton;
  };
  static Texts texts(Kind kind);

  static constexpr const char* mismatchText = "The two passwords do not match.";
  static constexpr const char* wrongPasswordText = "That password is not right.";
  static constexpr const char* notUnlockedText = "The notes could not be unlocked.";
  static constexpr const char* enterPasswordText = "Enter your password to unlock.";
  static constexpr const char* keyMismatchText =
      "The key in the keyring no longer matches. Enter your password.";
  static constexpr const char* keyringButton = "Use Keyring";

  // Runs after the sheet's own operation succeeded; calls `done` once its work is over.
  using SuccessAction = std::function<void(std::function<void()> done)>;

  PasswordSheetModel(Kind kind, NoteVault& vault);
  static std::shared_ptr<PasswordSheetModel> make(Kind kind, NoteVault& vault) {
    return std::make_shared<PasswordSheetModel>(kind, vault);
  }
  PasswordSheetModel(const PasswordSheetModel&) = delete;
  PasswordSheetModel& operator=(const PasswordSheetModel&) = delete;
  ~PasswordSheetModel();

  ObservationToken observe(std::function<void(Property)> observer) {
    return observers_.observe(std::move(observer));
  }

  // A number unique in the process: the sheet's identity.
  std::uint64_t id() const noexcept { return id_; }
  Kind kind() const noexcept { return kind_; }
  const std::string& password() const noexcept { return password_; }
  const std::string& newPassword() const noexcept { return newPassword_; }
  const std::string& confirmation() const noexcept { return confirmation_; }
  const std::string& text(Field field) const noexcept;
  const std::optional<std::string>& errorMessage() const noexcept { return errorMessage_; }
  bool isWorking() const noexcept { return isWorking_; }
  NoteVault& vault() const noexcept { return vault_; }
  bool scopeIsOpen() const noexcept { return scope_.isOpen(); }

  void setText(Field field, std::string value);
  void setPassword(std::string value) { setText(Field::password, std::move(value)); }
  void setNewPassword(std::string value) { setText(Field::newPassword, std::move(value)); }
  void setConfirmation(std::string value) { setText(Field::confirmation, std::move(value)); }
  // Empties the three typed fields.
  void clearFields();

  // One unit of the vault's authentication depth while the sheet is up; each call after the
  // first does nothing.
  void openScope();
  void closeScope();

  std::optional<std::string> mismatchMessage() const;
  bool canSubmit() const;
  // Runs the kind's vault operation; `onSuccess` is awaited before the sheet stops working.
  void submit();
  // Unlocks with the key kept in the keyring; unlock kinds only.
  void unlockWithTouchID();
  bool canUseTouchID() const;
  std::string failureMessage(const std::exception_ptr& error) const;
  // What a keyring unlock that did not unlock tells the person; nothing after an unlock or a
  // cancel. The sheet and the locked-note pane both show it.
  static std::optional<std::string> keyringFailureMessage(NoteVault::TouchIDOutcome outcome,
                                                          const std::exception_ptr& error);
  // The Cancel button: the typed fields are emptied, then the opener is told.
  void cancel();

  SuccessAction onSuccess = [](std::function<void()> done) { done(); };
  std::function<void()> onCancel = [] {};

 private:
  void setErrorMessage(std::optional<std::string> message);
  void setWorking(bool working);
  void succeed();

  std::uint64_t id_;
  Kind kind_;
  std::string password_;
  std::string newPassword_;
  std::string confirmation_;
  std::optional<std::string> errorMessage_;
  bool isWorking_ = false;
  NoteVault& vault_;
  AuthenticationScope scope_;
  PropertyObservers<Property> observers_;
};

}  // namespace kivo
