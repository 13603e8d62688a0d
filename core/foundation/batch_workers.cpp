#include "foundation/batch_workers.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "foundation/crypto_library.h"

namespace kivo {

namespace {

// Items handed to a thread at a time, and the most threads one batch gets.
constexpr std::size_t kChunk = 16;
constexpr std::size_t kMostThreads = 16;

// One call of forEach as the helpers see it.
struct Job {
  Job(const std::function<void(std::size_t)>& work, std::size_t count, std::size_t mostHelpers)
      : work(&work), count(count), mostHelpers(mostHelpers) {}

  const std::function<void(std::size_t)>* work;
  std::size_t count;
  std::size_t mostHelpers;
  std::atomic<std::size_t> next{0};
  // Under the pool's mutex.
  std::size_t helping = 0;
  std::exception_ptr failure;

  bool wantsHelp() const { return helping < mostHelpers && next.load() < count; }

  // Runs items until none is left; the first failure stops the others from starting more.
  void drain(std::mutex& failureMutex) {
    try {
      for (;;) {
        const std::size_t start = next.fetch_add(kChunk);
        if (start >= count) return;
        for (std::size_t i = start; i < std::min(count, start + kChunk); ++i) (*work)(i);
      }
    } catch (...) {
      const std::lock_guard lock(failureMutex);
      if (!failure) failure = std::current_exception();
      next.store(count);
    }
  }
};

// Helper threads made once and kept for the life of the process: a listing hands them a batch
// every few milliseconds, and making threads per batch cost more than the work of small notes.
class Pool {
 public:
  static Pool& shared() {
    static Pool pool;
    return pool;
  }

  ~Pool() {
    {
      const std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread& thread : threads_) thread.join();
  }

  void run(Job& job) {
    {
      const std::lock_guard lock(mutex_);
      jobs_.push_back(&job);
      // Without another thread the ones there are, the caller included, do all the work.
      while (threads_.size() < job.mostHelpers) {
        try {
          threads_.emplace_back([this] { serve(); });
        } catch (const std::system_error&) {
          break;
        }
      }
    }
    wake_.notify_all();
    job.drain(failureMutex_);
    std::unique_lock lock(mutex_);
    jobs_.remove(&job);
    done_.wait(lock, [&job] { return job.helping == 0; });
  }

 private:
  void serve() {
    std::unique_lock lock(mutex_);
    for (;;) {
      Job* job = nullptr;
      wake_.wait(lock, [&] {
        if (stopping_) return true;
        const auto found =
            std::find_if(jobs_.begin(), jobs_.end(), [](const Job* j) { return j->wantsHelp(); });
        job = found == jobs_.end() ? nullptr : *found;
        return job != nullptr;
      });
      if (stopping_) return;
      ++job->helping;
      lock.unlock();
      job->drain(failureMutex_);
      // OpenSSL's state for this thread goes with each batch: the thread outlives OpenSSL's own
      // cleanup at exit, after which that state could no longer be freed.
      if (const CryptoLibrary* crypto = CryptoLibrary::ifLoaded()) crypto->OPENSSL_thread_stop();
      lock.lock();
      if (--job->helping == 0) done_.notify_all();
    }
  }

  std::mutex mutex_;
  std::mutex failureMutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::list<Job*> jobs_;
  std::vector<std::thread> threads_;
  bool stopping_ = false;
};

void runOn(std::size_t threads, std::size_t count, const std::function<void(std::size_t)>& work) {
  if (threads <= 1) {
    for (std::size_t i = 0; i < count; ++i) work(i);
    return;
  }
  Job job(work, count, threads - 1);
  Pool::shared().run(job);
  if (job.failure) std::rethrow_exception(job.failure);
}

}  // namespace

void BatchWorkers::forEach(std::size_t count, const std::function<void(std::size_t)>& work) {
  // A listing reads its next rows on one thread while a batch is worked on: it keeps one core.
  const std::size_t cores = std::max<std::size_t>(std::thread::hardware_concurrency(), 2) - 1;
  runOn(std::min({cores, kMostThreads, count / kChunk}), count, work);
}

void BatchWorkers::forEach(std::size_t count, std::size_t mostThreads,
                           const std::function<void(std::size_t)>& work) {
  runOn(std::min({mostThreads, kMostThreads, count / kChunk}), count, work);
}

}  // namespace kivo
