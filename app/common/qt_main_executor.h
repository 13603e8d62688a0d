#pragma once

#include <QObject>

#include "foundation/main_executor.h"

namespace kivo {

// The main thread of the application: tasks run from the Qt event loop of the thread that owns
// the application object.
class QtMainExecutor final : public MainExecutor {
 public:
  // `context` lives on the main thread for as long as tasks may be posted.
  explicit QtMainExecutor(QObject* context) : context_(context) {}
  ~QtMainExecutor() override { retire(); }
  void post(std::function<void()> task) override;
  bool isCurrent() const override;

 private:
  QObject* context_;
};

}  // namespace kivo
