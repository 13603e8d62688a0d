/*
 * Undoes and redoes a link rewrite across notes through the undo manager. Registration packs the
 * result, callbacks and target into one shared action; undoAction() reverts it and registers
 * redoAction(), which writes it again and registers the next undo, so the pair can alternate
 * without end. Both go through performLinkRewrite(), which logs store failures and does not pass
 * them on, so the chain continues after one.
 */
#include "library/link_rewrite_undo.h"

#include <exception>
#include <utility>

#include "environment/app_environment.h"
#include "foundation/log.h"

namespace kivo {
namespace {

const Log& appLog() { return Log::of("app"); }

// Shared by the closures and not changed once registered. `environment` is a plain pointer and
// must outlive them. `undo` is weak because the manager owns the closures, while `target` is
// shared so that the address used as identity stays valid.
struct LinkRewriteAction {
  AppEnvironment* environment = nullptr;
  std::function<void()> before;
  LinkRewriteResult result;
  std::function<void()> after;
  std::weak_ptr<UndoManager> undo;
  std::shared_ptr<LinkRewriteUndoTarget> target;
  std::string actionName;
};

void redoAction(const std::shared_ptr<const LinkRewriteAction>& action);

void undoAction(const std::shared_ptr<const LinkRewriteAction>& action) {
  if (action->environment == nullptr) return;
  if (action->before) action->before();
  performLinkRewrite(action->result, LinkRewriteDirection::undo, *action->environment);
  if (action->after) action->after();
  // Registered while undoing, this becomes the redo.
  if (auto undo = action->undo.lock()) {
    undo->registerUndo(action->target.get(), [action] { redoAction(action); });
    undo->setActionName(action->actionName);
  }
}

// Without a manager the redo does nothing at all, since the rewrite could not be undone
// afterwards.
void redoAction(const std::shared_ptr<const LinkRewriteAction>& action) {
  auto undo = action->undo.lock();
  if (action->environment == nullptr || !undo) return;
  performLinkRewrite(action->result, LinkRewriteDirection::redo, *action->environment);
  if (action->after) action->after();
  // A redone rewrite has no record left to discard.
  auto again = std::make_shared<LinkRewriteAction>(*action);
  again->before = nullptr;
  // A group is opened only when none is open, and only that one is closed here; at level 1 or
  // deeper the undo joins the caller's group.
  const bool opened = undo->groupingLevel() == 0;
  if (opened) undo->beginUndoGrouping();
  undo->registerUndo(again->target.get(),
                     [again = std::shared_ptr<const LinkRewriteAction>(again)] { undoAction(again); });
  undo->setActionName(again->actionName);
  if (opened) undo->endUndoGrouping();
}

}  // namespace

void performLinkRewrite(const LinkRewriteResult& result, LinkRewriteDirection direction,
                        AppEnvironment& environment) {
  const bool undoing = direction == LinkRewriteDirection::undo;
  const std::string name = undoing ? "undo" : "redo";
  environment.flushAllSessions();
  try {
    const auto written =
        undoing ? LinkRewrites::undoLinkRewrite(environment.store(), result, environment.now())
                : LinkRewrites::redoLinkRewrite(environment.store(), result, environment.now());
    // If 4 notes were changed and 3 are written now, the log counts 1 as kept.
    if (written.size() < result.changedNoteIds.size()) {
      appLog().notice(name + " link rewrite: " +
                      std::to_string(result.changedNoteIds.size() - written.size()) +
                      " notes edited since were kept");
    }
  } catch (const std::exception& error) {
    appLog().error(name + " link rewrite failed: " + error.what());
  }
  environment.libraryDidChange();
}

void registerLinkRewriteUndo(const std::shared_ptr<UndoManager>& undo,
                             const std::shared_ptr<LinkRewriteUndoTarget>& target,
                             AppEnvironment& environment, std::function<void()> before,
                             LinkRewriteResult result, std::function<void()> after,
                             std::string actionName) {
  if (!undo) return;
  auto action = std::make_shared<const LinkRewriteAction>(
      LinkRewriteAction{&environment, std::move(before), std::move(result), std::move(after),
                        undo, target, actionName});
  // The manager gets only a raw target pointer; the captured action keeps the target alive.
  undo->registerUndo(target.get(), [action] { undoAction(action); });
  undo->setActionName(std::move(actionName));
}

}  // namespace kivo
