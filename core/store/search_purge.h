#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

#include "db/app_database.h"
#include "db/connection.h"
#include "foundation/background_pacing.h"

namespace kivo {

// The full-text indexes run in secure-delete mode: a deleted or rewritten row's old entries
// leave the index at once. A bulk rewrite that keeps every word of its notes but a tag pays
// for that on every term of every note, so it writes without secure-delete and leaves the old
// entries behind in older index segments; a full merge of each index, run later in small
// steps, drops them. What is owed is kept in the library, so a crash or a quit before the
// merge finishes resumes it at the next launch.
//
// The same full merge serves an index that a bulk write (an import, a pull of many notes) left
// in several large segments: in secure-delete mode every edit's commit seeks each deleted term
// in every segment, so one large segment instead of several makes each edit cheaper.
struct SearchPurge {
  SearchPurge() = delete;

  // Pages each step merges into each index: one step is one short write transaction.
  static constexpr int kStepPages = 64;

  // Runs `write` inside the caller's write transaction with secure-delete off on both
  // full-text tables, turns it on again, and records the purge as owed (from its start, so a
  // merge already under way is begun again over the new segments too).
  static void withoutSecureDelete(Connection& connection, const std::function<void()>& write);

  // Runs `remove`, which takes the search content of `notes` notes (with their rows, say) out
  // of the library at once. Secure delete seeks every removed entry in every segment of both
  // indexes, note by note, at a cost that grows with the library: past a share of it the
  // entries go out unsecured and each index is then emptied (nothing left) or merged whole at
  // once, which drops every removed term from it all the same for the cost of one pass.
  static void removeInBulk(Connection& connection, std::size_t notes,
                           const std::function<void()>& remove);

  // Empties the search content and both indexes at once, inside the caller's write
  // transaction: no row is taken out of an index on its own, and no term is left in either.
  static void removeAll(Connection& connection);

  // The leaf pages of each segment of a full-text table's index, read from its structure
  // record (empty before the table's first write).
  static std::vector<std::int64_t> segmentPages(Connection& connection, const char* table);
  // A segment is large when it holds at least `minimumPages` and a sixteenth of its index's
  // pages; more than one large segment calls for a full merge.
  static bool isFragmented(const std::vector<std::int64_t>& pages,
                           std::int64_t minimumPages = kStepPages);
  // Owes a full merge of each fragmented index; whether anything is owed now.
  static bool oweMergeWhenFragmented(const AppDatabase& db, std::int64_t minimumPages = kStepPages);

  // Whether a purge is owed.
  static bool isOwed(const AppDatabase& db);

  enum class StepResult { done, more, gaveWay };
  // One step of the owed purge in a write transaction of its own. A term found in most notes
  // is merged whole, which can take seconds, so the step looks every few hundred instructions
  // whether another write waits for the library's writer or `stop` is set, and then rolls back
  // and gives the writer up (`gaveWay`: nothing of the step is kept, and as much is owed).
  // `whileStepping` is called before each look.
  static StepResult step(const AppDatabase& db, int pages, const std::atomic<bool>& stop,
                         const std::function<void()>& whileStepping = {});
  // One step, giving way only to other writes; whether more is owed.
  static bool step(const AppDatabase& db, int pages = kStepPages);

  // After a step gave way, the next waits this long, twice as long after each further one in a
  // row up to `longestBackOff`, and then for the pacing's quiet: a long step retried while a
  // person keeps working waits for them to pause rather than begin again after every edit.
  static constexpr std::chrono::milliseconds firstBackOff = BackgroundPacing::quiet;
  static constexpr std::chrono::milliseconds longestBackOff{64'000};
  static std::chrono::milliseconds backOff(int gaveWayInARow);

  // A step waits, looking again every `heldLogLook`, while a read keeps more than this many
  // pages of the log from being copied back into the library.
  static constexpr std::int64_t kHeldLogPages = 1024;
  static constexpr std::chrono::milliseconds heldLogLook{500};

  // First owes a merge of each fragmented index, then steps until nothing is owed or `stop` is
  // set, pausing between steps so that other writes get the database, holding each step
  // behind the interactive writes and behind a read that holds the log, and backing off after a
  // step gave way. Returns whether the purge finished.
  static bool run(const AppDatabase& db, const std::atomic<bool>& stop,
                  std::chrono::milliseconds pause = std::chrono::milliseconds(20),
                  int pages = kStepPages);
  static bool run(const AppDatabase& db, const std::atomic<bool>& stop,
                  std::chrono::milliseconds pause, int pages, const BackgroundPacing& pacing,
                  const std::function<void()>& whileStepping = {});
};

}  // namespace kivo
