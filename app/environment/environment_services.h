#pragma once

#include <any>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "db/observation_token.h"
#include "editor/appearance_mode.h"
#include "environment/appearance_controller.h"
#include "notifications/notification_scheduler.h"
#include "session/note_session.h"
#include "store/settings.h"
#include "vault/app_lock.h"

namespace kivo {

// The editor host of one window, as the environment sees it: the session it shows and the
// token of its text listener on it. Editors register themselves with the environment.
class EditorBridgeController {
 public:
  virtual ~EditorBridgeController() = default;
  virtual std::shared_ptr<NoteSession> session() const = 0;
  virtual std::optional<NoteSession::ListenerToken> textListenerToken() const = 0;
  virtual void clearTextListenerToken() = 0;
  // Releases the session without committing through it and clears the page.
  virtual void detachSession(const std::shared_ptr<NoteSession>& session, bool wasKeyed) = 0;
  // Reads the note again and shows it anew.
  virtual void reopenNote(const std::string& noteId) = 0;
  // Calls `done` on the main thread once no page clear is outstanding: at once when none is,
  // otherwise when the last one is answered or its time-out expired.
  virtual void waitUntilCleared(std::function<void()> done) { done(); }
  virtual void applyLook(const EditorLook&) {}
  // After the vault unlocked: shows the locked note the editor was waiting for, if any.
  virtual void openLockedNoteAfterUnlock() {}
  // After a library change: the next completion rebuilds its note titles, and the page gets
  // the tag icons again.
  virtual void invalidateNoteTitleIndex() {}
  virtual void sendTagIcons() {}
  // Whether the host dropped an edit of its page while edits were frozen.
  virtual bool refusedWhileFrozen() const { return false; }
  virtual void setRefusedWhileFrozen(bool) {}
  virtual void resetReloadsWithoutAck() {}
  // Sends the page the note it shows again.
  virtual void reloadNote(const std::string& /*reason*/) {}
  // Before the application quits: the page hands over what it holds of its note and releases it;
  // `done` runs once it has (or has stopped answering).
  virtual void handOverBeforeClose(std::function<void()> done) { done(); }
};

// How the environment opens a note's session and commits its text. The application uses the
// sessions' own steps; tests hand in steps that fail for chosen notes.
class SessionSteps {
 public:
  virtual ~SessionSteps() = default;
  virtual std::shared_ptr<NoteSession> open(NoteSession::Options options) {
    return NoteSession::open(std::move(options));
  }
  virtual void flush(NoteSession& session) { session.flush(); }
};

// The sync service controller as the environment and the settings see it. The real one lives
// above this layer; the environment builds it through its inputs.
class AppSyncController {
 public:
  virtual ~AppSyncController() = default;
  virtual bool isSetUp() const = 0;
  // Keeps new runs from starting; `done` hears whether no run was left in progress.
  virtual void quiesce(std::chrono::seconds timeout, std::function<void(bool quiet)> done) = 0;
  virtual void resume() = 0;
  // Sync may run by itself from now on.
  virtual void start() = 0;
  // No automatic run starts any more; one in progress finishes.
  virtual void stopScheduling() = 0;
  // Closes every piece of sync work; `done` once nothing holds the controller.
  virtual void close(std::function<void()> done) = 0;
  // Nesting depth of the quiesce requests; no run starts while it is above 0.
  int quiesceDepth = 0;
};

// The iCloud sync controller as the environment sees it. The real one lives above this layer;
// the environment builds it through its inputs.
class AppCloudSyncController {
 public:
  using RemoteNotificationHandler = std::function<bool(const std::map<std::string, std::any>&)>;
  virtual ~AppCloudSyncController() = default;
  virtual bool isOn() const = 0;
  virtual bool isClosed() const = 0;
  // Resumes sync of a library whose sync is on; nothing otherwise.
  virtual void start() = 0;
  // Stops sync within the drain time and keeps it on for the next launch; `done` on the main
  // thread once the coordinator stopped.
  virtual void close(std::function<void()> done) = 0;
  // Absent when the gateway takes no remote notifications.
  virtual RemoteNotificationHandler remoteNotificationHandler() const = 0;
};

// The environment's place for the off-screen page renderer: its step timeouts, and the live
// renderer once the application's desktop side has made it (on first use, kept until the
// environment ends). The renderer itself needs Qt, which this layer does not know.
class InertPageRenderer {
 public:
  struct Timeouts {
    std::chrono::seconds pageLoad{20};
    std::chrono::seconds render{120};
    std::chrono::seconds pdf{180};
  };
  Timeouts timeouts;
  std::shared_ptr<void> live;
};

// Stand-in authenticator of the application lock: nobody can be asked yet, so the lock cannot
// be turned on from the application.
class InertAuthenticator final : public AppAuthenticator {
 public:
  bool canAuthenticate() override { return false; }
  void authenticate(const std::string&, std::function<void(AuthenticationOutcome)> done) override {
    done(AuthenticationOutcome::unavailable);
  }
  void cancel() override {}
};

}  // namespace kivo
