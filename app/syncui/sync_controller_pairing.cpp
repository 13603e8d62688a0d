/*
 * Moves the account keys from a connected device to a new one, for both ends of the transfer. The
 * new device opens a transfer, polls in rounds for a challenge and then a package, stores the
 * opened keys as pending and takes them into use on confirmation. The connected device lists open
 * requests, prepares a challenge so that both screens can show the same words, and offers the
 * package once the user approves. Shared members are read and changed on the main thread through
 * onMain, while requests and key work run off it; code that comes back to the main thread
 * therefore checks whether its task or transfer is still the current one.
 */
#include <algorithm>
#include <chrono>
#include <stop_token>
#include <tuple>
#include <utility>
#include <variant>

#include "crypto/curve25519.h"
#include "foundation/collapse_whitespace.h"
#include "foundation/log.h"
#include "sync/account_key_error.h"
#include "sync/sync_keyring.h"
#include "sync/sync_queue.h"
#include "syncui/sync_controller.h"
#include "syncui/sync_controller_support.h"
#include "syncui/sync_settings_texts.h"
#include "syncwire/sync_wire.h"

namespace kivo {

using namespace sync_controller_support;
namespace t = sync_settings_texts;

namespace {

// Counted from the end of a round that found no package, so rounds never overlap, however long a
// request takes.
constexpr auto kReceivingPause = std::chrono::seconds(3);

}  // namespace

// The private key lives here only: a transfer cannot outlast its task, nor the process.
struct SyncController::ReceivingTask {
  SyncTransferInvitation invitation;
  std::shared_ptr<HTTPSyncTransport> transport;
  // Needed twice after the opening: to derive the words from the challenge and to open the
  // package. Both need the private half of the public key that startTransfer sent.
  X25519PrivateKey key;
  std::stop_source stop;
  // Main thread only: the pause between rounds, and whether it is the one that runs now.
  Timer pause;
  bool pausing = false;
};

// ---- receiving the key on the new device

void SyncController::receiveSyncKeyIfIdle(std::function<void()> done) {
  // Starts nothing while an invitation, a pending pairing or a task exists, but still calls done.
  // An invitation left by a failed transfer counts too, so cancelPairing has to clear it before a
  // new transfer can open.
  auto finish = [done = std::move(done)] {
    if (done) done();
  };
  if (policy_ != SyncLaunchPolicy::enabled || !available_) return finish();
  if (receivingInvitation_ || pendingPairing_ || receivingTask_) return finish();
  runAction([this] { performReceiveSyncKey(); }, std::move(finish));
}

void SyncController::performReceiveSyncKey() {
  onMain([&] {
    if (ready_ || pendingPairing_) throw SyncKeyringError::invalidState();
  });
  auto store = requireCredentialStore();
  if (store->account()) throw SyncKeyringError::invalidState();
  // Received keys are never combined with a library that synced with another account; one
  // that synced with this account (a computer the account removed, signed in again) takes them
  // as it would take the recovery key's.
  if (libraryHasSyncRows()) {
    const auto credentials = store->credentials();
    // Missing credentials refuse as well: without an account id there is nothing to compare the
    // library's bound account with.
    if (!credentials || SyncQueue(environment_.database()).boundAccount() != credentials->accountId)
      throw SyncKeyringError::invalidState();
  }
  connect();
  auto transport = onMain([&] { return transport_; });
  if (!transport) throw SyncHTTPError::authenticationRequired();
  // A fresh pair for each transfer. Only the public half goes to the transport; the private half
  // moves into the task below.
  X25519PrivateKey key = X25519PrivateKey::generate();
  const SyncTransferInvitation invitation = transport->startTransfer(key.publicKey());
  // One step on the main thread replaces what an earlier transfer left and installs the new task,
  // so no observer sees a new invitation beside old words.
  onMain([&] {
    assign(receivingInvitation_, invitation, Property::receivingInvitation);
    receivingChallenge_.reset();
    receivingWords_.reset();
    assign(receivingVerificationWords_, std::nullopt, Property::receivingVerificationWords);
    assign(status_, std::string("Approve this device in Kivo Notes on your connected device"),
           Property::status);
    auto task = std::make_shared<ReceivingTask>(
        ReceivingTask{invitation, transport, std::move(key), {}, {}, false});
    receivingTask_ = task;
    observers_.notify(Property::receiving);
    // Runs once this operation has returned, so `busy` covers only the opening.
    thread_->post([this, task, alive = alive_] {
      if (!alive.expired()) pollForSyncKey(task);
    });
  });
  syncLog().notice("opened a key transfer " + invitation.transferId);
}

// Runs one round on the controller's thread. A round without a package schedules the next and
// returns early, leaving the task current; success, failure and a stop all fall through to
// endReceiving at the bottom.
void SyncController::pollForSyncKey(std::shared_ptr<ReceivingTask> task) {
  const auto stopIfCancelled = [&] {
    if (task->stop.stop_requested()) throw Cancelled();
  };
  try {
    stopIfCancelled();
    // Checked anew in each round, since time passes between them. An exception here ends the
    // polling and is reported like any other failure of the round.
    task->invitation.validate(environment_.clock().now());
    // The challenge is kept across rounds, so once it has come it is not fetched again and the
    // words on screen stay the same.
    if (!onMain([&] { return receivingChallenge_.has_value(); })) {
      if (const auto challenge = task->transport->transferChallenge(task->invitation)) {
        const std::string words =
            AccountKeys::challengeWords(*challenge, task->key, environment_.clock().now());
        // The request above may have taken a while; a stop asked for meanwhile must not bring
        // words onto the screen.
        stopIfCancelled();
        onMain([&] {
          receivingChallenge_ = *challenge;
          receivingWords_ = words;
          assign(receivingVerificationWords_,
                 secretsVisible_ ? std::optional<std::string>(words) : std::nullopt,
                 Property::receivingVerificationWords);
          assign(status_,
                 std::string("Compare the six words, then approve on your connected device"),
                 Property::status);
        });
      }
    }
    // Asked for even when no challenge has come: performSendSyncKey offers a package without
    // preparing a challenge first.
    const auto package = task->transport->receiveTransfer(task->invitation);
    if (!package) {
      onMain([&] {
        if (receivingTask_ != task) return;
        // stopReceiving leaves the task in place while a round runs, so a stop that came during
        // this round has to be completed here instead of starting another pause.
        if (task->stop.stop_requested()) return endReceiving(task);
        // Set in the same main-thread step as the timer, so stopReceiving finds either a pause it
        // can cancel or a round that will see the stop request.
        task->pausing = true;
        task->pause =
            environment_.clock().schedule(kReceivingPause, main_, [this, task, alive = alive_] {
              if (alive.expired() || receivingTask_ != task) return;
              // From here until the posted round starts, a stop no longer has a timer to cancel;
              // it only sets the request, which the round's first check turns into Cancelled.
              task->pausing = false;
              thread_->post([this, task, alive] {
                if (!alive.expired()) pollForSyncKey(task);
              });
            });
      });
      return;
    }
    // The words the user compared belong to the challenge; the package must be that one.
    const auto compared = onMain([&] { return receivingChallenge_; });
    // Without a compared challenge there is nothing to match and the package is taken as it came.
    // With one, a difference ends the transfer before any key is opened or stored.
    if (compared && !(package->challenge() == *compared))
      throw SyncProtocolError::invalidPayload(
          "the key package differs from the compared challenge");
    const SyncKeyBundle bundle = task->transport->fetchKeyBundle();
    auto [keys, words] =
        AccountKeys::openTransfer(*package, task->key, bundle.envelope, environment_.clock().now());
    stopIfCancelled();
    auto store = requireCredentialStore();
    store->savePendingAccount(keys, bundle.envelope, task->invitation.transferId, words,
                              package->expiresAt);
    // A stop at this point leaves the pending account in the store. When cancelPairing asked for
    // it, its discardPendingTransfer is queued behind this round on the same thread and removes
    // what was just saved.
    stopIfCancelled();
    const auto pending = store->pendingTransfer();
    onMain([&] {
      // The pending pairing is set and the invitation cleared in one step, so cancelPairing finds
      // a transfer id in one or the other, and receiveSyncKeyIfIdle sees no gap in which it could
      // open a second transfer.
      assign(pendingPairing_, pending, Property::pendingPairing);
      assign(receivingInvitation_, std::nullopt, Property::receivingInvitation);
      receivingChallenge_.reset();
      receivingWords_.reset();
      assign(receivingVerificationWords_, std::nullopt, Property::receivingVerificationWords);
      assign(needsRecovery_, false, Property::needsRecovery);
      assign(status_, std::string("Compare all six words on both devices"), Property::status);
    });
    syncLog().notice("received the account keys of transfer " + task->invitation.transferId);
    // The keys are already stored, so a failed acknowledgement is only logged.
    // performConfirmPairing acknowledges the same transfer again later.
    try {
      task->transport->acknowledgeTransfer(task->invitation.transferId);
    } catch (const std::exception& e) {
      syncLog().info(std::string("the transfer was not acknowledged: ") + e.what());
    }
  } catch (...) {
    const std::exception_ptr error = std::current_exception();
    // Either sign counts as a cancel: the stop flag or the exception's type. A request that fails
    // with a network error after the stop was asked for is thus not shown as a pairing failure.
    bool cancelled = task->stop.stop_requested();
    try {
      std::rethrow_exception(error);
    } catch (const Cancelled&) {
      cancelled = true;
    } catch (...) {
    }
    if (!cancelled) {
      const std::string description = pairingFailureText(error);
      syncLog().notice("pairing stopped: " + describeForLog(error));
      try {
        // The invitation stays set after a failure, and only the task ends below. That is why the
        // status asks for a cancel: until cancelPairing clears the invitation,
        // receiveSyncKeyIfIdle declines to start.
        onMain([&] {
          if (receivingTask_ != task) return;
          assign(errorMessage_, std::optional<std::string>("Pairing stopped: " + description),
                 Property::errorMessage);
          assign(status_, std::string("Cancel and try pairing again"), Property::status);
        });
      } catch (const Cancelled&) {
        return;
      }
    }
  }
  try {
    onMain([&] { endReceiving(task); });
  } catch (const Cancelled&) {
    // The controller ended meanwhile.
  }
}

void SyncController::endReceiving(const std::shared_ptr<ReceivingTask>& task) {
  // A late round may end after its task was replaced or already cleared; comparing the pointers
  // keeps it from ending a newer task.
  if (receivingTask_ != task) return;
  receivingTask_ = nullptr;
  observers_.notify(Property::receiving);
}

// Call on the main thread. During a pause no round is left to notice the request, so the timer is
// cancelled and the task ended at once. During a round only the request is made, and the round
// ends the task itself.
void SyncController::stopReceiving() {
  if (!receivingTask_) return;
  receivingTask_->stop.request_stop();
  if (receivingTask_->pausing) {
    receivingTask_->pause.cancel();
    receivingTask_ = nullptr;
    observers_.notify(Property::receiving);
  }
}

// ---- cancelling and confirming on the new device

void SyncController::cancelPairing(std::function<void()> done) {
  auto finish = [done = std::move(done)] {
    if (done) done();
  };
  if (policy_ != SyncLaunchPolicy::enabled || !available_ || busy_) return finish();
  // Set before the work is posted, so a second cancel is turned away at once. Both the failed and
  // the completed discard clear it right before calling finish, which lets the callback start a
  // new action.
  assign(busy_, true, Property::busy);
  // Read now because the posted work clears both sources before it acknowledges the transfer.
  std::optional<std::string> transferID;
  if (receivingInvitation_)
    transferID = receivingInvitation_->transferId;
  else if (pendingPairing_)
    transferID = pendingPairing_->transferID;
  stopReceiving();
  // A round in flight runs on the same thread, so it has ended before this begins.
  thread_->post([this, transferID, finish = std::move(finish)]() mutable {
    try {
      try {
        // Comes before any change to the visible state. If it fails, the invitation and the
        // pending pairing stay as they were, so the user can cancel again and requestApprovalAgain
        // can tell that the cancel did not succeed.
        requireCredentialStore()->discardPendingTransfer();
      } catch (const Cancelled&) {
        throw;
      } catch (...) {
        const std::string description = pairingFailureText(std::current_exception());
        syncLog().notice("the pending transfer was not discarded: " +
                         describeForLog(std::current_exception()));
        onMain([&] {
          assign(errorMessage_, std::optional<std::string>(description), Property::errorMessage);
          assign(busy_, false, Property::busy);
          finish();
        });
        return;
      }
      auto transport = onMain([&] {
        assign(pendingPairing_, std::nullopt, Property::pendingPairing);
        assign(receivingInvitation_, std::nullopt, Property::receivingInvitation);
        // With the pairing gone, a device that is connected but not ready still lacks its keys, so
        // recovery is offered again: connected_ true and ready_ false gives true, any other pair
        // gives false.
        assign(needsRecovery_, connected_ && !ready_, Property::needsRecovery);
        receivingChallenge_.reset();
        receivingWords_.reset();
        assign(receivingVerificationWords_, std::nullopt, Property::receivingVerificationWords);
        assign(status_, std::string("Pairing cancelled"), Property::status);
        return transport_;
      });
      syncLog().notice("pairing cancelled");
      // The local cancel is complete by now; a service that cannot be reached costs only a log
      // line.
      if (transferID && transport) {
        try {
          transport->acknowledgeTransfer(*transferID);
        } catch (const std::exception& e) {
          syncLog().info(std::string("the cancelled transfer was not acknowledged: ") + e.what());
        }
      }
      onMain([&] {
        assign(busy_, false, Property::busy);
        finish();
      });
    } catch (const Cancelled&) {
      // The controller ended meanwhile.
    }
  });
}

void SyncController::requestApprovalAgain(std::function<void()> done) {
  auto finish = [done = std::move(done)] {
    if (done) done();
  };
  if (policy_ != SyncLaunchPolicy::enabled || !available_ || busy_ || stopping_) return finish();
  // The new request starts from the cancel's callback, when the old transfer has been discarded
  // and busy_ is already false.
  cancelPairing([this, finish = std::move(finish)]() mutable {
    // A cancel that failed keeps what it could not end.
    if (receivingInvitation_ || pendingPairing_) return finish();
    receiveSyncKeyIfIdle(std::move(finish));
  });
}

void SyncController::confirmPairing(std::function<void()> done) {
  runAction([this] { performConfirmPairing(); }, std::move(done));
}

void SyncController::performConfirmPairing() {
  auto store = requireCredentialStore();
  // Read before completion, because the transfer id is still needed afterwards for the log and the
  // acknowledgement.
  const auto pending = store->pendingTransfer();
  if (!pending) throw SyncKeyringError::invalidState();
  store->completePendingTransfer();
  auto transport = onMain([&] {
    assign(pendingPairing_, std::nullopt, Property::pendingPairing);
    return transport_;
  });
  syncLog().notice("confirmed the account keys of transfer " + pending->transferID);
  if (transport) {
    try {
      transport->acknowledgeTransfer(pending->transferID);
    } catch (const std::exception& e) {
      syncLog().info(std::string("the confirmed transfer was not acknowledged: ") + e.what());
    }
  }
  // runSync returns without syncing unless ready_ is set and there is an engine, so the account
  // state is refreshed first.
  refreshAccountState();
  runSync();
}

// ---- connection requests on the connected device

void SyncController::refreshPairingRequests(std::function<void()> done) {
  auto finish = [done = std::move(done)] {
    if (done) done();
  };
  if (policy_ != SyncLaunchPolicy::enabled || !available_) return finish();
  // After the service said it serves only newer builds, nothing is asked by itself.
  if (stopping_ || !ready_ || !secretsVisible_ || !transport_ || outdated_) {
    // A list that may no longer be shown is emptied here. A refresh that is merely skipped below,
    // because of busy_ or one already running, leaves the list as it is.
    if (!pendingDeviceRequests_.empty()) {
      pendingDeviceRequests_.clear();
      observers_.notify(Property::pendingDeviceRequests);
    }
    return finish();
  }
  if (busy_ || pairingRefreshRunning_) return finish();
  pairingRefreshRunning_ = true;
  using Answer = std::variant<std::vector<SyncPendingTransferRequest>, std::exception_ptr>;
  // Kept for comparison when the answer arrives: if transport_ has been replaced by then, the
  // answer belongs to an earlier connection and is dropped.
  auto transport = transport_;
  // Not on the controller's thread: an operation started meanwhile runs alongside.
  requests_->post([this, transport, finish = std::move(finish), alive = alive_,
                   presence = main_.presence()]() mutable {
    auto answer = std::make_shared<Answer>();
    try {
      *answer = transport->pendingTransfers();
    } catch (...) {
      *answer = std::current_exception();
    }
    MainExecutor::postIfPresent(
        presence, main_, [this, transport, answer, alive, finish = std::move(finish)] {
          if (alive.expired()) return;
          // Cleared before the answer is judged, so that even an outdated answer lets the next
          // refresh run.
          pairingRefreshRunning_ = false;
          // What changed while the request was out decides whether its answer still counts.
          if (!stopping_ && ready_ && secretsVisible_ && transport_ == transport) {
            if (auto* list = std::get_if<std::vector<SyncPendingTransferRequest>>(answer.get())) {
              // A key sent whose transfer the service no longer holds open, before it expired:
              // the new device has ended it.
              if (sendingTransfer_ && !senderAwaitingConfirmation_ && !senderFinished_ &&
                  millisecondsSince1970(environment_.clock().now()) <
                      sendingTransfer_->package.expiresAt &&
                  std::none_of(list->begin(), list->end(), [&](const auto& r) {
                    return r.transferId == sendingTransfer_->package.transferId;
                  })) {
                // Reached only before the package's expiry. With expiresAt 10000, a transfer
                // missing from the list at 9999 was ended by the other side; at 10000 its absence
                // may just mean that it expired, and nothing is concluded.
                senderFinished_ = true;
                assign(errorMessage_, std::nullopt, Property::errorMessage);
                // senderFinished_ has no notification of its own here; its observers are told
                // through this property, although senderAwaitingConfirmation_ itself does not
                // change.
                observers_.notify(Property::senderAwaitingConfirmation);
              }
              if (*list != pendingDeviceRequests_) {
                pendingDeviceRequests_ = std::move(*list);
                observers_.notify(Property::pendingDeviceRequests);
              }
              assign(pairingRequestError_, std::nullopt, Property::pairingRequestError);
            } else {
              bool cancelled = false;
              try {
                std::rethrow_exception(std::get<std::exception_ptr>(*answer));
              } catch (const Cancelled&) {
                cancelled = true;
              } catch (const SyncHTTPError& e) {
                // Makes the next refresh take the early exit above, which also empties the list.
                if (appOutdated(e)) outdated_ = true;
                syncLog().notice(std::string("connection requests not refreshed: ") + e.what());
              } catch (const std::exception& e) {
                syncLog().notice(std::string("connection requests not refreshed: ") + e.what());
              } catch (...) {
              }
              if (!cancelled) {
                // Requests that could not be confirmed are not left on offer. compareRequest
                // accepts only a request that is in this list, so emptying it also blocks a
                // comparison of an old one.
                if (!pendingDeviceRequests_.empty()) {
                  pendingDeviceRequests_.clear();
                  observers_.notify(Property::pendingDeviceRequests);
                }
                assign(pairingRequestError_,
                       std::optional<std::string>(
                           "Connection requests could not be refreshed. Try again."),
                       Property::pairingRequestError);
              }
            }
          }
          finish();
        });
  });
}

void SyncController::compareRequest(const SyncPendingTransferRequest& request,
                                    std::function<void()> done) {
  // The request must equal an entry of the current list, and only one transfer is sent at a time:
  // while sendingTransfer_ is set, no other comparison starts.
  if (policy_ != SyncLaunchPolicy::enabled || !available_ || busy_ || !ready_ || !secretsVisible_ ||
      sendingTransfer_ ||
      std::find(pendingDeviceRequests_.begin(), pendingDeviceRequests_.end(), request) ==
          pendingDeviceRequests_.end()) {
    if (done) done();
    return;
  }
  runAction([this, request] { performCompareRequest(request); }, std::move(done));
}

// ---- sending the key

void SyncController::performCompareRequest(const SyncPendingTransferRequest& request) {
  auto transport = onMain([&] { return transport_; });
  if (!transport) throw SyncHTTPError::authenticationRequired();
  const auto account = requireCredentialStore()->account();
  if (!account) throw SyncHTTPError::authenticationRequired();
  const Timestamp now = environment_.clock().now();
  // Gone: the new device ended the request, or it expired. Comparing it again can never work.
  const auto ended = [&] {
    syncLog().notice("transfer " + request.transferId + " ended before its challenge: " +
                     describeForLog(std::current_exception()));
    onMain([&] {
      if (preparingTransfer_ && preparingTransfer_->package.transferId == request.transferId)
        preparingTransfer_.reset();
      dropRequest(request.transferId);
    });
    throw Error(t::kRequestEnded);
  };
  const auto expired = [](const AccountKeyError& e) {
    return e.kind() == AccountKeyError::Kind::expiredTransfer;
  };
  std::string code;
  try {
    code = request.invitation().pairingCode(services_.serviceURL, now);
  } catch (const AccountKeyError& e) {
    if (expired(e)) ended();
    throw;
  }
  // Checked before a package is made, so the keys are never wrapped for a request of another
  // account.
  if (request.accountId != account->keys.accountID) throw SyncKeyringError::accountMismatch();
  // Reads preparingTransfer_, so it must run on the main thread. Code and transfer id must both
  // match; a package prepared for another request is not reused.
  const auto kept = [&] {
    return preparingTransfer_ && preparingTransfer_->code == code &&
           preparingTransfer_->package.transferId == request.transferId;
  };
  std::optional<SendingTransfer> preparing = onMain([&] {
    return kept() ? preparingTransfer_ : std::optional<SendingTransfer>();
  });
  if (!preparing) {
    auto [package, words] =
        account->keys.makeTransfer(SyncWire::base64URLDecode(request.publicKey),
                                   request.transferId, fromMilliseconds(request.expiresAt), now);
    preparing = SendingTransfer{code, std::move(package), std::move(words)};
    // Stored before the service is asked. If prepareTransfer then fails for a passing reason, the
    // next comparison of this request reuses the package and so keeps the same words.
    onMain([&] { preparingTransfer_ = preparing; });
  }
  try {
    // Sends only the challenge. The package with the keys stays here until performApproveSending
    // offers it.
    transport->prepareTransfer(preparing->package.challenge(), account->keys);
  } catch (const SyncHTTPError& e) {
    if (e.answered(404, "transfer_not_found") || e.answered(410, "transfer_expired")) ended();
    throw;
  } catch (const AccountKeyError& e) {
    // A kept package past its expiry by this computer's clock.
    if (expired(e)) ended();
    throw;
  }
  syncLog().notice("prepared the challenge of transfer " + request.transferId);
  // The words show only for a challenge the service holds, and only while the comparison was
  // not ended meanwhile.
  onMain([&] {
    // endSending resets preparingTransfer_, so a comparison closed while the request was out stops
    // here and shows no words.
    if (!kept()) return;
    sendingTransfer_ = std::exchange(preparingTransfer_, std::nullopt);
    assign(senderAwaitingConfirmation_, true, Property::senderAwaitingConfirmation);
    assign(senderVerificationWords_,
           secretsVisible_ ? std::optional<std::string>(sendingTransfer_->words) : std::nullopt,
           Property::senderVerificationWords);
  });
}

void SyncController::sendSyncKey(const std::string& pairingCode, std::function<void()> done) {
  // Refused while a comparison awaits its answer, since a different code would replace the
  // sendingTransfer_ the user is comparing.
  if (policy_ != SyncLaunchPolicy::enabled || !available_ || senderAwaitingConfirmation_) {
    if (done) done();
    return;
  }
  runAction([this, pairingCode] { performSendSyncKey(pairingCode); }, std::move(done));
}

void SyncController::performSendSyncKey(const std::string& pairingCode) {
  // A device that is not ready gets a null transport and fails just like one that is not
  // connected.
  auto transport = onMain([&] { return ready_ ? transport_ : nullptr; });
  if (!transport) throw SyncHTTPError::authenticationRequired();
  const auto account = requireCredentialStore()->account();
  if (!account) throw SyncHTTPError::authenticationRequired();
  const Timestamp now = environment_.clock().now();
  const SyncTransferInvitation invitation = SyncTransferInvitation::parse(
      trimmed(pairingCode, isWhitespaceScalar), services_.serviceURL, now);
  if (invitation.accountId != account->keys.accountID) throw SyncKeyringError::accountMismatch();
  auto made = account->keys.makeTransfer(SyncWire::base64URLDecode(invitation.publicKey),
                                         invitation.transferId, invitation.expirationDate(), now);
  // The same code again sends the same package, so both screens keep the same words.
  const SendingTransfer sending = onMain([&] {
    if (!sendingTransfer_ || sendingTransfer_->code != pairingCode)
      sendingTransfer_ =
          SendingTransfer{pairingCode, std::move(made.first), std::move(made.second)};
    assign(senderVerificationWords_,
           secretsVisible_ ? std::optional<std::string>(sendingTransfer_->words) : std::nullopt,
           Property::senderVerificationWords);
    // Returned as a copy, so the offer below can run off the main thread while the member changes.
    return *sendingTransfer_;
  });
  transport->offerTransfer(sending.package, account->keys);
  syncLog().notice("offered the key package of transfer " + invitation.transferId);
}

// Approval needs the words on screen: without visible secrets or verification words, done is
// called and nothing is sent.
void SyncController::approveSending(std::function<void()> done) {
  if (policy_ != SyncLaunchPolicy::enabled || !available_ || !senderAwaitingConfirmation_ ||
      !secretsVisible_ || !senderVerificationWords_) {
    if (done) done();
    return;
  }
  runAction([this] { performApproveSending(); }, std::move(done));
}

void SyncController::performApproveSending() {
  auto [transport, package] = onMain([&] {
    if (!ready_ || !transport_ || !sendingTransfer_) throw SyncKeyringError::invalidState();
    // Cleared before the offer goes out. If the offer fails, sendingTransfer_ remains and
    // performRetrySending, seeing false here, offers the package again instead of preparing the
    // challenge.
    assign(senderAwaitingConfirmation_, false, Property::senderAwaitingConfirmation);
    return std::pair(transport_, sendingTransfer_->package);
  });
  const auto account = requireCredentialStore()->account();
  if (!account) throw SyncHTTPError::authenticationRequired();
  // Expired by this computer's clock, as the comparison judged it.
  HTTPSyncTransport::validateTransferPackage(package, environment_.clock().now());
  transport->offerTransfer(package, account->keys);
  syncLog().notice("offered the key package of transfer " + package.transferId);
  onMain([&] { dropRequest(package.transferId); });
}

void SyncController::dropRequest(const std::string& transferId) {
  const auto gone = std::remove_if(
      pendingDeviceRequests_.begin(), pendingDeviceRequests_.end(),
      [&](const SyncPendingTransferRequest& r) { return r.transferId == transferId; });
  // No match means no notification, so dropping a request that a refresh already removed is
  // harmless.
  if (gone == pendingDeviceRequests_.end()) return;
  pendingDeviceRequests_.erase(gone, pendingDeviceRequests_.end());
  observers_.notify(Property::pendingDeviceRequests);
}

void SyncController::retrySending(std::function<void()> done) {
  runAction([this] { performRetrySending(); }, std::move(done));
}

void SyncController::performRetrySending() {
  auto [transport, package, comparing] = onMain([&] {
    if (!ready_ || !transport_ || !sendingTransfer_) throw SyncKeyringError::invalidState();
    // The flag tells which step to repeat: true while the words are still being compared, which
    // sends the challenge; false after approval or a direct send, which offers the package. Either
    // way the same package is used, so the words do not change.
    return std::tuple(transport_, sendingTransfer_->package, senderAwaitingConfirmation_);
  });
  const auto account = requireCredentialStore()->account();
  if (!account) throw SyncHTTPError::authenticationRequired();
  HTTPSyncTransport::validateTransferPackage(package, environment_.clock().now());
  if (comparing)
    transport->prepareTransfer(package.challenge(), account->keys);
  else
    transport->offerTransfer(package, account->keys);
}

void SyncController::endSending() {
  assign(senderVerificationWords_, std::nullopt, Property::senderVerificationWords);
  sendingTransfer_.reset();
  // Also withdraws a comparison still in preparation: performCompareRequest no longer finds its
  // package and leaves without showing words.
  preparingTransfer_.reset();
  senderFinished_ = false;
  assign(senderAwaitingConfirmation_, false, Property::senderAwaitingConfirmation);
}

}  // namespace kivo
