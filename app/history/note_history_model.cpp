/*
 * Keeps the snapshot list of one note current, previews a snapshot, and restores it as a copy or
 * in place. Changes to the app lock, the vault and the snapshot table all lead to reload(), which
 * reads the list again and drops what may no longer be shown. A locked note is read and written
 * through the vault's access, any other through the store. Replacing has two stages: replace()
 * waits for the editors, then finishReplace() flushes and writes. Callbacks that touch the model
 * hold only a weak handle to it.
 */
#include "history/note_history_model.h"

#include <exception>

#include "db/store_error.h"
#include "editorhost/qt_editor_bridge_controller.h"
#include "environment/app_environment.h"
#include "foundation/error_text.h"
#include "foundation/log.h"
#include "privacy/locked_note_access.h"

namespace kivo {
namespace {

// Asks each editor showing the note in turn; the first that is behind answers false.
void confirmEach(std::vector<std::shared_ptr<QtEditorBridgeController>> editors,
                 std::size_t index, std::function<void(bool)> done) {
  // Getting past the last editor means none was behind. An empty list therefore counts as in sync,
  // and done runs at once.
  if (index >= editors.size()) return done(true);
  // Copied out before the lambda's capture moves the vector away, so the call below still has an
  // editor to run on.
  auto editor = editors[index];
  editor->confirmInSync([editors = std::move(editors), index,
                         done = std::move(done)](bool inSync) mutable {
    if (!inSync) return done(false);
    confirmEach(std::move(editors), index + 1, std::move(done));
  });
}

}  // namespace

NoteHistoryModel::NoteHistoryModel(std::string noteId, AppEnvironment& environment)
    : noteId_(std::move(noteId)), environment_(environment) {
  isAppLocked_ = environment_.appLock().isLocked();
  const std::weak_ptr<NoteHistoryModel*> weak = self_;
  lockToken_ = environment_.appLock().onDidLock([weak] {
    auto self = weak.lock();
    if (!self) return;
    (*self)->setNotice(std::nullopt);
    (*self)->reload();
  });
  reload();
  vaultObservation_ = environment_.vault().observe([weak] {
    auto self = weak.lock();
    if (self && !(*self)->closed_) (*self)->reload();
  });
  // The rows serve only as a fingerprint: snapshot "a" reads as "a", and as "a:sealed" once it has
  // sealed text. Adding, removing or sealing a snapshot changes the list; removeDuplicates() holds
  // back writes that leave it equal, and the fixed order keeps row order from counting as a
  // change.
  auto observation = DatabaseObservation<std::vector<std::string>>(
                         [id = noteId_](Connection& connection) {
                           std::vector<std::string> rows;
                           auto statement = connection.prepare(
                               "SELECT id || CASE WHEN sealedText IS NULL THEN '' ELSE "
                               "':sealed' END FROM note_snapshot WHERE noteId = ? ORDER BY id");
                           statement.bindAll(id);
                           while (statement.step()) rows.push_back(statement.columnText(0));
                           return rows;
                         })
                         .removeDuplicates();
  observation_ = environment_.database().observe(
      observation, environment_.main(),
      [weak](const std::vector<std::string>&) {
        if (auto self = weak.lock(); self && !(*self)->closed_) (*self)->reload();
      },
      [](std::exception_ptr error) {
        Log::of("app").error("note history observation failed: " + errorText(error));
      });
  syncEditors = [&environment = environment_](const std::string& id,
                                              std::function<void(bool)> done) {
    std::vector<std::shared_ptr<QtEditorBridgeController>> showing;
    for (const auto& editor : environment.editors()) {
      auto host = std::dynamic_pointer_cast<QtEditorBridgeController>(editor);
      auto session = editor ? editor->session() : nullptr;
      // Editors of another type, without a session or on another note are skipped; if none remain,
      // confirmEach() answers true.
      if (host && session && session->noteId() == id) showing.push_back(std::move(host));
    }
    confirmEach(std::move(showing), 0, std::move(done));
  };
}

NoteHistoryModel::~NoteHistoryModel() { close(); }

void NoteHistoryModel::close() {
  // Set first, so an observation callback that still arrives finds the model closed and does
  // nothing.
  closed_ = true;
  observation_.cancel();
  vaultObservation_.cancel();
  if (lockToken_) {
    environment_.appLock().removeHandler(*lockToken_);
    lockToken_.reset();
  }
}

// A failed read and a missing note both come back empty. Each call reads the store again, so lock
// state and revision are not cached.
std::optional<Note> NoteHistoryModel::currentNote() const {
  try {
    return environment_.store().note(noteId_);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool NoteHistoryModel::previewIsCurrent() const {
  if (!previewText_) return false;
  const std::optional<Note> note = currentNote();
  return note && !note->isLocked && note->text == *previewText_;
}

// Asks the app lock itself, because isAppLocked_ is only as fresh as the last reload().
bool NoteHistoryModel::canReadHistory() const {
  if (environment_.appLock().isLocked()) return false;
  const auto note = currentNote();
  if (!note) return false;
  return !note->isLocked || environment_.vault().access() != nullptr;
}

// Null sends the caller to the store, but it is also the answer for a locked note without vault
// access. Callers check canReadHistory() first to rule that out.
std::shared_ptr<LockedNoteAccess> NoteHistoryModel::unlockedAccess() const {
  const auto note = currentNote();
  if (note && note->isLocked) return environment_.vault().access();
  return nullptr;
}

void NoteHistoryModel::clearHistory(bool keepNeedsVault) {
  // reload() passes true just after raising needsVault_, which would otherwise be cleared again
  // here.
  if (!keepNeedsVault) observers_.assign(needsVault_, false, Property::needsVault);
  if (!items_.empty()) observers_.assign(items_, std::vector<NoteSnapshot>{}, Property::items);
  observers_.assign(previewedId_, std::nullopt, Property::previewedId);
  observers_.assign(previewText_, std::nullopt, Property::previewText);
}

void NoteHistoryModel::setNotice(std::optional<std::string> notice) {
  observers_.assign(notice_, std::move(notice), Property::notice);
}

void NoteHistoryModel::reportFailure(const std::string& action, const std::exception& error) {
  const auto note = currentNote();
  logNoteFailure(noteId_, action, error, note && note->isLocked);
  setNotice(NoteHistoryTexts::failed);
}

void NoteHistoryModel::reload() {
  observers_.assign(isAppLocked_, environment_.appLock().isLocked(), Property::isAppLocked);
  if (isAppLocked_) return clearHistory(false);
  const auto note = currentNote();
  if (!note) return clearHistory(false);
  // Read into a local, so items_ takes a new list only after a complete read; a failure empties
  // the history instead of keeping the old list.
  std::vector<NoteSnapshot> list;
  try {
    if (note->isLocked) {
      const auto access = environment_.vault().access();
      if (!access) {
        observers_.assign(needsVault_, true, Property::needsVault);
        return clearHistory(true);
      }
      observers_.assign(needsVault_, false, Property::needsVault);
      list = access->snapshots(noteId_);
    } else {
      observers_.assign(needsVault_, false, Property::needsVault);
      list = environment_.store().snapshots(noteId_);
    }
  } catch (const std::exception& error) {
    logNoteFailure(noteId_, "note history not read", error, note->isLocked);
    return clearHistory(false);
  }
  observers_.assign(items_, std::move(list), Property::items);
  // With "a" previewed and a new list holding only "b", the id and the text are cleared together.
  // A preview still listed keeps its text without another read.
  if (previewedId_) {
    bool present = false;
    for (const auto& item : items_) present |= item.id == *previewedId_;
    if (!present) {
      observers_.assign(previewedId_, std::nullopt, Property::previewedId);
      observers_.assign(previewText_, std::nullopt, Property::previewText);
    }
  }
}

std::optional<std::string> NoteHistoryModel::preview(const NoteSnapshot& snapshot) {
  setNotice(std::nullopt);
  if (!canReadHistory()) return std::nullopt;
  std::string text;
  try {
    const auto access = unlockedAccess();
    text = access ? access->snapshotText(snapshot.id) : environment_.store().snapshotText(snapshot.id);
  } catch (const std::exception& error) {
    reportFailure("note history preview failed", error);
    return std::nullopt;
  }
  // Reached only once the text is read, so id and text stay a pair and a failed preview leaves the
  // earlier one in place.
  observers_.assign(previewedId_, snapshot.id, Property::previewedId);
  observers_.assign(previewText_, text, Property::previewText);
  return text;
}

std::optional<Note> NoteHistoryModel::restoreAsCopy(const NoteSnapshot& snapshot) {
  setNotice(std::nullopt);
  if (!canReadHistory()) return std::nullopt;
  Note copy;
  try {
    const auto access = unlockedAccess();
    const Timestamp now = environment_.now();
    copy = access ? access->restoreSnapshotAsCopy(snapshot.id, now)
                  : environment_.store().restoreSnapshotAsCopy(snapshot.id, now);
  } catch (const std::exception& error) {
    reportFailure("note history restore failed", error);
    return std::nullopt;
  }
  // The copy already exists here, so failing to open it sets a notice but still returns the copy.
  if (!openNote(copy.id)) setNotice(NoteHistoryTexts::copyNotOpened);
  return copy;
}

void NoteHistoryModel::replace(const NoteSnapshot& snapshot, std::function<void(bool)> done) {
  setNotice(std::nullopt);
  // Asked again after confirmReplace(), since the app or the vault may lock while the question is
  // open.
  if (!canReadHistory() || !confirmReplace() || !canReadHistory()) return done(false);
  environment_.flushNote(noteId_);
  const std::weak_ptr<NoteHistoryModel*> weak = self_;
  syncEditors(noteId_, [weak, snapshot, done = std::move(done)](bool inSync) {
    auto self = weak.lock();
    // done is answered even when the model is gone or closed, so the caller is not left waiting.
    if (!self || (*self)->closed_) return done(false);
    if (!inSync) {
      (*self)->setNotice(NoteHistoryTexts::typingNotSaved);
      return done(false);
    }
    (*self)->finishReplace(snapshot, done);
  });
}

void NoteHistoryModel::finishReplace(const NoteSnapshot& snapshot,
                                     const std::function<void(bool)>& done) {
  if (!canReadHistory()) return done(false);
  // Runs after the editors confirmed and before the note is read, so the revision passed on
  // belongs to the flushed text.
  const bool flushed = environment_.flushNote(noteId_);
  const auto note = currentNote();
  if (!flushed || !note) {
    setNotice(NoteHistoryTexts::unsavedChanges);
    return done(false);
  }
  try {
    const auto access = unlockedAccess();
    const Timestamp now = environment_.now();
    if (access)
      access->replaceWithSnapshot(snapshot.id, note->revision, now);
    else
      environment_.store().replaceWithSnapshot(snapshot.id, note->revision, now);
  } catch (const StoreError& error) {
    // The write was given the revision read above. If that was 12 and another change has made it
    // 13, this conflict gets its own notice and is not logged as a failure. StoreError must be
    // caught before std::exception, its base, which would otherwise take it.
    if (error.kind() == StoreError::Kind::revisionConflict) {
      setNotice(NoteHistoryTexts::changedMeanwhile);
    } else {
      reportFailure("note history replace failed", error);
    }
    return done(false);
  } catch (const std::exception& error) {
    reportFailure("note history replace failed", error);
    return done(false);
  }
  // Comes before done(true), so the caller finds the list already refreshed.
  reload();
  done(true);
}

}  // namespace kivo
