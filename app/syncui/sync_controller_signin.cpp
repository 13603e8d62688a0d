/*
 * Signs this computer in with a passkey, recovers the account keys from the 24 words, replaces the
 * recovery key and manages the account's devices and passkeys. Public methods start their work
 * through runAction(), and the perform methods do the slow store and network steps there. State
 * that the main thread also uses (transport_, ready_, enrollment_, the shown properties) is read
 * and written inside onMain(). Sign-in and recovery both end in connect() and then
 * refreshAccountState(), which must come before a sync run. Failures travel as exceptions out of
 * the action.
 */
#include <algorithm>
#include <chrono>
#include <future>
#include <utility>
#include <variant>

#include "foundation/log.h"
#include "sync/account_key_error.h"
#include "sync/recovery_key.h"
#include "sync/sync_keyring.h"
#include "sync/sync_queue.h"
#include "sync/sync_recovery_rotation.h"
#include "syncui/sync_controller.h"
#include "syncui/sync_controller_support.h"
#include "syncui/sync_server_check.h"
#include "syncui/sync_settings_texts.h"
#include "syncwire/sync_wire.h"

namespace kivo {

using namespace sync_controller_support;

namespace t = sync_settings_texts;

// ---- passkey sign-in

void SyncController::signIn(bool createAccount, const std::string& setupCode,
                            std::function<void()> done) {
  if (policy_ != SyncLaunchPolicy::enabled || !available_) {
    if (done) done();
    return;
  }
  runAction([this, createAccount, setupCode] { performSignIn(createAccount, setupCode); },
            [this, done = std::move(done)]() mutable { askForKeyIfNeeded(std::move(done)); });
}

void SyncController::performSignIn(bool createAccount, const std::string& setupCode) {
  auto store = requireCredentialStore();
  // A server of an earlier build is told before anything is made on it (an account, a spent
  // setup code, a device); one that does not answer as a server at all is left to the sign-in.
  const auto [url, session] = onMain(
      [&] { return std::pair(services_.serviceURL, serverCheckSession(trustedCertificate())); });
  // Without a configured address there is nothing to ask, so the check is skipped.
  if (!url.empty() &&
      checkSyncServer(url, session).outcome == SyncServerCheck::Outcome::olderServer)
    throw Error(t::kUpdateServerFirst);
  // A computer its account removed joins again as a new one, paired as any new one.
  const bool removed = onMain([&] { return std::exchange(removed_, false); });
  // The exchange above has already reset removed_, so a retry after a failure further down takes
  // the stored identity instead of renewing it a second time.
  if (removed) {
    // What the removed identity connected goes with it.
    closeEngine();
    if (auto transport = onMain([&] { return std::exchange(transport_, nullptr); }))
      transport->close();
  }
  const SyncDeviceIdentity identity = removed ? store->renewIdentity() : store->identity();
  auto enrollment = makeEnrollment(identity, store);
  setStatus("Waiting for passkey authentication");
  const SyncAuthFlow flow = createAccount
                                ? enrollment->begin(SyncEnrollment::Kind::register_, setupCode)
                                : enrollment->begin(SyncEnrollment::Kind::login);
  const std::string callback = authenticateInBrowser(flow);
  try {
    (void)enrollment->complete(callback, flow);
  } catch (const SyncHTTPError& e) {
    // The account removed this identity before this launch knew it: the next sign-in is a new
    // computer's.
    if (e.answered(403, "device_revoked")) store->renewIdentity();
    // The failure is still reported after a renewal; this attempt is not repeated, and only the
    // next one uses the new identity.
    throw;
  }
  enrollment->close();
  // Cleared only while it is still this enrollment: endSignIn() may have taken it out of the field
  // in the meantime.
  onMain([&] {
    if (enrollment_ == enrollment) enrollment_ = nullptr;
  });
  syncLog().notice("signed in to the sync service");
  connect();
  refreshAccountState();
  // Without ready_ no run starts here; askForKeyIfNeeded(), which signIn() passes as the
  // completion, then decides whether to ask another computer for the keys.
  if (onMain([&] { return ready_; })) runSync();
}

std::shared_ptr<SyncEnrollment> SyncController::makeEnrollment(
    const SyncDeviceIdentity& identity, std::shared_ptr<KeyringSyncStore> store) {
  // Kept in enrollment_ so that endSignIn() can close it from the main thread while the action is
  // still working with it. The stopping_ test and the assignment share one main-thread call, so no
  // stop handled on that thread can fall between them.
  return onMain([&] {
    if (stopping_) throw Cancelled();
    if (!services_.enrollment) throw SyncOffForLibraryCopy();
    enrollment_ = services_.enrollment(identity, std::move(store));
    return enrollment_;
  });
}

// Opens the sign-in page and blocks until the callback address or a failure arrives. It must not
// run on the main thread: the expiry timer is delivered there, and so it could not end a wait that
// blocks that thread.
std::string SyncController::authenticateInBrowser(const SyncAuthFlow& flow) {
  // Shared with the callback, which may outlive this call when the wait below ends with Cancelled.
  auto promise = std::make_shared<std::promise<std::string>>();
  auto answer = promise->get_future();
  std::shared_ptr<void> linkWaiter;
  // Released on the main thread, however the wait ends.
  struct ReleaseOnMain {
    SyncController& controller;
    std::shared_ptr<void>& waiter;
    ~ReleaseOnMain() {
      if (!waiter) return;
      try {
        // onMain() can throw once the controller is ending. An exception leaving a destructor
        // during unwinding would terminate the program, so the waiter is then released on this
        // thread instead.
        controller.onMain([&] { waiter.reset(); });
      } catch (...) {
        waiter.reset();
      }
    }
  } release{*this, linkWaiter};
  onMain([&] {
    if (stopping_) throw Cancelled();
    if (services_.awaitSignInLink) linkWaiter = services_.awaitSignInLink(flow.flowId);
    if (!web_) {
      web_ = std::make_unique<WebAuthentication>(main_);
      web_->openURL = services_.openURL;
    }
    const auto id =
        web_->authenticate(flow.url, flow.flowId, [promise](WebAuthentication::Result result) {
          if (const auto* url = std::get_if<std::string>(&result))
            promise->set_value(*url);
          else
            promise->set_exception(std::get<std::exception_ptr>(result));
        });
    // No id means no flow to expire, so the page state and timers stay unset; the wait below then
    // ends only through the callback or the end of the controller.
    if (!id) return;
    assign(signInPage_, web_->unopenedPage(), Property::status);
    assign(signingIn_, true, Property::status);
    // A page left open in the browser ends with its flow.
    const auto left = std::chrono::milliseconds(std::max<std::int64_t>(
        0, flow.expiresAt - millisecondsSince1970(environment_.clock().now())));
    // With expiresAt at 1,300,000 and the clock at 1,000,000 the timer waits 300,000 ms; a time
    // already past gives 0 instead of a negative delay. The captured id ties the expiry to this
    // one flow.
    signInExpiry_ = environment_.clock().schedule(left, main_, [this, id = *id, alive = alive_] {
      if (alive.expired() || !web_) return;
      web_->fail(id, std::make_exception_ptr(
                         WebAuthenticationError(WebAuthenticationError::Kind::expired)));
    });
    // Only raises a flag for the interface; the sign-in goes on waiting.
    signInLinkLateTimer_ =
        environment_.clock().schedule(kSignInLinkLate, main_, [this, alive = alive_] {
          if (!alive.expired()) assign(signInLinkLate_, true, Property::status);
        });
  });
  // Waits in slices of 10 ms because a plain get() would never notice the controller ending if no
  // answer came.
  while (answer.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
    if (alive_.expired()) throw Cancelled();
  }
  // Timers and page state are reset before get(), which rethrows a failure stored in the promise;
  // in the other order a failed sign-in would leave signingIn_ set.
  onMain([&] {
    signInExpiry_.cancel();
    signInLinkLateTimer_.cancel();
    assign(signInPage_, std::optional<std::string>(), Property::status);
    assign(signingIn_, false, Property::status);
    assign(signInLinkLate_, false, Property::status);
  });
  return answer.get();
}

// Completion step of signIn() and refreshDevices(). Either receiveSyncKeyIfIdle() takes over done,
// or done is called here.
void SyncController::askForKeyIfNeeded(std::function<void()> done) {
  // A failure shown stays shown: no request opens behind it.
  if (needsRecovery_ && !errorMessage_ && !receivingInvitation_ && !pendingPairing_)
    return receiveSyncKeyIfIdle(std::move(done));
  if (done) done();
}

// False before the first sign-in has created web_, or when web_ does not accept the address.
bool SyncController::receiveSignInCallback(const std::string& url) {
  return web_ && web_->deliver(url);
}

void SyncController::cancelSignIn() { endSignIn(); }

void SyncController::endSignIn() {
  if (web_) {
    if (const auto id = web_->activeID()) web_->cancel(*id);
  }
  signInExpiry_.cancel();
  signInLinkLateTimer_.cancel();
  // The field is emptied first and close() runs off the main thread; the captured pointer keeps
  // the enrollment alive until then.
  if (auto enrollment = std::exchange(enrollment_, nullptr))
    offMain([enrollment] { enrollment->close(); }, {});
}

// ---- recovery with the 24 words

void SyncController::recover(const std::string& words, std::function<void()> done) {
  auto finish = [done = std::move(done)] {
    if (done) done();
  };
  if (policy_ != SyncLaunchPolicy::enabled || !available_ || busy_ || stopping_) return finish();
  // Parsed here only as a check, so mistyped words neither end a pairing under way nor start an
  // action. performRecovery() parses them again.
  try {
    (void)RecoveryKey::fromWords(words);
  } catch (const std::exception&) {
    assign(errorMessage_, std::optional<std::string>(t::kCheckWords), Property::errorMessage);
    return finish();
  }
  if (!receivingTask_ && !receivingInvitation_ && !pendingPairing_)
    return runAction([this, words] { performRecovery(words); }, std::move(finish));
  // The words replace a pairing under way, which ends first.
  cancelPairing([this, words, finish = std::move(finish)]() mutable {
    // Looked at again because the cancelling may leave a pairing in place, or another may have
    // begun; the recovery is then dropped, but finish still runs.
    if (receivingTask_ || receivingInvitation_ || pendingPairing_) return finish();
    runAction([this, words] { performRecovery(words); }, std::move(finish));
  });
}

// With saved credentials, only the keys are missing: the words open the envelope fetched from the
// server. Without credentials, an enrollment recovers the account from the words, and connect()
// can follow only afterwards.
void SyncController::performRecovery(const std::string& words) {
  const RecoveryKey recoveryKey = RecoveryKey::fromWords(words);
  auto store = requireCredentialStore();
  if (store->credentials()) {
    connect();
    auto transport = onMain([&] { return transport_; });
    if (!transport) throw SyncHTTPError::authenticationRequired();
    SyncKeyBundle bundle = transport->fetchKeyBundle();
    const AccountKeys keys = AccountKeys::openEnvelope(bundle.envelope, recoveryKey);
    // Keys of another account never replace those a synced library was made with.
    if (const auto saved = store->account(); saved && !(saved->keys.vaultKey == keys.vaultKey)) {
      const SyncQueue queue(environment_.database());
      // For example, if the saved vault key is A and the words open B, a library with sync enabled
      // or with any history is refused. One with neither goes on, and B replaces A below.
      if (queue.isEnabled() || queue.hasHistory()) throw SyncKeyringError::accountMismatch();
    }
    // An envelope stored before envelopes were signed is signed first here, the words proving
    // that this computer holds the keys.
    if (!bundle.envelope.signature)
      bundle = signStoredEnvelope(*transport, keys, bundle, recoveryKey);
    // bundle may have been replaced by its signed form just above, so the envelope saved is the
    // signed one.
    store->saveAccount(keys, bundle.envelope, std::nullopt);
  } else {
    const SyncDeviceIdentity identity = store->identity();
    auto enrollment = makeEnrollment(identity, store);
    const SyncRecoveredAccount recovered = enrollment->recover(words);
    // Saved before connect(), so a failure to connect does not lose the recovered keys.
    store->saveAccount(recovered.keys, recovered.envelope, std::nullopt);
    enrollment->close();
    onMain([&] {
      if (enrollment_ == enrollment) enrollment_ = nullptr;
    });
    connect();
  }
  syncLog().notice("the account keys were recovered with the recovery key");
  refreshAccountState();
  runSync();
}

// ---- replacing the recovery key

void SyncController::replaceRecoveryKey(std::function<void()> done) {
  runAction([this] { proposeRecoveryKeyRotation(); }, std::move(done));
}

void SyncController::continueToSync(std::function<void()> done) {
  runAction([this] { confirmRecoveryKey(); }, std::move(done));
}

// First half of a replacement: makes new words and stores them, while the server keeps the old
// recovery key until confirmRecoveryKey() activates the change.
void SyncController::proposeRecoveryKeyRotation() {
  auto transport = onMain([&] {
    if (!ready_ || !transport_) throw SyncHTTPError::authenticationRequired();
    return transport_;
  });
  auto store = requireCredentialStore();
  auto account = store->account();
  if (!account) throw SyncHTTPError::authenticationRequired();
  const SyncKeyBundle bundle = transport->fetchKeyBundle();
  store->adoptEnvelope(bundle.envelope);
  // Read again, since adopting the server's envelope may have changed the stored account, and the
  // proposal has to build on the current one.
  account = store->account();
  if (!account) throw SyncHTTPError::authenticationRequired();
  const PendingRecoveryRotation rotation = SyncRecoveryRotation::propose(account->keys, bundle);
  // Stored before the words are shown, so words the user has written down still belong to a known
  // rotation after a quit. confirmRecoveryKey() looks for it there.
  store->saveRotation(rotation);
  onMain([&] {
    assign(recoveryWords_,
           secretsVisible_ ? std::optional<std::string>(rotation.words) : std::nullopt,
           Property::recoveryWords);
    // Holds ready_ down until the words are confirmed; a second proposal meanwhile fails at the
    // check at the top.
    assign(ready_, false, Property::ready);
    assign(status_, std::string("Save your new recovery key before activating it"),
           Property::status);
  });
}

void SyncController::confirmRecoveryKey() {
  auto store = requireCredentialStore();
  // With no rotation waiting there is nothing to activate on the server, so the pending words are
  // just dropped.
  if (!store->rotation()) {
    store->clearPendingRecoveryWords();
    onMain([&] { assign(recoveryWords_, std::nullopt, Property::recoveryWords); });
  } else {
    auto transport = onMain([&] { return transport_; });
    if (!transport) throw SyncHTTPError::authenticationRequired();
    // Kept confirmed first: a quit from here on finishes the change at the next refresh.
    const PendingRecoveryRotation rotation = store->confirmRotation();
    // If activation throws, the lines below are skipped: the words stay shown and the confirmed
    // rotation stays stored.
    store->adoptOwnEnvelope(SyncRecoveryRotation::activate(rotation, *transport));
    setNotice(std::nullopt);
    onMain([&] { assign(recoveryWords_, std::nullopt, Property::recoveryWords); });
    syncLog().notice("the new recovery key is active");
  }
  refreshAccountState();
  runSync();
}

// ---- devices

void SyncController::refreshDevices(std::function<void()> done) {
  if (policy_ != SyncLaunchPolicy::enabled || !available_ || busy_ || receivingTask_) {
    if (done) done();
    return;
  }
  runAction([this] { performRefreshDevices(); },
            [this, done = std::move(done)]() mutable { askForKeyIfNeeded(std::move(done)); });
}

void SyncController::performRefreshDevices() {
  auto store = requireCredentialStore();
  // Not signed in is no error here: the refresh ends quietly.
  if (!store->credentials()) return;
  connect();
  refreshAccountState();
  if (onMain([&] { return ready_; })) fetchDevices();
}

void SyncController::saveDeviceName(std::function<void()> done) {
  runAction([this] { performSaveDeviceName(); }, std::move(done));
}

void SyncController::performSaveDeviceName() {
  // Transport and name are copied in one main-thread call, so the request below does not read
  // fields the interface may be changing.
  auto [transport, name] = onMain([&] {
    if (!transport_) throw SyncHTTPError::authenticationRequired();
    return std::pair(transport_, deviceName_);
  });
  auto store = requireCredentialStore();
  const auto account = store->account();
  if (!account) throw SyncHTTPError::authenticationRequired();
  const SyncDeviceIdentity identity = store->identity();
  transport->renameDevice(name, account->keys.accountID, identity.id, account->keys.vaultKey);
  fetchDevices();
}

void SyncController::addPasskeyForAnotherComputer(std::function<void()> done) {
  runAction(
      [this] {
        // Needs ready_ as well as a transport, unlike the device and passkey removals below.
        auto transport = onMain([&] {
          if (!ready_ || !transport_) throw SyncHTTPError::authenticationRequired();
          return transport_;
        });
        const HTTPSyncTransport::PasskeyCode made = transport->makePasskeyCode();
        onMain([&] {
          assign(passkeyCode_, std::optional<std::string>(made.code), Property::passkeyCode);
          // Shown until it ends.
          const auto left = std::chrono::milliseconds(std::max<std::int64_t>(
              0, made.expiresAt - millisecondsSince1970(environment_.clock().now())));
          // A code ending 600,000 ms from now is cleared after ten minutes, one already past at
          // once. alive is tested before this is touched, because the timer may fire after the
          // controller has gone.
          passkeyCodeExpiry_ = environment_.clock().schedule(left, main_, [this, alive = alive_] {
            if (alive.expired()) return;
            assign(passkeyCode_, std::optional<std::string>(), Property::passkeyCode);
          });
        });
      },
      std::move(done));
}

void SyncController::removeDevice(const std::string& id, std::function<void()> done) {
  runAction([this, id] { performRemoveDevice(id); }, std::move(done));
}

void SyncController::performRemoveDevice(const std::string& id) {
  auto transport = onMain([&] {
    if (!transport_) throw SyncHTTPError::authenticationRequired();
    return transport_;
  });
  // This device leaves by signing out, never by revoking itself.
  if (id == requireCredentialStore()->identity().id)
    throw SyncProtocolError::invalidPayload("this device cannot remove its own access");
  // Only a holder of the account's keys removes a device.
  const auto account = requireCredentialStore()->account();
  if (!account) throw SyncHTTPError::authenticationRequired();
  // A refusal throws here, so the log line and the new device list follow only a revocation that
  // succeeded.
  transport->revokeDevice(id, account->keys);
  syncLog().notice("removed the access of device " + id);
  fetchDevices();
}

void SyncController::removePasskey(const std::string& id, std::function<void()> done) {
  runAction([this, id] { performRemovePasskey(id); }, std::move(done));
}

// Unlike performRemoveDevice(), this asks for no account keys: the signed-in transport is enough.
void SyncController::performRemovePasskey(const std::string& id) {
  auto transport = onMain([&] {
    if (!transport_) throw SyncHTTPError::authenticationRequired();
    return transport_;
  });
  transport->removePasskey(id);
  syncLog().notice("removed a passkey of the account");
  fetchDevices();
}

}  // namespace kivo
