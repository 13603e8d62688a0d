#include "db/note_snapshots.h"

#include <algorithm>

#include "capture/line_label.h"
#include "crypto/crypto_error.h"
#include "crypto/note_cipher.h"
#include "crypto/note_privacy_error.h"
#include "foundation/log.h"
#include "foundation/utf8.h"
#include "foundation/uuid_v7.h"

namespace kivo {

SnapshotError SnapshotError::snapshotNotFound(std::string id) {
  std::string message = "Snapshot " + id + " was not found.";
  return SnapshotError(Kind::snapshotNotFound, std::move(id), std::move(message));
}

std::set<std::string> SnapshotRetention::keep(const std::vector<Entry>& entries, Timestamp now) {
  std::vector<const Entry*> window;
  for (const auto& entry : entries) {
    // A future row has a negative age and so stays inside.
    if (now - entry.takenAt <= maxAge) window.push_back(&entry);
  }
  std::set<std::string> kept;
  if (window.empty()) return kept;
  std::sort(window.begin(), window.end(), [](const Entry* a, const Entry* b) {
    if (a->takenAt != b->takenAt) return a->takenAt > b->takenAt;
    return a->id > b->id;
  });
  for (std::size_t i = 0; i < std::min(window.size(), recentCount); ++i) kept.insert(window[i]->id);
  kept.insert(window.back()->id);
  return kept;
}

namespace {

constexpr const char* kFetchSQL = "SELECT * FROM note_snapshot WHERE id = ?";
constexpr const char* kStoredSQL =
    "SELECT * FROM note_snapshot WHERE noteId = ? ORDER BY takenAt DESC, id DESC";
constexpr const char* kInsertSQL =
    "INSERT INTO note_snapshot(id, noteId, takenAt, text, sealedText) VALUES(?,?,?,?,?)";
constexpr const char* kDeleteSQL = "DELETE FROM note_snapshot WHERE id = ?";

// The two contradictions the repair at open removes, in the order it removes them.
struct Mismatch {
  const char* count;
  const char* remove;
  const char* message;
};
constexpr Mismatch kMismatches[] = {
    {"SELECT s.noteId, COUNT(*) AS n FROM note_snapshot s JOIN note n ON n.id = s.noteId\n"
     "WHERE n.isLocked = 1 AND s.text IS NOT NULL GROUP BY s.noteId",
     "DELETE FROM note_snapshot WHERE id IN (\n"
     "  SELECT s.id FROM note_snapshot s JOIN note n ON n.id = s.noteId WHERE "
     "n.isLocked = 1 AND s.text IS NOT NULL)",
     " plaintext snapshot(s) of a locked note removed"},
    {"SELECT s.noteId, COUNT(*) AS n FROM note_snapshot s JOIN note n ON n.id = s.noteId\n"
     "WHERE n.isLocked = 0 AND s.sealedText IS NOT NULL GROUP BY s.noteId",
     "DELETE FROM note_snapshot WHERE id IN (\n"
     "  SELECT s.id FROM note_snapshot s JOIN note n ON n.id = s.noteId WHERE "
     "n.isLocked = 0 AND s.sealedText IS NOT NULL)",
     " sealed snapshot(s) of an unlocked note removed"},
};

std::map<std::string, std::int64_t> countMismatched(Connection& connection, const char* sql) {
  std::map<std::string, std::int64_t> counts;
  auto statement = connection.prepare(sql);
  while (statement.step()) {
    if (statement.isNull(1)) continue;
    counts[statement.columnText(0)] = statement.columnInt64(1);
  }
  return counts;
}

}  // namespace

NoteSnapshots::Stored NoteSnapshots::Stored::fromRow(const Statement& row) {
  Stored stored;
  stored.id = row.column<std::string>("id");
  stored.noteId = row.column<std::string>("noteId");
  stored.takenAt = row.column<Timestamp>("takenAt");
  stored.text = row.column<std::optional<std::string>>("text");
  stored.sealed = row.column<std::optional<Bytes>>("sealedText");
  return stored;
}

std::optional<NoteSnapshots::Stored> NoteSnapshots::fetch(Connection& connection,
                                                          const std::string& id) {
  auto statement = connection.prepare(kFetchSQL);
  statement.bindAll(id);
  if (!statement.step()) return std::nullopt;
  return Stored::fromRow(statement);
}

std::vector<NoteSnapshots::Stored> NoteSnapshots::stored(Connection& connection,
                                                         const std::string& noteId) {
  std::vector<Stored> rows;
  auto statement = connection.prepare(kStoredSQL);
  statement.bindAll(noteId);
  while (statement.step()) rows.push_back(Stored::fromRow(statement));
  return rows;
}

NoteSnapshots::Stored NoteSnapshots::insert(Connection& connection, const std::string& noteId,
                                            Timestamp takenAt, const Content& content) {
  Stored row;
  row.id = newUUIDv7(takenAt);
  row.noteId = noteId;
  row.takenAt = roundToMilliseconds(takenAt);
  if (content.seal) {
    row.sealed = content.seal(row.id, content.text);
  } else {
    row.text = content.text;
  }
  connection.execute(kInsertSQL, row.id, row.noteId, row.takenAt, row.text, row.sealed);

  std::vector<SnapshotRetention::Entry> entries;
  std::vector<Stored> rows = stored(connection, noteId);
  entries.reserve(rows.size());
  for (const auto& r : rows) entries.push_back({r.id, r.takenAt});
  std::set<std::string> kept = SnapshotRetention::keep(entries, takenAt);
  for (const auto& entry : entries) {
    if (!kept.count(entry.id)) connection.execute(kDeleteSQL, entry.id);
  }
  return row;
}

std::optional<NoteSnapshot> NoteSnapshots::insertUnlessLatest(Connection& connection,
                                                              const std::string& noteId,
                                                              const std::string& text,
                                                              Timestamp takenAt,
                                                              const SymmetricKey* key) {
  std::vector<Stored> rows = stored(connection, noteId);
  if (!rows.empty()) {
    std::optional<std::string> latest = rows.front().text;
    if (key) {
      try {
        latest = open(rows.front(), *key);
      } catch (const Error&) {
        // A latest row that does not open is a different text.
      }
    }
    if (latest == text) return std::nullopt;
  }
  const Stored row =
      insert(connection, noteId, takenAt, {text, key ? sealingWith(*key) : SealRule{}});
  return NoteSnapshot{row.id, row.noteId, row.takenAt, row.sealed.has_value(), preview(text)};
}

NoteSnapshots::Repair NoteSnapshots::deleteMismatched(Connection& connection) {
  Repair repair;
  repair.plaintextOfLocked = countMismatched(connection, kMismatches[0].count);
  repair.sealedOfUnlocked = countMismatched(connection, kMismatches[1].count);
  if (repair.plaintextOfLocked.empty() && repair.sealedOfUnlocked.empty()) return repair;
  for (const auto& mismatch : kMismatches) connection.execute(mismatch.remove);
  return repair;
}

void NoteSnapshots::repair(DatabasePool& pool) noexcept {
  Log log("store");
  try {
    Repair repair = pool.write([](Connection& c) { return deleteMismatched(c); });
    const std::map<std::string, std::int64_t>* found[] = {&repair.plaintextOfLocked,
                                                          &repair.sealedOfUnlocked};
    for (std::size_t i = 0; i < 2; ++i) {
      for (const auto& [noteId, count] : *found[i])
        log.error("note " + noteId + ": " + std::to_string(count) + kMismatches[i].message);
    }
  } catch (const std::exception& error) {
    log.error(std::string("snapshot history repair failed: ") + error.what());
  }
}

std::string NoteSnapshots::preview(std::string_view text) {
  std::size_t start = 0;
  while (true) {
    std::size_t end = text.find('\n', start);
    std::string label = LineLabel::of(
        text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (!label.empty()) return label;
    if (end == std::string_view::npos) return {};
    start = end + 1;
  }
}

std::string NoteSnapshots::sealingContext(const std::string& snapshotId) {
  return std::string(sealingLabel) + snapshotId;
}

namespace {

constexpr const char* kSealSQL =
    "UPDATE note_snapshot SET text = NULL, sealedText = ? WHERE id = ?";
constexpr const char* kUnsealSQL =
    "UPDATE note_snapshot SET text = ?, sealedText = NULL WHERE id = ?";
}  // namespace

NoteSnapshots::SealRule NoteSnapshots::sealingWith(const SymmetricKey& key) {
  return [key](const std::string& snapshotId, const std::string& text) {
    std::string box = NoteCipher::seal(text, key, sealingContext(snapshotId));
    return Bytes(box.begin(), box.end());
  };
}

std::string NoteSnapshots::open(const Stored& row, const SymmetricKey& key) {
  if (row.text) return *row.text;
  if (!row.sealed) throw NotePrivacyError(NotePrivacyError::Kind::invalidPayload);
  std::string_view box(reinterpret_cast<const char*>(row.sealed->data()), row.sealed->size());
  std::string text = NoteCipher::open(box, key, sealingContext(row.id));
  if (!detail::isValidUtf8(text)) throw NotePrivacyError(NotePrivacyError::Kind::invalidPayload);
  return text;
}

void NoteSnapshots::seal(Connection& connection, const std::string& noteId,
                         const SymmetricKey& key) {
  const SealRule rule = sealingWith(key);
  for (const auto& row : stored(connection, noteId)) {
    if (!row.text) continue;
    connection.execute(kSealSQL, rule(row.id, *row.text), row.id);
  }
}

std::size_t NoteSnapshots::unseal(Connection& connection, const std::string& noteId,
                                  const SymmetricKey& key) {
  std::size_t dropped = 0;
  for (const auto& row : stored(connection, noteId)) {
    if (!row.sealed) continue;
    std::optional<std::string> text;
    try {
      text = open(row, key);
    } catch (const CryptoError&) {
    } catch (const NotePrivacyError&) {
    }
    if (text) {
      connection.execute(kUnsealSQL, *text, row.id);
    } else {
      connection.execute(kDeleteSQL, row.id);
      ++dropped;
    }
  }
  return dropped;
}

void NoteSnapshots::reportDropped(std::size_t count, const std::string& noteId) {
  if (count < 1) return;
  Log("store").error("note " + noteId + ": " + std::to_string(count) +
                     " snapshot(s) did not open and were dropped");
}

}  // namespace kivo
