#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "db/observation_token.h"
#include "library/property_observers.h"
#include "privacyui/password_sheet_model.h"

namespace kivo {

class LibraryModel;

// Turns the commands that change locks (Lock Note, Remove Lock from Note, Change Password…)
// into work on a main window's selected notes: it asks for the password first when needed,
// runs the change through the environment, refreshes the list and reports what was left out as
// a banner. One per main window; it holds no key. Main thread only.
class NotePrivacyController final {
 public:
  enum class Property { sheet, isChangingLocks };

  explicit NotePrivacyController(LibraryModel& library);
  NotePrivacyController(const NotePrivacyController&) = delete;
  NotePrivacyController& operator=(const NotePrivacyController&) = delete;
  ~NotePrivacyController();

  ObservationToken observe(std::function<void(Property)> observer) {
    return observers_.observe(std::move(observer));
  }

  // The sheet the window shows while it is present.
  const std::shared_ptr<PasswordSheetModel>& sheet() const noexcept { return sheet_; }
  bool isChangingLocks() const noexcept { return isChangingLocks_; }
  LibraryModel& library() const noexcept { return library_; }

  void lockSelection();
  void removeLockFromSelection();
  void changePassword();
  // Closes the sheet: its typed fields are emptied, its actions disarmed, its scope closed.
  void dismissSheet();

  // Locks the given notes, asking for the password first when needed.
  void lockNotes(const std::vector<std::string>& ids);
  std::vector<std::string> selectedIDsInListOrder() const;

 private:
  using FollowUp = std::function<void(std::function<void()> done)>;
  void performLock(const std::vector<std::string>& ids, std::function<void()> done);
  void performRemoveLock(const std::string& id, std::function<void()> done);
  void presentSheet(PasswordSheetModel::Kind kind, FollowUp followUp);
  void setChangingLocks(bool value);

  LibraryModel& library_;
  std::shared_ptr<PasswordSheetModel> sheet_;
  bool isChangingLocks_ = false;
  PropertyObservers<Property> observers_;
  // The handlers and answers hold this weakly: the controller may go first.
  std::shared_ptr<NotePrivacyController*> self_ = std::make_shared<NotePrivacyController*>(this);
};

}  // namespace kivo
