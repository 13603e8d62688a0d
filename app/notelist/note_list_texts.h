#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/sidebar_scope.h"
#include "foundation/timestamp.h"
#include "library/library_banner.h"
#include "readside/library_snapshot.h"
#include "store/note_sort.h"

namespace kivo {

// What a banner says and offers: pure functions of the banner.
std::string bannerMessage(const LibraryBanner& banner);
std::string bannerActionTitle(const LibraryBanner& banner);
std::string bannerSymbolName(const LibraryBanner& banner);
std::string skippedSummary(const LibraryBanner::NotesSkipped& skipped);
std::string notLockedSummary(const LibraryBanner::NotesNotLocked& notLocked);

// The actions a note row offers to assistive technologies; the raw value is the spoken name.
enum class NoteAXAction {
  pin,
  unpin,
  archive,
  trash,
  restore,
  deletePermanently,
  openInNewWindow,
  lockNote,
  removeLock
};
std::string_view rawValue(NoteAXAction action) noexcept;
std::optional<NoteAXAction> noteAXActionFromRaw(std::string_view raw) noexcept;
std::vector<NoteAXAction> availableNoteAXActions(const NoteListItem& item, bool inTrash);

// "2 hours ago", "yesterday": `style` named uses words for near days, numeric counts units.
enum class RelativeDateStyle { named, numeric };
std::string relativeDatePhrase(Timestamp date, Timestamp now, RelativeDateStyle style,
                               const std::string& locale = "en_US");

// The spoken label of a row: title, pinned, locked, Captured, modified ….
std::string noteAccessibilityLabel(const NoteListItem& item, Timestamp modified, Timestamp now,
                                   const std::string& locale = "en_US");

// The date a row shows: the creation date under a sort by creation, else the modification date.
Timestamp rowDate(const NoteListItem& item, NoteSort sort) noexcept;

// The note's first image under Attachments/<noteId>/, when the note may show one. Only a
// single, plain file name is accepted, so no list row can make us read outside the note's own
// folder; the file is not checked for existence.
std::optional<std::filesystem::path> rowThumbnailPath(const std::filesystem::path& libraryRoot,
                                                      const NoteListItem& item);

// The empty state over an empty list: its title and description.
struct EmptyListTexts {
  std::string title;
  std::string description;
  bool operator==(const EmptyListTexts&) const = default;
};
EmptyListTexts emptyListTexts(bool searchIsActive, const SidebarScope& scope);

// The drag payload of notes: {"noteIDs":[…]} under this MIME type.
inline constexpr std::string_view noteIdsMimeType = "com.saltfernstudio.kivonotes.note-ids";
std::string noteDragPayload(const std::vector<std::string>& noteIds);
// Throws std::invalid_argument for anything but an object with one array of strings.
std::vector<std::string> noteIdsFromDragPayload(std::string_view json);

}  // namespace kivo
