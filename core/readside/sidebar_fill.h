#pragma once

#include <optional>

#include "db/connection.h"
#include "foundation/timestamp.h"
#include "readside/library_queries.h"
#include "store/workspace.h"

namespace kivo {

// The sidebar's part of a window snapshot (the tag tree, the counts and the workspace choices),
// read the same way for either snapshot type.
template <class Snapshot>
void fillSidebar(Snapshot& snapshot, const std::optional<Workspace>& workspace, Timestamp now,
                 const SearchCalendar& calendar, Connection& connection) {
  snapshot.tagTree = LibraryQueries::tagTree(workspace, connection);
  snapshot.counts = LibraryQueries::parallelCounts(workspace, now, calendar, connection);
  snapshot.workspaceChoices.pinned = Workspace::pinnedChoices(connection);
  snapshot.workspaceChoices.recent = Workspace::recentChoices(connection);
  snapshot.workspaceExists = workspace ? workspace->exists(connection) : true;
}

}  // namespace kivo
