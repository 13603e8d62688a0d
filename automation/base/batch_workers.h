#pragma once

#include <cstddef>
#include <functional>

namespace kivo {

// Pure per-item work of a batch (parsing or counting in note texts) spread over a few threads.
struct BatchWorkers {
  BatchWorkers() = delete;

  // Runs `work(i)` once for every i below `count` and returns when all have returned; small
  // batches run on the calling thread. The first exception a call throws is rethrown here.
  static void forEach(std::size_t count, const std::function<void(std::size_t)>& work);
};

}  // namespace kivo
