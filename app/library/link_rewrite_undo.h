#pragma once

#include <functional>
#include <memory>
#include <string>

#include "environment/undo_manager.h"
#include "store/link_rewrite.h"

namespace kivo {

class AppEnvironment;

// Only an identity: every undo and redo action of one rewrite is registered under it, so that
// they can be removed together.
struct LinkRewriteUndoTarget {};

// A rewrite that a banner can still undo.
struct LinkRewriteRecord {
  LinkRewriteResult result;
  std::shared_ptr<LinkRewriteUndoTarget> undoTarget;
};

enum class LinkRewriteDirection { undo, redo };

// Puts back (undo) or writes again (redo) the texts of a rewrite into the notes that still hold
// what the rewrite left or found; a note edited since keeps its text. Open sessions are committed
// first and the library is told afterwards, failure or not.
void performLinkRewrite(const LinkRewriteResult& result, LinkRewriteDirection direction,
                        AppEnvironment& environment);

// Registers the undo of a rewrite under `target` and names it; opens no group. `before` runs
// before the texts are reverted, `after` once they are; both must hold what they reach weakly.
// The undo registers the redo, and the redo an undo without `before`.
void registerLinkRewriteUndo(const std::shared_ptr<UndoManager>& undo,
                             const std::shared_ptr<LinkRewriteUndoTarget>& target,
                             AppEnvironment& environment, std::function<void()> before,
                             LinkRewriteResult result, std::function<void()> after,
                             std::string actionName);

}  // namespace kivo
