#include "common/qt_main_executor.h"

#include <QMetaObject>
#include <QThread>

namespace kivo {

void QtMainExecutor::post(std::function<void()> task) {
  QMetaObject::invokeMethod(context_, std::move(task), Qt::QueuedConnection);
}

bool QtMainExecutor::isCurrent() const { return QThread::currentThread() == context_->thread(); }

}  // namespace kivo
