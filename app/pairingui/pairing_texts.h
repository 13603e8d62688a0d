/*
 * Holds the wording of pairing as compile-time constants, first for the device that asks to
 * connect, then for the connected device that sends the sync key. The two groups describe one
 * procedure from both ends: compare six words in the same order, then confirm, or cancel on any
 * difference. A change to a step or to the number of words therefore has to be made in both
 * groups. The strings are plain char pointers, and several contain characters outside Latin-1, so
 * they need a UTF-8 conversion on the way to a QString.
 */
#pragma once

namespace kivo::pairing_texts {

// What the pairing sections say, in one place.
inline constexpr const char* kReceiverTitle = "Approve on Your Other Device";
inline constexpr const char* kCompareBeforeUnlock =
    "Compare all six words with the sending device. Continue only if every word matches in the "
    "same order.";
inline constexpr const char* kWordsHidden = "Verification words hidden";
inline constexpr const char* kAllSixMatch = "All six words match";
inline constexpr const char* kUnlock = "Unlock Sync on This Device";
// Spells out the way to the screen on the other device; if the app or its Sync entry is renamed,
// this instruction has to follow.
inline constexpr const char* kOpenOnConnected =
    "Open Kivo Notes → Sync on a device that already has your notes. Compare all six words on "
    "both devices, then approve sending the sync key on your connected device.";
inline constexpr const char* kCompareThere =
    "Compare all six words in the same order on your other device. Confirm the match there to "
    "send your sync key. If any word differs, cancel pairing.";
inline constexpr const char* kWaitingForApproval = "Waiting for approval";
inline constexpr const char* kOtherOptions = "Other connection options";
inline constexpr const char* kRequestAgain = "Request Approval Again";
inline constexpr const char* kCancelPairing = "Cancel Pairing";
// Names the copy button by the text of kCopyCode, so the two change together.
inline constexpr const char* kQRLabel = "Pairing QR code. Copy Pairing Code is also available.";
inline constexpr const char* kCopyCode = "Copy Pairing Code";
// Ends in a space, so the text put after it needs none of its own.
inline constexpr const char* kExpiresPrefix = "Expires ";

// The connected device.
inline constexpr const char* kRequestsTitle = "Device Connection Request";
// A passkey made in a browser stays in it: the other computer signs in with a code of this one.
inline constexpr const char* kNoRequests =
    "To connect another computer, press \u201CAdd a Passkey for Another Computer\u201D under "
    "Connected Devices and sign in there with its code. Its approval request will appear here.";
inline constexpr const char* kNewDeviceAsking = "A new device is asking to connect.";
inline constexpr const char* kCompareWithThis = "Compare With This Device";
inline constexpr const char* kRefreshRequests = "Refresh Requests";
inline constexpr const char* kRefreshFailed = "Could not refresh connection requests. Try again.";
inline constexpr const char* kConnectAnother = "Connect Another Device";
inline constexpr const char* kCompareBoth = "Compare Both Devices";
// Quotes the same passkey button as kNoRequests; both have to follow that button's label.
inline constexpr const char* kSignInOnNew =
    "On the new device, sign in with the code that \u201CAdd a Passkey for Another Computer\u201D "
    "shows in Sync on this device. Its request then appears here. Compare all six words, then "
    "approve sending the sync key there.";
inline constexpr const char* kPairingCode = "Pairing code";
inline constexpr const char* kSendSyncKey = "Send Sync Key";
inline constexpr const char* kClose = "Close";
// Says that a cancelled comparison is not resumed but needs a new request. kRestartFootnote gives
// the same rule, so the two must agree.
inline constexpr const char* kCompareBeforeSending =
    "Compare all six words with the new device, in the same order. Send your sync key only if "
    "every word matches. If any word differs, cancel this comparison and restart the request on "
    "the new device. A new request is needed to compare again.";
inline constexpr const char* kApproveAndSend = "Approve and Send Sync Key";
inline constexpr const char* kCancelComparison = "Cancel Comparison";
inline constexpr const char* kRestartFootnote =
    "After cancelling, restart the request on the new device before trying again.";
inline constexpr const char* kWaitingForNewDevice = "Waiting for confirmation on the new device.";
inline constexpr const char* kConfirmOnNewDevice =
    "Confirm the matching words on the new device to finish connecting.";
inline constexpr const char* kDoneComparing = "Done Comparing";
// The key was sent and the new device has since ended the transfer.
inline constexpr const char* kNewDeviceFinished =
    "The new device has finished with this request. If the six words matched there, it now has "
    "your sync key and syncs your notes.";
inline constexpr const char* kCouldNotComplete = "Could not complete the connection. Try again.";
inline constexpr const char* kRetryComparison = "Retry Comparison";
inline constexpr const char* kRetrySending = "Retry Sending Key";

}  // namespace kivo::pairing_texts
