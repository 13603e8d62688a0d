// How a failure of sync is told: what an automatic run does next, the Sync tab's sentences and
// the log's words for it.

#include <errno.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <system_error>
#include <utility>

#include "crypto/crypto_error.h"
#include "crypto/note_privacy_error.h"
#include "db/database_error.h"
#include "foundation/durable_file.h"
#include "foundation/error_type_name.h"
#include "http/https_client.h"
#include "sync/account_key_error.h"
#include "syncui/sync_controller.h"
#include "syncui/sync_controller_support.h"
#include "syncui/sync_settings_texts.h"

namespace kivo {

using namespace sync_controller_support;
namespace t = sync_settings_texts;

namespace {

// The service refused this computer's request for its clock, which signing in again would not
// mend.
bool clockOff(const SyncHTTPError& e) {
  return e.kind() == SyncHTTPError::Kind::server && e.code() == "clock_skew";
}

// A refusal of this device's sign-in as such: its session is gone or the device was removed.
bool signInRefused(const SyncHTTPError& e) {
  return e.kind() == SyncHTTPError::Kind::authenticationRequired ||
         (e.kind() == SyncHTTPError::Kind::server && e.status() == 401 && !clockOff(e));
}

// By how much this computer's clock is off from the service's time, in whole minutes.
std::string clockOffText(const SyncHTTPError& e) {
  if (!e.serverTime())
    return "This computer's clock is off. Turn on automatic date and time, then try again.";
  const std::int64_t now = millisecondsSince1970(std::chrono::system_clock::now());
  const std::int64_t off = now - *e.serverTime();
  const std::int64_t minutes = std::max<std::int64_t>(1, (std::llabs(off) + 30'000) / 60'000);
  return "This computer's clock is off by " + std::to_string(minutes) +
         (minutes == 1 ? " minute" : " minutes") + " (it is " + (off > 0 ? "ahead" : "behind") +
         "). Turn on automatic date and time, then try again.";
}

// Removing a device ends its sessions, so the service answers a removed device's token as one
// it does not know, or, while the session lingers, says that it was removed.
bool deviceRemoved(const SyncHTTPError& e) {
  return e.answered(401, "invalid_token") || e.answered(401, "device_revoked");
}

// What a key error tells a person, a transfer's envelope of another account among them.
const char* keyErrorText(AccountKeyError::Kind kind) {
  using Kind = AccountKeyError::Kind;
  switch (kind) {
    case Kind::invalidRecoveryKey:
      return t::kRecoveryKeyRefused;
    case Kind::invalidEnvelope:
      return t::kTransferNotOfThisAccount;
    case Kind::expiredTransfer:
      return t::kTransferExpired;
    case Kind::wrongRecipient:
      return t::kTransferForAnotherDevice;
    case Kind::unsignedEnvelope:
      return t::kEnvelopeUnsigned;
    case Kind::staleEnvelope:
      return t::kEnvelopeOlder;
  }
  return t::kNotCompleted;
}

}  // namespace

bool SyncController::diskFull(const std::exception_ptr& error) noexcept {
  const auto full = [](int code) { return code == ENOSPC || code == EDQUOT; };
  try {
    std::rethrow_exception(error);
  } catch (const FileError& e) {
    return full(e.code());
  } catch (const std::system_error& e) {
    return full(e.code().value()) && e.code().category() == std::generic_category();
  } catch (const DatabaseError& e) {
    return e.code() == SQLITE_FULL;
  } catch (...) {
    return false;
  }
}

std::string SyncController::describeForLog(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const FirstSyncBackupError& e) {
    return "FirstSyncBackupError: " + e.cause();
  } catch (const std::exception& e) {
    return errorTypeName(e) + ": " + e.what();
  } catch (...) {
    return "an error of no known type";
  }
}

SyncController::AutomaticFailure SyncController::automaticFailure(const std::exception_ptr& error) {
  const std::string retrying = "Sync will retry automatically";
  const std::string savedHere = "Changes are saved here. Sync will retry automatically.";
  const std::string attention = "Sync needs attention";
  // Retrying at once cannot mend these: the next look is the slow one, and the person is told
  // what to do meanwhile.
  const auto needsThePerson = [&](std::string sentence) {
    return AutomaticFailure{attention, AutomaticSyncOutcome::blocked(), false, false,
                            std::move(sentence)};
  };
  try {
    std::rethrow_exception(error);
  } catch (const Cancelled&) {
    return {std::nullopt, AutomaticSyncOutcome::later(), false};
  } catch (const SyncHTTPError& e) {
    using Kind = SyncHTTPError::Kind;
    if (clockOff(e))
      return {"This computer's clock is off", AutomaticSyncOutcome::retry(std::nullopt), false};
    if (appOutdated(e))
      return {.status = t::kUpdateThisApp,
              .outcome = AutomaticSyncOutcome::blocked(),
              .errorMessage = t::kUpdateThisAppMessage,
              .outdated = true};
    if (signInRefused(e))
      return {"Sign in again to reconnect sync", AutomaticSyncOutcome::blocked(), true,
              deviceRemoved(e)};
    if (certificateRefused(e)) return needsThePerson(t::kCertificateRefused);
    if (e.kind() == Kind::server && e.status() == 429)
      return {"Sync will retry when the service is ready",
              AutomaticSyncOutcome::retry(e.retryAfter()), false};
    if (e.kind() == Kind::server)
      return {retrying, AutomaticSyncOutcome::retry(e.retryAfter()), false};
    return {savedHere, AutomaticSyncOutcome::retry(std::nullopt), false};
  } catch (const SyncKeyringError& e) {
    return needsThePerson(e.what());
  } catch (const FirstSyncBackupError& e) {
    if (e.retrying())
      return {savedHere, AutomaticSyncOutcome::retry(std::nullopt), false, false, e.what()};
    return needsThePerson(e.what());
  } catch (const HttpsError& e) {
    // Nobody took the connection, or it closed unanswered: the server is down or restarting.
    const bool unanswered =
        e.kind() == HttpsError::Kind::failed || e.kind() == HttpsError::Kind::answerLost;
    return {
        savedHere,
        unanswered ? AutomaticSyncOutcome::unanswered() : AutomaticSyncOutcome::retry(std::nullopt),
        false};
  } catch (...) {
    if (diskFull(error)) return needsThePerson(t::kDiskFull);
    return {savedHere, AutomaticSyncOutcome::retry(std::nullopt), false};
  }
}

SyncController::FailureTexts SyncController::failureTexts(const std::exception_ptr& error) {
  const std::string attention = "Sync needs attention";
  try {
    std::rethrow_exception(error);
  } catch (const Cancelled&) {
    return {"Sync cancelled", std::nullopt};
  } catch (const SyncNotePasswordError&) {
    return {attention, t::kDifferentVaults};
  } catch (const SyncHTTPError& e) {
    if (clockOff(e)) return {attention, clockOffText(e)};
    if (appOutdated(e)) return {t::kUpdateThisApp, t::kUpdateThisAppMessage};
    if (e.answered(403, "device_revoked")) return {attention, t::kRejoinAsNewComputer};
    if (deviceRemoved(e)) return {attention, t::kRemovedFromAccount};
    if (e.answered(403, "provisioning_required")) return {attention, t::kSetupCodeRefused};
    if (certificateRefused(e)) return {attention, t::kCertificateRefused};
    if (e.answered(403, "registration_closed")) return {attention, t::kRegistrationClosed};
    if (signInRefused(e))
      return {attention, "Sign in again with your passkey to reconnect this device."};
    if (e.kind() == SyncHTTPError::Kind::server && e.status() == 429)
      return {attention,
              "The sync service is busy. Your changes are saved here; try again shortly."};
    // A connection request the service no longer holds.
    if (e.answered(410, "transfer_expired")) return {attention, t::kTransferExpired};
    if (e.answered(404, "transfer_not_found")) return {attention, t::kRequestEnded};
    return {attention, std::string(e.what())};
  } catch (const HttpsError& e) {
    // The connection library's own words stay in the log.
    if (e.kind() == HttpsError::Kind::untrustedCertificate) return {attention, t::kUntrustedServer};
    return {attention, t::kServerUnreachable};
  } catch (const AccountKeyError& e) {
    // An envelope that does not open with typed words is the words' fault.
    if (e.kind() == AccountKeyError::Kind::invalidEnvelope)
      return {attention, t::kRecoveryKeyRefused};
    return {attention, keyErrorText(e.kind())};
  } catch (const CryptoError& e) {
    if (e.kind() == CryptoError::Kind::wrongPassword)
      return {attention,
              "That note password did not unlock the protected notes. Please try again."};
    return {attention, std::string(e.what())};
  } catch (const NotePrivacyError& e) {
    if (e.kind() == NotePrivacyError::Kind::accessRevoked)
      return {attention,
              "Protected-note access ended. Enter your note password again to continue."};
    return {attention, std::string(e.what())};
  } catch (const AppEnvironment::JournalRecoverySyncBlock& e) {
    return {attention, std::string(e.what())};
  } catch (const SyncDecodingError&) {
    return {attention, t::kSyncDataUnreadable};
  } catch (const DatabaseError&) {
    return {attention, diskFull(error) ? t::kDiskFull : t::kDatabaseFailed};
  } catch (const Error& e) {
    return {attention, std::string(e.what())};
  } catch (...) {
    // A library's own words, or none: the log keeps them.
    if (diskFull(error)) return {attention, t::kDiskFull};
    return {attention, t::kNotCompleted};
  }
}

std::string SyncController::pairingFailureText(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const AccountKeyError& e) {
    return keyErrorText(e.kind());
  } catch (...) {
    return failureTexts(error).errorMessage.value_or(t::kNotCompleted);
  }
}

void SyncController::reportFailure(const std::exception_ptr& error) {
  const FailureTexts texts = failureTexts(error);
  bool signInLost = false;
  bool removed = false;
  bool outdated = false;
  bool differentVaults = false;
  bool cancelled = false;
  try {
    std::rethrow_exception(error);
  } catch (const Cancelled&) {
    cancelled = true;
  } catch (const SyncHTTPError& e) {
    signInLost = signInRefused(e);
    removed = deviceRemoved(e);
    outdated = appOutdated(e);
  } catch (const SyncNotePasswordError&) {
    differentVaults = true;
  } catch (...) {
  }
  // A sign-in or recovery that failed half way starts over with a new enrollment.
  if (!cancelled) {
    if (auto enrollment = onMain([&] { return std::exchange(enrollment_, nullptr); }))
      enrollment->close();
  }
  if (signInLost) closeEngine();
  // Texts of errors never carry secrets: the log names the cause as well as what was shown.
  if (!cancelled) {
    const std::string at = onMain([&] { return status_; });
    syncLog().error("sync operation failed (at \"" + at + "\"): " + describeForLog(error));
  }
  syncLog().notice("sync operation failed: " + texts.status);
  onMain([&] {
    if (differentVaults) assign(needsSeparateLibrary_, true, Property::needsSeparateLibrary);
    if (signInLost) assign(ready_, false, Property::ready);
    if (removed) removed_ = true;
    if (outdated) outdated_ = true;
    if (texts.errorMessage) assign(errorMessage_, texts.errorMessage, Property::errorMessage);
    assign(status_, texts.status, Property::status);
  });
}

}  // namespace kivo
