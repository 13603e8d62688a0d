#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "capture/capture_source.h"
#include "foundation/timestamp.h"
#include "parser/note_type.h"
#include "store/note_sort.h"
#include "store/workspace.h"

namespace kivo {

// One row of a note list.
struct NoteListItem {
  std::string id;
  std::string title;
  std::string subtitle;
  Timestamp modifiedAt;
  Timestamp createdAt;
  bool isPinned = false;  // in the sense of the list's scope (for a tag: pinned to that tag)
  bool isLocked = false;
  bool isReadOnly = false;
  bool hasAttachments = false;
  std::optional<std::string> firstImageFilename;
  std::optional<CaptureSource> captureSource;
  std::optional<NoteType> noteType;
  bool operator==(const NoteListItem&) const = default;
};

// The number of notes in each fixed section of the sidebar.
struct SidebarCounts {
  std::int64_t notes = 0;
  std::int64_t pinned = 0;
  std::int64_t untagged = 0;
  std::int64_t todo = 0;
  std::int64_t today = 0;
  std::int64_t locked = 0;
  std::int64_t archive = 0;
  std::int64_t trash = 0;
  std::int64_t inbox = 0;
  std::int64_t ideas = 0;
  std::int64_t logs = 0;
  std::int64_t references = 0;
  bool operator==(const SidebarCounts&) const = default;
};

// One tag of the sidebar's tree.
struct TagNode {
  std::string id;    // the tag key
  std::string path;  // display path
  std::string name;  // the part of `path` after its last "/"
  std::int64_t noteCount = 0;
  bool isPinned = false;
  std::optional<std::string> iconName;
  std::vector<TagNode> children;
  bool operator==(const TagNode&) const = default;
};

// Everything one library window shows, read in one read.
struct LibrarySnapshot {
  std::vector<NoteListItem> items;
  std::vector<TagNode> tagTree;
  SidebarCounts counts;
  NoteSort sort = NoteSort::modifiedDescending;
  WorkspaceChoices workspaceChoices;
  bool workspaceExists = true;
  bool operator==(const LibrarySnapshot&) const = default;

  static LibrarySnapshot empty() { return {}; }
};

}  // namespace kivo
