#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "db/observation_token.h"
#include "foundation/clock.h"
#include "foundation/main_executor.h"
#include "ocr/application_activation.h"
#include "ocr/attachment_text_store.h"
#include "ocr/ocr_queue.h"
#include "session/note_session.h"

namespace kivo {

// Decides when the OCR worker works: attachments added to a note are queued at once; the
// library's backlog runs only while the user is away (30 s without edits, or the application
// inactive) and pauses as soon as the user edits or comes back. Main thread only. Worker calls
// are posted to the main executor, so they reach the worker one after another in the order
// they were made.
class OCRScheduler {
 public:
  static constexpr std::chrono::seconds idleDelay{30};
  // Commits of a note that may still find its inserted attachments due.
  static constexpr int commitRetries = 3;

  OCRScheduler(std::shared_ptr<OCRWorking> worker, AttachmentTextStore store,
               ApplicationActivation& activation, Clock& clock, MainExecutor& main);
  ~OCRScheduler();
  OCRScheduler(const OCRScheduler&) = delete;
  OCRScheduler& operator=(const OCRScheduler&) = delete;

  // Observes the application's activation and arms the idle timer; a second start does nothing.
  void start();
  // Stops observing, forgets what awaits a commit and tells the worker to stop (after the calls
  // already sent). start may be called again.
  void stop();
  void noteActivity(const std::string& noteId, const NoteSession::Activity& activity);
  // The editor stored these files into the note.
  void attachmentsInserted(const std::string& noteId, const std::vector<std::string>& filenames);

  bool backlogStarted() const noexcept { return backlogStarted_; }
  bool idleTimerPending() const noexcept { return idleTimer_.isActive(); }
  // Filename keys still waiting for a commit of the note, with the commits left.
  std::optional<std::pair<std::set<std::string>, int>> awaiting(const std::string& noteId) const;

 private:
  struct Awaiting {
    std::set<std::string> keys;
    int commitsLeft = commitRetries;
  };

  void armIdleTimer();
  void idleTimerFired();
  void applicationResignedActive();
  void applicationBecameActive();
  void enterBacklog();
  void leaveBacklog();
  std::set<std::string> enqueueInsertedJobs(const std::string& noteId);
  void send(std::function<void(OCRWorking&)> call);

  std::shared_ptr<OCRWorking> worker_;
  AttachmentTextStore store_;
  ApplicationActivation& activation_;
  Clock& clock_;
  MainExecutor& main_;
  std::vector<ObservationToken> observers_;
  Timer idleTimer_;
  bool backlogStarted_ = false;
  std::map<std::string, Awaiting> awaitingCommit_;
  // Handlers and timers reach the scheduler only while it lives.
  std::shared_ptr<OCRScheduler*> self_ = std::make_shared<OCRScheduler*>(this);
};

}  // namespace kivo
