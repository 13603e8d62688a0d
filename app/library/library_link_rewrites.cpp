#include <algorithm>
#include <set>

#include "foundation/uuid_v7.h"
#include "library/library_model.h"

namespace kivo {

// A main window's handling of link rewrites: a record and a banner for the notes the user did
// not edit, an undoable "Update Links", and a word about the notes that were skipped.

void LibraryModel::presentLinkRewrite(const LinkRewriteResult& result, const std::string& noteId) {
  if (isClosed_) return;
  refresh();
  if (result.hasChanges()) {
    const auto others = static_cast<std::int64_t>(
        std::count_if(result.changedNoteIds.begin(), result.changedNoteIds.end(),
                      [&](const std::string& id) { return id != noteId; }));
    recordRewrite(result, others, others > 0, "Update Links");
  }
  const auto count = [](const std::vector<std::string>& ids) {
    return static_cast<std::int64_t>(ids.size());
  };
  if (!result.skippedLocked.empty() || !result.skippedReadOnly.empty() ||
      !result.skippedUnsaved.empty()) {
    showBanner(LibraryBanner{LibraryBanner::NotesSkipped{
        count(result.skippedLocked), count(result.skippedReadOnly),
        count(result.skippedUnsaved)}});
  }
}

void LibraryModel::recordLinkRewrite(const LinkRewriteResult& result,
                                     const std::string& actionName) {
  if (isClosed_) return;
  recordRewrite(result, static_cast<std::int64_t>(result.changedNoteIds.size()), true,
                actionName);
}

void LibraryModel::recordRewrite(const LinkRewriteResult& result, std::int64_t noteCount,
                                 bool makeRecord, const std::string& actionName) {
  // A newer rewrite of a note makes the older record's undo meaningless from its banner.
  const std::set<std::string> changed(result.changedNoteIds.begin(), result.changedNoteIds.end());
  const auto records = linkRewrites_;
  for (const auto& [id, record] : records) {
    const auto& ids = record.result.changedNoteIds;
    if (std::any_of(ids.begin(), ids.end(),
                    [&](const std::string& other) { return changed.contains(other); }))
      discardLinkRewrite(id);
  }
  auto target = std::make_shared<LinkRewriteUndoTarget>();
  std::optional<std::string> rewriteId;
  if (makeRecord) {
    rewriteId = newUUIDv7(environment_.now());
    linkRewrites_[*rewriteId] = LinkRewriteRecord{result, target};
    showBanner(LibraryBanner{LibraryBanner::LinksUpdated{noteCount, *rewriteId}});
  }
  auto undo = undoManager.lock();
  if (!undo) return;
  const std::weak_ptr<int> alive = life_;
  std::function<void()> before;
  if (rewriteId) {
    before = [this, alive, id = *rewriteId] {
      if (alive.lock()) discardLinkRewrite(id);
    };
  }
  const bool opened = undo->groupingLevel() == 0;
  if (opened) undo->beginUndoGrouping();
  registerLinkRewriteUndo(undo, target, environment_, std::move(before), result,
                          [this, alive] {
                            if (alive.lock() && !isClosed_) refresh();
                          },
                          actionName);
  if (opened) undo->endUndoGrouping();
}

void LibraryModel::discardLinkRewrite(const std::string& rewriteId) {
  const auto isThis = [&](const LibraryBanner& banner) {
    return banner.is<LibraryBanner::LinksUpdated>() &&
           banner.as<LibraryBanner::LinksUpdated>().rewriteId == rewriteId;
  };
  if (banner_ && isThis(*banner_)) {
    dismissBanner();
  } else {
    std::erase_if(queuedBanners_, isThis);
  }
  linkRewrites_.erase(rewriteId);
}

void LibraryModel::undoLinkRewrite(const std::string& rewriteId) {
  const auto it = linkRewrites_.find(rewriteId);
  if (it == linkRewrites_.end()) return;
  const LinkRewriteRecord record = it->second;
  discardLinkRewrite(rewriteId);
  if (auto undo = undoManager.lock()) undo->removeAllActions(record.undoTarget.get());
  performLinkRewrite(record.result, LinkRewriteDirection::undo, environment_);
  if (!isClosed_) refresh();
}

}  // namespace kivo
