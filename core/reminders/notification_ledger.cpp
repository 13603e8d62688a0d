#include "reminders/notification_ledger.h"

#include <algorithm>

#include "foundation/log.h"
#include "foundation/uuid_v7.h"

namespace kivo {

namespace {

constexpr const char* kUpsert =
    "INSERT INTO notification_ledger(identifier, kind, pingId, noteId, contentHash, recordedAt)\n"
    "VALUES(?, ?, ?, ?, ?, ?)\n"
    "ON CONFLICT(identifier) DO UPDATE SET\n"
    "  kind = excluded.kind, pingId = excluded.pingId, noteId = excluded.noteId,\n"
    "  contentHash = excluded.contentHash, recordedAt = excluded.recordedAt";

// Reminder rows are told by their kind and by their identifier's prefix.
#define KIVO_REMINDER_PREFIX "substr(identifier, 1, 9) = 'reminder:'"  // spliced into SQL text

void upsert(Connection& c, const LedgerEntry& entry, Timestamp now) {
  c.execute(kUpsert, entry.identifier, LedgerEntry::rawValue(entry.kind), entry.pingId,
            entry.noteId, entry.contentHash, roundToMilliseconds(now));
}

std::vector<std::string> identifiers(Connection& c, const char* sql) {
  std::vector<std::string> out;
  auto statement = c.prepare(sql);
  while (statement.step()) out.push_back(statement.columnText(0));
  return out;
}

bool isListed(const std::string& identifier, const std::set<std::string>& pending,
              const std::set<std::string>& delivered) {
  return pending.count(identifier) > 0 || delivered.count(identifier) > 0;
}

}  // namespace

std::string_view LedgerEntry::rawValue(Kind kind) noexcept {
  return kind == Kind::reminder ? "reminder" : "timer";
}

LedgerError::LedgerError(Kind kind, std::string identifier)
    : Error("notification identifier " + identifier + " does not match its kind"),
      kind_(kind),
      identifier_(std::move(identifier)) {}

LedgerError LedgerError::identifierKindMismatch(std::string identifier) {
  return LedgerError(Kind::identifierKindMismatch, std::move(identifier));
}

std::vector<LedgerEntry> NotificationLedger::entries() const {
  return store_.db().read([](Connection& c) {
    std::vector<LedgerEntry> entries;
    auto rows = c.prepare(
        "SELECT identifier, kind, pingId, noteId, contentHash FROM notification_ledger "
        "ORDER BY recordedAt, identifier");
    while (rows.step()) {
      if (rows.isNull(1)) throw DatabaseError(SQLITE_MISMATCH, "column kind holds no text");
      const std::string_view kind = rows.columnTextView(1);
      LedgerEntry entry;
      if (kind == "reminder") {
        entry.kind = LedgerEntry::Kind::reminder;
      } else if (kind == "timer") {
        entry.kind = LedgerEntry::Kind::timer;
      } else {
        continue;
      }
      entry.identifier = rows.columnText(0);
      entry.pingId = rows.column<std::optional<std::string>>(2);
      entry.noteId = rows.column<std::optional<std::string>>(3);
      entry.contentHash = rows.column<std::optional<std::string>>(4);
      entries.push_back(std::move(entry));
    }
    return entries;
  });
}

void NotificationLedger::record(const LedgerEntry& entry, Timestamp now) const {
  const std::string prefix = std::string(LedgerEntry::rawValue(entry.kind)) + ":";
  if (entry.identifier.compare(0, prefix.size(), prefix) != 0)
    throw LedgerError::identifierKindMismatch(entry.identifier);
  store_.db().write([&](Connection& c) { upsert(c, entry, now); });
}

void NotificationLedger::forget(const std::vector<std::string>& identifiers) const {
  if (identifiers.empty()) return;
  store_.db().write([&](Connection& c) {
    for (const auto& identifier : identifiers)
      c.execute("DELETE FROM notification_ledger WHERE identifier = ?", identifier);
  });
}

std::vector<std::string> NotificationLedger::scrub(bool allReminders) const {
  return store_.db().read([&](Connection& c) {
    if (allReminders) {
      return identifiers(c,
                         "SELECT identifier FROM notification_ledger WHERE kind = 'reminder' "
                         "AND " KIVO_REMINDER_PREFIX " ORDER BY recordedAt, identifier");
    }
    return identifiers(
        c,
        "SELECT l.identifier FROM notification_ledger l LEFT JOIN note n ON n.id = l.noteId\n"
        "WHERE l.kind = 'reminder' AND " KIVO_REMINDER_PREFIX
        " AND (n.id IS NULL OR n.isLocked OR n.deletedAt IS NOT NULL)\n"
        "ORDER BY l.recordedAt, l.identifier");
  });
}

NotificationLedger::Reconciliation NotificationLedger::reconcile(
    const std::vector<PlannedNotification>& plan, Timestamp now) const {
  struct Row {
    std::string identifier;
    std::optional<std::string> pingId;
    std::optional<std::string> contentHash;
    bool claimed = false;
  };
  return store_.db().write([&](Connection& c) {
    std::vector<Row> rows;
    {
      auto statement = c.prepare(
          "SELECT identifier, pingId, contentHash FROM notification_ledger\n"
          "WHERE kind = 'reminder' AND " KIVO_REMINDER_PREFIX " ORDER BY recordedAt, identifier");
      while (statement.step()) {
        rows.push_back({statement.columnText(0), statement.column<std::optional<std::string>>(1),
                        statement.column<std::optional<std::string>>(2)});
      }
    }
    Reconciliation result;
    for (const auto& planned : plan) {
      const auto isLocked =
          c.selectOne<bool>("SELECT isLocked FROM note WHERE id = ?", planned.noteId);
      const bool live = isLocked && !*isLocked;
      if (live) {
        auto match = std::find_if(rows.begin(), rows.end(), [&](const Row& row) {
          return !row.claimed && row.pingId == planned.pingId &&
                 row.contentHash == planned.contentHash;
        });
        if (match != rows.end()) {
          match->claimed = true;
          continue;
        }
      }
      LedgerEntry entry{"reminder:" + planned.pingId + ":" + newUUIDv7(now),
                        LedgerEntry::Kind::reminder, planned.pingId, planned.noteId,
                        live ? std::optional<std::string>(planned.contentHash) : std::nullopt};
      upsert(c, entry, now);
      // A new identifier never matches a row read before, so it needs no claim of its own.
      result.schedule.emplace_back(std::move(entry.identifier), planned);
    }
    for (const auto& row : rows)
      if (!row.claimed) result.remove.push_back(row.identifier);
    return result;
  });
}

std::vector<std::string> NotificationLedger::sweep(const std::set<std::string>& pending,
                                                   const std::set<std::string>& delivered) const {
  std::set<std::string> known;
  try {
    store_.db().read([&](Connection& c) {
      for (auto& identifier : identifiers(c, "SELECT identifier FROM notification_ledger"))
        known.insert(std::move(identifier));
    });
  } catch (const std::exception&) {
    Log::of("store").error("notification ledger unreadable during sweep");
    return {};
  }
  std::set<std::string> unknown;
  for (const auto* listed : {&pending, &delivered}) {
    for (const auto& identifier : *listed) {
      if (identifier.rfind("reminder:", 0) == 0 && known.count(identifier) == 0)
        unknown.insert(identifier);
    }
  }
  return std::vector<std::string>(unknown.begin(), unknown.end());
}

void NotificationLedger::prune(const std::set<std::string>& pending,
                               const std::set<std::string>& delivered) const {
  store_.db().write([&](Connection& c) {
    for (const auto& identifier : identifiers(c, "SELECT identifier FROM notification_ledger")) {
      if (!isListed(identifier, pending, delivered))
        c.execute("DELETE FROM notification_ledger WHERE identifier = ?", identifier);
    }
  });
}

}  // namespace kivo
