#pragma once

#include "db/connection.h"

namespace kivo {

// A transaction on one connection: rolled back when it goes out of scope uncommitted.
class Transaction {
 public:
  enum class Kind { deferred, immediate };

  Transaction(Connection& connection, Kind kind);
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  void commit();

 private:
  Connection& connection_;
  bool open_ = true;
};

// A nested, named savepoint: rolled back to (and released) when it goes out of scope
// unreleased, leaving the enclosing transaction usable.
class Savepoint {
 public:
  explicit Savepoint(Connection& connection);
  Savepoint(const Savepoint&) = delete;
  Savepoint& operator=(const Savepoint&) = delete;
  ~Savepoint();

  void release();

 private:
  Connection& connection_;
  bool open_ = true;
};

}  // namespace kivo
