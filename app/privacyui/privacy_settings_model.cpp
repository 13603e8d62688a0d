#include "privacyui/privacy_settings_model.h"

#include <algorithm>
#include <cctype>

#include "backup/backup_error.h"
#include "crypto/note_privacy_error.h"
#include "environment/app_environment.h"
#include "foundation/log.h"
#include "journal/note_session_fence.h"
#include "privacyui/privacy_errors.h"
#include "store/settings.h"
#include "vault/app_lock.h"
#include "vault/note_vault.h"
#include "vault/privacy_error_code.h"

namespace kivo {

namespace {

const Log& appLog() { return Log::of("app"); }

std::string trimmedLowercase(const std::string& text) {
  const auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
  auto begin = std::find_if_not(text.begin(), text.end(), blank);
  auto end = std::find_if_not(text.rbegin(), std::make_reverse_iterator(begin), blank).base();
  std::string out(begin, end);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string plural(std::int64_t count, const char* one, const char* many) {
  return count == 1 ? one : many;
}

template <class E>
bool isError(const std::exception_ptr& error) {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const E&) {
    return true;
  } catch (...) {
  }
  return false;
}

}  // namespace

PrivacySettingsModel::PrivacySettingsModel(AppEnvironment& environment)
    : environment_(environment), vault_(environment.vault()), appLock_(environment.appLock()) {
  const Settings settings(environment.database());
  try {
    usesTouchID_ = settings.useTouchIDForNotes();
    noteRelockDelay_ = settings.noteRelockDelay();
  } catch (const std::exception&) {
    // The pane shows the defaults.
  }
  appLockDelay_ = appLock_.delay();
  AppEnvironment* env = &environment;
  flush = [env] { env->flushAllSessions(); };
  quiesceSync = [env](std::function<void(bool)> done) {
    // Without a sync controller nothing can be running.
    if (AppSyncController* sync = env->sync())
      return sync->quiesce(syncQuiesceTimeout, std::move(done));
    done(true);
  };
  resumeSync = [env] {
    if (AppSyncController* sync = env->sync()) sync->resume();
  };
  prepareJournalDiscard = [env]() -> std::shared_ptr<Plan> {
    try {
      return std::make_shared<Plan>(MissingJournalRecovery::makeResetDiscardPlan(env->store()));
    } catch (const std::exception&) {
      return nullptr;
    }
  };
  discardJournals = [env](const Plan& plan) { env->prepareNotePasswordReset(plan); };
  afterPasswordRemoved = [env] { env->finishNotePasswordReset(); };
  refreshStatus();
}

void PrivacySettingsModel::refreshStatus() {
  std::optional<NotePasswordResetStatus> status;
  try {
    status = NotePasswordResetStatus::load(environment_.store());
  } catch (const std::exception&) {
  }
  observers_.assign(status_, status, Property::status);
}

void PrivacySettingsModel::setUsesTouchID(bool wanted) {
  observers_.assign(touchIDError_, std::nullopt, Property::touchIDError);
  try {
    vault_.setUsesTouchID(wanted);
  } catch (const std::exception& error) {
    appLog().error("touch id option not changed: " + privacyErrorCode(error));
    observers_.assign(touchIDError_,
                      std::string(wanted ? "The keyring could not keep the key. Your Note "
                                           "Password still works."
                                         : "The stored key could not be removed, so the "
                                           "keyring keeps it. Try again."),
                      Property::touchIDError);
  }
  bool stored = usesTouchID_;
  try {
    stored = Settings(environment_.database()).useTouchIDForNotes();
  } catch (const std::exception&) {
  }
  observers_.assign(usesTouchID_, stored, Property::usesTouchID);
}

void PrivacySettingsModel::setAppLockEnabled(bool wanted) {
  observers_.assign(appLockMessage_, std::nullopt, Property::appLockMessage);
  appLock_.setEnabled(wanted, [weak = weak_from_this()](AppLock::EnableResult result) {
    const auto self = weak.lock();
    if (!self) return;
    std::optional<std::string> message;
    if (result == AppLock::EnableResult::unavailable)
      message =
          "This computer cannot confirm who you are, so App Lock stays off. Set a login "
          "password in the system settings first.";
    if (result == AppLock::EnableResult::failed) message = "That did not work, so nothing changed.";
    // The toggle shows the lock's own state, which may have changed without a new message.
    if (!self->observers_.assign(self->appLockMessage_, message, Property::appLockMessage))
      self->observers_.notify(Property::appLockMessage);
  });
}

void PrivacySettingsModel::setNoteRelockDelay(std::int64_t seconds) {
  const Settings settings(environment_.database());
  std::int64_t stored = noteRelockDelay_;
  try {
    settings.setNoteRelockDelay(seconds);
    stored = settings.noteRelockDelay();
  } catch (const std::exception& error) {
    appLog().error("note relock delay not changed: " + privacyErrorCode(error));
  }
  observers_.assign(noteRelockDelay_, stored, Property::noteRelockDelay);
}

void PrivacySettingsModel::setAppLockDelay(std::int64_t seconds) {
  appLock_.setDelay(seconds);
  observers_.assign(appLockDelay_, appLock_.delay(), Property::appLockDelay);
}

void PrivacySettingsModel::setResetPhrase(std::string phrase) {
  observers_.assign(resetPhrase_, std::move(phrase), Property::resetPhrase);
}

void PrivacySettingsModel::clearPendingJournalDiscard() {
  if (!pending_) return;
  pending_.reset();
  observers_.notify(Property::pendingJournalDiscard);
}

std::vector<std::string> PrivacySettingsModel::statusMessages() const {
  std::vector<std::string> messages;
  if (!status_) return messages;
  if (!status_->hasPassword) messages.emplace_back("No Note Password is set.");
  if (status_->lockedNotes > 0)
    messages.push_back(std::to_string(status_->lockedNotes) + " locked " +
                       plural(status_->lockedNotes, "note remains", "notes remain") +
                       ". Take the lock off each one you can open and delete the ones "
                       "you cannot, Trash included.");
  if (status_->trashedNotes > 0)
    messages.push_back("Trash holds " + std::to_string(status_->trashedNotes) + " " +
                       plural(status_->trashedNotes, "note", "notes") +
                       ". Empty it yourself first.");
  return messages;
}

bool PrivacySettingsModel::statusAllowsReset() const {
  return status_ && status_->canDeletePassword();
}

bool PrivacySettingsModel::canReset() const {
  return statusAllowsReset() && trimmedLowercase(resetPhrase_) == "reset";
}

std::string PrivacySettingsModel::relockDelayLabel(std::int64_t seconds) {
  if (seconds == 0) return "Immediately";
  if (seconds == 60) return "1 minute";
  if (seconds == 3600) return "1 hour";
  return std::to_string(seconds / 60) + " minutes";
}

std::string PrivacySettingsModel::resetErrorMessage(const std::exception_ptr& error,
                                                    bool discarded) {
  // After a discard the last words say what did happen.
  const std::string notDeleted = discarded
                                     ? "The unsaved edits were discarded; no notes were deleted."
                                     : "No notes were deleted.";
  const std::string nothingDeleted =
      discarded ? "The unsaved edits were discarded; nothing else was deleted."
                : "Nothing was deleted.";
  using ResetKind = NotePasswordResetError::Kind;
  if (hasErrorKind<NotePasswordResetError>(error, ResetKind::trashNotEmpty))
    return "Empty Trash yourself before deleting the notes password. " + notDeleted;
  if (hasErrorKind<NotePasswordResetError>(error, ResetKind::lockedNotesRemain))
    return "Unlock or delete all locked notes first, including locked notes in Trash. " +
           notDeleted;
  if (isError<MissingJournalRecovery::RetirementError>(error) ||
      isError<NoteSessionFenceError>(error) ||
      hasErrorKind<BackupError>(error, BackupError::Kind::pendingFiles))
    return discarded ? "The recovery files or an open note changed, or a voice note is "
                       "recording. Some unsaved edits were already discarded; try again."
                     : "The recovery files or an open note changed, or a voice note is "
                       "recording. Nothing was discarded; try again.";
  using PrivacyKind = NotePrivacyError::Kind;
  if (hasErrorKind<NotePrivacyError>(error, PrivacyKind::pendingEdits) ||
      hasErrorKind<NotePrivacyError>(error, PrivacyKind::pendingAttachments) ||
      hasErrorKind<NotePrivacyError>(error, PrivacyKind::cleanupPending))
    return "Some notes have edits waiting or are finishing a lock. Unlock the notes vault, then "
           "try again. " +
           nothingDeleted;
  return "The password was not reset. " + nothingDeleted;
}

void PrivacySettingsModel::setResetError(std::optional<std::string> message) {
  observers_.assign(resetError_, std::move(message), Property::resetError);
}

void PrivacySettingsModel::setResetting(bool value) {
  observers_.assign(isResetting_, value, Property::isResetting);
}

// Refuses, with the first reason, while the status keeps a reset from running.
bool PrivacySettingsModel::refuseFromStatus() {
  refreshStatus();
  if (statusAllowsReset()) return false;
  const auto messages = statusMessages();
  setResetError(messages.empty() ? "The password cannot be reset right now." : messages.front());
  return true;
}

void PrivacySettingsModel::resetPassword(std::shared_ptr<Plan> plan,
                                         std::function<void(bool)> done) {
  setResetError(std::nullopt);
  clearPendingJournalDiscard();
  if (isResetting_) return done(false);
  if (refuseFromStatus()) return done(false);
  if (!canReset()) {
    setResetError("Type \u201creset\u201d to confirm.");
    return done(false);
  }
  setResetting(true);
  auto self = shared_from_this();
  // Every ending from here on ends the run and resumes sync, once.
  const std::function<void(bool)> finish = [self, done](bool removed) {
    self->setResetting(false);
    self->resumeSync();
    done(removed);
  };
  quiesceSync([self, plan, finish](bool quiet) {
    if (!quiet) {
      self->setResetError("Sync is still busy. Wait a moment and try again. Nothing was changed.");
      return finish(false);
    }
    self->flush();
    if (self->refuseFromStatus()) return finish(false);
    if (!plan) {
      if (auto prepared = self->prepareJournalDiscard()) {
        self->pending_ = std::move(prepared);
        self->observers_.notify(Property::pendingJournalDiscard);
        return finish(false);
      }
    }
    // The vault is made ready and the status checked before anything is discarded, so that a
    // refusal there leaves the unsaved edits in place.
    self->vault_.prepareForPasswordReset([self, plan, finish](std::exception_ptr error) {
      if (error) return self->failReset(error, false, finish);
      if (self->refuseFromStatus()) return finish(false);
      if (plan) {
        try {
          self->discardJournals(*plan);
        } catch (...) {
          return self->failReset(std::current_exception(), false, finish);
        }
      }
      self->deleteAndFinish(plan != nullptr, finish);
    });
  });
}

void PrivacySettingsModel::deleteAndFinish(bool discarded,
                                           const std::function<void(bool)>& finish) {
  try {
    NotePasswordReset::deletePassword(environment_.store());
  } catch (...) {
    return failReset(std::current_exception(), discarded, finish);
  }
  afterPasswordRemoved();
  vault_.reloadHasPassword();
  setResetPhrase({});
  refreshStatus();
  finish(true);
}

void PrivacySettingsModel::failReset(const std::exception_ptr& error, bool discarded,
                                     const std::function<void(bool)>& finish) {
  appLog().error("note password reset stopped: " + privacyErrorCode(error));
  setResetError(resetErrorMessage(error, discarded));
  vault_.reloadHasPassword();
  refreshStatus();
  finish(false);
}

}  // namespace kivo
