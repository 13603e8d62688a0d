#pragma once

#include <string_view>

namespace kivo {

// What the sync settings tell a person before and after uploading again, deleting the iCloud
// copy and removing the key. The account seed lives in this user's keyring, shared by every
// library on this computer and not carried to other computers, so the key texts say so.
struct CloudSyncFlowTexts {
  CloudSyncFlowTexts() = delete;

  static constexpr std::string_view uploadAgainKeyBundleCacheMissing =
      "This computer no longer has the verified key it needs to make the copy again, so nothing "
      "was changed. Your notes here are safe. Use Delete my shared-folder copy, then turn sync on again "
      "to start a new copy.";
  static constexpr std::string_view uploadAgainAccountNotCurrent =
      "This computer is signed in to a different shared folder than the one these notes sync "
      "with, so nothing was changed in the shared folder.";

  static constexpr std::string_view deleteCopyConfirmation =
      "This deletes the copy of your notes that Kivo Notes keeps in your shared folder, including every "
      "attachment in it, and stops syncing on this computer. The notes on this computer stay "
      "exactly as they are. Your other devices keep their own notes but stop syncing until you "
      "upload again.";
  static constexpr std::string_view deleteCopyDone =
      "Your shared-folder copy was deleted. The notes on this computer are untouched.";
  // A library that had not joined a copy yet (its first sync never finished) only stops.
  static constexpr std::string_view deleteCopyNothingDeleted =
      "Sync is off on this computer. It had not joined your shared-folder copy yet, so nothing "
      "was deleted in the shared folder. The notes on this computer are untouched.";
  static constexpr std::string_view deleteCopyFailedOffline =
      "The shared-folder copy could not be deleted right now. Sync is off on this computer and "
      "nothing was lost. Try again when you are online.";

  // The folder still held records after the deletion: sync was left as it was.
  static constexpr std::string_view deleteCopyNotDeleted =
      "Your shared-folder copy could not be deleted: the shared folder still holds notes of it. "
      "Sync was left as it was and nothing was lost. Try again in a moment.";

  static constexpr std::string_view removeKeyConfirmation =
      "This stops syncing on this computer and removes the key that opens your shared-folder copy from "
      "this computer's keyring, for every library here. Your shared-folder copy is not deleted and your "
      "notes stay. A library without the key needs your recovery words to open the copy again.";
  // Follows the confirmation when no recovery words were saved.
  static constexpr std::string_view removeKeyWithoutRecoveryWords =
      "You have not saved recovery words, so a device that has lost the key could not open the "
      "copy again.";
  static constexpr std::string_view removeKeyDone =
      "Kivo Notes removed the key from this computer's keyring. Your notes here are untouched.";
};

}  // namespace kivo
