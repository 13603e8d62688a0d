#include "cloudsyncui/cloud_sync_controller.h"

#include <algorithm>
#include <utility>

#include "cloudapply/cloud_first_run.h"
#include "cloudapply/cloud_reconciler.h"
#include "clouddb/cloud_coordinator_error.h"
#include "cloudkeys/cloud_key_bundle_store.h"
#include "cloudkeys/cloud_key_error.h"
#include "cloudsync/cloud_sync_flow_texts.h"
#include "crypto/crypto_error.h"
#include "syncui/sync_controller.h"
#include "foundation/error_type_name.h"
#include "foundation/log.h"
#include "sync/sync_account_detach.h"
#include "syncui/main_thread_call.h"

namespace kivo {

namespace {

const Log& appLog() { return Log::of("app"); }

using Kind = CloudSyncState::Kind;
using Outcome = CloudSyncScheduler::Outcome;

bool isCoordinatorError(const std::exception_ptr& error, CloudCoordinatorError::Kind kind) {
  try {
    std::rethrow_exception(error);
  } catch (const CloudCoordinatorError& coordinator) {
    return coordinator.kind() == kind;
  } catch (...) {
    return false;
  }
}

// The states that wait for the person: no cycle runs until they act. Records missing in iCloud
// are not among them: those entities are held on their own, and the rest of the library still
// syncs.
bool waitsForPerson(Kind kind) {
  switch (kind) {
    case Kind::accountChanged:
    case Kind::zoneRemoved:
    case Kind::needsRecoveryKey:
    case Kind::needsNotePassword:
    case Kind::needsAppUpdate:
      return true;
    default:
      return false;
  }
}

// The coordinator keeps an unsaved switch-off to retry, but only until this process ends: the
// person hears of it now, where a notice would say sync is off while the next launch resumes it.
void requireRecordedOff(const AppDatabase& database) {
  if (CloudFirstRun::readSwitchedOn(database))
    throw Error("Shared-folder sync could not be recorded as off");
}

constexpr const char* generalText = "Something went wrong. Nothing was lost; try again in a moment.";
constexpr const char* backupText =
    "The backup of this computer\u2019s notes could not be checked, so nothing was changed. Try "
    "again.";

}  // namespace

void HeldSecret::wipe() noexcept {
  std::fill(bytes_.begin(), bytes_.end(), '\0');
  // Through a volatile pointer, so that the zeroing is not dropped as a dead store.
  volatile char* bytes = bytes_.data();
  for (std::size_t i = 0; i < bytes_.size(); ++i) bytes[i] = 0;
  bytes_.clear();
  bytes_.shrink_to_fit();
}

// ---- texts

const char* CloudSyncController::statusSymbol(const CloudSyncState& state,
                                              bool isWorking) noexcept {
  constexpr const char* working = "arrow.triangle.2.circlepath.icloud";
  if (isWorking) return working;
  switch (state.kind()) {
    case Kind::syncing:
      return working;
    case Kind::upToDate:
      return "checkmark.icloud";
    case Kind::off:
    case Kind::offline:
      return "icloud.slash";
    case Kind::waitingForICloud:
    case Kind::waitingForKeychain:
    case Kind::needsRecoveryKey:
    case Kind::recoveryNotSaved:
    case Kind::needsNotePassword:
    case Kind::paused:
      return "icloud";
    default:
      return "exclamationmark.icloud";
  }
}

std::string CloudSyncController::errorText(const std::exception_ptr& error) {
  using Coordinator = CloudCoordinatorError::Kind;
  try {
    std::rethrow_exception(error);
  } catch (const CloudSyncStringError& e) {
    return e.text();
  } catch (const CloudVaultConversionError&) {
    return "Turn shared-folder sync off first. Changing the note password or converting protected notes "
           "cannot happen while sync is on. Turn sync off, make the change, then turn it back on.";
  } catch (const CryptoError& e) {
    if (e.kind() == CryptoError::Kind::wrongPassword)
      return "That is not the note password. Nothing was synced.";
  } catch (const CloudKeyError& e) {
    if (e.kind() == CloudKeyError::Kind::recoveryWordsNotConfirmed) return wrongWordsText;
    if (e.kind() == CloudKeyError::Kind::invalidRecoveryKey)
      return "Those words do not open your synced notes. Check all 24 words and their order.";
  } catch (const CloudCoordinatorError& e) {
    switch (e.kind()) {
      case Coordinator::libraryCopyNeverSyncs:
        return "This library was opened from a folder chosen at launch, so it never syncs. Quit "
               "and open Kivo Notes normally to use the shared folder.";
      case Coordinator::boundToPrivateServer:
        return "This library syncs through your private server";
      case Coordinator::ownedElsewhere:
        return "Kivo Notes is already syncing this library in another window or process. Close "
               "it there first.";
      case Coordinator::backupNotVerified:
        return backupText;
      case Coordinator::accountNotCurrent:
        return std::string(CloudSyncFlowTexts::uploadAgainAccountNotCurrent);
      case Coordinator::keyBundleCacheMissing:
        return std::string(CloudSyncFlowTexts::uploadAgainKeyBundleCacheMissing);
      case Coordinator::copyNotDeleted:
        return std::string(CloudSyncFlowTexts::deleteCopyNotDeleted);
      case Coordinator::recoveryChoiceRequired:
      case Coordinator::notRunning:
        break;
    }
  } catch (const SyncAccountDetachError&) {
    return backupText;
  } catch (...) {
  }
  return generalText;
}

std::string CloudSyncController::typeName(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return errorTypeName(e);
  } catch (...) {
  }
  return "unknown";
}

// ---- construction and lifetime

CloudSyncController::CloudSyncController(AppEnvironment& environment, CloudSyncServices services,
                                         bool available, CloudSyncScheduler::Timing timing,
                                         CloudSyncScheduler::Events events)
    : environment_(environment),
      main_(environment.main()),
      services_(std::move(services)),
      timing_(timing),
      events_(std::move(events)),
      isLocalOnly_(environment.syncPolicy() == SyncLaunchPolicy::localOnly),
      isAvailable_(available && !isLocalOnly_),
      library_(environment, alive_),
      store_(environment.database(), [](std::string_view) {},
             [clock = services_.clock] { return clock->now(); }) {
  reloadStoredFlags();
}

CloudSyncController::~CloudSyncController() {
  close({});
  // The controller's threads stop waiting for the main thread, which waits for them below.
  life_.reset();
  actions_.reset();
  stopper_.reset();
}

template <class F>
auto CloudSyncController::onMain(F task) {
  return callOnMain(main_, alive_, std::move(task));
}

// ---- shared steps

void CloudSyncController::reloadStoredFlags() {
  const AppDatabase& database = store_.database();
  bool on = false;
  try {
    on = CloudFirstRun::readSwitchedOn(database);
  } catch (const std::exception&) {
  }
  if (!on) {
    try {
      on = store_.readBackend() == SyncBackend::cloudkit && CloudFirstRun::readSyncEnabled(database);
    } catch (const std::exception&) {
      on = false;
    }
  }
  assign(isOn_, on, Property::isOn);
  SyncBackend backend = SyncBackend::none;
  try {
    backend = store_.readBackend();
  } catch (const std::exception&) {
  }
  assign(boundToPrivateServer_, backend == SyncBackend::cloudflare, Property::boundToPrivateServer);
  assign(isBoundToICloud_, backend == SyncBackend::cloudkit, Property::isBoundToICloud);
  CloudRecoveryState recovery = CloudRecoveryState::none;
  try {
    recovery = CloudSyncKeyStateStore(store_).loadKeyState().recovery;
  } catch (const std::exception&) {
  }
  assign(recoveryState_, recovery, Property::recoveryState);
}

void CloudSyncController::apply(const CloudSyncState& state) {
  // A cycle that ended before changes heard meanwhile went out leaves them for the next one.
  heldUpToDate_.reset();
  if (state.kind() == Kind::upToDate && scheduler_ && scheduler_->changesWaiting()) {
    heldUpToDate_ = state;
    assign(state_, CloudSyncState::of(Kind::syncing), Property::state);
  } else {
    assign(state_, state, Property::state);
  }
  if (state.kind() == Kind::off) wipeHeldPassword();
  if (state.kind() == Kind::accountChanged) {
    wipeHeldPassword();
    if (recoveryPurpose_ == CloudRecoverySheetPurpose::firstSetup) dismissRecoverySheet();
  }
  assign(needsNotePasswordInput_, state.kind() == Kind::needsNotePassword,
         Property::needsNotePasswordInput);
  try {
    assign(heldNotes_, CloudHeldNotes::list(store_.database()), Property::heldNotes);
  } catch (const std::exception& error) {
    appLog().error(std::string("held notes not read: ") + error.what());
  }
  if (state.kind() == Kind::upToDate) {
    assign(lastSync_, state.lastSync(), Property::lastSync);
    if (recoveryState_ == CloudRecoveryState::acknowledgedSkip) {
      try {
        CloudSyncKeyStateStore keys(store_);
        CloudRecoveryReminder::reopenSkipped(keys);
        assign(recoveryNudge_, true, Property::recoveryNudge);
      } catch (const std::exception&) {
        appLog().error("recovery offer not noted");
      }
    }
  }
  if (state.kind() == Kind::accountChanged)
    assign(showsAccountChangedSheet_, true, Property::showsAccountChangedSheet);
  if (state.kind() == Kind::off) {
    assign(isOn_, false, Property::isOn);
    assign(progress_, std::nullopt, Property::progress);
  }
  reloadStoredFlags();
}

void CloudSyncController::report(const std::exception_ptr& error) {
  assign(problem_, errorText(error), Property::problem);
  reloadStoredFlags();
  // The type only: an error's own text may carry what the log must not.
  appLog().error("Shared-folder sync action failed: " + typeName(error));
}

void CloudSyncController::dismissRecoverySheet() {
  if (recoveryOffer_) {
    recoveryOffer_.reset();
    observers_.notify(Property::recoveryOffer);
  }
  assign(recoveryPurpose_, std::nullopt, Property::recoveryPurpose);
  assign(recoverySheetError_, std::nullopt, Property::recoverySheetError);
}

void CloudSyncController::offerRecoveryWords(CloudRecoverySheetPurpose purpose) {
  std::optional<RecoveryKeyOffer> offer;
  try {
    offer = RecoveryKeyOffer::make();
  } catch (...) {
    return report(std::current_exception());
  }
  recoveryOffer_ = std::move(offer);
  observers_.notify(Property::recoveryOffer);
  assign(recoveryPurpose_, purpose, Property::recoveryPurpose);
  assign(recoverySheetError_, std::nullopt, Property::recoverySheetError);
}

std::optional<std::string> CloudSyncController::takeHeldPassword() {
  if (!heldNotePassword_) return std::nullopt;
  std::string password = heldNotePassword_->reveal();
  wipeHeldPassword();
  return password;
}

void CloudSyncController::wipeHeldPassword() {
  if (!heldNotePassword_) return;
  heldNotePassword_->wipe();
  heldNotePassword_.reset();
}

// ---- the coordinator, its states and the scheduler

std::shared_ptr<CloudSyncController::Engine> CloudSyncController::ensureCoordinator() {
  if (engine_) return engine_;
  ++servicesTouched_;
  const AppPaths paths = library_.paths();
  const std::string nameSpace = cloudKeychainNamespace(paths);
  auto engine = std::make_shared<Engine>();
  engine->parts = services_.gateway ? services_.gateway(CloudSyncGatewayRequest{store_, paths})
                                    : CloudSyncGatewayParts::inert();
  engine->keychain = services_.keychain(nameSpace);
  CloudBlobSettings blobs;
  blobs.timing.pollInterval = 0.25;
  blobs.timing.outcomeTimeout = 600;
  blobs.timing.cloudLookupInterval = 60;
  engine->coordinator = std::make_unique<CloudSyncCoordinator>(CloudSyncCoordinator::Services{
      .library = library_,
      .gateway = *engine->parts.gateway,
      .seeds = *engine->keychain.seeds,
      .probe = *engine->keychain.probe,
      .configuration = services_.configuration,
      .drainTimeout = services_.drainTimeout,
      .blobSettings = std::move(blobs),
      .clock = *services_.clock,
      .crash = CrashPoint::disabled(),
      .checkpoint = [](std::string_view) {},
      .appBuild = std::nullopt,
      .cancelOperations = engine->parts.cancelOperations,
  });
  remoteNotificationHandler_ = engine->parts.handleRemoteNotification;
  engine_ = engine;
  startListener(engine);
  return engine;
}

void CloudSyncController::startListener(const std::shared_ptr<Engine>& engine) {
  listener_ = std::jthread([this, engine, alive = alive_,
                            presence = main_.presence()](std::stop_token stop) {
    while (std::optional<CloudSyncState> state = engine->coordinator->state().next(stop)) {
      std::vector<std::string> unfinished;
      try {
        unfinished = SyncController::heldTexts(store_.database(), {}, {},
                                               engine->coordinator->unfinishedTransitions());
      } catch (const std::exception& error) {
        appLog().error(std::string("unfinished locks not read: ") + error.what());
      }
      MainExecutor::postIfPresent(presence, main_, [this, alive, state = *state,
                                                    unfinished = std::move(unfinished)]() mutable {
        if (alive.expired() || closed_) return;
        assign(unfinishedTransitionLines_, std::move(unfinished), Property::heldNotes);
        // An answered change still in the stream is over: anything newer comes after its states.
        if (accountChangeAnswered_ && state.kind() == Kind::accountChanged) return;
        accountChangeAnswered_ = false;
        apply(state);
      });
    }
  });
}

void CloudSyncController::stopListener() {
  if (!listener_.joinable()) return;
  listener_.request_stop();
  listener_.join();
}

void CloudSyncController::startSchedulerIfNeeded() {
  if (scheduler_ || closed_ || !isOn_ || !engine_) return;
  scheduler_ = std::make_unique<CloudSyncScheduler>(
      environment_.database(), timing_,
      [this, alive = alive_](CloudSyncScheduler::Reason reason,
                             std::function<void(Outcome)> done) {
        if (alive.expired()) return done(Outcome::of(Outcome::Kind::stop));
        runScheduledCycle(reason, std::move(done));
      },
      main_, *services_.clock, events_, [this, alive = alive_](bool waiting) {
        if (alive.expired()) return;
        // Until the cycle they bring has written them, local changes are not up to date; gone
        // before it (sent by a cycle under way), they leave the state as that cycle ended it.
        if (waiting && state_.kind() == Kind::upToDate) {
          heldUpToDate_ = state_;
          assign(state_, CloudSyncState::of(Kind::syncing), Property::state);
        } else if (!waiting && heldUpToDate_ && state_.kind() == Kind::syncing) {
          assign(state_, *heldUpToDate_, Property::state);
          heldUpToDate_.reset();
        }
      });
  scheduler_->start();
}

void CloudSyncController::stopScheduler() {
  if (!scheduler_) return;
  scheduler_->stop();
  // A cycle in progress answers a scheduler that is gone; its outcome is dropped.
  scheduler_.reset();
}

void CloudSyncController::refreshLostSetupRace(const std::shared_ptr<Engine>& engine) {
  onMain([this] { reloadStoredFlags(); });
  if (engine->coordinator->lostSetupRace())
    onMain([this] { assign(lostSetupRace_, true, Property::lostSetupRace); });
}

void CloudSyncController::runScheduledCycle(CloudSyncScheduler::Reason reason,
                                            std::function<void(Outcome)> done) {
  if (!isOn_ || isWorking_ || closed_) return done(Outcome::of(Outcome::Kind::later));
  if (waitsForPerson(state_.kind())) return done(Outcome::of(Outcome::Kind::needsPerson));
  const std::shared_ptr<Engine> engine = engine_;
  if (!engine) return done(Outcome::of(Outcome::Kind::stop));
  actions_->post([this, engine, reason, done = std::move(done), alive = alive_,
                  presence = main_.presence()] {
    const auto decision = [&] {
      const CloudErrorDecision::Retry retry = engine->coordinator->retry();
      return retry.kind == CloudErrorDecision::Retry::Kind::after ? Outcome::retry(retry.seconds)
                                                                  : Outcome::of(Outcome::Kind::done);
    };
    std::optional<Outcome> outcome;
    std::exception_ptr failure;
    if (closing_) return;
    try {
      const CloudSyncState state = reason == CloudSyncScheduler::Reason::foreground
                                       ? engine->coordinator->resume()
                                       : engine->coordinator->syncNow(std::nullopt);
      onMain([&] { apply(state); });
      refreshLostSetupRace(engine);
      outcome = decision();
    } catch (const Cancelled&) {
      if (alive.expired()) return;
      failure = std::current_exception();
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure && isCoordinatorError(failure, CloudCoordinatorError::Kind::notRunning))
      outcome = Outcome::of(Outcome::Kind::stop);
    const Outcome afterFailure = failure && !outcome ? decision() : Outcome();
    MainExecutor::postIfPresent(presence, main_,
                                [this, alive, done, outcome, failure, afterFailure] {
                                  if (alive.expired()) return;
                                  if (outcome) return done(*outcome);
                                  if (!scheduler_ || closed_)
                                    return done(Outcome::of(Outcome::Kind::stop));
                                  report(failure);
                                  done(afterFailure);
                                });
  });
}

// ---- lifecycle

void CloudSyncController::start() {
  if (!isAvailable_ || started_ || closed_) return;
  started_ = true;
  reloadStoredFlags();
  if (!isOn_) return;
  const std::shared_ptr<Engine> engine = ensureCoordinator();
  actions_->post([this, engine, alive = alive_] {
    if (closing_) return;
    try {
      const CloudSyncState state = engine->coordinator->start();
      onMain([&] { apply(state); });
      refreshLostSetupRace(engine);
      onMain([&] { startSchedulerIfNeeded(); });
    } catch (...) {
      const std::exception_ptr failure = std::current_exception();
      if (alive.expired()) return;
      try {
        onMain([&] {
          if (closed_) return;
          if (isCoordinatorError(failure, CloudCoordinatorError::Kind::recoveryChoiceRequired))
            return offerRecoveryWords(CloudRecoverySheetPurpose::firstSetup);
          report(failure);
        });
      } catch (const Cancelled&) {
      }
    }
  });
}

void CloudSyncController::close(std::function<void()> done) {
  const auto finished = [this, done = std::move(done), alive = alive_,
                         presence = main_.presence()] {
    if (done) MainExecutor::postIfPresent(presence, main_, [alive, done] {
      if (!alive.expired()) done();
    });
  };
  if (closed_) return finished();
  closed_ = true;
  closing_ = true;
  wipeHeldPassword();
  // The sheets go with the controller: nothing they offer can be taken up any more.
  dismissRecoverySheet();
  assign(showsAccountChangedSheet_, false, Property::showsAccountChangedSheet);
  stopScheduler();
  stopListener();
  remoteNotificationHandler_ = {};
  std::shared_ptr<Engine> engine = std::move(engine_);
  if (!engine) return finished();
  // A pause, not a switch-off: sync stays on for the next launch. The coordinator drains
  // within its timeout, and letting it go releases the owner lock.
  stopper_->post([engine = std::move(engine), finished]() mutable {
    engine->coordinator->pause();
    engine.reset();
    finished();
  });
}

// ---- the person's actions

void CloudSyncController::busy(std::optional<std::string> progress, Body body, bool besideActions) {
  assign(isWorking_, true, Property::isWorking);
  assign(progress_, std::move(progress), Property::progress);
  assign(notice_, std::nullopt, Property::notice);
  assign(problem_, std::nullopt, Property::problem);
  SerialQueue& queue = besideActions ? *stopper_ : *actions_;
  queue.post([this, body = std::move(body), alive = alive_, presence = main_.presence()] {
    std::exception_ptr failure;
    try {
      if (closing_) throw Cancelled();
      body();
    } catch (...) {
      failure = std::current_exception();
    }
    MainExecutor::postIfPresent(presence, main_, [this, alive, failure] {
      if (alive.expired()) return;
      if (failure && !closed_) report(failure);
      assign(isWorking_, false, Property::isWorking);
      assign(progress_, std::nullopt, Property::progress);
    });
  });
}

void CloudSyncController::switchOn(std::optional<RecoveryChoice> choice,
                                   std::optional<std::string> password) {
  const std::shared_ptr<Engine> engine = onMain([this] {
    auto built = ensureCoordinator();
    assign(isOn_, true, Property::isOn);
    return built;
  });
  CloudSyncState state = CloudSyncState::of(Kind::off);
  try {
    state = engine->coordinator->switchOn(std::move(choice), std::move(password));
  } catch (const CloudCoordinatorError& error) {
    if (error.kind() != CloudCoordinatorError::Kind::recoveryChoiceRequired) throw;
    return onMain([this] { offerRecoveryWords(CloudRecoverySheetPurpose::firstSetup); });
  }
  onMain([&] { apply(state); });
  refreshLostSetupRace(engine);
  onMain([this] { startSchedulerIfNeeded(); });
}

void CloudSyncController::turnOn() {
  if (!isAvailable_ || isWorking_ || closed_) return;
  busy(savingBackupProgress,
       [this]() { switchOn(std::nullopt, std::nullopt); });
}

void CloudSyncController::turnOff() {
  if (!isAvailable_ || stoppingNow_ || closed_) return;
  stoppingNow_ = true;
  stopScheduler();
  assign(notice_, std::nullopt, Property::notice);
  assign(problem_, std::nullopt, Property::problem);
  stopper_->post([this, engine = engine_, database = store_.database(), alive = alive_,
                  presence = main_.presence()] {
    std::exception_ptr failure;
    try {
      if (engine) {
        engine->coordinator->haltSession();
        requireRecordedOff(database);
      } else {
        CloudFirstRun::setSwitchedOn(database, false);
      }
    } catch (...) {
      failure = std::current_exception();
    }
    MainExecutor::postIfPresent(presence, main_, [this, alive, failure] {
      if (alive.expired()) return;
      apply(CloudSyncState::of(Kind::off));
      assign(notice_, std::nullopt, Property::notice);
      assign(problem_, std::nullopt, Property::problem);
      // Off as shown, but the next launch could resume: the person is told.
      if (failure) report(failure);
      stoppingNow_ = false;
    });
  });
}

void CloudSyncController::syncWithNewAccount() {
  if (!isAvailable_ || isWorking_ || closed_) return;
  assign(showsAccountChangedSheet_, false, Property::showsAccountChangedSheet);
  accountChangeAnswered_ = true;
  stopScheduler();
  busy(savingBackupProgress, [this]() {
    const std::shared_ptr<Engine> engine = onMain([this] { return ensureCoordinator(); });
    engine->coordinator->switchOff();
    onMain([this] { assign(recoveryState_, CloudRecoveryState::none, Property::recoveryState); });
    switchOn(std::nullopt, std::nullopt);
  });
}

void CloudSyncController::showAccountChangedSheet() {
  assign(showsAccountChangedSheet_, true, Property::showsAccountChangedSheet);
}

void CloudSyncController::dismissAccountChangedSheet() {
  assign(showsAccountChangedSheet_, false, Property::showsAccountChangedSheet);
  accountChangeAnswered_ = true;
}

void CloudSyncController::syncNow() {
  if (!engine_ || isWorking_ || closed_) return;
  busy(std::nullopt, [this, engine = engine_]() {
    const CloudSyncState state = engine->coordinator->syncNow(std::nullopt);
    onMain([&] { apply(state); });
    refreshLostSetupRace(engine);
  });
}

void CloudSyncController::uploadAgain() {
  if (!engine_ || isWorking_ || closed_) return;
  busy(std::nullopt, [this, engine = engine_]() {
    CloudSyncCoordinator& coordinator = *engine->coordinator;
    coordinator.uploadAgain();
    CloudSyncState state = coordinator.syncNow(std::nullopt);
    if (state.kind() == Kind::itemsMissingInCloud) {
      coordinator.restoreMissingItems();
      state = coordinator.syncNow(std::nullopt);
    }
    onMain([&] { apply(state); });
    refreshLostSetupRace(engine);
  });
}

void CloudSyncController::uploadMissingItems() {
  if (!engine_ || isWorking_ || closed_) return;
  busy(std::nullopt, [this, engine = engine_]() {
    engine->coordinator->restoreMissingItems();
    const CloudSyncState state = engine->coordinator->syncNow(std::nullopt);
    onMain([&] { apply(state); });
    refreshLostSetupRace(engine);
  });
}

void CloudSyncController::chooseForHeldNote(const std::shared_ptr<Engine>& engine,
                                            const std::function<CloudHeldChoice()>& choice) {
  const CloudHeldChoice made = choice();
  const CloudSyncState state = engine->coordinator->syncNow(std::nullopt);
  onMain([&] {
    apply(state);
    if (made == CloudHeldChoice::unavailable)
      assign(problem_, std::string(heldNoteLockedText), Property::problem);
    else if (made == CloudHeldChoice::nothingHere)
      assign(problem_, std::string(heldNoteNotHereText), Property::problem);
  });
}

void CloudSyncController::sendLocalVersion(const std::string& recordName) {
  if (!engine_ || isWorking_ || closed_) return;
  busy(std::nullopt, [this, engine = engine_, recordName]() {
    chooseForHeldNote(engine, [&] { return engine->coordinator->sendLocalVersion(recordName); });
  });
}

void CloudSyncController::keepAsSeparateNote(const std::string& recordName) {
  if (!engine_ || isWorking_ || closed_) return;
  busy(std::nullopt, [this, engine = engine_, recordName]() {
    chooseForHeldNote(engine, [&] { return engine->coordinator->keepAsSeparateNote(recordName); });
  });
}

void CloudSyncController::useRecoveryWords(const std::string& words) {
  if (isWorking_ || closed_) return;
  busy(std::nullopt, [this, words]() {
    const std::shared_ptr<Engine> engine = onMain([this] { return ensureCoordinator(); });
    const CloudSyncState state = engine->coordinator->enterRecoveryKey(words, std::nullopt);
    onMain([&] { apply(state); });
    refreshLostSetupRace(engine);
    onMain([this] { startSchedulerIfNeeded(); });
  });
}

void CloudSyncController::enterNotePassword(const std::string& password) {
  if (isWorking_ || closed_ || password.empty()) return;
  busy(std::nullopt, [this, password]() {
    const std::shared_ptr<Engine> engine = onMain([this] { return ensureCoordinator(); });
    CloudSyncState state = CloudSyncState::of(Kind::off);
    try {
      state = engine->coordinator->syncNow(password);
    } catch (const CloudCoordinatorError& error) {
      if (error.kind() != CloudCoordinatorError::Kind::recoveryChoiceRequired) throw;
      return onMain([&] {
        wipeHeldPassword();
        heldNotePassword_ = std::make_unique<HeldSecret>(password);
        offerRecoveryWords(CloudRecoverySheetPurpose::firstSetup);
      });
    }
    onMain([&] { apply(state); });
    refreshLostSetupRace(engine);
    onMain([this] { startSchedulerIfNeeded(); });
  });
}

void CloudSyncController::deleteCloudCopy() {
  if (!isAvailable_ || isWorking_ || closed_) return;
  stopScheduler();
  busy(std::nullopt, [this, database = store_.database()]() {
    const std::shared_ptr<Engine> engine = onMain([this] { return ensureCoordinator(); });
    CloudSyncCoordinator::CopyDeletion done = CloudSyncCoordinator::CopyDeletion::nothingDeleted;
    try {
      done = engine->coordinator->deleteCloudCopy();
    } catch (const CloudCoordinatorError& error) {
      // The copy is still there and sync was left on: it goes on as before.
      if (error.kind() == CloudCoordinatorError::Kind::copyNotDeleted)
        onMain([this] { startSchedulerIfNeeded(); });
      throw;
    } catch (const CloudSyncError&) {
      onMain([this] { apply(CloudSyncState::of(Kind::off)); });
      throw CloudSyncStringError(std::string(CloudSyncFlowTexts::deleteCopyFailedOffline));
    }
    // Unbinding a joined copy records the switch-off with it; a library that never joined one
    // only stops, and its notice says that sync is off.
    if (done == CloudSyncCoordinator::CopyDeletion::nothingDeleted) requireRecordedOff(database);
    // Says what was done: a library that never joined the copy left it as it was.
    const std::string_view notice = done == CloudSyncCoordinator::CopyDeletion::deleted
                                        ? CloudSyncFlowTexts::deleteCopyDone
                                        : CloudSyncFlowTexts::deleteCopyNothingDeleted;
    onMain([this, notice] {
      apply(CloudSyncState::of(Kind::off));
      assign(notice_, std::string(notice), Property::notice);
    });
  });
}

void CloudSyncController::removeKeyFromKeychain() {
  if (!isAvailable_ || isWorking_ || closed_) return;
  stopScheduler();
  busy(std::nullopt, [this]() {
    const std::shared_ptr<Engine> engine = onMain([this] { return ensureCoordinator(); });
    engine->coordinator->removeAccountKey();
    onMain([this] {
      apply(CloudSyncState::of(Kind::off));
      assign(notice_, std::string(CloudSyncFlowTexts::removeKeyDone), Property::notice);
    });
  });
}

void CloudSyncController::dismissLostSetupRace() {
  assign(lostSetupRace_, false, Property::lostSetupRace);
  if (engine_) stopper_->post([engine = engine_] { engine->coordinator->acknowledgeLostSetupRace(); });
}

bool CloudSyncController::confirmSavedWords(const std::map<int, std::string>& typed) {
  if (!recoveryOffer_ || !recoveryPurpose_ || isWorking_) return false;
  std::optional<RecoveryChoice> choice;
  try {
    choice = recoveryOffer_->confirmRecoveryWords(typed);
  } catch (const CloudKeyError&) {
    assign(recoverySheetError_, std::string(wrongWordsText), Property::recoverySheetError);
    return false;
  }
  const CloudRecoverySheetPurpose purpose = *recoveryPurpose_;
  dismissRecoverySheet();
  busy(std::nullopt, [this, purpose, choice = *choice]() {
    continueAfterRecoveryWords(purpose, choice);
  });
  return true;
}

void CloudSyncController::continueAfterRecoveryWords(CloudRecoverySheetPurpose purpose,
                                                     const RecoveryChoice& choice) {
  if (purpose == CloudRecoverySheetPurpose::firstSetup) {
    const std::optional<std::string> password = onMain([this] { return takeHeldPassword(); });
    return switchOn(choice, password);
  }
  const std::shared_ptr<Engine> engine = onMain([this] { return engine_; });
  if (!engine) throw CloudCoordinatorError(CloudCoordinatorError::Kind::notRunning);
  const CloudRecoveryRotationOutcome outcome = engine->coordinator->replaceRecoveryWords(choice);
  onMain([&] {
    assign(notice_,
           std::string(outcome.kind == CloudRecoveryRotationOutcome::Kind::lostRace
                           ? wordsReplacedElsewhereText
                           : newWordsSavedText),
           Property::notice);
    assign(recoveryNudge_, false, Property::recoveryNudge);
    reloadStoredFlags();
  });
}

bool CloudSyncController::skipRecoveryWords(bool acknowledged) {
  if (recoveryPurpose_ != CloudRecoverySheetPurpose::firstSetup || isWorking_) return false;
  std::optional<RecoveryChoice> choice;
  try {
    choice = RecoveryChoice::skipRecovery(acknowledged);
  } catch (const CloudKeyError&) {
    assign(recoverySheetError_, std::string(skipRiskText), Property::recoverySheetError);
    return false;
  }
  dismissRecoverySheet();
  const std::optional<std::string> password = takeHeldPassword();
  busy(std::nullopt, [this, choice = *choice, password]() {
    switchOn(choice, password);
  });
  return true;
}

void CloudSyncController::cancelRecoverySheet() {
  const std::optional<CloudRecoverySheetPurpose> purpose = recoveryPurpose_;
  dismissRecoverySheet();
  wipeHeldPassword();
  if (purpose != CloudRecoverySheetPurpose::firstSetup) return;
  busy(
      std::nullopt,
      [this, engine = engine_, database = store_.database()]() {
        if (engine) {
          engine->coordinator->haltSession();
        } else {
          CloudFirstRun::setSwitchedOn(database, false);
        }
        onMain([this] { apply(CloudSyncState::of(Kind::off)); });
      },
      /*besideActions=*/true);
}

}  // namespace kivo
