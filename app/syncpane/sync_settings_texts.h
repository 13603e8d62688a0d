/*
 * Holds the English wording for sync as constants: labels, titles, explanations, and fragments
 * that are joined with a value such as a name or a code. Each constant points to a literal that
 * lives for the whole run, and inline makes it one object for all files that include the header.
 * Some texts quote a button's label or state a number in words, so changing one constant can leave
 * another wrong. The sync controller reaches this namespace through a short alias and compares its
 * status and device names with such texts by content, so wording can also take part in decisions.
 */
#pragma once

namespace kivo::sync_settings_texts {

// What the Sync tab says, in one place.
inline constexpr const char* kSyncOff = "Sync is off for this library copy";
// Opens a parenthesis that kLaunchFolderEnd closes, so the pieces are edited together. One folder
// reads as start, folder, end; kLaunchFolderOr goes between two, as in "(A or B). Edits are
// saved".
inline constexpr const char* kLaunchFolderStart =
    "Kivo Notes was started with a library folder chosen at launch (";
inline constexpr const char* kLaunchFolderOr = " or ";
// In the controller a policy other than enabled gives this result: requireCredentialStore and
// connect throw before a saved connection is read or a transport is built, and runAction returns
// without running its operation.
inline constexpr const char* kLaunchFolderEnd =
    "). Edits are saved in that folder only. Nothing is sent to or received from your sync "
    "account, and no sign-in or saved connection is used.";
inline constexpr const char* kQuitToSync =
    "To sync your own library, quit and open Kivo Notes without a launch folder.";

inline constexpr const char* kServerHeader = "Sync Server";
// Ends in a line break so that the address added after it stands on its own line and can be copied
// whole.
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
// Does more than lift the pause: setPaused(false) also starts a sync, and reconnects first when
// the account's keys are not settled yet.
inline constexpr const char* kResume = "Resume Sync";
inline constexpr const char* kSyncHeader = "Sync";
inline constexpr const char* kPause = "Pause Sync";
inline constexpr const char* kSyncNow = "Sync Now";
// The pause also outlasts a restart, because the controller stores it in its defaults and reads it
// back when it is built.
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
// kPasskeyCodeBefore quotes this label to say which button to press on the other computer, so both
// change together.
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
// The number 24 is also written out in kWordsLabel, kSaveKeyText, kSavedAll, kReplaceFootnote,
// kReplaceMessage and kRemovePasskeyLast. A key of another length would need all of them changed.
inline constexpr const char* kEnterWords = "Enter the 24 words in order, separated by spaces.";
inline constexpr const char* kWordsLabel = "24-word recovery key";
inline constexpr const char* kUnlock = "Unlock Sync";
inline constexpr const char* kSaveKeyHeader = "Save Your Recovery Key";
// Quotes the label of kAddPasskey, as kNoPasskeys, kRemovePasskeyCurrent and kRemovePasskeyLast
// do. A new label has to reach all four texts.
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
// Begins with the full stop that ends the sentence of kPasskeyCodeBefore, so the code goes
// directly between the two: a code 1234 reads "page: 1234. It works once". The five minutes are
// wording alone; nothing in this header sets that limit.
inline constexpr const char* kPasskeyCodeAfter =
    ". It works once, for five minutes. Then connect that computer with the six words.";
inline constexpr const char* kThisDevice = "This device";
// The trailing space is part of the text, because a value follows directly. The same holds for
// kRemovePrefix, kPasskeyFrom, kPasskeyNamed, kPasskeyMade, kPasskeyLastUsed and kPasskeyCodeOf.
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
// The word "above" ties this text to the layout: the button labelled by kAddPasskey has to come
// before the place where this is shown.
inline constexpr const char* kNoPasskeys =
    "This account has no passkeys. To sign in another computer, press \u201CAdd a Passkey for "
    "Another Computer\u201D above and type its code there.";
// A passkey's name: the device it was made on, or the start of its id.
inline constexpr const char* kPasskeyFrom = "Passkey from ";
inline constexpr const char* kPasskeyNamed = "Passkey ";
inline constexpr const char* kPasskeyMade = "Made ";
inline constexpr const char* kPasskeyLastUsed = "Last used ";
// Fits a passkey whose last use is empty, which is how fetchDevices leaves it when the service
// reports none.
inline constexpr const char* kPasskeyNeverUsed = "Not used to sign in since it was made";
inline constexpr const char* kPasskeyCodeOf = "Made with the code of ";
// Fits a passkey with no code device at all. One whose code device has an id that is not in the
// device list still gets the unnamed-device text from fetchDevices, so it belongs with
// kPasskeyCodeOf instead.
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
// Can apply together with kRemovePasskeyCurrent, since the account's last passkey may also be the
// one this computer signed in with. It opens with "It", so it needs a sentence about the passkey
// before it.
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
// Has to stay true to SyncController::signOut, which clears the account from the keyring and
// resets the sync state but touches neither the notes nor the queue of pending changes.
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
// An empty field is a valid answer: resolveProtectedChanges then uses the current password in both
// places.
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
// keepAsSeparateNote copies this computer's text into a new note before it sets the held version
// aside, and skips both for a note that is missing or locked.
inline constexpr const char* kKeepSeparate = "Keep as a Separate Note";
inline constexpr const char* kSetAsideHeld = "Set the Other Version Aside";

}  // namespace kivo::sync_settings_texts
