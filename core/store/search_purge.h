#pragma once

#include <atomic>
#include <chrono>
#include <functional>

#include "db/app_database.h"
#include "db/connection.h"

namespace kivo {

// The full-text indexes run in secure-delete mode: a deleted or rewritten row's old entries
// leave the index at once. A bulk rewrite that keeps every word of its notes but a tag pays
// for that on every term of every note, so it writes without secure-delete and leaves the old
// entries behind in older index segments; a full merge of each index, run later in small
// steps, drops them. What is owed is kept in the library, so a crash or a quit before the
// merge finishes resumes it at the next launch.
struct SearchPurge {
  SearchPurge() = delete;

  // Pages each step merges into each index: one step is one short write transaction.
  static constexpr int kStepPages = 64;

  // Runs `write` inside the caller's write transaction with secure-delete off on both
  // full-text tables, turns it on again, and records the purge as owed (from its start, so a
  // merge already under way is begun again over the new segments too).
  static void withoutSecureDelete(Connection& connection, const std::function<void()>& write);

  // Whether a purge is owed.
  static bool isOwed(const AppDatabase& db);
  // One step of the owed purge in a write transaction of its own; whether more is owed.
  static bool step(const AppDatabase& db, int pages = kStepPages);
  // Steps until nothing is owed or `stop` is set, pausing between steps so that other writes
  // get the database. Returns whether the purge finished.
  static bool run(const AppDatabase& db, const std::atomic<bool>& stop,
                  std::chrono::milliseconds pause = std::chrono::milliseconds(20),
                  int pages = kStepPages);
};

}  // namespace kivo
