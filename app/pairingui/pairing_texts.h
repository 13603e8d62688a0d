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
inline constexpr const char* kQRLabel = "Pairing QR code. Copy Pairing Code is also available.";
inline constexpr const char* kCopyCode = "Copy Pairing Code";
inline constexpr const char* kExpiresPrefix = "Expires ";

}  // namespace kivo::pairing_texts
