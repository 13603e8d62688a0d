#include "clouddb/cloud_sync_state.h"

#include <charconv>
#include <string_view>

#include "db/vault_intake_locked_notes_mismatch.h"

namespace kivo {

namespace {

// The count after `prefix` when `kind` is the prefix and a decimal number above 0.
std::optional<std::int64_t> countAfter(std::string_view kind, std::string_view prefix) {
  if (kind.substr(0, prefix.size()) != prefix) return std::nullopt;
  const std::string_view rest = kind.substr(prefix.size());
  std::int64_t count = 0;
  auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), count);
  if (rest.empty() || error != std::errc() || end != rest.data() + rest.size() || count <= 0)
    return std::nullopt;
  return count;
}

std::string failureMessage(const std::string& kind) {
  if (auto count = countAfter(kind, "vaultPartial:"))
    return VaultIntakeLockedNotesMismatch::unopenedMessage(*count);
  if (auto count = countAfter(kind, "vaultMismatch:"))
    return VaultIntakeLockedNotesMismatch(*count).message();
  if (kind == "journalKeyUnavailable")
    return "The notes key for this sync account is not available on this device yet. Keep sync "
           "on, or use the recovery notice to move the affected files aside; they will be kept "
           "unchanged.";
  if (kind == "journalRecoveryBlocked")
    return "Unsaved edits need attention before sync can continue. Use the recovery notice to "
           "retry or move the affected files aside; the files will be kept.";
  return "Sync ran into a problem. Kivo Notes will try again.";
}

}  // namespace

CloudSyncState CloudSyncState::accountChanged(std::string previousHash) {
  CloudSyncState state(Kind::accountChanged);
  state.text_ = std::move(previousHash);
  return state;
}

CloudSyncState CloudSyncState::zoneRemoved(ZoneRemoval reason) {
  CloudSyncState state(Kind::zoneRemoved);
  state.reason_ = reason;
  return state;
}

CloudSyncState CloudSyncState::itemsMissingInCloud(std::int64_t count) {
  CloudSyncState state(Kind::itemsMissingInCloud);
  state.count_ = count;
  return state;
}

CloudSyncState CloudSyncState::offline(std::optional<Timestamp> retryAt) {
  CloudSyncState state(Kind::offline);
  state.date_ = retryAt;
  return state;
}

CloudSyncState CloudSyncState::upToDate(std::optional<Timestamp> lastSync) {
  CloudSyncState state(Kind::upToDate);
  state.date_ = lastSync;
  return state;
}

CloudSyncState CloudSyncState::itemsUnreadable(std::int64_t count) {
  CloudSyncState state(Kind::itemsUnreadable);
  state.count_ = count;
  return state;
}

CloudSyncState CloudSyncState::failed(std::string kind) {
  CloudSyncState state(Kind::failed);
  state.text_ = std::move(kind);
  return state;
}

CloudSyncState CloudSyncState::of(Kind kind) { return CloudSyncState(kind); }

std::string CloudSyncState::message() const {
  switch (kind_) {
    case Kind::accountChanged:
      return "This device is signed in to a different shared folder. Sync is paused so your "
             "notes do not end up in the wrong account.";
    case Kind::zoneRemoved:
      if (reason_ == ZoneRemoval::encryptedDataReset)
        return "The encrypted data in the shared folder was reset, which removed the synced copy "
               "of your "
               "notes. Your notes on this device are safe; you can upload them again.";
      return "The synced copy of your notes was removed from the shared folder. Your notes on this "
             "device "
             "are safe; you can upload them again.";
    case Kind::itemsMissingInCloud:
      if (count_ == 1)
        return "1 note that this device synced before can no longer be found in the shared folder. "
               "It is "
               "on hold until you decide what to do.";
      return std::to_string(count_) +
             " notes that this device synced before can no longer be found in the shared folder. "
             "They are "
             "on hold until you decide what to do.";
    case Kind::offline:
      return "You are offline. Sync will try again by itself.";
    case Kind::upToDate:
      return "Everything is up to date.";
    case Kind::itemsUnreadable:
      if (count_ == 1)
        return "1 item from the shared folder could not be read. It is kept safe, and Kivo Notes "
               "will try "
               "again.";
      return std::to_string(count_) +
             " items from the shared folder could not be read. They are kept safe, and Kivo Notes "
             "will try "
             "again.";
    case Kind::failed:
      return failureMessage(text_);
    case Kind::off:
      return "Sync is off. Your notes stay on this device.";
    case Kind::notAvailableInThisBuild:
      return "Sync through a shared folder is not part of this version of Kivo Notes. Your notes "
             "stay on this "
             "device.";
    case Kind::signedOutOfICloud:
      return "The shared folder is not available on this device. Make it available to sync; your "
             "notes here "
             "are safe.";
    // These three send a person only to what this desktop has: the keyring, the recovery words.
    case Kind::restricted:
      return "The shared folder is closed to this device by a restriction. Sync starts once that "
             "changes.";
    case Kind::waitingForICloud:
      return "Waiting for the shared folder to become ready. Sync continues by itself.";
    case Kind::waitingForKeychain:
      return "Waiting for the encryption key from your other device. Enter your 24 recovery "
             "words if it does not arrive.";
    case Kind::keychainUnavailable:
      return "Kivo Notes cannot reach the keyring. Check that a keyring service is running and "
             "unlocked, then try again.";
    case Kind::needsRecoveryKey:
      return "Enter your 24 recovery words to unlock your synced notes on this device.";
    case Kind::recoveryNotSaved:
      return "Your recovery words are not saved yet. Save them somewhere safe so you can get "
             "your notes back if you lose every device.";
    case Kind::needsNotePassword:
      return "Enter your note password to start syncing. This library has protected notes.";
    case Kind::quotaFull:
      return "The shared folder's disk is full, so new changes cannot be uploaded. Changes from "
             "your "
             "other devices still arrive.";
    case Kind::syncing:
      return "Syncing your notes.";
    case Kind::paused:
      return "Sync is paused.";
    case Kind::needsAppUpdate:
      break;
  }
  return "Some synced notes come from a newer version of Kivo Notes. Update the app to read "
         "them.";
}

std::string CloudSyncState::headline() const {
  switch (kind_) {
    case Kind::accountChanged:
      return "Different shared folder";
    case Kind::zoneRemoved:
      return "Shared-folder copy removed";
    case Kind::itemsMissingInCloud:
      return "Some notes are missing in the shared folder";
    case Kind::offline:
      return "Offline";
    case Kind::upToDate:
      return "Up to date";
    case Kind::itemsUnreadable:
      return "Some items cannot be read yet";
    case Kind::failed:
      // Kinds are codes: compared exactly, case and all.
      if (text_ == "journalKeyUnavailable") return "Waiting for notes key";
      if (text_.starts_with("vaultPartial:")) return "Some protected notes need another password";
      return "Stopped to keep your notes safe";
    case Kind::off:
      return "Off";
    case Kind::notAvailableInThisBuild:
      return "Not available";
    case Kind::signedOutOfICloud:
      return "Shared folder not available";
    case Kind::restricted:
      return "The shared folder is restricted";
    case Kind::waitingForICloud:
    case Kind::waitingForKeychain:
      return "Waiting";
    case Kind::keychainUnavailable:
      return "Keyring not available";
    case Kind::needsRecoveryKey:
      return "Recovery words needed";
    case Kind::recoveryNotSaved:
      return "Recovery words not saved";
    case Kind::needsNotePassword:
      return "Note password needed";
    case Kind::quotaFull:
      return "Shared folder is full";
    case Kind::syncing:
      return "Syncing";
    case Kind::paused:
      return "Paused";
    case Kind::needsAppUpdate:
      break;
  }
  return "Update needed";
}

std::string CloudSyncState::statusDetail() const {
  if (kind_ == Kind::failed) {
    if (text_ == "keyBundleUnreadable")
      return "The key that opens your shared-folder copy could not be read. Nothing was changed. "
             "Kivo "
             "Notes will try again, and an update may help.";
    if (text_ == "keyRollback")
      return "The key in the shared folder is older than the one this computer already trusts, so "
             "sync "
             "stopped to keep your notes safe. Nothing was changed.";
    if (text_ == "keyMismatch" || text_ == "keys")
      return "The key on this computer does not match the one in the shared folder, so sync "
             "stopped to keep "
             "your notes safe. Nothing was changed. Enter your recovery words, or turn sync off "
             "and on again.";
    if (text_ == "keyBundleMissing")
      return "The key that opens your shared-folder copy is missing from the shared folder. "
             "Nothing was changed on "
             "this computer.";
  }
  return message();
}

bool CloudSyncState::needsAttention() const noexcept {
  switch (kind_) {
    case Kind::accountChanged:
    case Kind::zoneRemoved:
    case Kind::itemsMissingInCloud:
    case Kind::itemsUnreadable:
    case Kind::failed:
    case Kind::signedOutOfICloud:
    case Kind::restricted:
    case Kind::keychainUnavailable:
    case Kind::quotaFull:
    case Kind::needsAppUpdate:
      return true;
    default:
      return false;
  }
}

CloudSyncError::CloudSyncError(Kind kind, std::string code)
    : Error([&]() -> std::string {
        switch (kind) {
          case Kind::failed:
            return "Shared-folder sync failed (" + code + ").";
          case Kind::offline:
            return "The shared folder cannot be reached right now.";
          case Kind::unauthenticated:
            return "The shared folder is not available or not allowed.";
          case Kind::quotaExceeded:
            return "The shared folder's disk is full.";
          case Kind::limitExceeded:
            return "The request was larger than the shared folder allows.";
          case Kind::zoneNotFound:
            return "The synced notes are not in the shared folder.";
          case Kind::fenced:
            break;
        }
        return "Shared-folder sync is held while an account change is handled.";
      }()),
      kind_(kind),
      code_(std::move(code)) {}

CloudSyncError CloudSyncError::failed(std::string code) { return {Kind::failed, std::move(code)}; }

CloudSyncError CloudSyncError::of(Kind kind) { return {kind, {}}; }

}  // namespace kivo
