#include "clouddb/cloud_sync_state.h"

#include <gtest/gtest.h>

#include <chrono>

namespace kivo {
namespace {

using Kind = CloudSyncState::Kind;

const std::string kProblem = "Sync ran into a problem. Kivo Notes will try again.";

TEST(CloudSyncState, EveryStateHasItsSentence) {
  const std::vector<std::pair<CloudSyncState, std::string>> rows = {
      {CloudSyncState::accountChanged("h"),
       "This device is signed in to a different shared folder. Sync is paused so your notes do "
       "not end up in the wrong account."},
      {CloudSyncState::zoneRemoved(ZoneRemoval::encryptedDataReset),
       "The encrypted data in the shared folder was reset, which removed the synced copy of your "
       "notes. Your "
       "notes on this device are safe; you can upload them again."},
      {CloudSyncState::itemsMissingInCloud(1),
       "1 note that this device synced before can no longer be found in the shared folder. It is "
       "on hold "
       "until you decide what to do."},
      {CloudSyncState::itemsMissingInCloud(0),
       "0 notes that this device synced before can no longer be found in the shared folder. They "
       "are on hold "
       "until you decide what to do."},
      {CloudSyncState::offline(std::chrono::system_clock::now()),
       "You are offline. Sync will try again by itself."},
      {CloudSyncState::upToDate(), "Everything is up to date."},
      {CloudSyncState::itemsUnreadable(1),
       "1 item from the shared folder could not be read. It is kept safe, and Kivo Notes will try "
       "again."},
      {CloudSyncState::itemsUnreadable(3),
       "3 items from the shared folder could not be read. They are kept safe, and Kivo Notes will "
       "try again."},
      {CloudSyncState::itemsUnreadable(-2),
       "-2 items from the shared folder could not be read. They are kept safe, and Kivo Notes will "
       "try "
       "again."},
      {CloudSyncState::of(Kind::off), "Sync is off. Your notes stay on this device."},
      {CloudSyncState::of(Kind::notAvailableInThisBuild),
       "Sync through a shared folder is not part of this version of Kivo Notes. Your notes stay on "
       "this device."},
      {CloudSyncState::of(Kind::signedOutOfICloud),
       "The shared folder is not available on this device. Make it available to sync; your notes "
       "here are "
       "safe."},
      {CloudSyncState::of(Kind::restricted),
       "The shared folder is closed to this device by a restriction. Sync starts once that "
       "changes."},
      {CloudSyncState::of(Kind::waitingForICloud),
       "Waiting for the shared folder to become ready. Sync continues by itself."},
      {CloudSyncState::of(Kind::waitingForKeychain),
       "Waiting for the encryption key from your other device. Enter your 24 recovery words if "
       "it does not arrive."},
      {CloudSyncState::of(Kind::keychainUnavailable),
       "Kivo Notes cannot reach the keyring. Check that a keyring service is running and "
       "unlocked, then try again."},
      {CloudSyncState::of(Kind::needsRecoveryKey),
       "Enter your 24 recovery words to unlock your synced notes on this device."},
      {CloudSyncState::of(Kind::recoveryNotSaved),
       "Your recovery words are not saved yet. Save them somewhere safe so you can get your "
       "notes back if you lose every device."},
      {CloudSyncState::of(Kind::needsNotePassword),
       "Enter your note password to start syncing. This library has protected notes."},
      {CloudSyncState::of(Kind::quotaFull),
       "The shared folder's disk is full, so new changes cannot be uploaded. Changes from your "
       "other "
       "devices still arrive."},
      {CloudSyncState::of(Kind::syncing), "Syncing your notes."},
      {CloudSyncState::of(Kind::paused), "Sync is paused."},
      {CloudSyncState::of(Kind::needsAppUpdate),
       "Some synced notes come from a newer version of Kivo Notes. Update the app to read them."},
  };
  for (const auto& [state, message] : rows) EXPECT_EQ(state.message(), message);
  for (ZoneRemoval other :
       {ZoneRemoval::deleted, ZoneRemoval::userDeletedZone, ZoneRemoval::purged})
    EXPECT_EQ(CloudSyncState::zoneRemoved(other).message(),
              "The synced copy of your notes was removed from the shared folder. Your notes on "
              "this device "
              "are safe; you can upload them again.");
}

TEST(CloudSyncState, AFailureKindSelectsItsSentenceOrTheGeneralOne) {
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"vaultPartial:3",
       "3 protected notes cannot be opened with the current notes password. Their encrypted "
       "contents are kept."},
      {"vaultPartial:1",
       "1 protected note cannot be opened with the current notes password. Their encrypted "
       "contents are kept."},
      {"vaultMismatch:1",
       "1 locked note is protected by a different notes password or key. To continue, find and "
       "permanently delete those notes, including any in Trash. Their contents will be lost."},
      {"journalKeyUnavailable",
       "The notes key for this sync account is not available on this device yet. Keep sync on, "
       "or use the recovery notice to move the affected files aside; they will be kept "
       "unchanged."},
      {"journalRecoveryBlocked",
       "Unsaved edits need attention before sync can continue. Use the recovery notice to retry "
       "or move the affected files aside; the files will be kept."},
      {"vaultPartial:", kProblem},
      {"vaultPartial:0", kProblem},
      {"vaultPartial:x", kProblem},
      {"vaultPartial:-4", kProblem},
      {"vaultMismatch:2a", kProblem},
      {"journalKeyUnavailable ", kProblem},
      {"network", kProblem},
      {"", kProblem},
  };
  for (const auto& [kind, message] : rows) {
    SCOPED_TRACE(kind);
    EXPECT_EQ(CloudSyncState::failed(kind).message(), message);
  }
}

TEST(CloudSyncState, StatesAreEqualByCaseAndValue) {
  const auto at = std::chrono::system_clock::now();
  EXPECT_EQ(CloudSyncState::offline(), CloudSyncState::offline());
  EXPECT_NE(CloudSyncState::offline(), CloudSyncState::offline(at));
  EXPECT_EQ(CloudSyncState::offline(at), CloudSyncState::offline(at));
  EXPECT_NE(CloudSyncState::upToDate(at), CloudSyncState::upToDate(at + std::chrono::seconds(1)));
  EXPECT_NE(CloudSyncState::failed("a"), CloudSyncState::failed("b"));
  EXPECT_NE(CloudSyncState::accountChanged(""), CloudSyncState::failed(""));
  EXPECT_NE(CloudSyncState::zoneRemoved(ZoneRemoval::purged),
            CloudSyncState::zoneRemoved(ZoneRemoval::deleted));
  EXPECT_NE(CloudSyncState::of(Kind::paused), CloudSyncState::of(Kind::syncing));

  EXPECT_NE(CloudSyncError::failed("a"), CloudSyncError::failed("b"));
  EXPECT_EQ(CloudSyncError::of(CloudSyncError::Kind::fenced),
            CloudSyncError::of(CloudSyncError::Kind::fenced));
  const CloudKeyHold hold(CloudSyncState::of(Kind::needsRecoveryKey));
  EXPECT_EQ(hold, CloudKeyHold(CloudSyncState::of(Kind::needsRecoveryKey)));
  EXPECT_STREQ(hold.what(), hold.state().message().c_str());
}

}  // namespace
}  // namespace kivo
