#pragma once

#include <functional>

#include "foundation/background_worker.h"

class QThreadPool;

namespace kivo {

// Background work on a Qt thread pool (the global one unless given): the reads a window starts
// off its main thread, such as its note search. Results go back through the main executor.
class QtPoolWorker final : public BackgroundWorker {
 public:
  explicit QtPoolWorker(QThreadPool* pool = nullptr);
  void run(std::function<void()> task) override;

 private:
  QThreadPool* pool_;
};

}  // namespace kivo
