#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/app_environment_test_access.h"
#include "db/app_database.h"
#include "db/note.h"
#include "db/store_error.h"
#include "environment/app_environment.h"
#include "foundation/background_worker.h"
#include "foundation/clock.h"
#include "foundation/main_executor.h"
#include "foundation/uuid_v7.h"
#include "store/note_rows.h"
#include "test_support/db_test_support.h"
#include "test_support/session_test_support.h"
#include "test_support/temp_dir.h"
#include "vault/app_lock.h"
#include "vault/vault_key_cache.h"

namespace kivo::test {

// Says yes to every request of the application lock.
class YesAuthenticator final : public AppAuthenticator {
 public:
  bool canAuthenticate() override { return true; }
  void authenticate(const std::string&, std::function<void(AuthenticationOutcome)> done) override {
    done(AuthenticationOutcome::success);
  }
  void cancel() override {}
};

// Runs background work on the test's thread when asked.
class QueuedWorker final : public BackgroundWorker {
 public:
  void run(std::function<void()> task) override { tasks.push_back(std::move(task)); }
  std::vector<std::function<void()>> tasks;
};

// Session steps that fail for the notes a test chooses, as a full disk or a lost file would:
// an error returned for a note fails that note's open or flush.
class FailingSessionSteps final : public SessionSteps {
 public:
  std::function<std::exception_ptr(const std::string& noteId)> sessionFlushFault;
  std::function<std::exception_ptr(const std::string& noteId)> sessionOpenFault;

  std::shared_ptr<NoteSession> open(NoteSession::Options options) override {
    fail(sessionOpenFault, options.noteId);
    return SessionSteps::open(std::move(options));
  }
  void flush(NoteSession& session) override {
    fail(sessionFlushFault, session.noteId());
    SessionSteps::flush(session);
  }

 private:
  static void fail(const std::function<std::exception_ptr(const std::string&)>& fault,
                   const std::string& noteId) {
    if (!fault) return;
    if (auto error = fault(noteId)) std::rethrow_exception(error);
  }
};

// HOME and the XDG folders inside the test's own folder, so nothing of the user's is touched.
inline void confineToFolder(const std::filesystem::path& folder) {
  const std::pair<const char*, const char*> places[] = {{"HOME", "home"},
                                                        {"XDG_DATA_HOME", "data"},
                                                        {"XDG_CONFIG_HOME", "config"},
                                                        {"XDG_CACHE_HOME", "cache"},
                                                        {"XDG_RUNTIME_DIR", "runtime"},
                                                        {"TMPDIR", "tmp"}};
  for (const auto& [variable, name] : places) {
    std::filesystem::create_directories(folder / name);
    ::setenv(variable, (folder / name).c_str(), 1);
  }
  std::filesystem::permissions(folder / "runtime", std::filesystem::perms::owner_all);
}

// An editor showing one note through the environment, as an editor host does. With a main
// executor, a clear the page leaves unanswered ends after `clearTimeout` on the environment's
// clock, as the host's does.
class TestEditor final : public EditorBridgeController {
 public:
  explicit TestEditor(AppEnvironment& environment, MainExecutor* main = nullptr)
      : environment_(environment), main_(main) {}

  void show(const std::string& noteId) {
    session_ = environment_.openSession(noteId);
    token_ = session_->addTextListener([](const std::string&, const ChangeSet&) {});
  }
  std::shared_ptr<NoteSession> session() const override { return session_; }
  std::optional<NoteSession::ListenerToken> textListenerToken() const override { return token_; }
  void clearTextListenerToken() override { token_.reset(); }
  void detachSession(const std::shared_ptr<NoteSession>& session, bool) override {
    if (session == session_) session_.reset();
    ++detached;
    if (answersClearsAtOnce) return;
    ++pendingClears;
    if (!main_) return;
    watchdogs_.push_back(environment_.clock().schedule(clearTimeout, *main_, [this] {
      // The host resets a page that did not confirm its clear; then the clear has ended.
      ++clearsTimedOut;
      if (--pendingClears == 0) resumeWaiters();
    }));
  }
  void reopenNote(const std::string& noteId) override {
    ++reopened;
    try {
      show(noteId);
    } catch (const StoreError& error) {
      shownGone = error.kind() == StoreError::Kind::noteNotFound;
      shownLocked = error.kind() == StoreError::Kind::noteLocked;
    }
  }
  void waitUntilCleared(std::function<void()> done) override {
    ++clearWaits;
    if (pendingClears == 0) return done();
    clearWaiters.push_back(std::move(done));
  }
  // The page answers every outstanding clear.
  void answerClears() {
    watchdogs_.clear();
    pendingClears = 0;
    resumeWaiters();
  }
  void applyLook(const EditorLook& look) override { looks.push_back(look); }
  void openLockedNoteAfterUnlock() override {
    if (!waitingFor) return;
    if (beforeUnlockOpen) beforeUnlockOpen(*waitingFor);
    show(*std::exchange(waitingFor, std::nullopt));
  }

  void invalidateNoteTitleIndex() override { ++titleIndexInvalidations; }
  void sendTagIcons() override { ++tagIconSends; }

  int detached = 0;
  int reopened = 0;
  bool shownGone = false;
  bool shownLocked = false;
  // Clears answer at once unless the page is made slow.
  bool answersClearsAtOnce = true;
  Clock::Duration clearTimeout = std::chrono::seconds(2);
  int pendingClears = 0;
  int clearsTimedOut = 0;
  int clearWaits = 0;
  std::vector<std::function<void()>> clearWaiters;
  std::vector<EditorLook> looks;
  // The locked note shown once the vault unlocks, and what runs just before it opens.
  std::optional<std::string> waitingFor;
  std::function<void(const std::string&)> beforeUnlockOpen;
  int titleIndexInvalidations = 0;
  int tagIconSends = 0;

 private:
  void resumeWaiters() {
    for (auto& waiter : std::exchange(clearWaiters, {})) waiter();
  }

  AppEnvironment& environment_;
  MainExecutor* main_;
  std::shared_ptr<NoteSession> session_;
  std::optional<NoteSession::ListenerToken> token_;
  std::vector<Timer> watchdogs_;  // one per clear; cancelled once the page answers
};

// An environment over a library in a private folder, with a manual main thread and clock.
class EnvironmentTest : public ::testing::Test {
 protected:
  EnvironmentTest() {
    confineToFolder(temp_.path());
    paths_ = AppPaths{temp_.path() / "Library"};
  }

  AppEnvironment::Inputs inputs(bool createsLibraryFolder = true) {
    AppEnvironment::Inputs in;
    in.paths = paths_;
    in.createsLibraryFolder = createsLibraryFolder;
    in.vaultKeyCache = keyCache_;
    in.notifierFolder = temp_.path() / "notify";
    in.main = &main_;
    in.clock = &clock_;
    in.worker = &worker_;
    in.copyWorker = &worker_;
    in.pasteboardChangeCount = [this] { return pasteboard_; };
    in.sessionSteps = faults_;
    return in;
  }

  AppEnvironment& make(bool createsLibraryFolder = true) {
    environment_ = std::make_unique<AppEnvironment>(inputs(createsLibraryFolder));
    return *environment_;
  }

  // A note written as the store writes it, before or after the environment exists.
  std::string insert(const std::string& text) {
    AppDatabase db = environment_ ? environment_->database() : openDatabase();
    const std::string id = newUUIDv7(clock_.now());
    db.write([&](Connection& c) {
      return NoteRows::insertNote(c, id, text, clock_.now(), std::nullopt);
    });
    return id;
  }

  // The environment's state that only its own work changes.
  AppEnvironmentTestAccess inside() { return AppEnvironmentTestAccess(*environment_); }

  AppDatabase openDatabase() {
    paths_.createDirectories();
    return AppDatabase(paths_.databaseURL());
  }

  // Types `text` at the end of the session's text, as an editor would.
  static void type(NoteSession& session, const std::string& text) {
    static int tx = 0;
    session.apply("tx-" + std::to_string(++tx), session.revision(), appending(session, text));
  }

  std::string storedText(const std::string& id) {
    return scalar<std::string>(environment_->database(), "SELECT text FROM note WHERE id = ?", id)
        .value_or("<none>");
  }

  // Runs the main thread and the worker until neither has work left.
  void runUntilIdle() {
    for (;;) {
      auto tasks = std::exchange(worker_.tasks, {});
      for (auto& task : tasks) task();
      if (main_.runUntilIdle() == 0 && tasks.empty()) return;
    }
  }

  // Every registry of the environment is empty.
  void expectNoSessions() {
    EXPECT_EQ(environment_->sessionCount(), 0u);
    EXPECT_EQ(environment_->recorderCount(), 0u);
    EXPECT_EQ(environment_->keyedSessionCount(), 0u);
    EXPECT_EQ(environment_->conflictListenerCount(), 0u);
    EXPECT_EQ(environment_->activityListenerCount(), 0u);
  }

  TempDir temp_;
  AppPaths paths_;
  ManualMainExecutor main_;
  ManualClock clock_;
  QueuedWorker worker_;
  std::shared_ptr<InMemoryVaultKeyCache> keyCache_ = std::make_shared<InMemoryVaultKeyCache>();
  int pasteboard_ = 0;
  // Failures of chosen notes' opens and flushes, in every environment the fixture makes.
  std::shared_ptr<FailingSessionSteps> faults_ = std::make_shared<FailingSessionSteps>();
  std::unique_ptr<AppEnvironment> environment_;
};

}  // namespace kivo::test
