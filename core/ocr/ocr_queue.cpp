/*
 * Feeds a worker thread from two sources: jobs for inserted attachments, and a backlog read from
 * the store in batches. The control calls change queues and flags under one mutex, and startDrain
 * raises draining_, which wakes the worker. The worker then takes job after job until neither
 * source has one or a stop is asked. It holds the mutex while it picks a job and releases it while
 * it processes one, so callers get through during a long recognition.
 */
#include "ocr/ocr_queue.h"

#include <algorithm>

#include "foundation/log.h"
#include "foundation/serial_queue.h"

namespace kivo {

namespace fs = std::filesystem;

// worker_ is the last member, so the thread starts once everything run() touches exists. A
// negative pause becomes 0 and a batch size below 1 becomes 1, which keeps every backlog query
// asking for at least one row.
OCRQueue::OCRQueue(AttachmentTextStore store, AttachmentStore files,
                   std::shared_ptr<TextExtracting> extractor, std::chrono::milliseconds pause,
                   int batchSize)
    : store_(std::move(store)),
      files_(std::move(files)),
      extractor_(std::move(extractor)),
      pause_(std::max(pause, std::chrono::milliseconds(0))),
      batchSize_(std::max(batchSize, 1)),
      extraction_(std::make_unique<SerialQueue>()),
      worker_([this] { run(); }) {}

OCRQueue::~OCRQueue() {
  {
    std::lock_guard lock(mutex_);
    shutdown_ = true;
    backlogActive_ = false;
    backlogBuffer_.clear();
    insertJobs_.clear();
  }
  // Wakes the worker from its wait for work or from the pause between jobs. A job being processed
  // is not interrupted: the join waits for it.
  changed_.notify_all();
  worker_.join();
  // Released after the join, because the worker may be using this thread until then.
  extraction_.reset();
}

void OCRQueue::enqueue(const std::vector<OCRJob>& jobs) {
  std::lock_guard lock(mutex_);
  for (const auto& job : jobs) {
    // A job already waiting or in flight is skipped, so the same attachment may be announced
    // repeatedly without being queued twice.
    if (inFlight_ == job ||
        std::find(insertJobs_.begin(), insertJobs_.end(), job) != insertJobs_.end())
      continue;
    insertJobs_.push_back(job);
  }
  if (!insertJobs_.empty()) startDrain();
}

void OCRQueue::startBacklog() {
  std::lock_guard lock(mutex_);
  // Clearing attempted_ marks a new run. While a run is active the set is kept, so asking again
  // does not repeat jobs the run has already tried.
  if (!backlogActive_) {
    backlogActive_ = true;
    attempted_.clear();
    backlogBuffer_.clear();
  }
  startDrain();
}

// The job in flight is finished. The drain goes on with insertion jobs and ends by itself once
// nextJob finds none.
void OCRQueue::pauseBacklog() {
  std::lock_guard lock(mutex_);
  backlogActive_ = false;
  backlogBuffer_.clear();
}

void OCRQueue::stop() {
  {
    std::lock_guard lock(mutex_);
    backlogActive_ = false;
    backlogBuffer_.clear();
    insertJobs_.clear();
    // The flag is meant for a running drain, which clears it on its way out.
    if (draining_) cancelRequested_ = true;
  }
  changed_.notify_all();
}

void OCRQueue::runBacklog() {
  startBacklog();
  waitUntilIdle();
}

void OCRQueue::waitUntilIdle() {
  std::unique_lock lock(mutex_);
  // startDrain sets draining_ on the caller's thread, not when the worker wakes, so a wait right
  // after startBacklog cannot return before the work has begun.
  idle_.wait(lock, [&] { return !draining_; });
}

std::int64_t OCRQueue::processedCount() const {
  std::lock_guard lock(mutex_);
  return processedCount_;
}

bool OCRQueue::isBacklogActive() const {
  std::lock_guard lock(mutex_);
  return backlogActive_;
}

// Called with the mutex held. A drain already running (even one asked to stop) is kept.
void OCRQueue::startDrain() {
  if (draining_) return;
  draining_ = true;
  cancelRequested_ = false;
  changed_.notify_all();
}

void OCRQueue::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return draining_ || shutdown_; });
    // Waiters are released here too, since no drain will follow that could do it.
    if (shutdown_) {
      draining_ = false;
      idle_.notify_all();
      return;
    }
    drain(lock);
  }
}

// Entered and left with the mutex held, as run() needs for its wait; it is released only around
// process and the log call.
void OCRQueue::drain(std::unique_lock<std::mutex>& lock) {
  std::int64_t processed = 0;
  for (;;) {
    if (cancelRequested_ || shutdown_) break;
    const std::optional<OCRJob> job = nextJob();
    if (!job) break;
    // Set before the mutex is released, so that enqueue can recognise the job while it is neither
    // in a queue nor finished.
    inFlight_ = job;
    ++processedCount_;
    lock.unlock();
    process(*job);
    lock.lock();
    inFlight_.reset();
    ++processed;
    if (cancelRequested_ || shutdown_) break;
    // Looks ahead so that no pause follows the last job. For the backlog this means refilling the
    // buffer now, which may also find nothing and end the run.
    bool more = !insertJobs_.empty();
    if (!more) {
      refillBacklog();
      more = !backlogBuffer_.empty();
    }
    if (pause_.count() > 0 && more)
      changed_.wait_for(lock, pause_, [&] { return cancelRequested_ || shutdown_; });
  }
  // Ending and clearing the drain happen under one lock, so a later enqueue starts a new one.
  draining_ = false;
  cancelRequested_ = false;
  idle_.notify_all();
  if (processed > 0) {
    lock.unlock();
    Log::of("ocr").notice("ocr: " + std::to_string(processed) + " job(s) done");
    lock.lock();
  }
}

// Insertion jobs are looked at before each backlog job, so one that arrives during a backlog run
// goes ahead of the rest of the buffer. Only backlog jobs enter attempted_.
std::optional<OCRJob> OCRQueue::nextJob() {
  if (!insertJobs_.empty()) {
    OCRJob job = std::move(insertJobs_.front());
    insertJobs_.pop_front();
    return job;
  }
  refillBacklog();
  if (!backlogActive_ || backlogBuffer_.empty()) return std::nullopt;
  OCRJob job = std::move(backlogBuffer_.front());
  backlogBuffer_.pop_front();
  attempted_.insert(job);
  return job;
}

void OCRQueue::refillBacklog() {
  if (!backlogActive_ || !backlogBuffer_.empty()) return;
  // Jobs already tried may still be due and fill the first rows, so the limit grows with them.
  // With a batch size of 20 and 35 tried jobs it asks for 55 rows, of which at least 20 are new if
  // all 55 come back.
  const auto limit = static_cast<std::int64_t>(batchSize_ + attempted_.size());
  std::vector<OCRJob> rows;
  try {
    rows = store_.dueBacklogJobs(store_.clock->now(), limit);
  } catch (...) {
  }
  for (auto& row : rows)
    if (!attempted_.contains(row)) backlogBuffer_.push_back(std::move(row));
  // Changed failures are considered only when no due row is left. If they give nothing either, the
  // run ends here; a query that throws counts as an empty one.
  if (!backlogBuffer_.empty()) return;
  for (auto& job : changedFailedJobs()) backlogBuffer_.push_back(std::move(job));
  if (backlogBuffer_.empty()) backlogActive_ = false;
}

// Failures of the last hours whose file changed since they failed.
std::vector<OCRJob> OCRQueue::changedFailedJobs() {
  const auto limit = static_cast<std::int64_t>(batchSize_ + attempted_.size());
  std::vector<std::pair<OCRJob, OCRFileFacts>> rows;
  try {
    rows = store_.recentlyFailedJobs(store_.clock->now(), limit);
  } catch (...) {
  }
  std::vector<OCRJob> jobs;
  for (auto& [job, stored] : rows) {
    if (attempted_.contains(job)) continue;
    const auto file = files_.fileURL(job.filename, job.noteId);
    if (!file) continue;
    const auto facts = OCRFileFacts::read(*file);
    // A file that still matches the facts stored with its failure is left alone, as is one that
    // cannot be found or read.
    if (!facts || facts->matches(stored)) continue;
    jobs.push_back(std::move(job));
  }
  return jobs;
}

// Runs on the worker thread without the mutex. A job whose row gives no update time, or whose
// lookup throws, is dropped without storing anything.
void OCRQueue::process(const OCRJob& job) {
  // Made by a function that returns it: g++ 12 at -O2 drops the empty start of an optional that a
  // try assigns and that then throws.
  const std::optional<Timestamp> updatedAt = [&]() -> std::optional<Timestamp> {
    try {
      return store_.currentUpdatedAt(job.noteId, job.filename);
    } catch (...) {
      return std::nullopt;
    }
  }();
  if (!updatedAt) return;

  const auto file = files_.fileURL(job.filename, job.noteId);
  const auto facts = file ? OCRFileFacts::read(*file) : std::nullopt;
  if (!facts) {
    try {
      store_.storeResult(job.noteId, job.filename, updatedAt, OCRResult::missing(),
                         AttachmentTextStore::currentVersion, std::nullopt);
    } catch (...) {
    }
    return;
  }

  const OCRResult result =
      extraction_->sync([&, path = *file, known = *facts] { return extraction(path, known); });

  // A file rewritten while it was read gives a result of neither version: it is found again.
  const auto after = OCRFileFacts::read(*file);
  if (!after || *after != *facts) return;
  try {
    store_.storeResult(job.noteId, job.filename, updatedAt, result,
                       AttachmentTextStore::currentVersion, facts);
  } catch (const std::exception& error) {
    Log::of("ocr").error("ocr: note " + job.noteId + ": result not stored: " + error.what());
  }
}

// Without a digest, for an unknown kind or a file over the size limit, the reuse lookup is skipped
// and the extractor decides. A lookup that throws only costs a fresh recognition.
OCRResult OCRQueue::extraction(const fs::path& file, const OCRFileFacts& facts) {
  std::optional<std::string> digest;
  if (AttachmentTextExtractor::fileKind(file) &&
      facts.size <= AttachmentTextExtractor::defaultMaxFileBytes)
    digest = AttachmentTextExtractor::sha256(file);
  if (digest) {
    std::optional<std::string> reusable;
    try {
      reusable = store_.reusableText(*digest);
    } catch (...) {
    }
    if (reusable)
      return OCRResult::recognized(std::move(*reusable), *digest, facts.size, facts.modifiedAt);
  }
  try {
    return extractor_->extract(file, digest);
  } catch (...) {
    // An exception becomes a failed result, which process stores like any other.
    return OCRResult::failed();
  }
}

}  // namespace kivo
