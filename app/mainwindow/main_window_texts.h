#pragma once

#include <string_view>

namespace kivo::mainwindow_texts {

// What a person reads in the main window, in one place.

// The toolbar's button that makes a note.
inline constexpr std::string_view newNote = "New Note";
inline constexpr std::string_view newNoteToolTip = "New Note (Ctrl+N)";

// The confirmation alert.
inline constexpr std::string_view deletePermanentlyTitle = "Delete Permanently?";
inline constexpr std::string_view deletePermanentlyButton = "Delete";
inline constexpr std::string_view deletePermanentlyMessage =
    "The selected notes will be deleted permanently. You can\u2019t undo this action.";
inline constexpr std::string_view emptyTrashTitle = "Empty Trash?";
inline constexpr std::string_view emptyTrashButton = "Empty Trash";
inline constexpr std::string_view emptyTrashMessage =
    "All notes in the Trash will be deleted permanently. You can\u2019t undo this action.";
inline constexpr std::string_view cancel = "Cancel";

// The editor pane.
inline constexpr std::string_view noNoteSelected = "No Note Selected";
// Over the editor while its page hands over the note it is leaving.
inline constexpr std::string_view saving = "Saving…";
inline constexpr std::string_view retry = "Retry";
inline constexpr std::string_view discardUnsavedTextEllipsis = "Discard Unsaved Text\u2026";
inline constexpr std::string_view discardAlertTitle = "Discard unsaved text?";
inline constexpr std::string_view discardAlertMessage =
    "The unsaved text could not be saved. If you discard it, that text will be lost.";
inline constexpr std::string_view discardUnsavedText = "Discard Unsaved Text";
inline constexpr std::string_view keepNoteOpen = "Keep Note Open";
// Over a note that is not edited where it is, with the button that brings it back.
inline constexpr std::string_view noteInTrash =
    "This note is in the Trash, so it cannot be edited. Restore it to edit it.";
inline constexpr std::string_view noteArchived =
    "This note is archived, so it cannot be edited. Restore it to edit it.";
inline constexpr std::string_view restore = "Restore";

// The sidebar.
inline constexpr std::string_view tagsHeader = "Tags";
inline constexpr std::string_view switchWorkspace = "Switch Workspace";
inline constexpr std::string_view workspaceMenuNotes = "Notes";
inline constexpr std::string_view workspaceMenuPinned = "Pinned";
inline constexpr std::string_view workspaceMenuRecent = "Recent";

// A tag row's menu and its confirmations.
inline constexpr std::string_view editTag = "Edit Tag…";
inline constexpr std::string_view pinTag = "Pin Tag";
inline constexpr std::string_view unpinTag = "Unpin Tag";
inline constexpr std::string_view setAsWorkspace = "Set as Workspace";
inline constexpr std::string_view exportNotes = "Export Notes…";
inline constexpr std::string_view deleteTag = "Delete Tag…";
inline constexpr std::string_view deleteTagButton = "Delete Tag";
inline constexpr std::string_view moveTag = "Move";

}  // namespace kivo::mainwindow_texts
