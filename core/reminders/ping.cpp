#include "reminders/ping.h"

#include <chrono>

#include "capture/focus_clock.h"
#include "foundation/uuid_v7.h"

namespace kivo {

namespace {

constexpr const char* kSelectById = "SELECT * FROM note_ping WHERE id = ?";
constexpr const char* kInsert =
    "INSERT INTO note_ping(id, noteId, anchorLine, anchorHash, fireAt, firedAt, createdAt)\n"
    "VALUES(?, ?, ?, ?, ?, NULL, ?)";

Ping readPing(const Statement& row) {
  Ping ping;
  ping.id = row.column<std::string>(row.columnIndex("id"));
  ping.noteId = row.column<std::string>(row.columnIndex("noteId"));
  const int line = row.columnIndex("anchorLine");
  const int hash = row.columnIndex("anchorHash");
  if (!row.isNull(line) && !row.isNull(hash))
    ping.anchor = LineAnchor{row.columnInt64(line), row.columnText(hash)};
  ping.fireAt = row.columnTimestamp(row.columnIndex("fireAt"));
  ping.firedAt = row.column<std::optional<Timestamp>>(row.columnIndex("firedAt"));
  return ping;
}

std::optional<Ping> findIn(Connection& c, const std::string& id) {
  auto statement = c.prepare(kSelectById);
  statement.bindAll(id);
  if (!statement.step()) return std::nullopt;
  return readPing(statement);
}

Ping readBack(Connection& c, const std::string& id) {
  auto ping = findIn(c, id);
  if (!ping) throw PingError::pingNotFound(id);
  return *ping;
}

std::string insert(Connection& c, const std::string& noteId,
                   const std::optional<LineAnchor>& anchor, Timestamp fireAt, Timestamp now) {
  std::string id = newUUIDv7(now);
  c.execute(kInsert, id, noteId, anchor ? std::optional<std::int64_t>(anchor->line) : std::nullopt,
            anchor ? std::optional<std::string>(anchor->hash) : std::nullopt,
            roundToMilliseconds(fireAt), roundToMilliseconds(now));
  return id;
}

}  // namespace

PingError PingError::pingNotFound(std::string id) {
  std::string message = "no reminder has the identifier " + id;
  return PingError(Kind::pingNotFound, std::move(id), std::move(message));
}

PingError PingError::invalidAnchor() {
  return PingError(Kind::invalidAnchor, {}, "the reminder's line anchor is not valid");
}

Ping Ping::set(const std::string& noteId, const std::optional<LineAnchor>& anchor, Timestamp fireAt,
               Timestamp now, const NoteStore& store) {
  if (anchor && (anchor->line < 1 || !LineAnchor::isWellFormedHash(anchor->hash)))
    throw PingError::invalidAnchor();
  const Timestamp due = roundToMilliseconds(fireAt);
  return store.write([&](Connection& c) {
    const auto isLocked = c.selectOne<bool>("SELECT isLocked FROM note WHERE id = ?", noteId);
    if (!isLocked) throw StoreError::noteNotFound(noteId);
    std::optional<std::string> existing;
    if (*isLocked) {
      if (anchor) throw StoreError::noteLocked(noteId);
      existing = c.selectOne<std::string>(
          "SELECT id FROM note_ping WHERE noteId = ? ORDER BY "
          "anchorLine IS NOT NULL, firedAt IS NOT NULL, fireAt, id"
          " LIMIT 1",
          noteId);
    } else {
      existing = c.selectOne<std::string>(
          "SELECT id FROM note_ping\n"
          "WHERE noteId = ? AND COALESCE(anchorLine, 0) = ? AND COALESCE(anchorHash, '') = ?",
          noteId, anchor ? anchor->line : std::int64_t{0}, anchor ? anchor->hash : std::string());
    }
    std::string id;
    if (existing) {
      id = *existing;
      c.execute("UPDATE note_ping SET fireAt = ?, firedAt = NULL WHERE id = ?", due, id);
    } else {
      id = insert(c, noteId, anchor, due, now);
    }
    return readBack(c, id);
  });
}

std::optional<Ping> Ping::find(const std::string& id, const NoteStore& store) {
  return store.db().read([&](Connection& c) { return findIn(c, id); });
}

std::vector<Ping> Ping::all(const NoteStore& store) {
  return store.db().read([](Connection& c) {
    std::vector<Ping> pings;
    auto statement = c.prepare("SELECT * FROM note_ping ORDER BY fireAt, id");
    while (statement.step()) pings.push_back(readPing(statement));
    return pings;
  });
}

std::vector<std::string> Ping::fireDue(Timestamp now, const NoteStore& store) {
  const Timestamp at = roundToMilliseconds(now);
  const bool anyDue = store.db().read([&](Connection& c) {
    return c
        .selectOne<bool>(
            "SELECT EXISTS(SELECT 1 FROM note_ping WHERE firedAt IS NULL AND fireAt <= ?)", at)
        .value_or(false);
  });
  if (!anyDue) return {};
  return store.write([&](Connection& c) {
    std::vector<std::string> due;
    {
      auto statement = c.prepare(
          "SELECT id FROM note_ping WHERE firedAt IS NULL AND fireAt <= ? ORDER BY fireAt, id");
      statement.bindAll(at);
      while (statement.step()) due.push_back(statement.columnText(0));
    }
    std::vector<std::string> fired;
    for (const auto& id : due) {
      if (c.execute("UPDATE note_ping SET firedAt = ? WHERE id = ? AND firedAt IS NULL AND "
                    "fireAt <= ?",
                    at, id, at) > 0)
        fired.push_back(id);
    }
    return fired;
  });
}

void Ping::markFired(const std::string& id, Timestamp now, const NoteStore& store) {
  store.write([&](Connection& c) {
    c.execute("UPDATE note_ping SET firedAt = COALESCE(firedAt, ?) WHERE id = ?",
              roundToMilliseconds(now), id);
  });
}

void Ping::deletePing(const std::string& id, const NoteStore& store) {
  store.write([&](Connection& c) { c.execute("DELETE FROM note_ping WHERE id = ?", id); });
}

Ping Ping::snooze(const std::string& id, Timestamp fireAt, Timestamp now, const NoteStore& store) {
  return store.write([&](Connection& c) {
    const auto old = findIn(c, id);
    if (!old) throw PingError::pingNotFound(id);
    c.execute("DELETE FROM note_ping WHERE id = ?", id);
    return readBack(c, insert(c, old->noteId, old->anchor, fireAt, now));
  });
}

Timestamp PingTime::nextMorning(Timestamp now, const icu::Calendar& calendar) {
  return FocusClock::nextMorning(now, calendar);
}

Timestamp PingTime::inOneHour(Timestamp now) { return now + std::chrono::seconds(3600); }

Timestamp PingTime::inFiveMinutes(Timestamp now) { return now + std::chrono::seconds(300); }

}  // namespace kivo
