/*
 * Carries out tag edits for the library model: adding, renaming, deleting, pinning and setting
 * icons, plus opening a tag as a workspace. Edits that rewrite notes flush open sessions, write to
 * the store, tell the environment and then refresh. Store exceptions end here as a log line, with
 * a banner for a failed rename or delete. Rename and delete hand their result to
 * registerTagOperationUndo(); undo reverts that recorded result, while redo calls the same method
 * again, which registers a new undo.
 */
#include <exception>

#include "db/store_error.h"
#include "foundation/log.h"
#include "library/library_model.h"
#include "parser/note_type.h"
#include "store/settings.h"
#include "store/tag_text.h"

namespace kivo {
namespace {

const Log& appLog() { return Log::of("app"); }

std::string quoted(const std::string& text) { return "\u201C" + text + "\u201D"; }

LibraryBanner tagFailed(std::string message) {
  return LibraryBanner{LibraryBanner::TagOperationFailed{std::move(message)}};
}

LibraryBanner skipped(const TagRewriteResult& result) {
  return LibraryBanner{
      LibraryBanner::NotesSkipped{static_cast<std::int64_t>(result.skippedLocked.size()),
                                  static_cast<std::int64_t>(result.skippedReadOnly.size()), 0}};
}

}  // namespace

// A tag refused as invalid or reserved is named as the error carries it; a move into its own
// subtree names the caller's `path`. Other exceptions, and store errors of other kinds, fall
// through to the general rename text.
std::string LibraryModel::tagFailureMessage(const std::exception& error, const std::string& path) {
  if (const auto* store = dynamic_cast<const StoreError*>(&error)) {
    switch (store->kind()) {
      case StoreError::Kind::invalidTag:
        return quoted(store->path()) + " can\u2019t be used as a tag name";
      case StoreError::Kind::reservedTagName:
        return quoted(store->name()) + " is reserved for note types";
      case StoreError::Kind::tagIntoOwnSubtree:
        return quoted(path) + " can\u2019t be moved into its own subtag";
      default:
        break;
    }
  }
  return "Could not rename the tag " + quoted(path);
}

std::optional<std::string> LibraryModel::nestedTagPath(std::string_view dragged,
                                                       std::string_view target) {
  const std::string normalized = normalizedTagPath(dragged);
  if (normalized.empty()) return std::nullopt;
  // Without a slash, rfind() returns npos and adding 1 wraps to 0, so the whole path is the leaf.
  // Dragging work/plans onto home gives home/plans.
  const std::string leaf = normalized.substr(normalized.rfind('/') + 1);
  std::string nested = std::string(target) + "/" + leaf;
  // Keys are compared, not spellings. Dropping work/plans onto work rebuilds work/plans, and onto
  // work/plans/old gives work/plans/old/plans; both lie in the dragged subtree, so there is no
  // move to offer.
  const std::string draggedKey = tagKey(dragged);
  const std::string nestedKey = tagKey(nested);
  // Already where it sits (same key), or under its own descendant.
  if (isInTagSubtree(nestedKey, draggedKey)) return std::nullopt;
  return nested;
}

void LibraryModel::addTagToNotes(const std::string& tagPath,
                                 const std::vector<std::string>& noteIds) {
  if (noteIds.empty() || isClosed_) return;
  // Pending edits have to reach the store first, or the tag would be added to older text.
  environment_.flushAllSessions();
  try {
    const TagPosition position = Settings(environment_.database()).tagPosition();
    environment_.store().addTag(tagPath, noteIds, position, environment_.now(), false);
  } catch (const std::exception& error) {
    appLog().error("adding a tag to " + std::to_string(noteIds.size()) +
                   " notes failed: " + error.what());
  }
  // Runs after a failure as well; here a failure is only logged, without a banner.
  environment_.libraryDidChange();
  refresh();
}

// Returns false when the model is closed or the store throws. True means the rewrite ran, even if
// it changed no note or skipped some.
bool LibraryModel::renameTag(const std::string& from, const std::string& to,
                             const std::shared_ptr<UndoManager>& undo) {
  if (isClosed_) return false;
  environment_.flushAllSessions();
  TagRewriteResult result;
  try {
    result = TagRewrites::renameTag(environment_.store(), from, to, environment_.now(), false);
  } catch (const std::exception& error) {
    appLog().error(std::string("renaming a tag failed: ") + error.what());
    showBanner(tagFailed(tagFailureMessage(error, from)));
    return false;
  }
  environment_.libraryDidChange();
  environment_.announceTagRename(from, to);
  environment_.purgeSearchIndexWhenOwed();
  if (!result.skippedLocked.empty() || !result.skippedReadOnly.empty()) showBanner(skipped(result));
  refresh();
  // A result without changes has nothing to revert, so it adds no undo step.
  if (undo && result.didChange) {
    registerTagOperationUndo(
        undo, result, "Rename Tag",
        [from, to](LibraryModel& model) { model.environment().announceTagRename(to, from); },
        [from, to](LibraryModel& model, const std::shared_ptr<UndoManager>& again) {
          model.renameTag(from, to, again);
        });
  }
  return true;
}

void LibraryModel::deleteTag(const std::string& path, const std::shared_ptr<UndoManager>& undo) {
  if (isClosed_) return;
  environment_.flushAllSessions();
  TagRewriteResult result;
  try {
    result = TagRewrites::deleteTag(environment_.store(), path, environment_.now(), false);
  } catch (const std::exception& error) {
    appLog().error(std::string("deleting a tag failed: ") + error.what());
    showBanner(tagFailed("Could not delete the tag " + quoted(path)));
    return;
  }
  environment_.libraryDidChange();
  environment_.purgeSearchIndexWhenOwed();
  // Moving `path` onto itself renames nothing, so movedTagPath() serves as a membership test: a
  // value means `other` is the deleted tag or lies under it.
  const auto inDeleted = [&](const std::string& other) {
    return movedTagPath(other, path, path).has_value();
  };
  // The location is copied before it is left, because dismissing the workspace or opening another
  // scope replaces the members that an undo needs to return to.
  std::optional<Workspace> keptWorkspace;
  if (workspace_ && inDeleted(workspace_->path())) {
    keptWorkspace = workspace_;
    dismissWorkspace();
  }
  std::optional<SidebarScope> keptScope;
  if (scope_.kind == SidebarScope::Kind::tag && inDeleted(scope_.tagPath)) {
    keptScope = scope_;
    refresh();
    openScope(SidebarScope::notes());
  }
  if (!result.skippedLocked.empty() || !result.skippedReadOnly.empty()) showBanner(skipped(result));
  refresh();
  if (undo && result.didChange) {
    registerTagOperationUndo(
        undo, result, "Delete Tag",
        [keptWorkspace, keptScope](LibraryModel& model) {
          model.restoreLocationAfterTagUndo(keptWorkspace, keptScope);
        },
        [path](LibraryModel& model, const std::shared_ptr<UndoManager>& again) {
          model.deleteTag(path, again);
        });
  }
}

void LibraryModel::setTagPinned(const std::string& path, bool pinned) {
  if (isClosed_) return;
  try {
    environment_.store().setTagPinned(path, pinned);
  } catch (const std::exception& error) {
    appLog().error(std::string("pinning a tag failed: ") + error.what());
  }
  // Refreshes after a failure too, so the model follows what the store holds and does not assume
  // the requested state.
  refresh();
}

void LibraryModel::setTagIcon(const std::string& path, const std::optional<std::string>& iconName) {
  if (isClosed_) return;
  try {
    environment_.store().setTagIcon(path, iconName);
  } catch (const std::exception& error) {
    appLog().error(std::string("setting a tag icon failed: ") + error.what());
  }
  refresh();
}

bool LibraryModel::openWorkspace(const std::string& path) {
  // Tags that stand for note types are refused. The StoreError is built only to obtain its message
  // and is never thrown.
  if (noteTypeFromTag(path)) {
    showBanner(tagFailed(tagFailureMessage(StoreError::reservedTagName(path), path)));
    return false;
  }
  const Workspace workspace(path);
  recordRecentWorkspace(workspace);
  changeLocation(SidebarScope::notes(), workspace);
  if (!search_->isActive()) ensureSelection();
  return true;
}

// A failure is logged and goes no further, so openWorkspace() still opens the workspace.
void LibraryModel::recordRecentWorkspace(const Workspace& workspace) {
  try {
    environment_.store().recordWorkspaceUse(workspace, now());
  } catch (const std::exception& error) {
    appLog().error(std::string("recording a recent workspace failed: ") + error.what());
  }
}

// ---- undo of tag operations: revert what the store recorded, redo by repeating

void LibraryModel::registerTagOperationUndo(const std::shared_ptr<UndoManager>& undo,
                                            const TagRewriteResult& result,
                                            const std::string& actionName,
                                            std::function<void(LibraryModel&)> after,
                                            TagRedo redo) {
  // The closure holds a raw `this` and can outlive the model, so it acts only while life_ can
  // still be locked. The manager is held weakly because it stores the closure; a shared pointer
  // would form a cycle.
  const std::weak_ptr<int> alive = life_;
  const std::weak_ptr<UndoManager> weakUndo = undo;
  undo->registerUndo(this, [this, alive, result, actionName, after = std::move(after), weakUndo,
                            redo = std::move(redo)] {
    if (alive.lock()) undoTagOperation(result, actionName, after, weakUndo, redo);
  });
  undo->setActionName(actionName);
}

void LibraryModel::undoTagOperation(const TagRewriteResult& result, const std::string& actionName,
                                    const std::function<void(LibraryModel&)>& after,
                                    const std::weak_ptr<UndoManager>& undo, const TagRedo& redo) {
  if (isClosed_) return;
  environment_.flushAllSessions();
  try {
    const auto written = TagRewrites::undoTagRewrite(environment_.store(), result,
                                                     environment_.now());
    environment_.libraryDidChange();
    environment_.purgeSearchIndexWhenOwed();
    // With 5 notes changed by the edit and 3 written back, the log reports 2 as kept.
    if (written.size() < result.changedNoteIds.size()) {
      appLog().notice("undo " + actionName + ": " +
                      std::to_string(result.changedNoteIds.size() - written.size()) +
                      " notes edited since were kept");
    }
  } catch (const std::exception& error) {
    appLog().error("undo " + actionName + " failed: " + error.what());
  }
  refresh();
  // Runs after the refresh, so a deleted tag can be listed again before a location inside it is
  // reopened.
  if (after) after(*this);
  if (auto manager = undo.lock()) {
    const std::weak_ptr<int> alive = life_;
    // Registered during an undo, this becomes the redo step. It registers no undo of its own,
    // since the repeated rename or delete does that through the manager passed to it.
    manager->registerUndo(this, [this, alive, undo, redo] {
      if (alive.lock() && !isClosed_) redo(*this, undo.lock());
    });
    manager->setActionName(actionName);
  }
}

// Goes back to the place the deletion left, unless the user has moved on. A workspace open now
// wins over the kept one, and the kept scope applies only while the notes scope is showing; if
// another tag was opened meanwhile, that tag stays.
void LibraryModel::restoreLocationAfterTagUndo(const std::optional<Workspace>& keptWorkspace,
                                               const std::optional<SidebarScope>& keptScope) {
  const std::optional<Workspace> workspace = workspace_ ? workspace_ : keptWorkspace;
  const SidebarScope scope =
      keptScope && scope_.kind == SidebarScope::Kind::notes ? *keptScope : scope_;
  // Workspaces are compared by key, and two absent ones count as equal, so an unchanged location
  // returns without a reload.
  const auto key = [](const std::optional<Workspace>& w) {
    return w ? std::optional<std::string>(w->key()) : std::nullopt;
  };
  if (key(workspace) == key(workspace_) && scope == scope_) return;
  changeLocation(scope, workspace);
  refresh();
  if (!search_->isActive()) ensureSelection();
}

}  // namespace kivo
