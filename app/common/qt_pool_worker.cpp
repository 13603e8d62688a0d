#include "common/qt_pool_worker.h"

#include <QThreadPool>
#include <utility>

namespace kivo {

QtPoolWorker::QtPoolWorker(QThreadPool* pool)
    : pool_(pool ? pool : QThreadPool::globalInstance()) {}

void QtPoolWorker::run(std::function<void()> task) { pool_->start(std::move(task)); }

}  // namespace kivo
