#pragma once

namespace kivo::sync_settings_texts {

// What the Sync tab says, in one place.
inline constexpr const char* kSyncOff = "Sync is off for this library copy";
inline constexpr const char* kLaunchFolderStart =
    "Kivo Notes was started with a library folder chosen at launch (";
inline constexpr const char* kLaunchFolderOr = " or ";
inline constexpr const char* kLaunchFolderEnd =
    "). Edits are saved in that folder only. Nothing is sent to or received from your sync "
    "account, and no sign-in or saved connection is used.";
inline constexpr const char* kQuitToSync =
    "To sync your own library, quit and open Kivo Notes without a launch folder.";

inline constexpr const char* kServerHeader = "Sync Server";
inline constexpr const char* kOpenByHand =
    "No web browser could be started. Open this address in your web browser to sign in:\n";
inline constexpr const char* kSignInLate =
    "No sign-in has come back from your browser for a minute. When the page has said that you "
    "are signed in, press its \u201COpen Kivo Notes\u201D. If that does nothing, this copy of "
    "Kivo Notes does not receive its sign-in links: use the installed Kivo Notes, or start a "
    "development build with make run. Then press \u201CCancel Sign-In\u201D and sign in again.";
inline constexpr const char* kCancelSignIn = "Cancel Sign-In";
inline constexpr const char* kWorking = "Working on sync";
inline constexpr const char* kLastSync = "Last Sync";
inline constexpr const char* kResume = "Resume Sync";
inline constexpr const char* kSyncHeader = "Sync";
inline constexpr const char* kPause = "Pause Sync";
inline constexpr const char* kSyncNow = "Sync Now";
inline constexpr const char* kPausedFootnote =
    "Changes stay saved on this device while sync is paused. A verified local backup is created "
    "before the first sync.";

// Signing in and the recovery key.
inline constexpr const char* kSignOut = "Sign Out";
inline constexpr const char* kReconnect = "Reconnect with a Passkey";
inline constexpr const char* kConnectHeader = "Connect Your Devices";
inline constexpr const char* kConnectText =
    "Sign in with your passkey, compare six words with a device that already has your notes, "
    "then approve sending your sync key there. Your notes and attachments stay end-to-end "
    "encrypted.";
inline constexpr const char* kSignIn = "Sign In with a Passkey";
inline constexpr const char* kRecoverAccount = "Recover My Account";
inline constexpr const char* kSetUpFirst = "Set Up the First Device";
inline constexpr const char* kSetupHeader = "First-Time Setup";
inline constexpr const char* kSetupCode = "Private setup code";
inline constexpr const char* kSetupPlaceholder = "Paste your setup code here";
inline constexpr const char* kSetupFootnote =
    "Use the setup code from your Kivo Notes service installation. It is needed only when "
    "creating the first account.";
inline constexpr const char* kCreateAccount = "Create Passkey and Account";
inline constexpr const char* kUseRecoveryKey = "No connected device? Use recovery key";
inline constexpr const char* kRecoveryKeyHeader = "Recovery Key";
inline constexpr const char* kEnterWords = "Enter the 24 words in order, separated by spaces.";
inline constexpr const char* kWordsLabel = "24-word recovery key";
inline constexpr const char* kUnlock = "Unlock Sync";
inline constexpr const char* kSaveKeyHeader = "Save Your Recovery Key";
inline constexpr const char* kSaveKeyText =
    "Save this one-time backup in a private place separate from this device. These 24 words "
    "recover your notes if you lose every connected device. To connect another device normally, "
    "sign it in with a code from \u201CAdd a Passkey for Another Computer\u201D and approve it on "
    "this device.";
inline constexpr const char* kShowWords = "Show recovery words";
inline constexpr const char* kSavedAll = "I saved all 24 words securely";
inline constexpr const char* kContinue = "Continue to Sync";

// Devices and the account.
inline constexpr const char* kAccountHeader = "Recovery and Account";
inline constexpr const char* kReplaceKey = "Replace Recovery Key";
inline constexpr const char* kReplaceFootnote =
    "The new key replaces the old 24 words. Connected devices keep access; notes and their "
    "encryption keys stay unchanged.";
inline constexpr const char* kThisDeviceHeader = "This Device";
inline constexpr const char* kDeviceName = "Device name";
inline constexpr const char* kSaveName = "Save Device Name";
inline constexpr const char* kDevicesHeader = "Connected Devices";
inline constexpr const char* kConnectAnother = "Connect Another Device";
inline constexpr const char* kAddPasskey = "Add a Passkey for Another Computer";
// Before and after the one-time code it shows.
inline constexpr const char* kPasskeyCodeBefore =
    "On the other computer, choose Sign In with a Passkey and type this code on the sign-in "
    "page: ";
inline constexpr const char* kPasskeyCodeAfter =
    ". It works once, for five minutes. Then connect that computer with the six words.";
inline constexpr const char* kThisDevice = "This device";
inline constexpr const char* kLastSeen = "Last seen ";
inline constexpr const char* kRemoveAccess = "Remove Access";
inline constexpr const char* kRemoveTitle = "Remove this device\u2019s access?";
inline constexpr const char* kRemovePrefix = "Remove ";
inline constexpr const char* kRemoveMessage =
    "The device will stop receiving and uploading changes. Notes already downloaded remain on "
    "that device.";
// The account's passkeys.
inline constexpr const char* kPasskeysHeader = "Passkeys";
inline constexpr const char* kPasskeysText =
    "The passkeys that sign in to this sync account. Remove one that should no longer sign in, "
    "such as one on a computer you no longer use.";
inline constexpr const char* kNoPasskeys =
    "This account has no passkeys. To sign in another computer, press \u201CAdd a Passkey for "
    "Another Computer\u201D above and type its code there.";
// A passkey's name: the device it was made on, or the start of its id.
inline constexpr const char* kPasskeyFrom = "Passkey from ";
inline constexpr const char* kPasskeyNamed = "Passkey ";
inline constexpr const char* kPasskeyMade = "Made ";
inline constexpr const char* kPasskeyLastUsed = "Last used ";
inline constexpr const char* kPasskeyNeverUsed = "Not used to sign in since it was made";
inline constexpr const char* kPasskeyCodeOf = "Made with the code of ";
inline constexpr const char* kPasskeyNoCode = "Made without another computer\u2019s code";
inline constexpr const char* kPasskeySignedIn = "This computer signed in with it";
inline constexpr const char* kRemovePasskey = "Remove Passkey";
inline constexpr const char* kRemovePasskeyTitle = "Remove this passkey?";
inline constexpr const char* kRemovePasskeyMessage =
    "It will no longer sign in to this sync account. Computers signed in now stay connected, "
    "and no notes are removed.";
inline constexpr const char* kRemovePasskeyCurrent =
    "This computer signed in with this passkey. It stays connected, but to sign in here again "
    "you will need another passkey of the account, a code from \u201CAdd a Passkey for Another "
    "Computer\u201D on a connected computer, or the recovery key.";
inline constexpr const char* kRemovePasskeyLast =
    "It is the account\u2019s last passkey: until a connected computer adds one with \u201CAdd a "
    "Passkey for Another Computer\u201D, no computer can sign in with a passkey. Computers can "
    "still join with the 24-word recovery key.";
inline constexpr const char* kReplaceTitle = "Replace your recovery key?";
inline constexpr const char* kCreateNewKey = "Create New Recovery Key";
inline constexpr const char* kReplaceMessage =
    "Save the new 24 words before activating them. Once activated, the old words cannot recover "
    "this account.";
inline constexpr const char* kSignOutTitle = "Sign out of sync?";
inline constexpr const char* kSignOutMessage =
    "Your local notes and pending changes are kept. Sync stops and this device\u2019s saved "
    "account keys are removed. You need a connected device or the recovery key to reconnect. "
    "Remote notes and passkeys are not deleted.";

// The recovery library and protected notes.
inline constexpr const char* kRecoveryLibraryHeader = "Recovery Library";
inline constexpr const char* kRecoveryLibraryText =
    "This separate library preserves your original and its pending sync history. Sign in and "
    "enter both note passwords when asked to reconcile protected notes.";
inline constexpr const char* kReturnToOriginal = "Return to Original Library";
inline constexpr const char* kReconcileHeader = "Reconcile Different Note Vaults";
inline constexpr const char* kReconcileText =
    "Create a verified separate copy. Your original library, published ancestors and pending "
    "changes stay intact. The new library requires its own sync sign-in and note-password "
    "authorization.";
inline constexpr const char* kCreateCopy = "Create Separate Recovery Library";
inline constexpr const char* kOpenCopy = "Open Verified Recovery Library";
inline constexpr const char* kCopyTitle = "Create a separate recovery library?";
inline constexpr const char* kCopyAction = "Pause Sync and Create Verified Copy";
inline constexpr const char* kCopyMessage =
    "Your original library and every pending change remain on this device. A verified backup "
    "and a new local library use additional storage. Nothing is deleted or uploaded by creating "
    "the copy.";
inline constexpr const char* kOriginalTitle = "Return to your original library?";
inline constexpr const char* kOriginalAction = "Pause Sync and Open Original";
inline constexpr const char* kOriginalMessage =
    "The recovery library stays on this device. Your original library reopens with sync paused, "
    "keeping its pending changes and published history.";
inline constexpr const char* kProtectedHeader = "Protected Note Changes";
inline constexpr const char* kProtectedText =
    "Enter your note password to merge encrypted edits. Conflicting versions are kept as "
    "separate protected notes.";
inline constexpr const char* kCurrentPassword = "Current password on this device";
// The same field on a computer whose notes password came by sync and was never typed here.
inline constexpr const char* kCurrentReceivedPassword = "Your current note password";
inline constexpr const char* kNewPassword = "New password, if changed on another device";
inline constexpr const char* kResolve = "Resolve Protected Changes";
// The same section before a protected library's first sync.
inline constexpr const char* kProtectedFirstText =
    "This library has protected notes. Enter your note password to sync them with the rest; "
    "they stay encrypted.";
inline constexpr const char* kSyncProtected = "Sync Protected Notes";
// What a person can do about a held change: send this computer's own version over it, or let
// it go where this computer has none or its own item takes its place.
inline constexpr const char* kSendLocalVersion = "Send This Computer's Version";
inline constexpr const char* kKeepSeparate = "Keep as a Separate Note";
inline constexpr const char* kSetAsideHeld = "Set the Other Version Aside";

// What sync itself reports in the tab: its status, its failures and the changes it holds.
inline constexpr const char* kUnnamedDevice = "Unnamed device";
inline constexpr const char* kUpToDate = "All notes are up to date";
inline constexpr const char* kReplacedNotice =
    "The recovery key was replaced on another device. Use the newest 24 words for account "
    "recovery.";
// A sign-in the service refused for an identity the account removed: a new one replaced it.
inline constexpr const char* kRejoinAsNewComputer =
    "This computer had been removed from the account, so it joins again as a new computer. "
    "Sign in again, then connect it with the six words from another computer.";
// A new account refused: the setup code is not the installation's, or the server takes no
// accounts after its first.
inline constexpr const char* kSetupCodeRefused =
    "That setup code is not right. Use the code that the server's setup-code command shows, or "
    "make a new one with setup-code --renew.";
inline constexpr const char* kRegistrationClosed =
    "This server takes no new accounts. Sign in with a passkey of its account instead, or "
    "start the server with --open-registration.";
// The service refuses this device: it was removed from the account on another device.
inline constexpr const char* kRemovedFromAccount =
    "This computer was removed from the sync account. Sign in again with your passkey to "
    "reconnect this device.";
// The service takes no changes from this computer and refused its certificate presented
// again: its proof of the account's keys is not the one the service holds.
inline constexpr const char* kCertificateRefused =
    "The sync server no longer accepts this computer's proof that it holds the account's keys, "
    "so it takes no changes from here. Your changes are saved here. Sign out of sync on this "
    "computer, sign in again and approve it from a connected computer with the six words, or "
    "recover the account with its 24 recovery words.";
// The account's keys were stored before envelopes were signed: the service takes their first
// signature only from a computer that proves the recovery key.
inline constexpr const char* kConfirmKeysWithWords =
    "To confirm this account's keys on the updated sync server, choose Use recovery key and "
    "enter your 24 recovery words.";
// The service answered that it no longer serves this build: only an update mends it.
inline constexpr const char* kUpdateThisApp = "Update Kivo Notes on this computer";
inline constexpr const char* kUpdateThisAppMessage =
    "The sync server runs a newer version than this Kivo Notes works with. Update Kivo Notes "
    "on this computer, then sync again. Your changes are kept here until then.";
// A request the service no longer holds open: the new device ended it, or it expired.
inline constexpr const char* kRequestEnded =
    "This request has ended on the new device. Choose Request Approval Again there, then "
    "compare with its new request here.";
// The key errors as a person reads them; the case's name goes to the log only.
inline constexpr const char* kRecoveryKeyRefused =
    "That recovery key does not unlock this account. Check all 24 words.";
inline constexpr const char* kTransferExpired =
    "This connection request has expired. Choose Request Approval Again on the new device, "
    "then connect it with its new request.";
inline constexpr const char* kTransferForAnotherDevice =
    "The sync key that arrived was meant for another device, so it was not used. Choose "
    "Request Approval Again on the new device.";
inline constexpr const char* kTransferNotOfThisAccount =
    "The sync key that arrived does not fit this account, so it was not used. Choose Request "
    "Approval Again on the new device.";
inline constexpr const char* kEnvelopeUnsigned =
    "The sync server holds an account key that this account did not sign, so this computer "
    "does not use it. Your changes are saved here.";
inline constexpr const char* kEnvelopeOlder =
    "The sync server sent an older account key than one this computer already checked, so "
    "this computer does not use it. Your changes are saved here.";
// The library's database failed: the database's own words and its statement go to the log.
inline constexpr const char* kDatabaseFailed =
    "This library's database could not be used, so sync stopped. Your notes are kept here; "
    "try again, or quit and reopen Kivo Notes if it goes on.";
// Data of the wrong shape: the key it lacked goes to the log only.
inline constexpr const char* kSyncDataUnreadable =
    "Some sync data could not be read. Your changes are saved here.";
// An error of no sentence of its own, such as a library's: its words go to the log only.
inline constexpr const char* kNotCompleted = "The operation could not be completed.";
// A connection that failed: the library's own words go to the log only.
inline constexpr const char* kServerUnreachable =
    "The sync server could not be reached. Your changes are saved here, and sync tries again.";
inline constexpr const char* kUntrustedServer =
    "The sync server's certificate is not trusted by this computer. Your changes are saved "
    "here.";
inline constexpr const char* kDifferentVaults =
    "The published libraries use different note-password encryption keys. Create a separate "
    "recovery library to reconcile safely; the original and pending changes are kept.";
// The ends of the lines that say why a pulled change waits, after what it is of.
inline constexpr const char* kHeldUnreadable =
    " waits: the copy the sync service sent could not be read. It is asked for again at every "
    "sync.";
inline constexpr const char* kSentOverUnreadable =
    " was sent from this computer over the sync service's copy, which could not be read.";
inline constexpr const char* kSentOverOlder =
    " was sent from this computer over an older version the sync service gave as the newest.";
inline constexpr const char* kHeldCollision =
    " waits: another item on this computer already takes its place (the same name, or the "
    "same link), so it was not applied. Set the other version aside to keep this "
    "computer\u2019s item.";
inline constexpr const char* kHeldOtherNotesKey =
    " waits: this computer\u2019s locked notes use a notes key other than the account\u2019s. "
    "Unlock the notes locked on this computer and sync again, then lock them again with the "
    "account\u2019s notes password.";
inline constexpr const char* kHeldOtherNotesPassword =
    " waits: it is locked with a notes password other than this computer\u2019s, so it cannot "
    "be opened here. If the notes password was changed on another computer, enter it under "
    "Protected Note Changes; the rest syncs meanwhile, and it is applied once it opens here.";
// The account's notes password that failed its check against the notes locked here.
inline constexpr const char* kHeldNotesPasswordCheck =
    " waits: the account\u2019s notes password did not pass its check against the notes locked "
    "on this computer, and this computer\u2019s own password is never sent over it. Enter the "
    "account\u2019s notes password under Protected Note Changes.";
// The lines of a lock or unlock here that is not finished yet: after the note, what it waits
// to finish, then why.
inline constexpr const char* kLockWaits = " waits to finish its lock on this computer: ";
inline constexpr const char* kUnlockWaits = " waits to finish its unlock on this computer: ";
inline constexpr const char* kWaitsForEdits =
    "edits not yet saved here hold it up, and its changes wait meanwhile. Close the notes you "
    "are editing; the next sync finishes it.";
inline constexpr const char* kWaitsForWork =
    "other work here still uses its files, and its changes wait meanwhile. Every sync tries "
    "again; if it stays, quit and reopen Kivo Notes.";
inline constexpr const char* kWaitsForSpace =
    "the disk is full, and its changes wait meanwhile. Free some space on this computer; the "
    "next sync finishes it.";
inline constexpr const char* kWaitsForBackups =
    "the library\u2019s Backups folder cannot be written, and its changes wait meanwhile. Make "
    "the Backups folder writable; the next sync finishes it.";
// A pulled change that waits for the notes password while the rest syncs.
inline constexpr const char* kWaitsForNotePassword =
    " waits for your note password; the other changes sync meanwhile. Enter it under "
    "Protected Note Changes.";
inline constexpr const char* kPasswordChangeWaits =
    "A change of the note password made on another computer";
inline constexpr const char* kHeldUnmoved =
    " waits: the sync service turned this computer\u2019s change of it down again, and syncing "
    "again does not settle it. Sync tries again less often until something changes.";
inline constexpr const char* kHeldWaitsForAnother =
    " waits: it needs another item that has not come, or that waits for it in turn, so syncing "
    "again does not settle it. Keep this computer\u2019s version or set the other one aside; "
    "the rest syncs meanwhile.";
inline constexpr const char* kHeldWaitsForPictureGone =
    " waits: it needs a picture that is no longer on this computer, and no computer sends that "
    "picture again, so syncing again does not settle it. Set the other version aside to keep "
    "this computer\u2019s; the rest syncs meanwhile.";
inline constexpr const char* kSentOverWaiting =
    " was sent from this computer over the sync service\u2019s version, which waited here for "
    "another item.";
inline constexpr const char* kHeldOlderVersion =
    " waits: the sync service sent an older version of it as the newest, which was not "
    "applied.";
// A server older than this build, found before an account was made on it.
inline constexpr const char* kUpdateServerFirst =
    "Update the sync server first. It runs an earlier version than this Kivo Notes needs; "
    "nothing was created on it.";
// Recovery words that do not make a recovery key.
inline constexpr const char* kCheckWords = "Check all 24 recovery words and their order.";
// The disk, or the person's quota, is full.
inline constexpr const char* kDiskFull =
    "The disk is full, so sync cannot save what it receives and sends. Free some space; sync "
    "goes on by itself.";
// The status once a recovery library was made.
inline constexpr const char* kRecoveryLibraryReady =
    "Verified recovery library is ready. The original is kept and sync is paused.";

}  // namespace kivo::sync_settings_texts
