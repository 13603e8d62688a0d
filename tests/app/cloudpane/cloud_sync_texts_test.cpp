#include <gtest/gtest.h>

#include <exception>
#include <filesystem>
#include <string>

#include "cloudapply/cloud_reconciler.h"
#include "clouddb/cloud_coordinator_error.h"
#include "cloudkeys/cloud_key_error.h"
#include "cloudsyncui/cloud_sync_controller.h"
#include "crypto/crypto_error.h"
#include "sync/sync_account_detach.h"

namespace kivo {
namespace {

using Kind = CloudSyncState::Kind;

constexpr const char* keyMismatchText =
    "The key on this computer does not match the one in the shared folder, so sync stopped to keep your "
    "notes safe. Nothing was changed. Enter your recovery words, or turn sync off and on again.";

TEST(CloudSyncStateTextsTest, EveryStateHasItsHeadlineColourSentenceAndSymbol) {
  struct Case {
    CloudSyncState state;
    const char* headline;
    bool attention;
    const char* symbol;
    // None: the state's own message.
    const char* detail = nullptr;
  };
  const Case cases[] = {
      {CloudSyncState::accountChanged("h"), "Different shared folder", true,
       "exclamationmark.icloud"},
      {CloudSyncState::zoneRemoved(ZoneRemoval::deleted), "Shared-folder copy removed", true,
       "exclamationmark.icloud"},
      {CloudSyncState::itemsMissingInCloud(3), "Some notes are missing in the shared folder", true,
       "exclamationmark.icloud"},
      {CloudSyncState::offline(Timestamp{}), "Offline", false, "icloud.slash"},
      {CloudSyncState::offline(), "Offline", false, "icloud.slash"},
      {CloudSyncState::upToDate(Timestamp{}), "Up to date", false, "checkmark.icloud"},
      {CloudSyncState::itemsUnreadable(1), "Some items cannot be read yet", true,
       "exclamationmark.icloud"},
      {CloudSyncState::failed("journalKeyUnavailable"), "Waiting for notes key", true,
       "exclamationmark.icloud"},
      {CloudSyncState::failed("vaultPartial:3"), "Some protected notes need another password",
       true, "exclamationmark.icloud"},
      {CloudSyncState::failed("vaultPartial"), "Stopped to keep your notes safe", true,
       "exclamationmark.icloud"},
      {CloudSyncState::failed("keys"), "Stopped to keep your notes safe", true,
       "exclamationmark.icloud", keyMismatchText},
      {CloudSyncState::failed("keyMismatch"), "Stopped to keep your notes safe", true,
       "exclamationmark.icloud", keyMismatchText},
      // Kinds are compared exactly: another case of one letter is another kind.
      {CloudSyncState::failed("KeyMismatch"), "Stopped to keep your notes safe", true,
       "exclamationmark.icloud"},
      {CloudSyncState::failed("keyBundleUnreadable"), "Stopped to keep your notes safe", true,
       "exclamationmark.icloud",
       "The key that opens your shared-folder copy could not be read. Nothing was changed. Kivo Notes "
       "will try again, and an update may help."},
      {CloudSyncState::failed("keyRollback"), "Stopped to keep your notes safe", true,
       "exclamationmark.icloud",
       "The key in the shared folder is older than the one this computer already trusts, so sync stopped to "
       "keep your notes safe. Nothing was changed."},
      {CloudSyncState::failed("keyBundleMissing"), "Stopped to keep your notes safe", true,
       "exclamationmark.icloud",
       "The key that opens your shared-folder copy is missing from the shared folder. Nothing was changed on this "
       "computer."},
      {CloudSyncState::of(Kind::off), "Off", false, "icloud.slash"},
      {CloudSyncState::of(Kind::notAvailableInThisBuild), "Not available", false,
       "exclamationmark.icloud"},
      {CloudSyncState::of(Kind::signedOutOfICloud), "Shared folder not available", true,
       "exclamationmark.icloud"},
      {CloudSyncState::of(Kind::restricted), "The shared folder is restricted", true,
       "exclamationmark.icloud"},
      {CloudSyncState::of(Kind::waitingForICloud), "Waiting", false, "icloud"},
      {CloudSyncState::of(Kind::waitingForKeychain), "Waiting", false, "icloud"},
      {CloudSyncState::of(Kind::keychainUnavailable), "Keyring not available", true,
       "exclamationmark.icloud"},
      {CloudSyncState::of(Kind::needsRecoveryKey), "Recovery words needed", false, "icloud"},
      {CloudSyncState::of(Kind::recoveryNotSaved), "Recovery words not saved", false, "icloud"},
      {CloudSyncState::of(Kind::needsNotePassword), "Note password needed", false, "icloud"},
      {CloudSyncState::of(Kind::quotaFull), "Shared folder is full", true,
       "exclamationmark.icloud"},
      {CloudSyncState::of(Kind::syncing), "Syncing", false, "arrow.triangle.2.circlepath.icloud"},
      {CloudSyncState::of(Kind::paused), "Paused", false, "icloud"},
      {CloudSyncState::of(Kind::needsAppUpdate), "Update needed", true, "exclamationmark.icloud"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.headline + std::string(" ") + c.state.failureKind());
    EXPECT_EQ(c.state.headline(), c.headline);
    EXPECT_EQ(c.state.needsAttention(), c.attention);
    EXPECT_EQ(c.state.statusDetail(), c.detail ? std::string(c.detail) : c.state.message());
    EXPECT_STREQ(CloudSyncController::statusSymbol(c.state, false), c.symbol);
    EXPECT_STREQ(CloudSyncController::statusSymbol(c.state, true),
                 "arrow.triangle.2.circlepath.icloud")
        << "work shows the circling arrows whatever the state";
  }
}

TEST(CloudSyncErrorTextTest, EveryMappedErrorHasItsSentenceAndTheRestTheGeneralOne) {
  using Coordinator = CloudCoordinatorError::Kind;
  const std::string general = "Something went wrong. Nothing was lost; try again in a moment.";
  const std::string backup =
      "The backup of this computer\u2019s notes could not be checked, so nothing was changed. "
      "Try again.";
  struct Case {
    std::exception_ptr error;
    std::string text;
  };
  const Case cases[] = {
      {std::make_exception_ptr(CloudSyncStringError("Said already.")), "Said already."},
      {std::make_exception_ptr(CloudSyncStringError("")), ""},
      {std::make_exception_ptr(CloudVaultConversionError()),
       "Turn shared-folder sync off first. Changing the note password or converting protected notes "
       "cannot happen while sync is on. Turn sync off, make the change, then turn it back on."},
      {std::make_exception_ptr(CryptoError(CryptoError::Kind::wrongPassword)),
       "That is not the note password. Nothing was synced."},
      {std::make_exception_ptr(CryptoError(CryptoError::Kind::tampered)), general},
      {std::make_exception_ptr(CloudKeyError(CloudKeyError::Kind::recoveryWordsNotConfirmed)),
       "One of the words is not right. Check your copy and try again."},
      {std::make_exception_ptr(CloudKeyError(CloudKeyError::Kind::invalidRecoveryKey)),
       "Those words do not open your synced notes. Check all 24 words and their order."},
      {std::make_exception_ptr(CloudKeyError(CloudKeyError::Kind::acknowledgementRequired)),
       general},
      {std::make_exception_ptr(CloudKeyError::bundleUnreadable("version")), general},
      {std::make_exception_ptr(CloudCoordinatorError(Coordinator::libraryCopyNeverSyncs)),
       "This library was opened from a folder chosen at launch, so it never syncs. Quit and open "
       "Kivo Notes normally to use the shared folder."},
      {std::make_exception_ptr(CloudCoordinatorError(Coordinator::boundToPrivateServer)),
       "This library syncs through your private server"},
      {std::make_exception_ptr(CloudCoordinatorError(Coordinator::ownedElsewhere)),
       "Kivo Notes is already syncing this library in another window or process. Close it there "
       "first."},
      {std::make_exception_ptr(CloudCoordinatorError(Coordinator::recoveryChoiceRequired)),
       general},
      {std::make_exception_ptr(CloudCoordinatorError(Coordinator::backupNotVerified)), backup},
      {std::make_exception_ptr(CloudCoordinatorError(Coordinator::notRunning)), general},
      {std::make_exception_ptr(CloudCoordinatorError(Coordinator::accountNotCurrent)),
       "This computer is signed in to a different shared folder than the one these notes sync "
       "with, so nothing was changed in the shared folder."},
      {std::make_exception_ptr(CloudCoordinatorError(Coordinator::keyBundleCacheMissing)),
       "This computer no longer has the verified key it needs to make the copy again, so nothing "
       "was changed. Your notes here are safe. Use Delete my shared-folder copy, then turn sync on "
       "again to start a new copy."},
      {std::make_exception_ptr(CloudCoordinatorError(Coordinator::copyNotDeleted)),
       "Your shared-folder copy could not be deleted: the shared folder still holds notes of it. "
       "Sync was left as it was and nothing was lost. Try again in a moment."},
      {std::make_exception_ptr(SyncAccountDetachError(SyncAccountDetachError::Kind::nothingToDetach)),
       backup},
      {std::make_exception_ptr(std::filesystem::filesystem_error(
           "secret detail", std::make_error_code(std::errc::io_error))),
       general},
      {std::make_exception_ptr(42), general},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(CloudSyncController::typeName(c.error));
    EXPECT_EQ(CloudSyncController::errorText(c.error), c.text);
  }
}

}  // namespace
}  // namespace kivo
