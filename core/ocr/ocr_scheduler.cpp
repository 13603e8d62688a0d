/*
 * Turns application and editing events into calls on the OCR worker. Losing focus or an idle timer
 * starts the backlog; an edit or a return to the application pauses it and arms the timer again.
 * Inserted attachments take a separate path: due jobs are queued at once, and filenames without
 * one are kept in awaitingCommit_ and looked up again at the note's next commits. All calls to the
 * worker go through send.
 */
#include "ocr/ocr_scheduler.h"

#include "foundation/filename_key.h"
#include "foundation/log.h"

namespace kivo {

namespace {

// A handler that calls `member` on the scheduler while it is alive.
template <class Member>
std::function<void()> weakly(const std::shared_ptr<OCRScheduler*>& self, Member member) {
  // The lock keeps the small box holding the pointer alive, not the scheduler itself, so handlers
  // must run on the thread that destroys the scheduler.
  return [weak = std::weak_ptr<OCRScheduler*>(self), member] {
    if (auto alive = weak.lock()) ((**alive).*member)();
  };
}

}  // namespace

OCRScheduler::OCRScheduler(std::shared_ptr<OCRWorking> worker, AttachmentTextStore store,
                           ApplicationActivation& activation, Clock& clock, MainExecutor& main)
    : worker_(std::move(worker)),
      store_(std::move(store)),
      activation_(activation),
      clock_(clock),
      main_(main) {}

OCRScheduler::~OCRScheduler() {
  observers_.clear();
  idleTimer_.cancel();
}

void OCRScheduler::start() {
  // The observers double as the mark of being started; stop empties them, which lets start work
  // again.
  if (!observers_.empty()) return;
  observers_.push_back(
      activation_.observeResignActive(weakly(self_, &OCRScheduler::applicationResignedActive)));
  observers_.push_back(
      activation_.observeBecomeActive(weakly(self_, &OCRScheduler::applicationBecameActive)));
  armIdleTimer();
}

void OCRScheduler::stop() {
  observers_.clear();
  idleTimer_.cancel();
  awaitingCommit_.clear();
  send([](OCRWorking& worker) { worker.stop(); });
}

void OCRScheduler::armIdleTimer() {
  idleTimer_ = clock_.schedule(idleDelay, main_, weakly(self_, &OCRScheduler::idleTimerFired));
}

void OCRScheduler::idleTimerFired() {
  idleTimer_.detach();
  enterBacklog();
}

void OCRScheduler::applicationResignedActive() {
  // The backlog starts now, so the timer has nothing left to start.
  idleTimer_.cancel();
  enterBacklog();
}

void OCRScheduler::applicationBecameActive() {
  leaveBacklog();
  armIdleTimer();
}

// Entering while already started asks again: the worker continues its run.
void OCRScheduler::enterBacklog() {
  backlogStarted_ = true;
  send([](OCRWorking& worker) { worker.startBacklog(); });
}

void OCRScheduler::leaveBacklog() {
  // Without this check every edit would post a pause; now only the first one after enterBacklog
  // does.
  if (!backlogStarted_) return;
  backlogStarted_ = false;
  send([](OCRWorking& worker) { worker.pauseBacklog(); });
}

void OCRScheduler::noteActivity(const std::string& noteId, const NoteSession::Activity& activity) {
  switch (activity.kind) {
    case NoteSession::Activity::Kind::committed: {
      auto entry = awaitingCommit_.find(noteId);
      // Commits of notes with nothing awaited end here, without a store query.
      if (entry == awaitingCommit_.end()) return;
      for (const auto& key : enqueueInsertedJobs(noteId)) entry->second.keys.erase(key);
      // Each commit uses up one try, whether or not it found something. With keys {a, b} and 3
      // tries, a commit that finds a leaves {b} and 2; two more without b bring the count to 0 and
      // the entry is dropped.
      const int left = entry->second.commitsLeft - 1;
      if (!entry->second.keys.empty() && left > 0)
        entry->second.commitsLeft = left;
      else
        awaitingCommit_.erase(entry);
      return;
    }
    case NoteSession::Activity::Kind::externalChange:
      // While the application is active nothing is started here; that is left to the idle timer.
      if (!activation_.isActive()) enterBacklog();
      return;
    case NoteSession::Activity::Kind::edited:
      leaveBacklog();
      armIdleTimer();
      return;
  }
}

// Keys still awaited from an earlier insertion are merged with the new ones, and the tries start
// again at commitRetries for all of them.
void OCRScheduler::attachmentsInserted(const std::string& noteId,
                                       const std::vector<std::string>& filenames) {
  std::set<std::string> keys;
  if (auto entry = awaitingCommit_.find(noteId); entry != awaitingCommit_.end())
    keys = entry->second.keys;
  for (const auto& name : filenames) keys.insert(FilenameKey::make(name));
  for (const auto& key : enqueueInsertedJobs(noteId)) keys.erase(key);
  // Rows still in an unfinished staging batch are not due yet: they wait for the next commits.
  if (keys.empty())
    awaitingCommit_.erase(noteId);
  else
    awaitingCommit_[noteId] = Awaiting{std::move(keys), commitRetries};
}

// Queues everything due for the note, not just the names last inserted, and returns the keys of
// those jobs. A store error looks like nothing due, so the names stay awaited.
std::set<std::string> OCRScheduler::enqueueInsertedJobs(const std::string& noteId) {
  std::vector<OCRJob> jobs;
  try {
    jobs = store_.dueJobs(noteId);
  } catch (...) {
  }
  if (jobs.empty()) return {};
  Log::of("ocr").notice("ocr: note " + noteId + ": " + std::to_string(jobs.size()) +
                        " inserted attachment(s) queued");
  std::set<std::string> keys;
  // The keys are taken before the jobs are moved into the posted call.
  for (const auto& job : jobs) keys.insert(FilenameKey::make(job.filename));
  send([jobs = std::move(jobs)](OCRWorking& worker) { worker.enqueue(jobs); });
  return keys;
}

void OCRScheduler::send(std::function<void(OCRWorking&)> call) {
  // The posted call holds its own share of the worker, so the worker outlives the scheduler until
  // the call has run.
  main_.post([worker = worker_, call = std::move(call)] { call(*worker); });
}

std::optional<std::pair<std::set<std::string>, int>> OCRScheduler::awaiting(
    const std::string& noteId) const {
  auto entry = awaitingCommit_.find(noteId);
  if (entry == awaitingCommit_.end()) return std::nullopt;
  return std::pair(entry->second.keys, entry->second.commitsLeft);
}

}  // namespace kivo
