// What a main window does to the notes it lists (pin, archive, trash, restore, remove a tag,
// delete, duplicate, set a type) and the undo of each: every undone note goes back to its own
// place, and a failed undo registers no redo.
#include <algorithm>
#include <exception>

#include "foundation/log.h"
#include "foundation/text_normalization.h"
#include "library/library_model.h"
#include "parser/note_type.h"
#include "vault/note_vault.h"

namespace kivo {
namespace {

const Log& appLog() { return Log::of("app"); }

// Both paths of a type change, the open editor and the store, refuse with this same text, so
// showBanner drops a repeat while an equal banner is shown or queued.
constexpr std::string_view codeBlockTypeRefusal =
    "The type was not set: the end of the note is inside a code block";

}  // namespace

// ---- operations on the selected notes that are listed

void LibraryModel::performOnSelection(
    const std::string& label, const std::function<void(const std::vector<std::string>&)>& body) {
  // Runs in a fixed order: re-read the list, collect the ids, call `body`, re-read, repair the
  // selection. `body` runs synchronously and reports failure by throwing, so the callers' lambdas
  // may capture locals by reference.
  if (isClosed_) return;
  refresh();
  // `listed` keeps the whole order as it was before `body`, because reconcileSelection looks in it
  // for the neighbour of a focused note that is gone from the new list.
  std::vector<std::string> listed;
  std::vector<std::string> selected;
  listed.reserve(items().size());
  for (const NoteListKey& key : items()) {
    listed.push_back(key.id);
    // Walking the list, not the selection set, gives the ids in list order. duplicateSelected
    // relies on that when it focuses the first copy.
    if (selectedNoteIDs_.contains(key.id)) selected.push_back(key.id);
  }
  // Selected notes that are not listed don't count. With none left `body` is not called, so no
  // undo is registered either.
  if (selected.empty()) return;
  try {
    body(selected);
  } catch (const std::exception& error) {
    // The bodies that register an undo do so as their last step, so a throw from the store lands
    // here with nothing added to the undo stack.
    appLog().error(label + " of " + std::to_string(selected.size()) +
                   " notes failed: " + error.what());
    setBanner(LibraryBanner{LibraryBanner::CommandFailed{label}});
  }
  // Done after a failure too, so the window shows what the store holds now, whether or not `body`
  // finished.
  refresh();
  reconcileSelection(listed);
}

// Expects items() to be re-read already and `listedBefore` to be the order from before the change.
// Example: the list was A B C D with B focused. If B and C left, the focus goes to D; if D left as
// well, it goes back to A.
void LibraryModel::reconcileSelection(const std::vector<std::string>& listedBefore) {
  std::set<std::string> listed;
  for (const NoteListKey& key : items()) listed.insert(key.id);
  std::set<std::string> kept;
  for (const std::string& id : selectedNoteIDs_)
    if (listed.contains(id)) kept.insert(id);
  // Drops the ids that are gone without touching the focus, which is settled separately below.
  setSelectedNoteIDs(kept);
  // A focused note that is still listed stays focused, and without a focus there is nothing to
  // move.
  if (!focusedNoteID_ || listed.contains(*focusedNoteID_)) return;
  std::optional<std::string> next;
  const auto at = std::find(listedBefore.begin(), listedBefore.end(), *focusedNoteID_);
  if (at != listedBefore.end()) {
    // The search starts just behind the old place, since the focused note itself is known to have
    // left.
    const auto found = std::find_if(at + 1, listedBefore.end(),
                                    [&](const std::string& id) { return listed.contains(id); });
    if (found != listedBefore.end()) {
      next = *found;
    } else {
      // Nothing after it survived, so walk towards the front. The step back comes before the look,
      // which skips the focused note and still reaches the first entry.
      for (auto back = at; back != listedBefore.begin();) {
        --back;
        if (listed.contains(*back)) {
          next = *back;
          break;
        }
      }
    }
  }
  // The focus moves first, then the selection becomes that one note, replacing the ids kept above.
  // When no neighbour was found both end up empty.
  setFocusedNoteID(next);
  setSelectedNoteIDs(next ? std::set<std::string>{*next} : std::set<std::string>{});
}

// A mixed selection is pinned as a whole; only one that is pinned throughout is unpinned. With
// three notes of which two are pinned, 2 != 3 pins all three; with all three pinned, 3 != 3 is
// false and they are unpinned.
void LibraryModel::togglePin(const std::string& label) {
  performOnSelection(label, [&](const std::vector<std::string>& ids) {
    const std::set<std::string> chosen(ids.begin(), ids.end());
    std::set<std::string> wasPinned;
    // performOnSelection has just refreshed the list, so these flags are the state from before the
    // change. The undo needs them note by note.
    for (const NoteListKey& key : items())
      if (chosen.contains(key.id) && key.isPinned) wasPinned.insert(key.id);
    // In a tag's scope the pin is made for that tag, otherwise for none. The value is taken now
    // and carried into undo and redo, which may run after the window has moved to another scope.
    const std::optional<std::string> tag = scope_.kind == SidebarScope::Kind::tag
                                               ? std::optional<std::string>(scope_.tagPath)
                                               : std::nullopt;
    setPins(ids, wasPinned.size() != ids.size(), tag, wasPinned, undoManager.lock(), false);
  });
}

void LibraryModel::archiveSelected(const std::string& label) {
  performOnSelection(label, [&](const std::vector<std::string>& ids) {
    // The places must be read before the move, as they are all the undo has to put each note back
    // with. trashSelected and restoreNotes follow the same order.
    const std::vector<NoteStore::Place> before = environment_.store().places(ids);
    environment_.store().archive(ids, environment_.now());
    registerPlacesUndo(undoManager.lock(), "Archive", before,
                       [ids](LibraryModel& m, const std::shared_ptr<UndoManager>& manager) {
                         // The redo acts on the ids captured here, not on the selection at that
                         // time. It goes through archiveOrTrash because that catches the store's
                         // errors itself; no performOnSelection surrounds a redo.
                         m.archiveOrTrash(ids, false, manager);
                       });
  });
}

void LibraryModel::trashSelected(const std::string& label) {
  performOnSelection(label, [&](const std::vector<std::string>& ids) {
    const std::vector<NoteStore::Place> before = environment_.store().places(ids);
    environment_.store().trash(ids, environment_.now());
    registerPlacesUndo(undoManager.lock(), "Move to Trash", before,
                       [ids](LibraryModel& m, const std::shared_ptr<UndoManager>& manager) {
                         m.archiveOrTrash(ids, true, manager);
                       });
  });
}

void LibraryModel::restoreNotes(const std::string& label) {
  performOnSelection(label, [&](const std::vector<std::string>& ids) {
    const std::vector<NoteStore::Place> before = environment_.store().places(ids);
    environment_.store().restore(ids);
    registerPlacesUndo(undoManager.lock(), "Restore", before,
                       [ids](LibraryModel& m, const std::shared_ptr<UndoManager>& manager) {
                         // restoreIds reads the places again, so the undo that follows a redo
                         // returns the notes to where they were just before that redo.
                         m.restoreIds(ids, manager);
                       });
  });
}

void LibraryModel::removeTag(const std::string& label, const std::string& tagPath) {
  performOnSelection(label, [&](const std::vector<std::string>& ids) {
    removeTagFrom(ids, tagPath, undoManager.lock());
  });
}

void LibraryModel::deletePermanently(const std::string& label) {
  performOnSelection(label, [&](const std::vector<std::string>& ids) {
    // Unlike the other operations on the selection, this one registers no undo.
    environment_.deleteNotesPermanently(ids);
  });
}

// `copies` is filled inside the callback and stays empty when nothing was selected or the
// duplication threw; selection and focus are then left as performOnSelection settled them. The
// copies are selected only after its final refresh and repair.
void LibraryModel::duplicateSelected() {
  std::vector<std::string> copies;
  performOnSelection("duplicate", [&](const std::vector<std::string>& ids) {
    copies = duplicateIds(ids, undoManager.lock());
  });
  if (copies.empty()) return;
  setSelectedNoteIDs(std::set<std::string>(copies.begin(), copies.end()));
  setFocusedNoteID(copies.front());
}

// ---- undo of the note operations

void LibraryModel::registerUndo(const std::shared_ptr<UndoManager>& manager,
                                const std::string& name, UndoStep step) {
  // A model without a window has no undo manager; the operation itself has then still been done,
  // only without an undo.
  if (!manager) return;
  // The manager keeps the closure, so a strong pointer to the manager inside it would make the two
  // keep each other alive. `life` tells whether the model behind the raw `this` still exists.
  std::weak_ptr<UndoManager> weakManager = manager;
  std::weak_ptr<int> life = life_;
  manager->registerUndo(this, [this, weakManager, life, step = std::move(step)] {
    // The order matters: isClosed_ is read through `this`, which may be done only once `life` has
    // shown that the model is still there.
    if (life.expired() || isClosed_) return;
    // The step gets null when the manager is gone. Passing that on is harmless, since registerUndo
    // ignores a null manager.
    step(*this, weakManager.lock());
  });
  manager->setActionName(name);
}

void LibraryModel::revert(const std::string& name, const std::shared_ptr<UndoManager>& manager,
                          const std::function<void()>& body, UndoStep redo) {
  // `body` has to throw to signal failure, and `redo` is registered only when it returns normally.
  // `body` is called before this method returns, so callers may capture by reference in it.
  try {
    body();
  } catch (const std::exception& error) {
    // Redoing on top of a revert that did not happen would apply the operation twice.
    appLog().error("undo " + name + " failed: " + error.what());
    setBanner(LibraryBanner{LibraryBanner::CommandFailed{"undo"}});
    refresh();
    return;
  }
  refresh();
  registerUndo(manager, name, std::move(redo));
}

void LibraryModel::registerPlacesUndo(const std::shared_ptr<UndoManager>& manager,
                                      const std::string& name, std::vector<NoteStore::Place> before,
                                      UndoStep redo) {
  // `before` and `redo` are moved into the closure, which outlives this call. Each undo hands a
  // copy of `redo` to revert; the redo then does the operation anew and registers its own undo, so
  // the two can alternate without end.
  registerUndo(manager, name,
               [name, before = std::move(before), redo = std::move(redo)](
                   LibraryModel& m, const std::shared_ptr<UndoManager>& current) {
                 m.revert(
                     name, current, [&] { m.environment_.store().setPlaces(before); }, redo);
               });
}

bool LibraryModel::archiveOrTrash(const std::vector<std::string>& ids, bool toTrash,
                                  const std::shared_ptr<UndoManager>& manager) {
  // An empty request counts as done, even on a closed model, and registers no undo.
  if (ids.empty()) return true;
  if (isClosed_) return false;
  // The order is taken from the list as it stands, without the refresh that performOnSelection
  // makes first. It is needed after the move to choose the next focus.
  std::vector<std::string> listed;
  listed.reserve(items().size());
  for (const NoteListKey& key : items()) listed.push_back(key.id);
  const std::string name = toTrash ? "Move to Trash" : "Archive";
  std::vector<NoteStore::Place> before;
  try {
    // Where each note was, so that the undo puts it back there and not always among the notes.
    before = environment_.store().places(ids);
    if (toTrash) {
      environment_.store().trash(ids, environment_.now());
    } else {
      environment_.store().archive(ids, environment_.now());
    }
  } catch (const std::exception& error) {
    // On failure the list, the selection and the undo stack are left alone, and false tells the
    // caller that the store refused.
    appLog().error(name + " of " + std::to_string(ids.size()) + " notes failed: " + error.what());
    setBanner(LibraryBanner{LibraryBanner::CommandFailed{toTrash ? "move to trash" : "archive"}});
    return false;
  }
  refresh();
  reconcileSelection(listed);
  // Registered last, when the move has succeeded. The redo calls this same method, which reads the
  // places afresh, so `before` serves this one undo only.
  registerPlacesUndo(manager, name, std::move(before),
                     [ids, toTrash](LibraryModel& m, const std::shared_ptr<UndoManager>& current) {
                       m.archiveOrTrash(ids, toTrash, current);
                     });
  return true;
}

// The redo of a restore; the first restore is made by restoreNotes. It catches errors itself
// because the undo manager calls it, outside performOnSelection.
void LibraryModel::restoreIds(const std::vector<std::string>& ids,
                              const std::shared_ptr<UndoManager>& manager) {
  std::vector<NoteStore::Place> before;
  try {
    before = environment_.store().places(ids);
    environment_.store().restore(ids);
  } catch (const std::exception& error) {
    appLog().error("restore of " + std::to_string(ids.size()) + " notes failed: " + error.what());
    setBanner(LibraryBanner{LibraryBanner::CommandFailed{"restore"}});
    refresh();
    return;
  }
  refresh();
  registerPlacesUndo(manager, "Restore", std::move(before),
                     [ids](LibraryModel& m, const std::shared_ptr<UndoManager>& current) {
                       m.restoreIds(ids, current);
                     });
}

void LibraryModel::setPins(const std::vector<std::string>& ids, bool pinned,
                           const std::optional<std::string>& tag,
                           const std::set<std::string>& wasPinned,
                           const std::shared_ptr<UndoManager>& manager, bool isRedo) {
  // The first run lets errors pass to performOnSelection, which logs them, shows the banner and
  // refreshes. A redo has no such caller, so it does all of that here, and returns before
  // registering an undo if it failed.
  if (isRedo) {
    try {
      environment_.store().setPinned(ids, pinned, tag);
    } catch (const std::exception& error) {
      appLog().error("pin of " + std::to_string(ids.size()) + " notes failed: " + error.what());
      setBanner(LibraryBanner{LibraryBanner::CommandFailed{"pin"}});
      refresh();
      return;
    }
    refresh();
  } else {
    environment_.store().setPinned(ids, pinned, tag);
  }
  const std::string name = pinned ? "Pin" : "Unpin";
  registerUndo(manager, name,
               [ids, pinned, tag, wasPinned, name](LibraryModel& m,
                                                   const std::shared_ptr<UndoManager>& current) {
                 // The undo restores each note's own state and does not simply invert `pinned`. If
                 // A, B and C were pinned together and only B was pinned before, `on` is B and
                 // `off` is A and C.
                 std::vector<std::string> on;
                 std::vector<std::string> off;
                 for (const std::string& id : ids)
                   (wasPinned.contains(id) ? on : off).push_back(id);
                 m.revert(
                     name, current,
                     [&] {
                       if (!on.empty()) m.environment_.store().setPinned(on, true, tag);
                       if (!off.empty()) m.environment_.store().setPinned(off, false, tag);
                     },
                     [ids, pinned, tag, wasPinned](LibraryModel& again,
                                                   const std::shared_ptr<UndoManager>& next) {
                       // `wasPinned` travels on unchanged, so the undo after a redo restores the
                       // same flags as the first undo.
                       again.setPins(ids, pinned, tag, wasPinned, next, true);
                     });
               });
}

void LibraryModel::removeTagFrom(const std::vector<std::string>& ids, const std::string& tagPath,
                                 const std::shared_ptr<UndoManager>& manager) {
  const NoteStore& store = environment_.store();
  std::map<std::string, std::pair<std::string, std::int64_t>> before;
  // Text and revision are read before the removal; ids the store has no note for are skipped.
  for (const std::string& id : ids)
    if (const std::optional<Note> note = store.note(id)) before[id] = {note->text, note->revision};
  store.removeTag(tagPath, ids, environment_.now(), false);
  // Only the notes the removal rewrote are put back, and only while nobody edited them since.
  std::map<std::string, std::pair<std::string, std::int64_t>> rewritten;
  for (const auto& [id, previous] : before) {
    const std::optional<Note> note = store.note(id);
    // Pairs the old text with the new revision. A note that went from revision 7 to 8 is kept as
    // its text at 7 together with 8, and the undo writes that text back only while the note is
    // still at 8.
    if (note && note->revision != previous.second) rewritten[id] = {previous.first, note->revision};
  }
  // When no note was rewritten, no "Remove Tag" that would do nothing goes on the undo stack.
  if (rewritten.empty()) return;
  registerUndo(
      manager, "Remove Tag",
      [ids, tagPath, rewritten](LibraryModel& m, const std::shared_ptr<UndoManager>& current) {
        // Typing still held in an open editor has to reach the store first, or the revision check
        // below would miss it and the old text would go over it.
        m.environment_.flushAllSessions();
        m.revert(
            "Remove Tag", current,
            [&] {
              const NoteStore& s = m.environment_.store();
              for (const auto& [id, previous] : rewritten) {
                const std::optional<Note> note = s.note(id);
                // A note deleted or edited since is passed over; the others are still put back.
                if (!note || note->revision != previous.second) continue;
                s.commitText(id, previous.first, note->revision, m.environment_.now(), true);
              }
              m.environment_.libraryDidChange();
            },
            [ids, tagPath](LibraryModel& again, const std::shared_ptr<UndoManager>& next) {
              again.environment_.flushAllSessions();
              try {
                // The redo covers all the original ids, not just those rewritten the first time,
                // and records new texts and revisions for its own undo. If it throws, nothing is
                // registered, and the lines below still bring the list up to date.
                again.removeTagFrom(ids, tagPath, next);
              } catch (const std::exception& error) {
                appLog().error("remove tag of " + std::to_string(ids.size()) +
                               " notes failed: " + error.what());
                again.setBanner(LibraryBanner{LibraryBanner::CommandFailed{"remove tag"}});
              }
              again.environment_.libraryDidChange();
              again.refresh();
            });
      });
}

std::vector<std::string> LibraryModel::duplicateIds(const std::vector<std::string>& ids,
                                                    const std::shared_ptr<UndoManager>& manager) {
  std::vector<std::string> made;
  // One copy per id, in the order given, so the front of the result is the copy of the first id.
  for (const std::string& id : ids)
    made.push_back(environment_.store().duplicateNote(id, environment_.now()).id);
  registerUndo(
      manager, "Duplicate",
      [ids, made](LibraryModel& m, const std::shared_ptr<UndoManager>& current) {
        // Taken before the copies are deleted, since a focused copy needs its old place in the
        // list to find a neighbour.
        std::vector<std::string> listed;
        for (const NoteListKey& key : m.items()) listed.push_back(key.id);
        m.revert(
            "Duplicate", current,
            [&] {
              m.environment_.deleteNotesPermanently(made);
              // reconcileSelection reads items(), so the list must be re-read here and can't wait
              // for the refresh that revert makes after the body.
              m.refresh();
              m.reconcileSelection(listed);
            },
            [ids](LibraryModel& again, const std::shared_ptr<UndoManager>& next) {
              std::vector<std::string> copies;
              try {
                // A redo makes new copies with ids of their own; the undo it registers deletes
                // those and not the ones from the first run.
                copies = again.duplicateIds(ids, next);
              } catch (const std::exception& error) {
                appLog().error("duplicate of " + std::to_string(ids.size()) +
                               " notes failed: " + error.what());
                again.setBanner(LibraryBanner{LibraryBanner::CommandFailed{"duplicate"}});
              }
              again.refresh();
              if (copies.empty()) return;
              again.setSelectedNoteIDs(std::set<std::string>(copies.begin(), copies.end()));
              again.setFocusedNoteID(copies.front());
            });
      });
  return made;
}

// ---- note types

void LibraryModel::setNoteType(std::optional<NoteType> type,
                               const std::shared_ptr<UndoManager>& manager) {
  if (isClosed_) return;
  std::vector<std::string> targets;
  // The unlisted focused note is a fallback, used only when no selected note is listed.
  for (const NoteListKey& key : items())
    if (selectedNoteIDs_.contains(key.id)) targets.push_back(key.id);
  if (targets.empty() && unlistedFocusedItem_) targets.push_back(unlistedFocusedItem_->id);
  if (targets.empty()) return;
  // True means the editor dealt with the note, by an edit or by a refusal, so the store must not
  // try again. Several notes go straight to the store.
  if (targets.size() == 1 && applyNoteTypeInEditor(targets.front(), type)) return;
  applyNoteType(type, targets, manager);
}

bool LibraryModel::applyNoteTypeInEditor(const std::string& noteId, std::optional<NoteType> type) {
  // False throughout this method means that nothing was done here and the store path should take
  // over. That includes a window that has set no editor functions.
  if (!typeEditor.editableSession || !typeEditor.replaceRange) return false;
  const std::shared_ptr<NoteSession> session = typeEditor.editableSession();
  if (!session || session->noteId() != noteId) return false;
  // Starts as locked, so a note that is neither listed nor the unlisted focused one is not edited
  // here.
  bool locked = true;
  if (isListed(noteId)) {
    for (const NoteListKey& key : items())
      if (key.id == noteId) locked = key.isLocked;
  } else if (unlistedFocusedItem_ && unlistedFocusedItem_->id == noteId) {
    locked = unlistedFocusedItem_->isLocked;
  }
  if (locked) return false;
  const std::string before = TextNormalization::normalizeLineEndings(session->text());
  const std::optional<std::string> after = NoteTypeText::rewriteVerified(type, session->text());
  // No text comes back when the type can't be set. The banner is shown and true returned, which
  // keeps the caller from trying the same through the store.
  if (!after) {
    showBanner(LibraryBanner{LibraryBanner::TagOperationFailed{std::string(codeBlockTypeRefusal)}});
    return true;
  }
  // An edit in the open editor, undone with the editor's own history.
  if (const auto edit =
          NoteTypeText::minimalEdit(before, TextNormalization::normalizeLineEndings(*after))) {
    typeEditor.replaceRange({{"from", CommandArgument::ofInt(edit->start)},
                             {"to", CommandArgument::ofInt(edit->end)},
                             {"expect", CommandArgument::ofString(edit->replaced)},
                             {"text", CommandArgument::ofString(edit->replacement)},
                             {"keepSelection", CommandArgument::ofBool(true)}});
  }
  return true;
}

std::optional<TagRewriteResult> LibraryModel::applyNoteType(
    std::optional<NoteType> type, const std::vector<std::string>& ids,
    const std::shared_ptr<UndoManager>& manager) {
  // Commits the open editors first, so that the rewrite starts from what was last typed and not
  // from an older stored text.
  environment_.flushAllSessions();
  TagRewriteResult result;
  try {
    result = TagRewrites::setNoteType(environment_.store(), type, ids, environment_.now(), true);
  } catch (const std::exception& error) {
    appLog().error("setting the type of " + std::to_string(ids.size()) +
                   " notes failed: " + error.what());
    setBanner(LibraryBanner{LibraryBanner::CommandFailed{"set type"}});
    return std::nullopt;
  }
  environment_.libraryDidChange();
  if (!result.skippedNotApplied.empty())
    showBanner(LibraryBanner{LibraryBanner::TagOperationFailed{std::string(codeBlockTypeRefusal)}});
  // Locked and read-only notes share one banner: two locked and one read-only give the counts 2, 1
  // and 0. showBanner queues it when the code-block refusal is already on screen, so neither hides
  // the other.
  if (!result.skippedLocked.empty() || !result.skippedReadOnly.empty())
    showBanner(LibraryBanner{
        LibraryBanner::NotesSkipped{static_cast<std::int64_t>(result.skippedLocked.size()),
                                    static_cast<std::int64_t>(result.skippedReadOnly.size()), 0}});
  refresh();
  // When no note changed there is nothing to undo, but the result is still returned; only a
  // failure gives none.
  if (result.didChange)
    registerTagOperationUndo(
        manager, result, "Set Type",
        [type, ids](LibraryModel& m, const std::shared_ptr<UndoManager>& next) {
          // The redo sets the type again on all the ids and registers an undo from its own new
          // result.
          m.applyNoteType(type, ids, next);
        });
  return result;
}

void LibraryModel::registerTagOperationUndo(const std::shared_ptr<UndoManager>& manager,
                                            const TagRewriteResult& result, const std::string& name,
                                            UndoStep redo) {
  registerUndo(
      manager, name,
      [result, name, redo](LibraryModel& m, const std::shared_ptr<UndoManager>& current) {
        // The undo keeps notes edited since, so unsaved typing must be in the store before the
        // rewrite is reverted.
        m.environment_.flushAllSessions();
        m.revert(
            name, current,
            [&] {
              const std::vector<std::string> written =
                  TagRewrites::undoTagRewrite(m.environment_.store(), result, m.environment_.now());
              m.environment_.libraryDidChange();
              m.environment_.purgeSearchIndexWhenOwed();
              // Notes left out of the undo are only logged, and the undo still counts as done.
              // With five notes changed and three written back, the notice says 2.
              if (written.size() < result.changedNoteIds.size())
                appLog().notice("undo " + name + ": " +
                                std::to_string(result.changedNoteIds.size() - written.size()) +
                                " notes edited since were kept");
            },
            redo);
      });
}

NoteCommandState LibraryModel::commandState() const {
  const NoteVault& vault = environment_.vault();
  // The selected listed notes, found by asking about the selection: the menus ask at every
  // change of focus, and a list holds up to every note of the library.
  std::vector<NoteListKey> selected;
  // Reads the list as it stands, without a refresh. The keys come out in the order of the id set,
  // not in list order, and selected ids that are not listed are left out of `selected` but still
  // passed on in selectedNoteIDs_.
  for (const std::string& id : selectedNoteIDs_)
    if (const auto index = listedIndex(id)) selected.push_back(items()[*index]);
  return NoteCommandState(scope_, selected, selectedNoteIDs_, counts_,
                          {vault.hasPassword(), vault.access() != nullptr}, unlistedFocusedItem_);
}

void LibraryModel::emptyTrash() {
  if (isClosed_) return;
  // Remembered for the focus: when the window lists trashed notes, the focused one may be among
  // those about to go.
  std::vector<std::string> listed;
  listed.reserve(items().size());
  for (const NoteListKey& key : items()) listed.push_back(key.id);
  try {
    std::vector<std::string> trashed;
    // The ids come from the store and not from items(), so neither the scope nor a search narrows
    // what is deleted. Reading them inside the try gives a failed read the same banner as a failed
    // deletion.
    for (const Note& note : environment_.store().notesInLocation(NoteLocation::trash))
      trashed.push_back(note.id);
    environment_.emptyTrash(trashed);
  } catch (const std::exception& error) {
    appLog().error(std::string("empty trash failed: ") + error.what());
    setBanner(LibraryBanner{LibraryBanner::CommandFailed{"empty trash"}});
  }
  // Runs after success and failure alike. No undo is registered for emptying the trash.
  refresh();
  reconcileSelection(listed);
}

}  // namespace kivo
