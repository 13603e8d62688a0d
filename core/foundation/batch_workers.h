#pragma once

#include <cstddef>
#include <functional>

namespace kivo {

// Per-item work of a batch (parsing or counting in note texts, reading or removing the files of
// a package) spread over a few threads.
struct BatchWorkers {
  BatchWorkers() = delete;

  // Runs `work(i)` once for every i below `count` and returns when all have returned; small
  // batches run on the calling thread. The first exception a call throws is rethrown here.
  static void forEach(std::size_t count, const std::function<void(std::size_t)>& work);

  // The same on at most `mostThreads` threads, the caller's included, however many cores there
  // are: for work that waits on the disk more than it computes.
  static void forEach(std::size_t count, std::size_t mostThreads,
                      const std::function<void(std::size_t)>& work);
};

}  // namespace kivo
