#pragma once

namespace kivo::cloud_sync_settings_texts {

// What the shared-folder sync tab says, in one place.
inline constexpr const char* kLocalOnly =
    "This library was opened from a folder chosen at launch, so it never syncs. Quit and open "
    "Kivo Notes normally to use the shared folder.";
inline constexpr const char* kPrivateServer = "This library syncs through your private server";
inline constexpr const char* kPrivateServerText =
    "Sync through a shared folder is not offered for it. Moving a library from the private server to a shared folder is not "
    "available yet.";

inline constexpr const char* kSwitch = "Sync through a shared folder";
// The view does not choose between this and kFooterOff; it shows whatever the model's footer()
// returns.
inline constexpr const char* kFooterOn =
    "Your notes stay on this computer, and a copy is kept in step through your shared folder.";
inline constexpr const char* kFooterOff =
    "Off until you turn it on. Kivo Notes then saves a backup of this computer\u2019s notes, keeps "
    "your notes in your shared folder and brings them to your other devices. Your notes are "
    "encrypted on this computer before they leave it.";
// Never drawn: the busy bar has no text, so this is the accessible name a screen reader gets.
inline constexpr const char* kWorking = "Working on shared-folder sync";
inline constexpr const char* kLastSync = "Last sync";

// Serves twice, as the visible heading and as the accessible name of the whole section.
inline constexpr const char* kLostRaceTitle = "Another device set up first";
inline constexpr const char* kLostRaceText =
    "Another of your devices set up shared-folder sync at the same moment. The recovery words you just "
    "saved belong to a setup that was dropped and protect nothing. Use the recovery words shown "
    "on the other device.";
inline constexpr const char* kOK = "OK";

inline constexpr const char* kUseRecoveryWords = "Use recovery words";
// The count is spelled out here and again in kWordsLabel, so a change to one needs the other.
inline constexpr const char* kTypeWords =
    "Type the 24 recovery words you saved, in order, separated by spaces.";
// Accessible name of the entry box, which has no label of its own drawn beside it.
inline constexpr const char* kWordsLabel = "24 recovery words";
inline constexpr const char* kUnlock = "Unlock Synced Notes";

inline constexpr const char* kPasswordText =
    "Enter your note password to start syncing. This library has protected notes.";
inline constexpr const char* kPasswordField = "Note password";
inline constexpr const char* kContinue = "Continue";

inline constexpr const char* kUploadAgain = "Upload again";
inline constexpr const char* kUploadAgainFootnote =
    "Makes a new copy of the notes on this computer in your shared folder. Notes that other devices "
    "changed in the meantime are merged, not replaced.";
inline constexpr const char* kUploadMissing = "Upload them again";
inline constexpr const char* kUploadMissingFootnote =
    "Puts the notes that went missing in the shared folder back from this computer. Nothing on this computer "
    "is changed or deleted.";
inline constexpr const char* kHeldHeader = "Held on this computer";
inline constexpr const char* kHeldText =
    "The shared folder's copy of these notes cannot be read, so their changes stay here. Send this "
    "computer's version over that copy, or keep this computer's text as a separate note and set "
    "the unreadable copy aside.";
// Repeated for each held note, so the label alone does not tell which note is meant; the view adds
// the note's title as the accessible description.
inline constexpr const char* kSendLocalVersion = "Send This Computer's Version";
inline constexpr const char* kKeepSeparate = "Keep as a Separate Note";
// Stands in for an empty title, both in the row and in its buttons' accessible descriptions.
inline constexpr const char* kUntitled = "Untitled";
inline constexpr const char* kOtherAccount = "A different shared folder\u2026";

inline constexpr const char* kRecoveryHeader = "Recovery words";
// Shown when words were saved, and kWordsNotSaved when not; the view never shows the two together.
inline constexpr const char* kWordsSaved =
    "Saved. You can use them to get your notes back if you lose every device.";
inline constexpr const char* kReplaceWords = "Replace recovery words\u2026";
inline constexpr const char* kReplaceFootnote =
    "Devices that are already set up keep working. Replacing the words does not lock out anyone "
    "who already has the old ones.";
inline constexpr const char* kWordsNotSaved =
    "Not saved yet. Without them, your notes in the shared folder cannot be recovered if you lose all your "
    "devices and this computer's keyring.";
inline constexpr const char* kCreateWords = "Create recovery words\u2026";

inline constexpr const char* kSyncNow = "Sync now";
inline constexpr const char* kStopSyncing = "Stop syncing";
inline constexpr const char* kStopFootnote =
    "Stops syncing on this computer. Nothing is deleted, not here and not in the shared folder, and other "
    "devices keep syncing.";

// The ellipsis marks a step in between: the button opens a dialog, and kDeleteAction there is what
// confirms.
inline constexpr const char* kDeleteCopy = "Delete my shared-folder copy\u2026";
inline constexpr const char* kAdvanced = "Advanced";
// Visible only while kAdvanced is switched open, and followed by a dialog as kDeleteCopy is.
inline constexpr const char* kRemoveKey = "Remove the shared-folder key from this computer\u2026";

// Set both as the box's window title and as its main text.
inline constexpr const char* kDeleteTitle = "Delete your shared-folder copy?";
inline constexpr const char* kDeleteAction = "Delete Shared-Folder Copy";
inline constexpr const char* kRemoveKeyTitle = "Remove the key from this computer's keyring?";
inline constexpr const char* kRemoveKeyAction = "Remove the Key";

}  // namespace kivo::cloud_sync_settings_texts
