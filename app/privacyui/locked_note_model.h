#pragma once

#include <memory>
#include <optional>
#include <string>

#include "db/observation_token.h"
#include "library/property_observers.h"
#include "privacyui/authentication_scope.h"

namespace kivo {

class AppEnvironment;
class NoteVault;

// What the pane over a locked note shows and does: the note's title as stored in the clear, the
// typed password and the failure of the last attempt. It unlocks every locked note through the
// vault and never navigates: what shows after an unlock is the host's business. Main thread
// only; shared so that an answer arriving after the pane went away finds it gone.
class LockedNoteModel final : public std::enable_shared_from_this<LockedNoteModel> {
 public:
  enum class Property { password, errorMessage, isWorking };

  static constexpr const char* lockedText = "This note is locked.";
  static constexpr const char* untitledText = "Untitled";

  // A note that is gone or cannot be read has an empty title.
  LockedNoteModel(AppEnvironment& environment, std::string noteId);
  static std::shared_ptr<LockedNoteModel> make(AppEnvironment& environment, std::string noteId) {
    return std::make_shared<LockedNoteModel>(environment, std::move(noteId));
  }
  LockedNoteModel(const LockedNoteModel&) = delete;
  LockedNoteModel& operator=(const LockedNoteModel&) = delete;
  ~LockedNoteModel();

  ObservationToken observe(std::function<void(Property)> observer) {
    return observers_.observe(std::move(observer));
  }

  const std::string& noteId() const noexcept { return noteId_; }
  const std::string& title() const noexcept { return title_; }
  const std::string& password() const noexcept { return password_; }
  const std::optional<std::string>& errorMessage() const noexcept { return errorMessage_; }
  bool isWorking() const noexcept { return isWorking_; }
  NoteVault& vault() const noexcept { return vault_; }

  void setPassword(std::string value);
  bool canUnlock() const { return !isWorking_ && !password_.empty(); }
  bool canUseTouchID() const;
  void unlock();
  void unlockWithTouchID();
  void openScope();
  void closeScope();

 private:
  void setErrorMessage(std::optional<std::string> message);
  void setWorking(bool working);

  std::string noteId_;
  std::string title_;
  std::string password_;
  std::optional<std::string> errorMessage_;
  bool isWorking_ = false;
  NoteVault& vault_;
  AuthenticationScope scope_;
  PropertyObservers<Property> observers_;
};

}  // namespace kivo
