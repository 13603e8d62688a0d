#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>
#include <vector>

#include "attachments/attachment_store.h"
#include "ocr/attachment_text_extractor.h"
#include "ocr/attachment_text_store.h"
#include "ocr/ocr_job.h"

namespace kivo {

class SerialQueue;

// What the OCR scheduler drives. Every call returns at once; the work happens on the
// worker's own threads.
class OCRWorking {
 public:
  virtual ~OCRWorking() = default;
  // Queues insertion jobs and makes sure they are processed.
  virtual void enqueue(const std::vector<OCRJob>& jobs) = 0;
  // Starts or continues a backlog run.
  virtual void startBacklog() = 0;
  // Ends the backlog run; insertion jobs continue.
  virtual void pauseBacklog() = 0;
  // Ends everything; waiting jobs are dropped.
  virtual void stop() = 0;
};

// Runs text extraction jobs one at a time on a worker thread: insertion jobs first, then
// backlog jobs drawn in batches from the database while a backlog run is active. Each job is
// checked for eligibility, reuses text of identical content or runs the extractor on a second
// thread, and is stored only when its file did not change meanwhile. No call waits for a
// recognition.
class OCRQueue final : public OCRWorking {
 public:
  OCRQueue(AttachmentTextStore store, AttachmentStore files,
           std::shared_ptr<TextExtracting> extractor, std::chrono::milliseconds pause,
           int batchSize);
  // Stops, lets the job in flight finish and joins both threads.
  ~OCRQueue() override;
  OCRQueue(const OCRQueue&) = delete;
  OCRQueue& operator=(const OCRQueue&) = delete;

  void enqueue(const std::vector<OCRJob>& jobs) override;
  void startBacklog() override;
  void pauseBacklog() override;
  void stop() override;

  // startBacklog, then waits until the worker has nothing left to do.
  void runBacklog();
  // Waits until no drain is running.
  void waitUntilIdle();
  // Jobs whose processing began since the queue was made.
  std::int64_t processedCount() const;
  bool isBacklogActive() const;

 private:
  void run();
  void drain(std::unique_lock<std::mutex>& lock);
  void startDrain();
  std::optional<OCRJob> nextJob();
  void refillBacklog();
  std::vector<OCRJob> changedFailedJobs();
  void process(const OCRJob& job);
  OCRResult extraction(const std::filesystem::path& file, const OCRFileFacts& facts);

  const AttachmentTextStore store_;
  const AttachmentStore files_;
  const std::shared_ptr<TextExtracting> extractor_;
  const std::chrono::milliseconds pause_;
  const int batchSize_;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::condition_variable idle_;
  std::deque<OCRJob> insertJobs_;
  std::optional<OCRJob> inFlight_;
  bool backlogActive_ = false;
  std::deque<OCRJob> backlogBuffer_;
  std::unordered_set<OCRJob, OCRJobHash> attempted_;
  bool draining_ = false;
  bool cancelRequested_ = false;
  bool shutdown_ = false;
  std::int64_t processedCount_ = 0;

  // One thread that runs extractions in order, so that the worker stays free to take calls
  // while a file is recognised; each thread keeps its own recogniser.
  std::unique_ptr<SerialQueue> extraction_;
  std::thread worker_;
};

}  // namespace kivo
