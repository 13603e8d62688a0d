#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "db/note.h"
#include "db/note_snapshots.h"
#include "db/observation_token.h"
#include "library/property_observers.h"
#include "vault/handler_list.h"

namespace kivo {

class AppEnvironment;
class LockedNoteAccess;

// The stored versions of one note while its history sheet is open: the list (kept current),
// the full text of one, a copy restored as a new note, and the note put back to a version.
// A locked note is read and written through the vault's key; while the application is locked
// the model holds nothing. Main thread only.
class NoteHistoryModel {
 public:
  enum class Property { items, previewedId, previewText, needsVault, isAppLocked, notice };

  NoteHistoryModel(std::string noteId, AppEnvironment& environment);
  ~NoteHistoryModel();
  NoteHistoryModel(const NoteHistoryModel&) = delete;
  NoteHistoryModel& operator=(const NoteHistoryModel&) = delete;

  const std::string& noteId() const noexcept { return noteId_; }
  // Newest first.
  const std::vector<NoteSnapshot>& items() const noexcept { return items_; }
  const std::optional<std::string>& previewedId() const noexcept { return previewedId_; }
  const std::optional<std::string>& previewText() const noexcept { return previewText_; }
  bool needsVault() const noexcept { return needsVault_; }
  bool isAppLocked() const noexcept { return isAppLocked_; }
  const std::optional<std::string>& notice() const noexcept { return notice_; }

  // Asked before a replace; nothing is replaced until the presenter installs one.
  std::function<bool()> confirmReplace = [] { return false; };
  // Opens a note; true when it opened.
  std::function<bool(const std::string& noteId)> openNote = [](const std::string&) {
    return false;
  };
  // Answers (once, on the main thread) whether every editor showing the note holds exactly its
  // session's text; the environment's editors unless replaced.
  std::function<void(const std::string& noteId, std::function<void(bool)> done)> syncEditors;

  void reload();
  std::optional<std::string> preview(const NoteSnapshot& snapshot);
  // Whether the version previewed holds the note's text now: nothing to put back or copy.
  bool previewIsCurrent() const;
  std::optional<Note> restoreAsCopy(const NoteSnapshot& snapshot);
  // `done` gets true only when the note now holds the snapshot's text.
  void replace(const NoteSnapshot& snapshot, std::function<void(bool)> done);
  void close();
  bool isClosed() const noexcept { return closed_; }

  ObservationToken observe(std::function<void(Property)> observer) {
    return observers_.observe(std::move(observer));
  }

 private:
  std::optional<Note> currentNote() const;
  bool canReadHistory() const;
  std::shared_ptr<LockedNoteAccess> unlockedAccess() const;
  void clearHistory(bool keepNeedsVault);
  void reportFailure(const std::string& action, const std::exception& error);
  void setNotice(std::optional<std::string> notice);
  void finishReplace(const NoteSnapshot& snapshot, const std::function<void(bool)>& done);

  PropertyObservers<Property> observers_;
  std::string noteId_;
  std::vector<NoteSnapshot> items_;
  std::optional<std::string> previewedId_;
  std::optional<std::string> previewText_;
  bool needsVault_ = false;
  bool isAppLocked_ = false;
  std::optional<std::string> notice_;
  AppEnvironment& environment_;
  ObservationToken observation_;
  ObservationToken vaultObservation_;
  std::optional<HandlerToken> lockToken_;
  bool closed_ = false;
  std::shared_ptr<NoteHistoryModel*> self_ = std::make_shared<NoteHistoryModel*>(this);
};

// The history's texts.
struct NoteHistoryTexts {
  static constexpr const char* failed = "That did not work.";
  static constexpr const char* copyNotOpened =
      "The copy is in your notes; it could not be opened.";
  static constexpr const char* typingNotSaved =
      "Your latest typing has not been saved yet. Try again in a moment.";
  static constexpr const char* unsavedChanges = "This note has changes that are not saved yet.";
  static constexpr const char* changedMeanwhile =
      "The note changed meanwhile. Open the history again and retry.";
};

}  // namespace kivo
