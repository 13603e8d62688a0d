#include "environment/title_change_monitor.h"

#include <algorithm>
#include <utility>

#include "foundation/canonical_key.h"

namespace kivo {

TitleChangeMonitor::TitleChangeMonitor(std::shared_ptr<DebounceScheduler> scheduler, Read read,
                                       Flush flush, Rewrite rewrite)
    : scheduler_(std::move(scheduler)),
      read_(std::move(read)),
      flush_(std::move(flush)),
      rewrite_(std::move(rewrite)) {}

void TitleChangeMonitor::setWatched(const std::set<std::string>& noteIds) {
  for (const std::string& id : noteIds) {
    if (tracked_.count(id) != 0) continue;
    if (std::optional<LinkTargetState> state = read_(id)) {
      std::vector<std::string> keys = state->keys();
      tracked_.emplace(id, Tracked{*state, *state, std::move(keys), std::nullopt, 0, std::nullopt});
    }
  }
  for (const std::string& id : watched_) {
    if (noteIds.count(id) != 0) continue;
    auto entry = tracked_.find(id);
    // One last rewrite, which then forgets the note; a pending one forgets it when it finishes.
    if (entry != tracked_.end() && !entry->second.pending) scheduleRewrite(id, debounceDelay);
  }
  watched_ = noteIds;
}

void TitleChangeMonitor::sessionActivity(const std::string& noteId,
                                         const NoteSession::Activity& activity) {
  using Kind = NoteSession::Activity::Kind;
  if (activity.kind == Kind::edited) {
    pruneEdits();
    lastEdit_[noteId] = scheduler_->now();
    return;
  }
  auto found = tracked_.find(noteId);
  if (found == tracked_.end()) return;
  Tracked& entry = found->second;

  if (activity.kind == Kind::committed) {
    LinkTargetState seen = LinkTargetState::fromText(activity.text, activity.modifiedAt);
    std::vector<std::string> keys = seen.keys();
    const bool same = keys == entry.lastSeenKeys;
    entry.lastSeen = std::move(seen);
    entry.lastSeenKeys = std::move(keys);
    if (!same) {
      // Every commit that moves the keys again restarts the delay.
      scheduleRewrite(noteId, debounceDelay);
    } else if (!entry.pending) {
      entry.stable = stabilized(entry.stable, entry.lastSeen);
    }
    return;
  }

  // Text another program wrote, taken over by the session: its new title or headings are
  // adopted as they are, and no links are rewritten for them.
  LinkTargetState seen = LinkTargetState::fromText(activity.text, activity.modifiedAt);
  const LinkTargetState before = LinkTargetState::fromText(activity.previous, activity.modifiedAt);
  std::vector<std::string> keys = seen.keys();
  bool adopted = false;
  if (before.keys() == keys) {
    if (!entry.pending) {
      entry.stable = stabilized(entry.stable, seen);
      adopted = true;
    }
  } else {
    cancelPending(entry);
    entry.deferredSince.reset();
    ++entry.generation;
    entry.stable = seen;
    adopted = true;
  }
  entry.lastSeen = std::move(seen);
  entry.lastSeenKeys = std::move(keys);
  if (adopted && watched_.count(noteId) == 0) forget(noteId);
}

void TitleChangeMonitor::flushPending() {
  flush_();
  std::vector<std::string> ids;
  for (const auto& [id, entry] : tracked_) ids.push_back(id);  // ascending
  for (const std::string& id : ids) {
    auto entry = tracked_.find(id);
    if (entry != tracked_.end() && entry->second.pending) runRewrite(id, std::nullopt);
  }
}

void TitleChangeMonitor::scheduleRewrite(const std::string& noteId, Clock::Duration delay) {
  auto found = tracked_.find(noteId);
  if (found == tracked_.end()) return;
  Tracked& entry = found->second;
  cancelPending(entry);
  const std::int64_t generation = ++entry.generation;
  entry.pending =
      scheduler_->schedule(delay, [this, alive = std::weak_ptr<int>(life_), noteId, generation] {
        if (alive.lock()) runRewrite(noteId, generation);
      });
}

void TitleChangeMonitor::runRewrite(const std::string& noteId,
                                    std::optional<std::int64_t> generation) {
  // A stale action (its note forgotten, or a newer rewrite scheduled) changes nothing.
  const auto current = [&]() -> Tracked* {
    auto found = tracked_.find(noteId);
    if (found == tracked_.end()) return nullptr;
    if (generation && *generation != found->second.generation) return nullptr;
    return &found->second;
  };
  if (!current()) return;
  // The commits this causes come back through sessionActivity first.
  flush_();
  Tracked* entry = current();
  if (!entry) return;
  cancelPending(*entry);

  if (!read_(noteId)) {
    forget(noteId);  // the note is gone
    return;
  }
  entry = &tracked_.at(noteId);
  if (entry->lastSeenKeys != entry->stable.keys()) {
    pruneEdits();
    const bool capReached =
        entry->deferredSince && scheduler_->now() - *entry->deferredSince >= deferralCap;
    std::set<std::string> busy;
    if (generation && !capReached) {
      for (const auto& [id, at] : lastEdit_) busy.insert(id);
    }
    const LinkTargetState stable = entry->stable;
    const bool done = rewrite_(noteId, stable, busy);
    if (!done) {
      auto found = tracked_.find(noteId);
      if (found != tracked_.end() && !found->second.deferredSince) {
        found->second.deferredSince = scheduler_->now();
      }
      scheduleRewrite(noteId, retryDelay);
      return;
    }
  }
  // The rewrite may have led to an outside change that forgot the note.
  if (auto found = tracked_.find(noteId); found != tracked_.end()) {
    found->second.deferredSince.reset();
    if (!found->second.pending) {
      found->second.stable = stabilized(found->second.stable, found->second.lastSeen);
    }
  }
  if (watched_.count(noteId) == 0) forget(noteId);
}

void TitleChangeMonitor::forget(const std::string& noteId) {
  auto found = tracked_.find(noteId);
  if (found == tracked_.end()) return;
  cancelPending(found->second);
  tracked_.erase(found);
}

void TitleChangeMonitor::pruneEdits() {
  const Clock::Duration now = scheduler_->now();
  std::erase_if(lastEdit_, [&](const auto& edit) { return now - edit.second >= busyWindow; });
}

void TitleChangeMonitor::cancelPending(Tracked& entry) {
  if (entry.pending) entry.pending->cancel();
  entry.pending.reset();
}

bool TitleChangeMonitor::hasPendingRewrite(const std::string& noteId) const {
  auto found = tracked_.find(noteId);
  return found != tracked_.end() && found->second.pending.has_value();
}

std::optional<LinkTargetState> TitleChangeMonitor::stableState(const std::string& noteId) const {
  auto found = tracked_.find(noteId);
  if (found == tracked_.end()) return std::nullopt;
  return found->second.stable;
}

// ---- keeping links through an emptied title or heading

LinkTargetState TitleChangeMonitor::stabilized(const LinkTargetState& stable,
                                               const LinkTargetState& candidate) {
  LinkTargetState result = candidate;
  if (candidate.title.empty() && !stable.title.empty()) {
    result.title = stable.title;
    result.modifiedAt = stable.modifiedAt;
  }
  // A heading whose text was cleared while its line stayed: the links keep its old text.
  const auto removed = removedHeadingIndex(stable.headings, candidate.headings);
  if (removed && *removed < stable.headingLevels.size()) {
    const int level = stable.headingLevels[*removed];
    const auto& empty = candidate.emptyHeadingLevels;
    if (std::find(empty.begin(), empty.end(), level) != empty.end()) {
      result.headings = stable.headings;
      result.headingLevels = stable.headingLevels;
    }
  }
  return result;
}

std::optional<std::size_t> TitleChangeMonitor::removedHeadingIndex(
    const std::vector<std::string>& before, const std::vector<std::string>& after) {
  if (before.size() != after.size() + 1) return std::nullopt;
  std::vector<std::string> oldKeys;
  std::vector<std::string> newKeys;
  for (const std::string& heading : before) oldKeys.push_back(CanonicalKey::make(heading));
  for (const std::string& heading : after) newKeys.push_back(CanonicalKey::make(heading));
  for (std::size_t i = 0; i < oldKeys.size(); ++i) {
    if (std::equal(oldKeys.begin(), oldKeys.begin() + static_cast<std::ptrdiff_t>(i),
                   newKeys.begin()) &&
        std::equal(oldKeys.begin() + static_cast<std::ptrdiff_t>(i) + 1, oldKeys.end(),
                   newKeys.begin() + static_cast<std::ptrdiff_t>(i))) {
      return i;
    }
  }
  return std::nullopt;
}

}  // namespace kivo
