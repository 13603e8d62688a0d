#include "library/recent_scope_lists.h"

#include <algorithm>
#include <utility>

namespace kivo {

std::vector<RecentScopeLists::Snapshot> RecentScopeLists::remember(
    const SidebarScope& scope, const std::optional<Workspace>& workspace, Snapshot snapshot) {
  std::vector<Snapshot> letGo;
  const auto same = [&](const Entry& entry) {
    return entry.scope == scope && entry.workspace == workspace;
  };
  if (const auto found = std::find_if(entries_.begin(), entries_.end(), same);
      found != entries_.end()) {
    letGo.push_back(std::move(found->snapshot));
    entries_.erase(found);
  }
  if (snapshot && snapshot->keys.size() <= keyBudget_)
    entries_.insert(entries_.begin(), Entry{scope, workspace, std::move(snapshot)});
  // The oldest go first, until the rest fit.
  std::size_t keys = 0, kept = 0;
  while (kept < entries_.size() && kept < lists_ &&
         keys + entries_[kept].snapshot->keys.size() <= keyBudget_)
    keys += entries_[kept++].snapshot->keys.size();
  for (std::size_t i = kept; i < entries_.size(); ++i)
    letGo.push_back(std::move(entries_[i].snapshot));
  entries_.resize(kept);
  return letGo;
}

RecentScopeLists::Snapshot RecentScopeLists::find(const SidebarScope& scope,
                                                  const std::optional<Workspace>& workspace) const {
  for (const Entry& entry : entries_)
    if (entry.scope == scope && entry.workspace == workspace) return entry.snapshot;
  return nullptr;
}

std::vector<RecentScopeLists::Snapshot> RecentScopeLists::clear() {
  std::vector<Snapshot> letGo;
  for (Entry& entry : entries_) letGo.push_back(std::move(entry.snapshot));
  entries_.clear();
  return letGo;
}

}  // namespace kivo
