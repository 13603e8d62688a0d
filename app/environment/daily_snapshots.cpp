// Background work of the running application: the daily copy of the database into "Backups",
// the captures other programs leave in the share container and the full-text purge.
#include <utility>

#include "attachments/attachment_files.h"
#include "attachments/attachment_store.h"
#include "backup/library_backup.h"
#include "environment/app_environment.h"
#include "environment/background_priority.h"
#include "foundation/error.h"
#include "foundation/log.h"
#include "store/search_purge.h"
#include "vault/privacy_error_code.h"

namespace kivo {

namespace {

const Log& appLog() { return Log::of("app"); }

// The copy reads the whole database: on a thread of its own (never the main one, where tests
// run it) it yields to the interface.
void lowerCopyPriority(const MainExecutor& main) {
  if (!main.isCurrent()) lowerThisThreadsPriority();
}

}  // namespace

struct AppEnvironment::DailyBackupLoop {
  std::chrono::seconds interval;
  bool cancelled = false;
  Timer sleep;
};

void AppEnvironment::startDailyBackups(std::chrono::seconds interval) {
  if (dailyBackupTask_) return;
  auto loop = std::make_shared<DailyBackupLoop>();
  loop->interval = interval;
  dailyBackupTask_ = [loop] {
    loop->cancelled = true;
    loop->sleep.cancel();
  };
  main_.post([this, alive = std::weak_ptr<int>(life_), loop] {
    if (alive.lock()) continueDailyBackups(loop);
  });
}

void AppEnvironment::cancelDailyBackups() {
  if (auto cancel = std::exchange(dailyBackupTask_, nullptr)) cancel();
  // A copy under way stops too: at quit it would otherwise hold the worker, and so the quit,
  // for as long as copying a large library takes.
  std::exchange(dailyBackupStop_, std::stop_source{}).request_stop();
}

void AppEnvironment::continueDailyBackups(const std::shared_ptr<DailyBackupLoop>& loop) {
  if (loop->cancelled) return;
  // The next interval starts once this copy is done, whatever its outcome.
  saveDailySnapshot(
      [this, alive = std::weak_ptr<int>(life_), loop](const std::optional<std::filesystem::path>&) {
        if (!alive.lock() || loop->cancelled) return;
        loop->sleep = clock_.schedule(loop->interval, main_, [this, alive, loop] {
          if (alive.lock()) continueDailyBackups(loop);
        });
      });
}

void AppEnvironment::saveDailySnapshot(
    std::function<void(std::optional<std::filesystem::path>)> done) {
  const LibraryBackup backup{database_, paths_};
  const Timestamp when = now();
  BackgroundWorker* copies = inputs_.copyWorker;
  if (!copies) {
    if (!ownCopyWorker_) ownCopyWorker_ = std::make_unique<ThreadWorker>();
    copies = ownCopyWorker_.get();
  }
  copies->run([backup, when, main = &main_, alive = std::weak_ptr<int>(life_), this,
                       stop = dailyBackupStop_.get_token(), done = std::move(done)] {
    lowerCopyPriority(*main);
    std::optional<std::filesystem::path> file;
    std::optional<std::string> failure;
    bool stopped = false;
    try {
      file = backup.createDailyDatabaseSnapshot(when, stop);
    } catch (const Cancelled&) {
      stopped = true;
    } catch (const std::exception& error) {
      failure = error.what();
    } catch (...) {
      failure = "the daily copy failed";
    }
    main->post([this, alive, file, failure, stopped, done] {
      if (!alive.lock()) return;
      if (stopped) {
        appLog().notice("daily snapshot stopped");
      } else if (failure) {
        dailyBackupFailure_ = failure;
        appLog().error("daily snapshot failed: " + *failure);
      } else {
        dailyBackupFailure_.reset();
        if (file) appLog().notice("daily snapshot saved: " + file->filename().string());
      }
      if (done) done(failure ? std::nullopt : file);
    });
  });
}

void AppEnvironment::purgeSearchIndexWhenOwed() {
  if (searchPurge_->running.exchange(true)) return;
  inputs_.worker->run([db = database_, state = searchPurge_] {
    try {
      // A rewrite that lands as the last step ends finds the purge running: take it on here.
      while (SearchPurge::run(db, state->stop)) {
        state->running = false;
        if (!SearchPurge::oweMergeWhenFragmented(db) || state->running.exchange(true)) return;
      }
    } catch (const std::exception& error) {
      appLog().error(std::string("search index purge stopped: ") + error.what());
    }
    state->running = false;
  });
}

std::vector<std::string> AppEnvironment::drainShareInbox() {
  if (!shareInbox_) return {};
  try {
    std::set<std::string> busy;
    std::vector<std::shared_ptr<NoteSession>> open;
    for (const auto& [id, session] : sessions_) open.push_back(session);
    for (const auto& session : open) {
      if (!flushSession(session) || session->text() != session->committedText())
        busy.insert(session->noteId());
    }
    const AttachmentStore attachments(paths_, database_);
    std::vector<std::string> applied = shareInbox_->drain(store_, attachments, now(), busy);
    if (!applied.empty()) libraryDidChange();
    return applied;
  } catch (...) {
    appLog().error("share inbox drain failed: " + privacyErrorCode(std::current_exception()));
    return {};
  }
}

}  // namespace kivo
