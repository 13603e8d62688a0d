#include "automation/batch_workers.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace kivo {

namespace {

// Items handed to a thread at a time, and the most threads one batch gets.
constexpr std::size_t kChunk = 16;
constexpr std::size_t kMostThreads = 16;

}  // namespace

void BatchWorkers::forEach(std::size_t count, const std::function<void(std::size_t)>& work) {
  // A listing reads its next rows on one thread while a batch is worked on: it keeps one core.
  const std::size_t cores = std::max<std::size_t>(std::thread::hardware_concurrency(), 2) - 1;
  const std::size_t threads = std::min({cores, kMostThreads, count / kChunk});
  if (threads <= 1) {
    for (std::size_t i = 0; i < count; ++i) work(i);
    return;
  }
  std::atomic<std::size_t> next{0};
  std::mutex failureMutex;
  std::exception_ptr failure;
  const auto drain = [&] {
    try {
      for (;;) {
        const std::size_t start = next.fetch_add(kChunk);
        if (start >= count) return;
        for (std::size_t i = start; i < std::min(count, start + kChunk); ++i) work(i);
      }
    } catch (...) {
      const std::lock_guard lock(failureMutex);
      if (!failure) failure = std::current_exception();
      next.store(count);
    }
  };
  std::vector<std::thread> helpers;
  helpers.reserve(threads - 1);
  for (std::size_t t = 1; t < threads; ++t) {
    // Without another thread the ones there are, this one included, do all the work.
    try {
      helpers.emplace_back(drain);
    } catch (const std::system_error&) {
      break;
    }
  }
  drain();
  for (std::thread& helper : helpers) helper.join();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace kivo
