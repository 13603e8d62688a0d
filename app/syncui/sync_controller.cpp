/*
 * Drives sync for one library. Calls from the interface check and change state on the main thread,
 * set busy_ and post the slow work to thread_, which comes back through onMain or callOnMain
 * whenever it reads or changes that state. Actions a person asks for pass through runAction and
 * scheduled runs through runAutomatically, and busy_ keeps the two from overlapping. On the way to
 * a first sync, connect builds the transport, refreshAccountState brings the keyring and the
 * service's key bundle into agreement, and settleAccount creates the engine and sets ready_.
 * Shutting down goes through closer_, so the main thread does not block on it, and pollUntil waits
 * for running work to end.
 */
#include "syncui/sync_controller.h"

#include <algorithm>
#include <chrono>
#include <future>
#include <system_error>
#include <utility>

#include "db/note_privacy.h"
#include "foundation/durable_file.h"
#include "foundation/log.h"
#include "http/https_client.h"
#include "store/note_store.h"
#include "sync/account_key_error.h"
#include "sync/recovery_key.h"
#include "sync/sync_keyring.h"
#include "sync/sync_queue.h"
#include "sync/sync_queue_error.h"
#include "sync/sync_recovery_rotation.h"
#include "syncapply/sync_materializer.h"
#include "syncui/sync_controller_support.h"
#include "syncui/sync_settings_texts.h"
#include "syncwire/sync_credentials.h"
#include "syncwire/sync_wire.h"

namespace kivo {

using namespace sync_controller_support;
namespace t = sync_settings_texts;

// Does no network or keyring work; that waits for the first run. An empty host name becomes "this
// computer", which fetchDevices may later replace with the name the service holds.
SyncController::SyncController(AppEnvironment& environment, SyncLaunchPolicy policy, bool available,
                               SyncServices services, std::string hostName)
    : environment_(environment),
      main_(environment.main()),
      deviceName_(hostName.empty() ? "this computer" : std::move(hostName)),
      policy_(policy),
      available_(available),
      services_(std::move(services)) {
  // Both early returns leave the library's paths and the stored defaults unread, so a library copy
  // with sync off takes over no pause or notice from an earlier run.
  if (!available_) {
    status_ = "Sync is not available in this version";
    return;
  }
  if (policy_ != SyncLaunchPolicy::enabled) {
    // Has the same words as kSyncOff but is a separate literal, so a change to one needs the
    // other.
    status_ = "Sync is off for this library copy";
    return;
  }
  isRecoveryLibrary_ = recoveryLibraryID(environment.paths()).has_value();
  namespace_ = syncNamespace(environment.paths());
  preparedRecoveryLibrary_ = readPreparedRecoveryLibrary(environment.paths());
  // A stored pause takes effect from the start: until it is lifted, runAutomatically answers later
  // and reconnectAndSync returns without connecting. Without a defaults service the controller
  // starts unpaused.
  if (services_.defaults) {
    paused_ = services_.defaults->boolean(namespace_ + ".paused").value_or(false);
    recoveryNotice_ = services_.defaults->string(namespace_ + ".recoveryNotice");
  }
}

// The lifetime goes first, so that polls and posted tasks find the controller gone and a worker
// waiting in callOnMain gets Cancelled instead of waiting for the main thread, which is busy here.
// The engine and the blobs are closed before the transport they send through, and thread_ goes
// last, once the work it may still be running has had its services closed.
SyncController::~SyncController() {
  life_.reset();
  stopping_ = true;
  scheduler_.reset();
  polls_.clear();
  stopReceiving();
  closer_.reset();
  if (enrollment_) enrollment_->close();
  if (engine_) engine_->close();
  if (blobs_) blobs_->close();
  if (transport_) transport_->close();
  thread_.reset();
}

void SyncController::setDeviceName(std::string name) {
  assign(deviceName_, std::move(name), Property::deviceName);
}

// May be called from a worker. Capturing text by reference works because onMain returns only after
// the step has run or can no longer run.
void SyncController::setStatus(std::string text) {
  onMain([&] { assign(status_, std::move(text), Property::status); });
}

// Runs step on the closing thread and then, if the controller still lives, then on the main
// thread. The step must not touch main-thread state, so callers hand it copies of the shared
// pointers it needs. An empty then is allowed, and a controller that has ended means then is
// dropped without being called.
void SyncController::offMain(std::function<void()> step, std::function<void()> then) {
  closer_->post([this, step = std::move(step), then = std::move(then), alive = alive_,
                 presence = main_.presence()]() mutable {
    step();
    MainExecutor::postIfPresent(presence, main_, [alive, then = std::move(then)] {
      if (!alive.expired() && then) then();
    });
  });
}

// Checks quiet at once and then about every 10 ms, so done can run before this call returns. It
// gets true when quiet held and false when the deadline passed first; if both are true at the same
// check, quiet wins. Without a deadline it waits as long as it takes, and done is not called if
// the controller ends.
void SyncController::pollUntil(std::function<bool()> quiet, std::optional<Timestamp> deadline,
                               std::function<void(bool)> done) {
  // Gives each wait its own timer slot, as a close and a quiesce can be waiting at the same time.
  const int id = nextPoll_++;
  auto poll = std::make_shared<std::function<void()>>();
  // The pending timer holds the poll; the poll holds itself only weakly.
  *poll = [this, id, deadline, quiet = std::move(quiet), done = std::move(done),
           self = std::weak_ptr(poll), alive = alive_] {
    if (alive.expired()) return;
    const bool isQuiet = quiet();
    if (isQuiet || (deadline && environment_.clock().now() >= *deadline)) {
      auto keep = self.lock();  // the poll outlives its own timer's removal
      polls_.erase(id);
      return done(isQuiet);
    }
    // This replaces the timer that is firing now. The new timer takes its strong reference before
    // the old one goes, so the poll is held without a gap.
    polls_[id] = environment_.clock().schedule(std::chrono::milliseconds(10), main_,
                                               [next = self.lock()] { (*next)(); });
  };
  (*poll)();
}

// ---- activation, closing, quiescing and pausing

void SyncController::updateSecretsVisibility(bool active) {
  // Secrets need both an active window and an active app, while the scheduler follows the window
  // alone. With active true and isAppActive answering false, the words are hidden but the
  // scheduler is still set active. A missing isAppActive counts as an active app.
  if (policy_ != SyncLaunchPolicy::enabled || !available_) return;
  const bool visible = active && (!services_.isAppActive || services_.isAppActive());
  if (visible) {
    showSecrets();
  } else {
    hideSecrets();
  }
  // During a close no scheduler may be built or woken, but hiding the secrets above still has to
  // happen.
  if (stopping_) return;
  if (!scheduler_ && services_.scheduler) scheduler_ = services_.scheduler(*this, environment_);
  if (scheduler_) scheduler_->setActive(active);
}

// Clears only what is displayed. The pairing words stay in sendingTransfer_ and receivingWords_,
// from where showSecrets restores them; the recovery words are not restored there but read from
// the keyring again by settleAccount or reconcileEnvelope.
void SyncController::hideSecrets() {
  secretsVisible_ = false;
  assign(recoveryWords_, std::nullopt, Property::recoveryWords);
  assign(senderVerificationWords_, std::nullopt, Property::senderVerificationWords);
  assign(receivingVerificationWords_, std::nullopt, Property::receivingVerificationWords);
}

void SyncController::showSecrets() {
  secretsVisible_ = true;
  assign(senderVerificationWords_,
         sendingTransfer_ ? std::optional<std::string>(sendingTransfer_->words) : std::nullopt,
         Property::senderVerificationWords);
  assign(receivingVerificationWords_, receivingWords_, Property::receivingVerificationWords);
}

void SyncController::closeServices(std::function<void()> done) {
  // Each closes its own network work and waits for its tasks; the transport goes last, as
  // the others still send through it until they are closed.
  auto engine = std::exchange(engine_, nullptr);
  // The members are emptied on the main thread before anything is closed, so new work finds null
  // rather than a service that is shutting down. The copies in the step keep the objects alive
  // until their close has returned.
  auto blobs = std::exchange(blobs_, nullptr);
  auto transport = std::exchange(transport_, nullptr);
  offMain(
      [engine, blobs, transport] {
        if (engine) engine->close();
        if (blobs) blobs->close();
        if (transport) {
          transport->close();
          syncLog().info("sync transport closed");
        }
      },
      std::move(done));
}

// Setting stopping_ first makes later actions and connects refuse. The scheduler is stopped next,
// so it starts no new run, then the services are closed, and last comes the wait for a running
// action or receiving task to end. That wait has no deadline, so done means the work really is
// over. stopping_ stays set; signOut clears it again when the controller is to be used further.
void SyncController::close(std::function<void()> done) {
  stopping_ = true;
  if (backupStop_) backupStop_->request_stop();
  endSignIn();
  stopReceiving();
  auto finish = [this, done = std::move(done)]() mutable {
    closeServices([this, done = std::move(done)]() mutable {
      pollUntil([this] { return !busy_ && !receivingTask_; }, std::nullopt,
                [done = std::move(done)](bool) {
                  if (done) done();
                });
    });
  };
  if (!scheduler_) return finish();
  scheduler_->stopAndWait([this, finish = std::move(finish)]() mutable {
    // Called from inside the scheduler: it goes once that call has returned.
    main_.post([this, alive = alive_, finish = std::move(finish)]() mutable {
      if (alive.expired()) return;
      scheduler_.reset();
      finish();
    });
  });
}

// Leaves a run that a person started alone, since automaticRunning_ is set by runAutomatically and
// by nothing in runAction.
void SyncController::cancelAutomaticPass() {
  if (!automaticRunning_ || !engine_) return;
  offMain([engine = engine_] { engine->cancel(); }, {});
}

// Halts sync without taking it apart: the engine and the transport stay, so resume can carry on
// with them. The depth is raised before the wait, which keeps new runs from starting meanwhile. It
// stays raised even when done gets false on a timeout, so each call needs its own resume.
void SyncController::quiesce(std::chrono::seconds timeout, std::function<void(bool quiet)> done) {
  ++quiesceDepth;
  if (backupStop_) backupStop_->request_stop();
  if (scheduler_) scheduler_->setActive(false);
  if (engine_) offMain([engine = engine_] { engine->cancel(); }, {});
  pollUntil([this] { return !busy_ && !automaticRunning_ && !receivingTask_; },
            environment_.clock().now() + timeout, std::move(done));
}

// Only the resume that matches the first quiesce wakes sync. After two calls the depth is 2: the
// first resume lowers it to 1 and returns, the second sets 0, shows the secrets again if the app
// is active and reactivates the scheduler. A resume without a quiesce leaves the depth at 0.
void SyncController::resume() {
  if (quiesceDepth >= 2) {
    --quiesceDepth;
    return;
  }
  quiesceDepth = 0;
  updateSecretsVisibility(true);
}

// While a run is busy the request is dropped, though done is still called, so a caller has to read
// the paused state to learn whether it changed. Lifting the pause clears paused_ before the sync
// is asked for, because reconnectAndSync refuses while it is set.
void SyncController::setPaused(bool paused, std::function<void()> done) {
  auto finish = [done = std::move(done)] {
    if (done) done();
  };
  if (policy_ != SyncLaunchPolicy::enabled || !available_ || busy_) return finish();
  assign(paused_, paused, Property::paused);
  if (paused) {
    if (engine_) offMain([engine = engine_] { engine->cancel(); }, {});
    if (services_.defaults) services_.defaults->set(namespace_ + ".paused", true);
    assign(status_, std::string("Sync paused"), Property::status);
    return finish();
  }
  if (services_.defaults) services_.defaults->set(namespace_ + ".paused", false);
  assign(status_, std::string("Ready to sync"), Property::status);
  // Runs when the sync has ended, and also when it was refused, as both paths below call their
  // done either way. The scheduler is therefore armed again in each case.
  auto rearm = [this, finish = std::move(finish)] {
    if (scheduler_) scheduler_->schedule(0, false);
    finish();
  };
  if (ready_)
    syncNow(std::move(rearm));
  else
    reconnectAndSync(std::move(rearm));
}

// Meant to be tried without a person asking: a missing sign-in ends it without an error, and a
// pause blocks it, which runAction alone would not do.
void SyncController::reconnectAndSync(std::function<void()> done) {
  if (policy_ != SyncLaunchPolicy::enabled || !available_ || stopping_ || busy_ || paused_ ||
      receivingTask_ || quiesceDepth != 0) {
    if (done) done();
    return;
  }
  runAction(
      [this] {
        if (onMain([&] { return ready_; })) return runSync();
        if (!requireCredentialStore()->credentials()) return;
        connect();
        refreshAccountState();
        // Asked again because refreshAccountState can return normally without being ready, for
        // example while pairing words are to be compared or a recovery key is to be saved.
        if (onMain([&] { return ready_; })) runSync();
      },
      std::move(done));
}

void SyncController::signOut(std::function<void()> done) {
  if (policy_ != SyncLaunchPolicy::enabled || !available_ || busy_) {
    if (done) done();
    return;
  }
  // The pause is set and stored before anything is closed. If the keyring cannot be cleared, or
  // the program ends midway, sync stays paused instead of going on with an account the person
  // wanted to leave.
  assign(paused_, true, Property::paused);
  if (services_.defaults) services_.defaults->set(namespace_ + ".paused", true);
  close([this, done = std::move(done)] {
    try {
      // A computer its account removed has an identity the service refuses for good: it signs
      // in again as a new computer.
      if (removed_)
        requireCredentialStore()->renewIdentity();
      else
        requireCredentialStore()->clearAccount();
    } catch (...) {
      syncLog().error("sign out did not clear the account: " +
                      describeForLog(std::current_exception()));
      assign(errorMessage_, failureTexts(std::current_exception()).errorMessage,
             Property::errorMessage);
      // The account is still in the keyring at this point, so connected_ and the stored pause are
      // left as they are. Clearing stopping_ lets the person try again.
      assign(status_, std::string("Sync paused. Sign out needs attention."), Property::status);
      stopping_ = false;
      if (done) done();
      return;
    }
    // State is reset only after the keyring was cleared. Everything tied to the old account goes,
    // including transfers in progress and held changes, so nothing of it shows up under the next
    // sign-in.
    assign(connected_, false, Property::connected);
    assign(ready_, false, Property::ready);
    removed_ = false;
    assign(needsRecovery_, false, Property::needsRecovery);
    passStoppedForNotePassword_ = false;
    assign(waitingForNotePassword_, false, Property::waitingForNotePassword);
    assign(recoveryWords_, std::nullopt, Property::recoveryWords);
    assign(pendingPairing_, std::nullopt, Property::pendingPairing);
    assign(receivingInvitation_, std::nullopt, Property::receivingInvitation);
    assign(senderVerificationWords_, std::nullopt, Property::senderVerificationWords);
    sendingTransfer_.reset();
    preparingTransfer_.reset();
    receivingChallenge_.reset();
    receivingWords_.reset();
    if (!devices_.empty()) {
      devices_.clear();
      observers_.notify(Property::devices);
    }
    assign(lastSync_, std::nullopt, Property::lastSync);
    heldItems_.clear();
    assign(heldChanges_, std::vector<std::string>{}, Property::heldChanges);
    if (!pendingDeviceRequests_.empty()) {
      pendingDeviceRequests_.clear();
      observers_.notify(Property::pendingDeviceRequests);
    }
    assign(pairingRequestError_, std::nullopt, Property::pairingRequestError);
    assign(senderAwaitingConfirmation_, false, Property::senderAwaitingConfirmation);
    assign(receivingVerificationWords_, std::nullopt, Property::receivingVerificationWords);
    assign(paused_, false, Property::paused);
    // The first-sync backup entries belong to the account that was left; removing them keeps them
    // from counting for the next one.
    if (services_.defaults) {
      services_.defaults->set(namespace_ + ".connected", false);
      services_.defaults->set(namespace_ + ".paused", false);
      services_.defaults->remove(namespace_ + ".firstSyncBackup");
      services_.defaults->remove(namespace_ + ".firstSyncBackupOwed");
    }
    firstSyncBackupOwed_ = false;
    assign(status_, std::string("Signed out. Your notes remain on this device."), Property::status);
    assign(errorMessage_, std::nullopt, Property::errorMessage);
    assign(recoveryNotice_, std::nullopt, Property::recoveryNotice);
    if (services_.defaults) services_.defaults->remove(namespace_ + ".recoveryNotice");
    // close left this set, and while it is set runAction refuses every action, a new sign-in's
    // included. The transport is gone too, so the next connect builds one from the identity the
    // keyring holds then.
    stopping_ = false;
    if (done) done();
  });
}

void SyncController::pendingWorkFailed(const std::exception_ptr& error) {
  syncLog().error("the pending changes could not be read: " + describeForLog(error));
  assign(errorMessage_, failureTexts(error).errorMessage.value_or(t::kNotCompleted),
         Property::errorMessage);
}

// Replaces the status only when it says all is up to date. With "Sync paused" showing, three
// waiting changes alter nothing.
void SyncController::localChangesWaiting(std::int64_t count) {
  // Until the run they bring, the status says they wait rather than that all is up to date.
  if (status_ == t::kUpToDate) assign(status_, summaryText(0, count, 0, 0, 0), Property::status);
}

// ---- automatic runs

void SyncController::runAutomatically(std::function<void(AutomaticSyncOutcome)> done) {
  // Answers blocked where waiting alone does not help and later where the obstacle can pass by
  // itself. The blocks are lifted elsewhere: removed_ by settleAccount or signOut, outdated_ by
  // the next action a person starts. done may run before this call returns.
  if (policy_ != SyncLaunchPolicy::enabled || !available_)
    return done(AutomaticSyncOutcome::blocked());
  if (quiesceDepth != 0 || stopping_ || paused_ || busy_ || receivingTask_ ||
      environment_.syncClosed())
    return done(AutomaticSyncOutcome::later());
  if (removed_ || outdated_) return done(AutomaticSyncOutcome::blocked());
  // Set here rather than on the worker, so a second call is refused even before the posted task
  // starts. automaticRunning_ additionally tells this run from one a person asked for.
  assign(busy_, true, Property::busy);
  automaticRunning_ = true;
  thread_->post([this, done = std::move(done), alive = alive_]() mutable {
    AutomaticSyncOutcome outcome = AutomaticSyncOutcome::later();
    // Where a failure happened, for the log.
    const char* step = "reading the stored sign-in";
    try {
      auto store = requireCredentialStore();
      if (!store->credentials()) {
        outcome = AutomaticSyncOutcome::blocked();
      } else {
        step = "connecting";
        connect();
        step = "settling the account keys";
        // While ready_ is set the keys are not fetched again; a lost sign-in clears it below, and
        // the next run then settles the account anew.
        if (!onMain([&] { return ready_; })) refreshAccountState();
        if (!onMain([&] { return ready_; })) {
          outcome = AutomaticSyncOutcome::blocked();
        } else {
          // A pass held for the note password leaves the failure that led there (a wrong
          // password, different vaults) explained.
          const bool held = onMain([&] { return waitingForNotePassword_; });
          step = "the sync pass";
          runSync();
          outcome = onMain([&] {
            if (!held && !differentVaultsHeld_)
              assign(errorMessage_, std::nullopt, Property::errorMessage);
            // Coming back at once would send the same again.
            if (movedNothing_) return AutomaticSyncOutcome::stalled();
            // A pass that stopped for the note password does not ask to be continued soon, as
            // coming back would meet the same missing password.
            return AutomaticSyncOutcome::done(shouldContinueSoon_ && !passStoppedForNotePassword_);
          });
        }
      }
    } catch (...) {
      // Kept in a variable because it is still needed after the calls below, which hop to the main
      // thread and can throw Cancelled themselves.
      const std::exception_ptr error = std::current_exception();
      const AutomaticFailure failure = automaticFailure(error);
      outcome = failure.outcome;
      try {
        // A failure without a status is neither logged nor shown; only its outcome reaches the
        // scheduler.
        if (failure.status) {
          const std::string at = onMain([&] { return status_; });
          syncLog().error(std::string("automatic sync failed in ") + step + " (at \"" + at +
                          "\"): " + describeForLog(error));
        }
        // The engine works with the lost sign-in, so it is closed and ready_ cleared, which sends
        // the next run through refreshAccountState. If the account removed this device, removed_
        // also blocks further automatic runs.
        if (failure.signInLost) {
          closeEngine();
          onMain([&] {
            assign(ready_, false, Property::ready);
            if (failure.removed) {
              removed_ = true;
              assign(errorMessage_, std::optional<std::string>(t::kRemovedFromAccount),
                     Property::errorMessage);
            }
          });
        }
        if (failure.outdated) onMain([&] { outdated_ = true; });
        if (failure.status) {
          syncLog().notice("automatic sync failed: " + *failure.status);
          setStatus(*failure.status);
        }
        if (failure.errorMessage)
          onMain([&] { assign(errorMessage_, failure.errorMessage, Property::errorMessage); });
      } catch (const Cancelled&) {
        // The controller ended meanwhile.
      }
    }
    // Reached after success and failure alike, so busy_ cannot stay set while the controller
    // lives. It is cleared before done runs, which allows done to start the next run directly.
    try {
      callOnMain(main_, alive, [&] {
        assign(busy_, false, Property::busy);
        automaticRunning_ = false;
        done(outcome);
      });
    } catch (const Cancelled&) {
      // The controller ended meanwhile.
    }
  });
}

// ---- the runner

void SyncController::runAction(Operation operation, std::function<void()> done) {
  // Runs one operation on the worker, which must use onMain for main-thread state and may throw. A
  // refused request still calls done, at once and without an error, so done does not prove that
  // the operation ran. The pause is not tested here, so an operation that must respect it checks
  // for itself.
  auto finish = [done = std::move(done)] {
    if (done) done();
  };
  if (policy_ != SyncLaunchPolicy::enabled || !available_ || stopping_ || busy_ || receivingTask_ ||
      quiesceDepth != 0)
    return finish();
  assign(busy_, true, Property::busy);
  assign(errorMessage_, std::nullopt, Property::errorMessage);
  // Asked by the person: a service that still serves only newer builds says so again.
  outdated_ = false;
  thread_->post([this, operation = std::move(operation), finish = std::move(finish),
                 alive = alive_]() mutable {
    std::exception_ptr failure;
    try {
      operation();
    } catch (...) {
      failure = std::current_exception();
    }
    try {
      // The failure is reported before busy_ is cleared, so whoever is told that the work ended
      // finds the error already in place.
      if (failure) reportFailure(failure);
      callOnMain(main_, alive, [&] {
        assign(busy_, false, Property::busy);
        finish();
      });
    } catch (const Cancelled&) {
      // The controller ended meanwhile.
    }
  });
}

void SyncController::syncNow(std::function<void()> done) {
  runAction([this] { runSync(); }, std::move(done));
}

// The engine pointer is copied on the main thread, and that copy keeps the engine alive even if it
// is being closed meanwhile. Without an engine the choice goes straight to the queue in the
// database.
void SyncController::sendLocalVersion(SyncEntityType type, const std::string& entityId,
                                      std::function<void()> done) {
  runAction(
      [this, type, entityId] {
        // The engine also sends it over a version that waits here for another item.
        const auto engine = onMain([&] { return engine_; });
        if (engine)
          engine->sendLocalOver(type, entityId);
        else
          SyncQueue(environment_.database()).resendLocal(type, entityId);
        runSync();
      },
      std::move(done));
}

void SyncController::setAsideHeldVersion(SyncEntityType type, const std::string& entityId,
                                         std::function<void()> done) {
  runAction(
      [this, type, entityId] {
        const auto engine = onMain([&] { return engine_; });
        if (engine)
          engine->setAsideHeld(type, entityId);
        else
          SyncQueue(environment_.database()).setAsideHeld(type, entityId);
        runSync();
      },
      std::move(done));
}

// The copy is made before the held version is set aside, so if copying throws, the held change is
// still there and the person can choose again. A missing or locked note skips both steps, but the
// sync runs all the same.
void SyncController::keepAsSeparateNote(const std::string& noteId, std::function<void()> done) {
  runAction(
      [this, noteId] {
        const NoteStore& store = environment_.store();
        if (const std::optional<Note> note = store.note(noteId); note && !note->isLocked) {
          store.copyNote(noteId, note->text, environment_.clock().now());
          SyncQueue(environment_.database()).setAsideHeld(SyncEntityType::note, noteId);
        }
        runSync();
      },
      std::move(done));
}

// An empty new password means it did not change: "old" with "" runs the sync with "old" and "old",
// while "old" with "new" runs it with "old" and "new".
void SyncController::resolveProtectedChanges(const std::string& notePassword,
                                             const std::string& newNotePassword,
                                             std::function<void()> done) {
  const std::string chosen = newNotePassword.empty() ? notePassword : newNotePassword;
  runAction([this, notePassword, chosen] { runSync(notePassword, chosen); }, std::move(done));
}

void SyncController::connectAndSync(std::function<void()> done) {
  runAction(
      [this] {
        if (!requireCredentialStore()->credentials()) return;
        connect();
        refreshAccountState();
        runSync();
      },
      std::move(done));
}

// Called from a worker: the pointers are taken on the main thread and closed here, so the
// interface does not wait. The transport stays for the next connect. A caller also has to clear
// ready_, because runAutomatically skips refreshAccountState while it is set, and no new engine
// would be built.
void SyncController::closeEngine() {
  auto [engine, blobs] = onMain(
      [&] { return std::pair(std::exchange(engine_, nullptr), std::exchange(blobs_, nullptr)); });
  if (engine) engine->close();
  if (blobs) blobs->close();
}

// ---- services and connecting

std::shared_ptr<KeyringSyncStore> SyncController::requireCredentialStore() {
  // Builds the store on first use, on the main thread, and then hands out the same one, so workers
  // do not race to create it. It throws when sync is off, which stops callers before they touch
  // the keyring.
  return onMain([&] {
    if (policy_ != SyncLaunchPolicy::enabled || !available_) throw SyncOffForLibraryCopy();
    if (!credentialStore_) credentialStore_ = services_.credentials(namespace_);
    return credentialStore_;
  });
}

// Makes sure a transport exists and records whether credentials are stored. The connected state
// means just that; nothing here asks the service anything.
void SyncController::connect() {
  const bool hasTransport = onMain([&] {
    if (policy_ != SyncLaunchPolicy::enabled || !available_) throw SyncOffForLibraryCopy();
    if (stopping_) throw Cancelled();
    return transport_ != nullptr;
  });
  if (!hasTransport) {
    auto store = requireCredentialStore();
    // The identity is read on the calling thread, between the two visits to the main thread, so
    // that the interface does not wait for the keyring.
    const SyncDeviceIdentity identity = store->identity();
    onMain([&] {
      // Asked a second time because a close can begin while the identity is read. A transport
      // created after closeServices took the members would be missed by that close.
      if (stopping_) throw Cancelled();
      transport_ = services_.transport(identity, requireCredentialStore());
    });
  }
  const bool stored = requireCredentialStore()->credentials().has_value();
  onMain([&] {
    assign(connected_, stored, Property::connected);
    // Remembered for nobody to read back: the run neither waits for the disk nor fails on it.
    if (services_.defaults) services_.defaults->setSoon(namespace_ + ".connected", connected_);
  });
}

// ---- the account's keys

bool SyncController::libraryHasSyncRows() {
  return SyncQueue(environment_.database()).hasHistory();
}

// Brings the keyring and the service to the same key envelope and then lets settleAccount decide
// on readiness. It can return normally at several points with ready_ false, each time with a
// status that says what the person has to do, so callers check ready_ instead of relying on the
// return. Network, keyring and state errors are thrown.
void SyncController::refreshAccountState() {
  auto transport = onMain([&] {
    if (policy_ != SyncLaunchPolicy::enabled || !available_) throw SyncOffForLibraryCopy();
    if (stopping_) throw Cancelled();
    if (!transport_) throw SyncHTTPError::authenticationRequired();
    return transport_;
  });
  auto store = requireCredentialStore();
  const auto credentials = store->credentials();
  if (!credentials) throw SyncHTTPError::authenticationRequired();

  if (const auto pending = store->pendingTransfer()) {
    // An open pairing comes before everything else, since the six words must be compared before
    // its keys count. Both times are milliseconds since 1970, and a transfer whose expiry equals
    // the current time is already expired and discarded.
    if (millisecondsSince1970(environment_.clock().now()) < pending->expiresAt) {
      onMain([&] {
        assign(pendingPairing_, pending, Property::pendingPairing);
        assign(ready_, false, Property::ready);
        assign(needsRecovery_, false, Property::needsRecovery);
        assign(recoveryWords_, std::nullopt, Property::recoveryWords);
        assign(status_, std::string("Compare all six words on both devices"), Property::status);
      });
      return;
    }
    store->discardPendingTransfer();
    onMain([&] { assign(pendingPairing_, std::nullopt, Property::pendingPairing); });
  }

  std::optional<SyncKeyBundle> bundle;
  try {
    bundle = transport->fetchKeyBundle();
  } catch (const SyncHTTPError& e) {
    // Only this exact answer means that the account has no keys yet. Any other error has to go on
    // to the caller, or a passing failure would look like an empty account and lead to an upload
    // of first keys.
    if (!e.answered(404, "keys_not_initialized")) throw;
  }
  std::optional<StoredSyncAccount> account = store->account();

  if (!bundle) {
    // Fresh or re-uploaded keys are never combined with a library that already synced.
    if (libraryHasSyncRows()) throw SyncKeyringError::invalidState();
    // The new keys and their recovery words are saved in the keyring before they are uploaded. If
    // the upload fails, the next run finds this account and sends the same keys instead of
    // generating others.
    if (!account) {
      SyncWire::validateIdentifier(credentials->accountId);
      const AccountKeys keys = AccountKeys::generate(credentials->accountId);
      const RecoveryKey recovery = RecoveryKey::generate();
      const AccountKeyEnvelope envelope = keys.makeEnvelope(recovery);
      store->saveAccount(keys, envelope, recovery.words());
      account = store->account();
      if (!account) throw SyncKeyringError::invalidState();
    }
    std::optional<std::string> locator;
    if (account->pendingRecoveryWords)
      locator =
          AccountKeys::recoveryLocator(RecoveryKey::fromWords(*account->pendingRecoveryWords));
    // The service takes a first envelope signed for revision 0 only: one kept from before
    // envelopes were signed or bound, or from a service that lost its keys, is signed again.
    if (account->envelope.parentRevision != 0 || !account->envelope.signature) {
      // An envelope kept with parent revision 3, for example, is signed again here for 0. The
      // missing locator digest is filled in first, so that the envelope being signed already
      // contains it.
      AccountKeyEnvelope envelope = account->envelope;
      if (account->pendingRecoveryWords && !envelope.recoveryLocatorDigest)
        envelope.recoveryLocatorDigest = AccountKeys::recoveryLocatorDigest(
            RecoveryKey::fromWords(*account->pendingRecoveryWords));
      store->adoptOwnEnvelope(account->keys.signEnvelope(envelope, 0));
      account = store->account();
      if (!account) throw SyncKeyringError::invalidState();
    }
    // The bundle is fetched back rather than assembled here, so the comparisons below work with
    // the envelope and revision the service really holds.
    transport->storeKeyBundle(account->envelope, 0, locator);
    bundle = transport->fetchKeyBundle();
  }
  // False means that a new recovery key still waits for the person's confirmation; the status is
  // already set, and going on would overwrite it.
  if (!reconcileEnvelope(*store, *bundle, account)) return;
  // An envelope stored before envelopes were signed gets this device's signature, so that from
  // now on only holders of the account's keys can replace it. The service takes it with the
  // recovery key's proof only: without the words kept since the account was made, the person
  // gives them once.
  if (account && !bundle->envelope.signature && account->envelope == bundle->envelope) {
    if (!account->pendingRecoveryWords) {
      // Shown as a failure, so that no pairing request opens behind it: pairing brings no words.
      onMain([&] {
        assign(needsRecovery_, true, Property::needsRecovery);
        assign(ready_, false, Property::ready);
        assign(status_, std::string("Sync needs attention"), Property::status);
        assign(errorMessage_, std::optional<std::string>(t::kConfirmKeysWithWords),
               Property::errorMessage);
      });
      return;
    }
    bundle = signStoredEnvelope(*transport, account->keys, *bundle,
                                RecoveryKey::fromWords(*account->pendingRecoveryWords));
    // Storing the signed envelope and reading the account again makes both sides equal, which
    // settleAccount requires before it calls the device ready.
    store->adoptOwnEnvelope(bundle->envelope);
    account = store->account();
  }
  settleAccount(*store, bundle, account);
}

// Stores the notice as well as showing it, so the constructor can bring it back after a restart.
// An empty notice removes the stored one.
void SyncController::setNotice(std::optional<std::string> notice) {
  onMain([&] {
    assign(recoveryNotice_, notice, Property::recoveryNotice);
    if (!services_.defaults) return;
    if (notice)
      services_.defaults->set(namespace_ + ".recoveryNotice", *notice);
    else
      services_.defaults->remove(namespace_ + ".recoveryNotice");
  });
}

// Settles an unfinished recovery key rotation first, then a replaced envelope. Take a rotation
// prepared at revision 4: if the service holds its new envelope, it is finished and taken over; if
// it still holds the previous one at 4, it is activated or waits for confirmation; anything else
// means another change came first, and the rotation is dropped with a notice. bundle and account
// are updated in place.
bool SyncController::reconcileEnvelope(KeyringSyncStore& store, SyncKeyBundle& bundle,
                                       std::optional<StoredSyncAccount>& account) {
  if (const auto rotation = store.rotation()) {
    if (rotation->envelope == bundle.envelope) {
      store.adoptOwnEnvelope(bundle.envelope);
      setNotice(std::nullopt);
      account = store.account();
    } else if (bundle.revision == rotation->parentRevision &&
               bundle.envelope == rotation->previousEnvelope) {
      if (!rotation->confirmed) {
        onMain([&] {
          assign(recoveryWords_,
                 secretsVisible_ ? std::optional<std::string>(rotation->words) : std::nullopt,
                 Property::recoveryWords);
          assign(ready_, false, Property::ready);
          assign(needsRecovery_, false, Property::needsRecovery);
          assign(status_, std::string("Save your new recovery key before activating it"),
                 Property::status);
        });
        return false;
      }
      auto transport = onMain([&] { return transport_; });
      if (!transport) throw SyncHTTPError::authenticationRequired();
      // The keyring takes the new envelope only once activate has returned. If it throws, the
      // rotation is still stored and the next run tries again.
      store.adoptOwnEnvelope(SyncRecoveryRotation::activate(*rotation, *transport));
      setNotice(std::nullopt);
      bundle = transport->fetchKeyBundle();
      account = store.account();
    } else {
      store.clearRotation();
      setNotice(RecoveryRotationError(RecoveryRotationError::Kind::superseded).what());
      account = store.account();
    }
  }
  if (account && !(account->envelope == bundle.envelope)) {
    try {
      requireCredentialStore()->adoptEnvelope(bundle.envelope);
    } catch (const std::exception& error) {
      // The envelope does not open with this device's key: the device waits for approval.
      syncLog().notice("the service's key envelope was not taken over: " +
                       describeForLog(std::current_exception()));
      // Returning true leaves the two envelopes different on purpose: settleAccount sees that and
      // asks for approval from a connected device.
      return true;
    }
    // A notice that already stands is kept, such as the one about a superseded rotation set a few
    // lines above.
    if (!onMain([&] { return recoveryNotice_.has_value(); }))
      setNotice(std::string(t::kReplacedNotice));
    account = store.account();
  }
  return true;
}

// Ends each path of refreshAccountState that got the envelopes compared. The device becomes ready
// only with an account whose envelope equals the service's and with no recovery words left to
// save.
void SyncController::settleAccount(KeyringSyncStore& store,
                                   const std::optional<SyncKeyBundle>& bundle,
                                   const std::optional<StoredSyncAccount>& account) {
  if (!account || !bundle || !(account->envelope == bundle->envelope)) {
    onMain([&] {
      assign(needsRecovery_, true, Property::needsRecovery);
      assign(ready_, false, Property::ready);
      assign(recoveryWords_, std::nullopt, Property::recoveryWords);
      assign(status_, std::string("Approve this device from a connected device to start sync"),
             Property::status);
    });
    return;
  }
  // The words are displayed only while secrets may be seen, but whether they are pending is judged
  // from the account itself. A hidden window therefore still keeps the device from becoming ready.
  const bool wordsPending = onMain([&] {
    assign(needsRecovery_, false, Property::needsRecovery);
    assign(recoveryWords_, secretsVisible_ ? account->pendingRecoveryWords : std::nullopt,
           Property::recoveryWords);
    if (!account->pendingRecoveryWords) return false;
    assign(ready_, false, Property::ready);
    assign(status_, std::string("Save your recovery key"), Property::status);
    return true;
  });
  // The device holds the account's keys: the service takes its changes once its certificate,
  // signed with them, is there (the first device, a paired or recovered one, and one that held
  // the keys before certificates).
  if (auto transport = onMain([&] { return transport_; })) transport->certifyDevice(account->keys);
  if (wordsPending) return;
  onMain([&] {
    if (stopping_ || environment_.syncClosed()) throw Cancelled();
  });
  // Ties the library's queue to this account before an engine is built to work on it. The check
  // above comes first so that a closing library is not written to.
  SyncQueue(environment_.database()).bindAccount(account->keys.accountID);
  // An engine that exists is kept, so settling the account again does not disturb it. A new one is
  // built on the main thread, together with the blobs service that belongs to it.
  if (!onMain([&] { return engine_ != nullptr; })) {
    (void)store.identity();
    onMain([&] {
      SyncEngineParts parts = services_.engine(environment_, alive_, *account, transport_);
      blobs_ = std::move(parts.blobs);
      engine_ = std::move(parts.engine);
    });
  }
  // A device that gets this far is accepted by the account, so an earlier removal no longer holds.
  // The scheduler is built here as well, because signing out let the old one go and the window may
  // not change its activity afterwards.
  onMain([&] {
    removed_ = false;
    assign(ready_, true, Property::ready);
    assign(status_, std::string(paused_ ? "Sync paused" : "Ready to sync"), Property::status);
    if (!scheduler_ && !stopping_ && services_.scheduler)
      scheduler_ = services_.scheduler(*this, environment_);
  });
}

// ---- devices

namespace {

// The name a device gets first, told apart from the other devices': several homes on one
// computer all start from its host name.
std::string distinctName(const std::string& wanted,
                         const std::vector<SyncController::Device>& devices) {
  // The device's own row is left out, or its present name would count as taken. With other devices
  // named "desk" and "desk 2", the wanted name "desk" becomes "desk 3". The loop ends because the
  // list is finite.
  const auto taken = [&](const std::string& name) {
    return std::any_of(devices.begin(), devices.end(), [&](const SyncController::Device& d) {
      return !d.current && d.name == name;
    });
  };
  std::string name = wanted;
  for (int n = 2; taken(name); ++n) name = wanted + " " + std::to_string(n);
  return name;
}

}  // namespace

// Fetches, decrypts and names on the calling thread and visits the main thread only to store
// results. Without a transport or an account it returns with the old lists in place.
void SyncController::fetchDevices() {
  auto transport = onMain([&] { return transport_; });
  if (!transport) return;
  auto store = requireCredentialStore();
  const auto account = store->account();
  if (!account) return;
  const SyncDeviceIdentity identity = store->identity();
  const std::vector<SyncDeviceInfo> answer = transport->fetchDevices();
  // Every device's name, a removed one's too: passkeys name the devices they came from.
  std::map<std::string, std::string> names;
  std::vector<Device> rows;
  for (const SyncDeviceInfo& info : answer) {
    // A reference into the map, so the name is recorded for removed devices too before they are
    // skipped below.
    std::string& name = names[info.id];
    try {
      name = info.decryptName(account->keys.accountID, account->keys.vaultKey)
                 .value_or(t::kUnnamedDevice);
    } catch (const std::exception& error) {
      // One unreadable name does not hide the other devices.
      syncLog().notice("a device name did not open: " + info.id + " (" +
                       describeForLog(std::current_exception()) + ")");
      name = t::kUnnamedDevice;
    }
    if (info.revokedAt) continue;
    Device row;
    row.id = info.id;
    row.name = name;
    row.lastSeen = fromMilliseconds(info.lastSeen);
    row.current = info.id == identity.id;
    rows.push_back(std::move(row));
  }
  // Decides which side's name wins. A readable name held by the service replaces deviceName_, and
  // nothing is sent. If this device's row is missing or unnamed, the local name is made distinct
  // and returned for upload: with another device already called "desk", "desk" goes up as "desk
  // 2".
  const std::optional<std::string> name = onMain([&]() -> std::optional<std::string> {
    devices_ = rows;
    observers_.notify(Property::devices);
    for (const Device& row : devices_) {
      if (!row.current) continue;
      if (row.name == t::kUnnamedDevice) break;
      assign(deviceName_, row.name, Property::deviceName);
      return std::nullopt;
    }
    assign(deviceName_, distinctName(deviceName_, devices_), Property::deviceName);
    return deviceName_;
  });
  if (name) {
    transport->renameDevice(*name, account->keys.accountID, identity.id, account->keys.vaultKey);
    // Keeps the map in step with the upload, so passkeys made on this device show its new name
    // below.
    names[identity.id] = *name;
    // The row shows the name the service now holds, as the name field does.
    onMain([&] {
      for (Device& row : devices_)
        if (row.current) row.name = *name;
      observers_.notify(Property::devices);
    });
  }

  // Last: the devices stand whatever the passkeys' list meets.
  const SyncPasskeyList listed = transport->fetchPasskeys();
  std::vector<Passkey> passkeys;
  // Tells two cases apart: no device recorded gives no name, while a device whose id is not in the
  // fetched list gets the unnamed text, so it still counts as having come from a device.
  const auto nameOf = [&](const std::optional<std::string>& device) -> std::optional<std::string> {
    if (!device) return std::nullopt;
    const auto found = names.find(*device);
    return found == names.end() ? std::string(t::kUnnamedDevice) : found->second;
  };
  for (const SyncPasskeyInfo& info : listed.passkeys)
    passkeys.push_back(
        {info.id, nameOf(info.madeOn), fromMilliseconds(info.createdAt),
         info.lastUsed ? std::optional(fromMilliseconds(*info.lastUsed)) : std::nullopt,
         nameOf(info.codeDevice), listed.signedInWith == info.id});
  // The list is replaced in one step once it is complete, so observers do not see it half filled,
  // and a failed fetch leaves the previous one standing.
  onMain([&] { assign(passkeys_, std::move(passkeys), Property::passkeys); });
}

}  // namespace kivo
