#include "db/statement_stop.h"

namespace kivo {

namespace {

int stopRequested(void* flag) {
  return static_cast<const std::atomic<bool>*>(flag)->load(std::memory_order_relaxed) ? 1 : 0;
}

}  // namespace

// Asked every thousand steps of the statement: microseconds apart, and cheap beside the steps.
StatementStop::StatementStop(Connection& connection, const std::atomic<bool>& stop) noexcept
    : db_(connection.handle()) {
  sqlite3_progress_handler(db_, 1000, stopRequested, const_cast<std::atomic<bool>*>(&stop));
}

StatementStop::~StatementStop() { sqlite3_progress_handler(db_, 0, nullptr, nullptr); }

}  // namespace kivo
