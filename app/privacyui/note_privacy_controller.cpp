/*
 * Locks notes, removes a lock and changes the password, asking for a password first where one is
 * needed. A lock or removal either runs at once or becomes the follow-up of a password sheet; when
 * it has finished it calls done, which closes that sheet if it is still the current one.
 * isChangingLocks_ keeps another lock or removal from being started from the selection while one
 * runs. Callbacks hold a weak handle and go through alive() before they touch the controller.
 */
#include "privacyui/note_privacy_controller.h"

#include <algorithm>

#include "crypto/note_privacy_error.h"
#include "environment/app_environment.h"
#include "foundation/log.h"
#include "library/library_model.h"
#include "privacyui/privacy_errors.h"
#include "vault/note_vault.h"
#include "vault/privacy_error_code.h"

namespace kivo {

namespace {

using Weak = std::weak_ptr<NotePrivacyController*>;

// Null once the destructor has reset self_, which is how a late callback learns that the
// controller is gone.
NotePrivacyController* alive(const Weak& weak) {
  const auto strong = weak.lock();
  return strong ? *strong : nullptr;
}

bool inTrash(const LibraryModel& library) {
  return library.scope().kind == SidebarScope::Kind::trash;
}

}  // namespace

NotePrivacyController::NotePrivacyController(LibraryModel& library) : library_(library) {}

NotePrivacyController::~NotePrivacyController() {
  // Goes first, so that callbacks set off by the dismissal already find no controller.
  self_.reset();
  dismissSheet();
}

void NotePrivacyController::setChangingLocks(bool value) {
  observers_.assign(isChangingLocks_, value, Property::isChangingLocks);
}

// Walks the list, not the selection: this gives list order and leaves out a selected id that the
// list does not hold.
std::vector<std::string> NotePrivacyController::selectedIDsInListOrder() const {
  std::vector<std::string> ids;
  const auto& selected = library_.selectedNoteIDs();
  for (const auto& item : library_.items())
    if (selected.contains(item.id)) ids.push_back(item.id);
  return ids;
}

void NotePrivacyController::lockSelection() {
  if (isChangingLocks_) return;
  library_.refresh();
  const NoteCommandState state = library_.commandState();
  // Goes on only if something is left to lock: with 3 selected and 1 locked, the other 2 are
  // taken; with 3 of 3 locked, or nothing selected (0 >= 0), it stops.
  if (state.lockedCount >= state.selectedCount || inTrash(library_)) return;
  std::vector<std::string> ids;
  const auto& selected = library_.selectedNoteIDs();
  for (const auto& item : library_.items())
    if (selected.contains(item.id) && !item.isLocked) ids.push_back(item.id);
  lockNotes(ids);
}

void NotePrivacyController::lockNotes(const std::vector<std::string>& ids) {
  if (ids.empty() || isChangingLocks_) return;
  NoteVault& vault = library_.environment().vault();
  const Weak weak = self_;
  // Calls done even when the controller is gone, so the sheet still learns that its follow-up is
  // over.
  const FollowUp lockAfterSheet = [weak, ids](std::function<void()> done) {
    if (NotePrivacyController* controller = alive(weak)) return controller->performLock(ids, done);
    done();
  };
  // Without a password one is created first, with open access no sheet is needed, and otherwise
  // the notes are unlocked first.
  if (!vault.hasPassword()) {
    presentSheet(PasswordSheetModel::Kind::create(), lockAfterSheet);
  } else if (vault.access()) {
    performLock(ids, [] {});
  } else {
    presentSheet(PasswordSheetModel::Kind::unlock(PasswordSheetModel::Purpose::lockNotes),
                 lockAfterSheet);
  }
}

void NotePrivacyController::performLock(const std::vector<std::string>& ids,
                                        std::function<void()> done) {
  setChangingLocks(true);
  const Weak weak = self_;
  library_.environment().lockNotes(
      ids, [weak, ids, done](NoteLockOutcome outcome, std::exception_ptr error) {
        NotePrivacyController* controller = alive(weak);
        if (controller == nullptr) return done();
        LibraryModel& library = controller->library_;
        if (!error) {
          library.refresh();
          // Skipped notes are no error: of 5 notes, 1 in the trash and 1 skipped for another
          // reason give a banner with 1 and 1.
          const auto inTrashCount = static_cast<std::int64_t>(outcome.inTrashCount());
          const auto otherCount = static_cast<std::int64_t>(outcome.otherSkipCount());
          if (inTrashCount > 0 || otherCount > 0)
            library.showBanner({LibraryBanner::NotesNotLocked{inTrashCount, otherCount}});
          controller->setChangingLocks(false);
        } else if (hasErrorKind<NotePrivacyError>(error, NotePrivacyError::Kind::accessRevoked)) {
          // The notes relocked while the work ran: ask for the password and try again.
          controller->setChangingLocks(false);
          // The flag has to be down by now, or this call would return at once. A sheet it puts up
          // survives the done() below, which closes only the sheet it came from.
          controller->lockNotes(ids);
        } else {
          Log::of("app").error("lock failed: " + privacyErrorCode(error));
          library.showBanner({LibraryBanner::CommandFailed{"lock"}});
          controller->setChangingLocks(false);
        }
        done();
      });
}

void NotePrivacyController::removeLockFromSelection() {
  if (isChangingLocks_) return;
  library_.refresh();
  const NoteCommandState state = library_.commandState();
  if (state.selectedCount != 1 || state.lockedCount != 1 || inTrash(library_)) return;
  const std::vector<std::string> ids = selectedIDsInListOrder();
  // The counts alone do not prove that the list holds the note, and front() needs an element.
  if (ids.empty()) return;
  const std::string id = ids.front();
  if (library_.environment().vault().access()) return performRemoveLock(id, [] {});
  const Weak weak = self_;
  presentSheet(PasswordSheetModel::Kind::unlock(PasswordSheetModel::Purpose::removeLock),
               [weak, id](std::function<void()> done) {
                 if (NotePrivacyController* controller = alive(weak))
                   return controller->performRemoveLock(id, done);
                 done();
               });
}

void NotePrivacyController::performRemoveLock(const std::string& id, std::function<void()> done) {
  setChangingLocks(true);
  const Weak weak = self_;
  library_.environment().removeNoteLock(id, [weak, id, done](std::exception_ptr error) {
    NotePrivacyController* controller = alive(weak);
    if (controller == nullptr) return done();
    LibraryModel& library = controller->library_;
    if (!error) {
      library.refresh();
    } else if (hasErrorKind<NotePrivacyError>(error, NotePrivacyError::Kind::accessRevoked)) {
      // Tries again with the same id after a new password entry. The done of this attempt still
      // runs below and does not wait for the new sheet.
      controller->presentSheet(
          PasswordSheetModel::Kind::unlock(PasswordSheetModel::Purpose::removeLock),
          [weak, id](std::function<void()> again) {
            if (NotePrivacyController* c = alive(weak)) return c->performRemoveLock(id, again);
            again();
          });
    } else {
      // The environment has logged the failure.
      library.showBanner({LibraryBanner::CommandFailed{"remove lock"}});
      library.refresh();
    }
    controller->setChangingLocks(false);
    done();
  });
}

void NotePrivacyController::changePassword() {
  if (!library_.environment().vault().hasPassword()) return;
  const Weak weak = self_;
  presentSheet(PasswordSheetModel::Kind::change(), [weak](std::function<void()> done) {
    if (NotePrivacyController* controller = alive(weak)) controller->library_.refresh();
    done();
  });
}

// Keeps one sheet at a time: the former gives back its scope before the new one opens its own.
// Observers are told last, when the callbacks are in place.
void NotePrivacyController::presentSheet(PasswordSheetModel::Kind kind, FollowUp followUp) {
  dismissSheet();
  auto model = PasswordSheetModel::make(kind, library_.environment().vault());
  model->openScope();
  const Weak weak = self_;
  // The model owns these callbacks, so a strong reference in them would form a cycle and keep it
  // alive.
  const std::weak_ptr<PasswordSheetModel> weakModel = model;
  model->onSuccess = [weak, weakModel, followUp](std::function<void()> done) {
    followUp([weak, weakModel, done] {
      NotePrivacyController* controller = alive(weak);
      const auto current = weakModel.lock();
      if (controller != nullptr && current && controller->sheet_ == current)
        controller->dismissSheet();
      done();
    });
  };
  model->onCancel = [weak] {
    if (NotePrivacyController* controller = alive(weak)) controller->dismissSheet();
  };
  sheet_ = std::move(model);
  observers_.notify(Property::sheet);
}

void NotePrivacyController::dismissSheet() {
  if (!sheet_) return;
  // Emptied before the observers run, so they see no sheet and a nested dismissal returns at once.
  // The local reference keeps the old model alive for the steps below.
  const std::shared_ptr<PasswordSheetModel> old = std::exchange(sheet_, nullptr);
  observers_.notify(Property::sheet);
  old->clearFields();
  // If the old sheet still reports success later, it completes through done without starting the
  // follow-up.
  old->onSuccess = [](std::function<void()> done) { done(); };
  old->onCancel = [] {};
  old->closeScope();
}

}  // namespace kivo
