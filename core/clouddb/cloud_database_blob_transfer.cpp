#include "clouddb/cloud_database_blob_transfer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <set>
#include <system_error>

#include "clouddb/cloud_error_policy.h"
#include "clouddb/cloud_key_serial.h"
#include "clouddb/cloud_sync_state.h"
#include "crypto/digest.h"
#include "foundation/durable_file.h"
#include "foundation/error.h"
#include "foundation/uuid_v7.h"
#include "sync/sync_blob_files.h"
#include "syncwire/sync_wire.h"

namespace kivo {
namespace fs = std::filesystem;

// ---- Small shared objects ---------------------------------------------------------------------

void CloudBlobCancel::check() const {
  if (cancelled()) throw Cancelled();
}

void CloudBlobCancel::sleep(double seconds) const {
  std::unique_lock lock(mutex_);
  woken_.wait_for(
      lock, source_.get_token(),
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds)),
      [] { return false; });
  lock.unlock();
  check();
}

std::vector<std::string> CloudBlobDiagnostics::corrupt() const {
  std::lock_guard lock(mutex_);
  return corrupt_;
}
std::vector<std::string> CloudBlobDiagnostics::uploaded() const {
  std::lock_guard lock(mutex_);
  return uploaded_;
}
std::vector<std::string> CloudBlobDiagnostics::downloaded() const {
  std::lock_guard lock(mutex_);
  return downloaded_;
}
void CloudBlobDiagnostics::noteCorrupt(const std::string& name) {
  std::lock_guard lock(mutex_);
  if (std::find(corrupt_.begin(), corrupt_.end(), name) == corrupt_.end()) corrupt_.push_back(name);
}
void CloudBlobDiagnostics::noteUploaded(const std::string& name) {
  std::lock_guard lock(mutex_);
  uploaded_.push_back(name);
}
void CloudBlobDiagnostics::noteDownloaded(const std::string& name) {
  std::lock_guard lock(mutex_);
  downloaded_.push_back(name);
}
std::vector<std::string> CloudBlobDiagnostics::unreadable() const {
  std::lock_guard lock(mutex_);
  return unreadable_;
}
void CloudBlobDiagnostics::noteUnreadable(const std::string& hash) {
  std::lock_guard lock(mutex_);
  if (std::find(unreadable_.begin(), unreadable_.end(), hash) == unreadable_.end())
    unreadable_.push_back(hash);
}
void CloudBlobDiagnostics::noteReadable(const std::string& hash) {
  std::lock_guard lock(mutex_);
  std::erase(unreadable_, hash);
}
std::vector<std::string> CloudBlobDiagnostics::retainUnreadable(
    const std::set<std::string>& waiting) {
  std::lock_guard lock(mutex_);
  std::erase_if(unreadable_, [&](const std::string& hash) { return !waiting.contains(hash); });
  return unreadable_;
}

// ---- Records ----------------------------------------------------------------------------------

const std::vector<std::string>& CloudDatabaseBlobTransfer::blobPartDesiredKeys() {
  static const std::vector<std::string> keys{"v",         "hash",       "part",      "parts",
                                             "partBytes", "totalBytes", "partSha256"};
  return keys;
}

std::optional<CloudBlobPartHeader> CloudDatabaseBlobTransfer::partHeader(
    const CloudRecord& record) {
  if (record.type != CloudRecordType::blobPart) return std::nullopt;
  try {
    CloudRecordCodec::checkVersion(record.fields);
    auto found = record.fields.find("asset");
    if (found != record.fields.end()) return CloudRecordCodec::decodeBlobPart(record);
    // A look-up without assets: the decoder wants a file, and the header says there is none.
    CloudRecord copy = record;
    copy.fields["asset"] = CloudValue::asset("/dev/null");
    auto header = CloudRecordCodec::decodeBlobPart(copy);
    header.asset.clear();
    return header;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::int64_t CloudDatabaseBlobTransfer::effectivePartBytes(std::int64_t partBytes) noexcept {
  if (partBytes < mebibyte) return mebibyte;
  return partBytes / mebibyte * mebibyte;
}

// ---- The frame --------------------------------------------------------------------------------

struct CloudDatabaseBlobTransfer::Running {
  std::uint64_t id = 0;
  std::stop_source stop;
  std::thread thread;
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  std::exception_ptr error;
  fs::path result;

  void wait() {
    std::unique_lock lock(mutex);
    finished.wait(lock, [&] { return done; });
  }
};

CloudDatabaseBlobTransfer::CloudDatabaseBlobTransfer(Options options)
    : worker_{
          .database = options.database,
          .paths = options.paths,
          .gateway = &options.gateway,
          .store = options.store,
          .fence = &options.fence,
          .keyReadiness = options.keyReadiness ? options.keyReadiness : [] {},
          .partBytes = effectivePartBytes(options.partBytes),
          .timing = options.timing,
          .crash = options.crash ? options.crash : CrashPoint::disabled(),
          .clock = options.clock ? options.clock : [] { return Timestamp::clock::now(); },
          .freeBytes = options.freeBytes,
          .cache = CloudBlobCache(options.paths),
          .parts = CloudBlobPartStore(options.database),
          .diagnostics =
              options.diagnostics ? options.diagnostics : std::make_shared<CloudBlobDiagnostics>(),
          .assetFolder = options.assetFolder.empty()
                             ? options.paths.root / std::string(pinFolderName)
                             : options.assetFolder,
      } {
  if (!worker_.freeBytes) {
    CloudBlobCache cache(worker_.paths);
    worker_.freeBytes = [cache] { return cache.availableBytes(); };
  }
}

CloudDatabaseBlobTransfer::~CloudDatabaseBlobTransfer() {
  stop();
  std::vector<std::shared_ptr<Running>> left;
  {
    std::lock_guard lock(mutex_);
    for (auto& [hash, running] : uploading_) left.push_back(running);
    for (auto& [hash, running] : downloading_) left.push_back(running);
    uploading_.clear();
    downloading_.clear();
  }
  for (auto& running : left)
    if (running->thread.joinable()) running->thread.join();
}

void CloudDatabaseBlobTransfer::sweepOnce() {
  {
    std::lock_guard lock(mutex_);
    if (swept_) return;
    swept_ = true;
  }
  try {
    worker_.cache.prune(Timestamp::clock::now(), pruneAgeSeconds);
  } catch (const std::exception&) {
    // A cache that cannot be listed now is pruned by the next session.
  }
}

std::shared_ptr<CloudDatabaseBlobTransfer::Running> CloudDatabaseBlobTransfer::startOrJoin(
    std::map<std::string, std::shared_ptr<Running>>& map, const std::string& hash, bool upload) {
  auto found = map.find(hash);
  if (found != map.end()) return found->second;
  auto running = std::make_shared<Running>();
  running->id = nextId_++;
  map.emplace(hash, running);
  running->thread = std::thread([this, hash, upload, task = running.get()] {
    std::exception_ptr error;
    fs::path result;
    try {
      if (upload) {
        runUpload(hash, *task);
      } else {
        result = runDownload(hash, *task);
      }
    } catch (...) {
      error = std::current_exception();
    }
    std::lock_guard lock(task->mutex);
    task->error = error;
    task->result = std::move(result);
    task->done = true;
    task->finished.notify_all();
  });
  return running;
}

void CloudDatabaseBlobTransfer::finish(std::map<std::string, std::shared_ptr<Running>>& map,
                                       const std::string& hash,
                                       const std::shared_ptr<Running>& running) {
  std::thread ended;
  {
    std::lock_guard lock(mutex_);
    auto found = map.find(hash);
    if (found == map.end() || found->second->id != running->id) return;
    ended = std::move(found->second->thread);
    map.erase(found);
  }
  if (ended.joinable()) ended.join();
}

void CloudDatabaseBlobTransfer::upload(const std::vector<std::string>& hashes,
                                       std::stop_token stop) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) throw Cancelled();
  }
  std::set<std::string> sorted(hashes.begin(), hashes.end());
  for (const auto& hash : sorted) SyncWire::validateHash(hash);
  worker_.cache.ensureFolders();
  sweepOnce();

  std::vector<std::pair<std::string, std::shared_ptr<Running>>> tasks;
  {
    std::lock_guard lock(mutex_);
    if (closed_) throw Cancelled();
    for (const auto& hash : sorted) tasks.emplace_back(hash, startOrJoin(uploading_, hash, true));
  }
  std::exception_ptr first;
  {
    std::stop_callback onCancel(stop, [&] {
      for (auto& [hash, running] : tasks) running->stop.request_stop();
    });
    for (auto& [hash, running] : tasks) {
      running->wait();
      if (running->error && !first) first = running->error;
    }
  }
  for (auto& [hash, running] : tasks) finish(uploading_, hash, running);
  if (first) std::rethrow_exception(first);
  throwIfCancelled(stop);
}

fs::path CloudDatabaseBlobTransfer::download(const std::string& hash, std::stop_token stop) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) throw Cancelled();
  }
  SyncWire::validateHash(hash);
  worker_.cache.ensureFolders();
  sweepOnce();
  std::shared_ptr<Running> running;
  {
    std::lock_guard lock(mutex_);
    if (closed_) throw Cancelled();
    running = startOrJoin(downloading_, hash, false);
  }
  {
    std::stop_callback onCancel(stop, [&] { running->stop.request_stop(); });
    running->wait();
  }
  finish(downloading_, hash, running);
  if (running->error) std::rethrow_exception(running->error);
  throwIfCancelled(stop);
  return running->result;
}

void CloudDatabaseBlobTransfer::stop() {
  std::vector<std::shared_ptr<Running>> uploads;
  std::vector<std::shared_ptr<Running>> downloads;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    for (auto& [hash, running] : uploading_) uploads.push_back(running);
    for (auto& [hash, running] : downloading_) downloads.push_back(running);
  }
  for (auto& running : uploads) running->stop.request_stop();
  for (auto& running : downloads) running->stop.request_stop();
  for (auto& running : uploads) running->wait();
  for (auto& running : downloads) running->wait();
}

std::int64_t CloudDatabaseBlobTransfer::prune(Timestamp now, double maxAgeSeconds) {
  return worker_.cache.prune(now, maxAgeSeconds);
}

void CloudDatabaseBlobTransfer::acquire() {
  std::unique_lock lock(mutex_);
  if (freeSlots_ > 0) {
    --freeSlots_;
    return;
  }
  SlotWaiter waiter;
  waiters_.push_back(&waiter);
  waiter.granted.wait(lock, [&] { return waiter.given; });
}

void CloudDatabaseBlobTransfer::release() {
  std::lock_guard lock(mutex_);
  if (waiters_.empty()) {
    ++freeSlots_;
    return;
  }
  SlotWaiter* next = waiters_.front();
  waiters_.pop_front();
  next->given = true;
  // Under the lock: the waiter cannot leave before it is notified.
  next->granted.notify_one();
}

std::size_t CloudDatabaseBlobTransfer::waitingForSlot() const {
  std::lock_guard lock(mutex_);
  return waiters_.size();
}

void CloudDatabaseBlobTransfer::runUpload(const std::string& hash, Running& running) {
  acquire();
  struct Slot {
    CloudDatabaseBlobTransfer& transfer;
    ~Slot() { transfer.release(); }
  } slot{*this};
  CloudBlobCancel cancel;
  std::stop_callback onStop(running.stop.get_token(), [&] { cancel.cancel(); });
  worker_.fence->track([&](std::int64_t accountGeneration, std::stop_token fenceStop) {
    std::stop_callback onFence(fenceStop, [&] { cancel.cancel(); });
    worker_.uploadBlob(hash, accountGeneration, cancel);
  });
}

fs::path CloudDatabaseBlobTransfer::runDownload(const std::string& hash, Running& running) {
  CloudBlobCancel cancel;
  std::stop_callback onStop(running.stop.get_token(), [&] { cancel.cancel(); });
  return worker_.fence->track([&](std::int64_t accountGeneration, std::stop_token fenceStop) {
    std::stop_callback onFence(fenceStop, [&] { cancel.cancel(); });
    return worker_.serialDownload(hash, accountGeneration, cancel);
  });
}

}  // namespace kivo
