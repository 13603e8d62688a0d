#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/connection.h"
#include "foundation/timestamp.h"
#include "parser/note_type.h"
#include "readside/library_snapshot.h"
#include "store/note_sort.h"
#include "store/workspace.h"

namespace kivo {

// A listed note as a window holds it for every row of its scope: what the commands and the
// order need. The texts of a row are read by id, a page at a time, when a view shows it; the
// revision tells a kept text that its note has changed since.
struct NoteListKey {
  std::string id;
  Timestamp modifiedAt;
  Timestamp createdAt;
  std::int64_t revision = 0;
  bool isPinned = false;  // in the sense of the list's scope, as in NoteListItem
  bool isLocked = false;
  bool isReadOnly = false;
  std::optional<NoteType> noteType;
  bool operator==(const NoteListKey&) const = default;
};

// What a library window observes: the keys of its scope's rows and everything else of the
// window snapshot, read in one read so that its parts agree.
struct LibraryListSnapshot {
  std::vector<NoteListKey> keys;
  std::vector<TagNode> tagTree;
  SidebarCounts counts;
  NoteSort sort = NoteSort::modifiedDescending;
  WorkspaceChoices workspaceChoices;
  bool workspaceExists = true;
  // The database pool's count of changes heard before this was read: which of two reads is the
  // older. Not part of what was read.
  std::uint64_t changesHeardBefore = 0;
  // The tables it read, when a value observation's read recorded them. Not part of what was
  // read either.
  std::optional<TableSet> tablesRead;
  bool operator==(const LibraryListSnapshot& other) const {
    return keys == other.keys && tagTree == other.tagTree && counts == other.counts &&
           sort == other.sort && workspaceChoices == other.workspaceChoices &&
           workspaceExists == other.workspaceExists;
  }
};

// What a read of the window snapshot fills: the list (the sort and the keys), the sidebar (the
// rest), or both. A window observes the two apart, so that a changed list does not wait for the
// sidebar's counts and tag tree.
enum class LibrarySnapshotPart { whole, list, sidebar };

// The row of `key` with the texts of `texts` (a row read by id): the key's columns win, since
// the texts may have been read before the key.
NoteListItem listRow(const NoteListKey& key, const NoteListItem& texts);

}  // namespace kivo
