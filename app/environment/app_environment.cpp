#include "environment/app_environment.h"
#include "environment/import_work_folder.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "db/store_error.h"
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
    if (!std::filesystem::is_directory(inputs.paths.root, error)) {
      throw DataDirectoryError(DataDirectoryError::Kind::libraryVanished,
                               inputs.paths.root.string());
    }
  }
  inputs.paths.createDirectories();
  return inputs.paths;
}

MainExecutor& requiredMain(const AppEnvironment::Inputs& inputs) {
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
  if (!inputs_.notificationCenter) {
    inputs_.notificationCenter = std::make_shared<NullNotificationCenter>();
  }
  if (!inputs_.authenticator) inputs_.authenticator = std::make_shared<InertAuthenticator>();
  // Without a keyring the cached key lives only as long as the process.
  if (!inputs_.vaultKeyCache) inputs_.vaultKeyCache = std::make_shared<InMemoryVaultKeyCache>();
  if (!inputs_.reminderNow) inputs_.reminderNow = [this] { return clock_.now(); };
  sessionSteps_ = inputs_.sessionSteps ? inputs_.sessionSteps : std::make_shared<SessionSteps>();
  snapshotNow_ = [&clock = clock_] { return clock.now(); };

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

  // Launch recovery: staged attachments, journal replay, leftover recordings and imports.
  finishInterruptedPasswordReset();
  recoverAttachments();
  launchSteps_.push_back(LaunchStep::attachments);
  replayJournals(/*lockedOnly=*/false);
  launchSteps_.push_back(LaunchStep::journals);
  recoverVoiceRecordings();
  ImportWorkFolder::removeLeftovers(paths_);

  linkUpdater_ = std::make_unique<LinkUpdater>(
      *this, inputs_.debounceScheduler ? inputs_.debounceScheduler
                                       : std::make_shared<TaskDebounceScheduler>(clock_, main_));

  installPrivacyHandlers();

  launchSteps_.push_back(LaunchStep::privacyCleanup);
  vault_->launchCleanup();

  reminders().scrub();
  openShareContainer();
}

AppEnvironment::~AppEnvironment() {
  // First, so that no rewrite runs while the rest is taken down.
  searchPurge_->stop = true;
  linkUpdater_.reset();
  observation_.cancel();
  ocr_.reset();
  for (auto& [session, recorder] : recorders_) recorder->stop();
}

void AppEnvironment::observeLibraryChanges() {
  try {
    observation_ = notifier_->observe([this, alive = std::weak_ptr<int>(life_)] {
      // Any thread: one main-thread task per notification.
      main_.post([this, alive] {
        if (alive.lock()) libraryDidChange();
      });
    });
  } catch (const std::exception& error) {
    appLog().error(std::string("library changes are not observed: ") + error.what());
  }
}

// ---- lazily built services

InertSyncController& AppEnvironment::sync() {
  if (!sync_) sync_ = std::make_unique<InertSyncController>();
  return *sync_;
}

InertCloudSyncController& AppEnvironment::cloudSync() {
  if (!cloudSyncStorage_) cloudSyncStorage_ = std::make_unique<InertCloudSyncController>();
  return *cloudSyncStorage_;
}

NotificationScheduler& AppEnvironment::reminders() {
  if (!reminders_) {
    NotificationScheduler::Host host{
        [this, alive = std::weak_ptr<int>(life_)]() -> const NoteStore* {
          return alive.lock() ? &store_ : nullptr;
        },
        [this] { return appLock_ && appLock_->isEnabled(); }};
    reminders_ = std::make_unique<NotificationScheduler>(
        std::move(host), inputs_.notificationCenter, inputs_.reminderNow, main_);
    inputs_.notificationCenter->registerCategories();
  }
  return *reminders_;
}

InertPageRenderer& AppEnvironment::renderer() {
  if (!renderer_) renderer_ = std::make_unique<InertPageRenderer>();
  return *renderer_;
}

bool AppEnvironment::handleRemoteNotification(const std::map<std::string, std::any>& userInfo) {
  if (!cloudSyncStorage_) return false;
  if (!cloudSyncStorage_->isOn || cloudSyncStorage_->closed) return false;
  if (!cloudSyncStorage_->remoteNotificationHandler) return false;
  return cloudSyncStorage_->remoteNotificationHandler(userInfo);
}

// ---- sessions

std::optional<Note> AppEnvironment::noteOrNothing(const std::string& noteId) const {
  try {
    return store_.note(noteId);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::shared_ptr<NoteSession> AppEnvironment::startSession(const std::string& noteId,
                                                          const std::optional<Note>& note) {
  NoteSession::Options options;
  options.noteId = noteId;
  options.journalDirectory = paths_.journalURL();
  options.commitDelay = std::chrono::milliseconds(400);
  options.clock = &clock_;
  options.mainExecutor = &main_;
  bool keyed = false;
  if (note && note->isLocked) {
    const auto access = vault_->access();
    if (!access) throw StoreError::noteLocked(noteId);
    options.noteKey = access->requireKey();
    options.store = access;
    keyed = true;
  } else {
    options.store = std::make_shared<NoteStoreSessionStore>(store_);
  }
  std::shared_ptr<NoteSession> session = sessionSteps_->open(std::move(options));

  const NoteSession* identity = session.get();
  if (keyed) keyedSessions_.insert(identity);
  conflictListeners_[identity] = session->addConflictCopyListener(
      [this, alive = std::weak_ptr<int>(life_)](const std::string& copyId) {
        if (alive.lock()) announceConflictCopy(copyId);
      });
  activityListeners_[identity] = session->addActivityListener(
      [this, alive = std::weak_ptr<int>(life_), noteId](const NoteSession::Activity& activity) {
        if (!alive.lock()) return;
        if (linkUpdater_ && linkUpdater_->monitor) {
          linkUpdater_->monitor->sessionActivity(noteId, activity);
        }
        if (ocr_) ocr_->noteActivity(noteId, activity);
      });
  if (const auto& copy = session->recoveryConflictCopyId()) announceConflictCopy(*copy);
  return session;
}

std::shared_ptr<NoteSession> AppEnvironment::openSession(const std::string& noteId) {
  if (auto found = sessions_.find(noteId); found != sessions_.end()) return found->second;
  // Keeps the note's files from the sweep from the first moment of opening.
  store_.retention().retain(noteId);
  std::shared_ptr<NoteSession> session;
  try {
    session = startSession(noteId, noteOrNothing(noteId));
  } catch (...) {
    store_.retention().release(noteId);
    throw;
  }
  sessions_[noteId] = session;

  std::shared_ptr<const SnapshotWriting> writer;
  if (isKeyed(*session) && vault_->access()) {
    writer = vault_->access();
  } else {
    writer = std::make_shared<NoteStore>(store_);
  }
  recorders_[session.get()] =
      SnapshotRecorder::make(session, std::move(writer), clock_, main_, snapshotNow_);
  return session;
}

std::shared_ptr<NoteSession> AppEnvironment::existingSession(const std::string& noteId) const {
  auto found = sessions_.find(noteId);
  return found == sessions_.end() ? nullptr : found->second;
}

void AppEnvironment::setOpenNotes(const std::set<std::string>& noteIds, const void* window) {
  if (noteIds.empty()) {
    openNoteIdsByWindow_.erase(window);
  } else {
    openNoteIdsByWindow_[window] = noteIds;
  }
  if (linkUpdater_ && linkUpdater_->monitor) linkUpdater_->monitor->setWatched(openNoteIds());
  releaseUnheldSessions();
}

std::set<std::string> AppEnvironment::openNoteIds() const {
  std::set<std::string> ids;
  for (const auto& [window, notes] : openNoteIdsByWindow_) ids.insert(notes.begin(), notes.end());
  return ids;
}

void AppEnvironment::releaseUnheldSessions() {
  const std::set<std::string> held = openNoteIds();
  std::vector<std::shared_ptr<NoteSession>> candidates;
  for (const auto& [id, session] : sessions_) {
    if (!held.count(id)) candidates.push_back(session);
  }
  for (const auto& session : candidates) {
    if (session->textListenerCount() != 0) continue;  // an editor still shows it
    if (!flushSession(session)) continue;
    if (session->text() != session->committedText()) continue;
    closeSession(session, /*clean=*/true);
    retireRecorder(*session);
    keyedSessions_.erase(session.get());
    removeEnvironmentListeners(*session);
  }
}

void AppEnvironment::removeEnvironmentListeners(NoteSession& session) {
  for (auto* listeners : {&conflictListeners_, &activityListeners_}) {
    auto found = listeners->find(&session);
    if (found == listeners->end()) continue;
    session.removeListener(found->second);
    listeners->erase(found);
  }
}

bool AppEnvironment::flushSession(const std::shared_ptr<NoteSession>& session) {
  try {
    sessionSteps_->flush(*session);
    return true;
  } catch (const StoreError& error) {
    // A note deleted by another program cannot take its text; that text is kept elsewhere.
    const LogLevel level =
        error.kind() == StoreError::Kind::noteNotFound ? LogLevel::notice : LogLevel::error;
    appLog().write(level, "flush of note " + session->noteId() +
                              " failed: " + privacyErrorCode(std::current_exception()));
    return false;
  } catch (...) {
    appLog().error("flush of note " + session->noteId() +
                   " failed: " + privacyErrorCode(std::current_exception()));
    return false;
  }
}

void AppEnvironment::flushAllSessions() {
  std::vector<std::shared_ptr<NoteSession>> open;
  for (const auto& [id, session] : sessions_) open.push_back(session);
  for (const auto& session : open) flushSession(session);
  releaseUnheldSessions();
}

bool AppEnvironment::flushNote(const std::string& noteId) {
  auto session = existingSession(noteId);
  if (!session) return true;
  if (!flushSession(session)) return false;
  return session->text() == session->committedText();
}

std::set<std::string> AppEnvironment::noteIdsWithUnsavedText() const {
  std::set<std::string> ids;
  for (const auto& [id, session] : sessions_) {
    if (session->text() != session->committedText()) ids.insert(id);
  }
  return ids;
}

std::shared_ptr<SnapshotRecorder> AppEnvironment::takeRecorder(const NoteSession& session) {
  auto found = recorders_.find(&session);
  if (found == recorders_.end()) return nullptr;
  auto recorder = std::move(found->second);
  recorders_.erase(found);
  return recorder;
}

void AppEnvironment::retireRecorder(const NoteSession& session) {
  if (auto recorder = takeRecorder(session)) {
    recorder->recordNow();
    recorder->stop();
  }
}

void AppEnvironment::stopRecorder(const NoteSession& session) {
  if (auto recorder = takeRecorder(session)) recorder->stop();
}

void AppEnvironment::closeSession(const std::shared_ptr<NoteSession>& session, bool clean) {
  const std::string noteId = session->noteId();
  auto found = sessions_.find(noteId);
  if (found == sessions_.end() || found->second != session) return;
  sessions_.erase(found);
  store_.retention().release(noteId);
  if (clean) AttachmentSweep::sweepNoteAttachments(store_, noteId, {}, clock_.now());
}

void AppEnvironment::forgetSession(const NoteSession& session) {
  retireRecorder(session);
  keyedSessions_.erase(&session);
  conflictListeners_.erase(&session);
  activityListeners_.erase(&session);
}

std::vector<std::shared_ptr<EditorBridgeController>> AppEnvironment::liveEditors() {
  std::vector<std::shared_ptr<EditorBridgeController>> live;
  std::erase_if(editors_, [](const auto& weak) { return weak.expired(); });
  for (const auto& weak : editors_) {
    if (auto editor = weak.lock()) live.push_back(std::move(editor));
  }
  return live;
}

void AppEnvironment::registerEditor(const std::shared_ptr<EditorBridgeController>& editor) {
  editors_.push_back(editor);
}

void AppEnvironment::detachFromEditors(const std::shared_ptr<NoteSession>& session) {
  const bool keyed = isKeyed(*session);
  for (const auto& editor : liveEditors()) {
    if (editor->session() != session) continue;
    if (auto token = editor->textListenerToken()) {
      session->removeListener(*token);
      editor->clearTextListenerToken();
    }
    editor->detachSession(session, keyed);
    editor->reopenNote(session->noteId());
  }
}

void AppEnvironment::discardSession(const std::shared_ptr<NoteSession>& session) {
  stopRecorder(*session);
  auto found = sessions_.find(session->noteId());
  if (found != sessions_.end() && found->second == session) {
    sessions_.erase(found);
    store_.retention().release(session->noteId());
  }
  detachFromEditors(session);
  keyedSessions_.erase(session.get());
  conflictListeners_.erase(session.get());
  activityListeners_.erase(session.get());
  session->removeAllListeners();
}

bool AppEnvironment::keepUnsavedText(NoteSession& session) {
  if (session.originallyLocked()) {
    const auto access = vault_->access();
    // Without the key the text stays in memory, quietly, until the vault opens.
    if (!access) return false;
    const BrowserRecoveryResult result = access->saveOrphanedText(
        session.noteId(), session.text(), session.committedStoreRevision(), clock_.now());
    if (result.created) announceConflictCopy(result.note.id);
  } else {
    // The session announces a new note through its own conflict-copy listener.
    (void)session.recoverText(session.text(), session.committedStoreRevision());
  }
  return true;
}

bool AppEnvironment::saveUnsavedTextOfDeletedNote(const std::string& noteId) {
  auto session = existingSession(noteId);
  if (!session) return true;
  if (session->text() == session->committedText()) return true;
  try {
    if (!keepUnsavedText(*session)) return false;
    unsavedOrphansLogged_.erase(noteId);
    return true;
  } catch (...) {
    if (unsavedOrphansLogged_.insert(noteId).second) {
      appLog().notice("unsaved text of a deleted note stays open until it can be saved: " +
                      privacyErrorCode(std::current_exception()));
    }
    return false;
  }
}

void AppEnvironment::recordNoteOpened(const std::string& noteId) {
  try {
    store_.recordNoteOpened(noteId, clock_.now());
  } catch (const std::exception& error) {
    appLog().error("could not record that note " + noteId + " was opened: " + error.what());
  }
}

void AppEnvironment::cancelCapturedNote(const std::string& noteId) {
  if (auto session = existingSession(noteId)) {
    if (!flushSession(session) || session->text() != session->committedText()) return;
  }
  try {
    (void)store_.discardUntouchedCapture(noteId, "", clock_.now());
  } catch (const std::exception& error) {
    appLog().error(std::string("could not cancel a captured note: ") + error.what());
  }
}

bool AppEnvironment::noteNeedsUnlock(const std::string& noteId) const {
  const std::optional<Note> note = noteOrNothing(noteId);
  return note && note->isLocked && !vault_->access();
}

// ---- permanent deletes

std::vector<std::string> AppEnvironment::closeSessionsAfter(
    const std::vector<std::string>& ids,
    const std::function<std::vector<std::string>()>& storeStep) {
  std::vector<std::shared_ptr<NoteSession>> collected;
  for (const auto& id : ids) {
    if (auto session = existingSession(id)) collected.push_back(std::move(session));
  }
  // Text typed into a note that stays must not be lost.
  for (const auto& session : collected) flushSession(session);
  std::vector<std::string> result = storeStep();
  for (const auto& session : collected) {
    try {
      if (store_.revision(session->noteId())) continue;
    } catch (const std::exception& error) {
      appLog().error(std::string("could not check a note after a delete; its session stays: ") +
                     error.what());
      continue;
    }
    stopRecorder(*session);  // a removed note gets no last snapshot
    closeSession(session, false);
    detachFromEditors(session);
    forgetSession(*session);
    session->removeAllListeners();
  }
  return result;
}

void AppEnvironment::closeSessionsOfRemovedNotes(const std::vector<std::string>& ids) {
  closeSessionsAfter(ids, [] { return std::vector<std::string>{}; });
}

void AppEnvironment::deleteNotesPermanently(const std::vector<std::string>& ids) {
  closeSessionsAfter(ids, [&] {
    store_.deletePermanently(ids);
    return std::vector<std::string>{};
  });
}

std::vector<std::string> AppEnvironment::emptyTrash(const std::vector<std::string>& ids) {
  return closeSessionsAfter(ids, [&] { return store_.deleteFromTrash(ids); });
}

// ---- observers

template <class Handler, class... Args>
void AppEnvironment::walk(const Observers<Handler>& live, const Args&... args) {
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
  if (conflictCopyObservers_.empty()) {
    pendingConflictCopies_.push_back(noteId);
    return;
  }
  walk(conflictCopyObservers_, noteId);
}

void AppEnvironment::announceTagRename(const std::string& oldPath, const std::string& newPath) {
  walk(tagRenameObservers_, oldPath, newPath);
}

}  // namespace kivo
