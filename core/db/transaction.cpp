/*
 * Ties SQLite transactions and savepoints to C++ scopes: a destructor that finds its scope still
 * open rolls back, and swallows errors because it may run during unwinding.
 */
#include "db/transaction.h"

namespace kivo {

Transaction::Transaction(Connection& connection, Kind kind) : connection_(connection) {
  connection_.execute(kind == Kind::immediate ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED");
}

Transaction::~Transaction() {
  // SQLite ends the transaction by itself on some errors, and a ROLLBACK after that would fail.
  if (!open_ || !connection_.isInTransaction()) return;
  try {
    connection_.execute("ROLLBACK");
  } catch (...) {
    // Nothing more can be done: SQLite rolls back on close at the latest.
  }
}

void Transaction::commit() {
  connection_.execute("COMMIT");
  open_ = false;
}

Savepoint::Savepoint(Connection& connection) : connection_(connection) {
  connection_.execute("SAVEPOINT kivo_savepoint");
}

Savepoint::~Savepoint() {
  if (!open_) return;
  try {
    // ROLLBACK TO undoes the changes but keeps the savepoint on SQLite's stack, so RELEASE has to
    // follow.
    connection_.execute("ROLLBACK TO kivo_savepoint");
    connection_.execute("RELEASE kivo_savepoint");
  } catch (...) {
  }
}

void Savepoint::release() {
  connection_.execute("RELEASE kivo_savepoint");
  open_ = false;
}

}  // namespace kivo
