#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include "db/sidebar_scope.h"
#include "readside/library_row_pages.h"
#include "store/workspace.h"

namespace kivo {

// The lists a window showed lately, each as read with its stamp, so that going back to one
// while the library has not changed shows it without reading it again. Bounded by the keys
// they hold together: at 100,000 notes a list of every note is some 12 MB.
class RecentScopeLists final {
 public:
  static constexpr std::size_t defaultLists = 4;
  static constexpr std::size_t defaultKeyBudget = 40'000;

  explicit RecentScopeLists(std::size_t lists = defaultLists,
                            std::size_t keyBudget = defaultKeyBudget)
      : lists_(lists), keyBudget_(keyBudget) {}

  using Snapshot = std::shared_ptr<const LibraryListSnapshot>;
  // Keeps `snapshot` as the newest read of the scope's list; returns the reads released, for the
  // caller to free where freeing does not hold up a paint.
  std::vector<Snapshot> remember(const SidebarScope& scope,
                                 const std::optional<Workspace>& workspace, Snapshot snapshot);
  Snapshot find(const SidebarScope& scope, const std::optional<Workspace>& workspace) const;
  std::vector<Snapshot> clear();

 private:
  struct Entry {
    SidebarScope scope;
    std::optional<Workspace> workspace;
    Snapshot snapshot;
  };
  std::size_t lists_;
  std::size_t keyBudget_;
  std::vector<Entry> entries_;  // most recent first
};

}  // namespace kivo
