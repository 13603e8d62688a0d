#pragma once

#include <atomic>

#include "db/connection.h"

namespace kivo {

// While it lives, a statement of the connection that is running or starts once `stop` is set
// ends soon with the interrupt error (a DatabaseError), so that a read nobody waits for any
// more gives its reader back. `stop` must outlive it; one at a time per connection.
class StatementStop {
 public:
  StatementStop(Connection& connection, const std::atomic<bool>& stop) noexcept;
  StatementStop(const StatementStop&) = delete;
  StatementStop& operator=(const StatementStop&) = delete;
  ~StatementStop();

 private:
  sqlite3* db_;
};

}  // namespace kivo
