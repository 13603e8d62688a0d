/*
 * Builds the services that work on one library folder, brings the library to a consistent state at
 * launch and takes everything down in order. The constructor checks the folder, opens the database
 * and store, creates vault, app lock and appearance, and then runs the recovery steps, whose order
 * matters. Sync controllers, reminders and the renderer are built at first use. Changes reported
 * by the notifier are moved to the main executor, where database observations are refreshed.
 * Conflict copies and tag renames are passed on to registered observers, and tasks that may
 * outlive the object check life_ first.
 */
#include "environment/app_environment.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "backuppackage/backup_leftovers.h"
#include "db/store_error.h"
#include "environment/import_work_folder.h"
#include "environment/link_updater.h"
#include "foundation/log.h"
#include "session/note_store_session_store.h"
#include "store/attachment_sweep.h"
#include "vault/privacy_error_code.h"

namespace kivo {

namespace {

const Log& appLog() { return Log::of("app"); }

// The library folder must still be there unless this launch creates it; then its layout.
AppPaths preparedPaths(const AppEnvironment::Inputs& inputs) {
  if (!inputs.createsLibraryFolder) {
    std::error_code error;
    // The overload with an error code does not throw, so a folder that cannot be examined counts
    // as gone. The test must come before createDirectories, which would otherwise set up an empty
    // library where the old one was.
    if (!std::filesystem::is_directory(inputs.paths.root, error)) {
      throw DataDirectoryError(DataDirectoryError::Kind::libraryVanished,
                               inputs.paths.root.string());
    }
  }
  inputs.paths.createDirectories();
  return inputs.paths;
}

MainExecutor& requiredMain(const AppEnvironment::Inputs& inputs) {
  // Checks both executors although it returns one: the constructor dereferences the worker later
  // and relies on this.
  if (inputs.main == nullptr || inputs.worker == nullptr) {
    throw std::invalid_argument("AppEnvironment needs a main executor and a worker");
  }
  return *inputs.main;
}

}  // namespace

std::string libraryKeyAccount(const std::filesystem::path& libraryFolder) {
  return noteVaultAccount(libraryFolder);
}

void logNoteFailure(const std::string& noteId, const std::string& what, const std::exception& error,
                    bool keyed) {
  // For a keyed note only a code is logged, because the error's own text might carry something
  // from the note.
  appLog().error("note " + noteId + ": " + what + ": " +
                 (keyed ? privacyErrorCode(error) : std::string(error.what())));
}

// ---- construction

AppEnvironment::AppEnvironment(Inputs inputs)
    : inputs_(std::move(inputs)),
      paths_(preparedPaths(inputs_)),
      database_(paths_.databaseURL()),
      notifier_(inputs_.notifierFolder
                    ? std::make_shared<ChangeNotifier>(ChangeNotifier::defaultChannel,
                                                       *inputs_.notifierFolder)
                    : std::make_shared<ChangeNotifier>(ChangeNotifier::defaultChannel)),
      store_(database_, notifier_, paths_),
      syncPolicy_(inputs_.syncPolicy),
      shareContainer_(inputs_.shareContainer),
      main_(requiredMain(inputs_)),
      clock_(inputs_.clock ? *inputs_.clock : SystemClock::shared()),
      vaultAccount_(libraryKeyAccount(paths_.root)) {
  // Missing services are replaced by inert ones here, so the code below can use these pointers
  // without testing them.
  if (!inputs_.notificationCenter) {
    inputs_.notificationCenter = std::make_shared<NullNotificationCenter>();
  }
  if (!inputs_.authenticator) inputs_.authenticator = std::make_shared<InertAuthenticator>();
  // Without a keyring the cached key lives only as long as the process.
  if (!inputs_.vaultKeyCache) inputs_.vaultKeyCache = std::make_shared<InMemoryVaultKeyCache>();
  if (!inputs_.reminderNow) inputs_.reminderNow = [this] { return clock_.now(); };
  sessionSteps_ = inputs_.sessionSteps ? inputs_.sessionSteps : std::make_shared<SessionSteps>();
  // Captures the clock alone and not the environment, so a copy of this function does not depend
  // on this object.
  snapshotNow_ = [&clock = clock_] { return clock.now(); };

  // Created before the attachment memory, which holds a reference to it, and before the recovery
  // steps. The clean-up function carries its own copy of the store and so does not reach through
  // this object.
  vault_ = std::make_unique<NoteVault>(
      store_, Settings(database_), inputs_.vaultKeyCache, vaultAccount_, clock_,
      [store = store_] { finishPrivacyTransitions(store); }, main_, *inputs_.worker,
      inputs_.vaultLifecycle);
  lockedAttachments_ =
      std::make_unique<LockedAttachmentMemory>(store_, *vault_, main_, *inputs_.worker);

  appLock_ = std::make_unique<AppLock>(
      Settings(database_), *inputs_.authenticator, clock_,
      inputs_.secondsSinceLastInput ? inputs_.secondsSinceLastInput : [] { return 0.0; },
      inputs_.isAppActive ? inputs_.isAppActive : [] { return true; }, main_,
      inputs_.lockLifecycle);

  appearance_ = std::make_unique<AppearanceController>(
      Settings(database_), main_, inputs_.appearanceSource, inputs_.installedFontFamilies,
      inputs_.applyAppearance, inputs_.observeInstalledFonts);

  observeLibraryChanges();

  if (inputs_.pasteboardChangeCount) {
    store_.retention().setCurrentToken(inputs_.pasteboardChangeCount);
  }

  // Launch recovery: staged attachments, journal replay, leftover recordings, imports and
  // backups.
  finishInterruptedPasswordReset();
  // launchSteps_ gets its entry after the step has returned, so the list shows the order in which
  // recovery went.
  recoverAttachments();
  launchSteps_.push_back(LaunchStep::attachments);
  replayJournals(/*lockedOnly=*/false);
  launchSteps_.push_back(LaunchStep::journals);
  recoverVoiceRecordings();
  ImportWorkFolder::removeLeftovers(paths_);
  BackupLeftovers::removeFromWrittenFolders(paths_);

  // Built after journals are replayed and leftovers removed, so it starts on a library that has
  // been recovered.
  linkUpdater_ = std::make_unique<LinkUpdater>(
      *this, inputs_.debounceScheduler ? inputs_.debounceScheduler
                                       : std::make_shared<TaskDebounceScheduler>(clock_, main_));

  // Installed before the clean-up below, so the handlers are in place when the vault starts its
  // work.
  installPrivacyHandlers();

  launchSteps_.push_back(LaunchStep::privacyCleanup);
  vault_->launchCleanup();
  // A lock left waiting on a backup that holds its note's text: the clean-up given to the vault
  // replaces that backup first, off the main thread.
  vault_->retryCleanup();

  // The first call to reminders() builds the scheduler, whose host reads appLock_ and store_; both
  // exist by now.
  reminders().scrub();
  openShareContainer();
}

AppEnvironment::~AppEnvironment() {
  // First, so that no rewrite or copy runs while the rest is taken down.
  searchPurge_->stop = true;
  // Sources of new work are stopped while the members they use are still whole: the backup, the
  // link updater, the observation and its delayed refresh, and at the end each recorder.
  dailyBackupStop_.request_stop();
  linkUpdater_.reset();
  observation_.cancel();
  if (observationRefresh_) observationRefresh_->cancel();
  ocr_.reset();
  for (auto& [session, recorder] : recorders_) recorder->stop();
}

void AppEnvironment::observeLibraryChanges() {
  try {
    observation_ = notifier_->observe([this, alive = std::weak_ptr<int>(life_)] {
      // Any thread: one main-thread task per notification.
      main_.post([this, alive] {
        // The task may run after the environment is gone. The weak pointer is tested on the main
        // thread before any member is used.
        if (!alive.lock()) return;
        // The pool's observations see only its own commits: another program's write (the
        // command-line tool, the MCP server) reaches them, and the sync schedulers, only here.
        refreshObservationsForOtherPrograms();
        libraryDidChange();
      });
    });
  } catch (const std::exception& error) {
    // The library still opens without observation; changes by other programs are then not
    // announced here.
    appLog().error(std::string("library changes are not observed: ") + error.what());
  }
}

void AppEnvironment::refreshObservationsForOtherPrograms() {
  // A sync landing notes, or a tool writing many, notifies after each commit: every
  // observation re-reads what it watches, so a burst is answered by one refresh at once and one
  // at the end of the interval.
  if (!observationRefresh_) {
    // Uses the scheduler from the inputs if there is one, else a timer on the main executor. The
    // throttle is made at the first notification and kept.
    auto scheduler = inputs_.debounceScheduler
                         ? inputs_.debounceScheduler
                         : std::make_shared<TaskDebounceScheduler>(clock_, main_);
    observationRefresh_ = std::make_unique<RefreshThrottle>(
        std::move(scheduler), otherProgramsRefreshInterval,
        [this] { database_.pool()->refreshObservations(); });
  }
  observationRefresh_->notify();
}

// ---- lazily built services

AppSyncController* AppEnvironment::sync() {
  // Null when no factory was given, so callers test the result.
  if (!sync_ && inputs_.makeSyncController) sync_ = inputs_.makeSyncController(*this);
  return sync_.get();
}

void AppEnvironment::startSync() {
  // Closing is final: after closeSync neither controller is started again from here.
  if (syncClosed_ || syncPolicy_ != SyncLaunchPolicy::enabled) return;
  if (inputs_.syncSetupAvailable) {
    if (AppSyncController* controller = sync()) controller->start();
  }
  // The controller resumes a library whose iCloud sync is on and does nothing otherwise.
  if (inputs_.cloudSyncAvailable) {
    if (AppCloudSyncController* controller = cloudSync()) controller->start();
  }
}

void AppEnvironment::closeSync() {
  // Set first, so a start requested while closing is refused. The members are used directly
  // because sync() and cloudSync() would build a controller only to close it.
  syncClosed_ = true;
  if (sync_) {
    sync_->stopScheduling();
    sync_->close({});
  }
  if (cloudSyncStorage_) cloudSyncStorage_->close({});
}

AppCloudSyncController* AppEnvironment::cloudSync() {
  if (!cloudSyncStorage_ && inputs_.makeCloudSyncController)
    cloudSyncStorage_ = inputs_.makeCloudSyncController(*this);
  return cloudSyncStorage_.get();
}

NotificationScheduler& AppEnvironment::reminders() {
  if (!reminders_) {
    // The scheduler may ask for the store after the environment has ended; it then gets null
    // instead of a dangling pointer.
    NotificationScheduler::Host host{
        [this, alive = std::weak_ptr<int>(life_)]() -> const NoteStore* {
          return alive.lock() ? &store_ : nullptr;
        },
        [this] { return appLock_ && appLock_->isEnabled(); }};
    reminders_ = std::make_unique<NotificationScheduler>(
        std::move(host), inputs_.notificationCenter, inputs_.reminderNow, main_);
    // Placed inside the first-use branch, so the categories are registered once for each
    // environment.
    inputs_.notificationCenter->registerCategories();
  }
  return *reminders_;
}

InertPageRenderer& AppEnvironment::renderer() {
  if (!renderer_) renderer_ = std::make_unique<InertPageRenderer>();
  return *renderer_;
}

bool AppEnvironment::handleRemoteNotification(const std::map<std::string, std::any>& userInfo) {
  // Looks at the member and not at cloudSync(), so a notification does not build a controller.
  // False is returned when sync is missing, off or closed, or when it gives no handler.
  if (!cloudSyncStorage_) return false;
  if (!cloudSyncStorage_->isOn() || cloudSyncStorage_->isClosed()) return false;
  const auto handler = cloudSyncStorage_->remoteNotificationHandler();
  return handler && handler(userInfo);
}

// ---- observers

template <class Handler, class... Args>
void AppEnvironment::walk(const Observers<Handler>& live, const Args&... args) {
  // Walks a copy, so a handler may add or remove observers. The live list is checked before each
  // call: if the first handler removes the second, the second is skipped, and one added during the
  // round waits for the next announcement.
  const Observers<Handler> round = live;
  for (const auto& [token, handler] : round) {
    const bool stillThere =
        std::any_of(live.begin(), live.end(),
                    [&token = token](const auto& entry) { return entry.first == token; });
    if (stillThere) handler(args...);
  }
}

AppEnvironment::ObserverToken AppEnvironment::addConflictCopyObserver(
    std::function<void(const std::string&)> handler) {
  const ObserverToken token{++nextObserverId_};
  conflictCopyObservers_.emplace_back(token, handler);
  // Copies announced while nobody listened go to the first observer that registers. The list is
  // emptied before the calls, so a copy announced by the handler itself is not mixed into this
  // round. The handler was copied into the list above because it is still needed here.
  const auto pending = std::exchange(pendingConflictCopies_, {});
  for (const auto& id : pending) handler(id);
  return token;
}

void AppEnvironment::removeConflictCopyObserver(ObserverToken token) {
  std::erase_if(conflictCopyObservers_, [&](const auto& entry) { return entry.first == token; });
}

AppEnvironment::ObserverToken AppEnvironment::addTagRenameObserver(
    std::function<void(const std::string&, const std::string&)> handler) {
  const ObserverToken token{++nextObserverId_};
  tagRenameObservers_.emplace_back(token, std::move(handler));
  return token;
}

void AppEnvironment::removeTagRenameObserver(ObserverToken token) {
  std::erase_if(tagRenameObservers_, [&](const auto& entry) { return entry.first == token; });
}

void AppEnvironment::announceConflictCopy(const std::string& noteId) {
  appLog().notice("conflict copy " + noteId + " created");
  // With no observer yet, for instance during launch recovery, the id is kept for
  // addConflictCopyObserver to deliver.
  if (conflictCopyObservers_.empty()) {
    pendingConflictCopies_.push_back(noteId);
    return;
  }
  walk(conflictCopyObservers_, noteId);
}

void AppEnvironment::announceTagRename(const std::string& oldPath, const std::string& newPath) {
  // Unlike conflict copies, a rename is not kept: with no observer registered the announcement has
  // no effect.
  walk(tagRenameObservers_, oldPath, newPath);
}

}  // namespace kivo
