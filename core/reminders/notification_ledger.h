#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/error.h"
#include "foundation/timestamp.h"
#include "reminders/ping_planner.h"
#include "store/note_store.h"

namespace kivo {

// One notification handed to the notification centre.
struct LedgerEntry {
  enum class Kind { reminder, timer };

  std::string identifier;  // begins with the kind's raw value and ":"
  Kind kind = Kind::reminder;
  std::optional<std::string> pingId;  // reminders only
  std::optional<std::string> noteId;  // reminders only
  // The content hash a reminder was scheduled with; none for timers and for reminders of
  // notes that were locked or missing then.
  std::optional<std::string> contentHash;

  bool operator==(const LedgerEntry&) const = default;

  static std::string_view rawValue(Kind kind) noexcept;
};

class LedgerError : public Error {
 public:
  enum class Kind { identifierKindMismatch };

  static LedgerError identifierKindMismatch(std::string identifier);

  Kind kind() const noexcept { return kind_; }
  const std::string& identifier() const noexcept { return identifier_; }
  friend bool operator==(const LedgerError& a, const LedgerError& b) noexcept {
    return a.kind_ == b.kind_ && a.identifier_ == b.identifier_;
  }

 private:
  LedgerError(Kind kind, std::string identifier);
  Kind kind_;
  std::string identifier_;
};

// The library's record of the notifications this application handed to the notification
// centre, so that after a restart or a change of notes it can tell which are its own, which
// still show what they should, and which must go. Its writes are bookkeeping: transactions of
// the database writer that post no library-changed notification.
class NotificationLedger {
 public:
  static constexpr std::string_view reminderCategory = "reminder";
  static constexpr std::string_view snoozeHourAction = "reminder.snooze.hour";
  static constexpr std::string_view snoozeNineAction = "reminder.snooze.nine";

  struct Reconciliation {
    std::vector<std::pair<std::string, PlannedNotification>> schedule;
    std::vector<std::string> remove;

    bool operator==(const Reconciliation&) const = default;
  };

  explicit NotificationLedger(NoteStore store) : store_(std::move(store)) {}
  const NoteStore& store() const noexcept { return store_; }

  // Every row by the time it was recorded, then identifier; rows of an unknown kind are skipped.
  std::vector<LedgerEntry> entries() const;
  // Inserts or replaces the row of the entry's identifier. Throws
  // LedgerError::identifierKindMismatch, writing nothing, when the identifier lacks its prefix.
  void record(const LedgerEntry& entry, Timestamp now) const;
  // Deletes the rows, all or none.
  void forget(const std::vector<std::string>& identifiers) const;
  // Reminder identifiers to take out of the notification centre: with `allReminders` every one,
  // else those of notes that are locked, deleted or gone. The rows stay until a prune.
  std::vector<std::string> scrub(bool allReminders) const;
  // Matches the plan against the recorded reminders in one write: a planned reminder whose
  // row has the same ping and content hash (and whose note is unlocked) keeps it; every other
  // one gets a new identifier and row and goes into `schedule`; unmatched rows go into `remove`.
  Reconciliation reconcile(const std::vector<PlannedNotification>& plan, Timestamp now) const;
  // Reminder identifiers in the notification centre that the ledger does not know, ascending.
  // Never throws: an unreadable ledger is logged and gives none.
  std::vector<std::string> sweep(const std::set<std::string>& pending,
                                 const std::set<std::string>& delivered) const;
  // Deletes the rows whose notifications are neither pending nor delivered.
  void prune(const std::set<std::string>& pending, const std::set<std::string>& delivered) const;

 private:
  NoteStore store_;
};

}  // namespace kivo
