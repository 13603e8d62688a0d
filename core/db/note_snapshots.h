#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "crypto/symmetric_key.h"
#include "db/connection.h"
#include "db/database_pool.h"
#include "db/statement.h"
#include "foundation/error.h"
#include "foundation/timestamp.h"

namespace kivo {

// One entry of a note's history as the history views list it.
struct NoteSnapshot {
  std::string id;
  std::string noteId;
  Timestamp takenAt;
  bool isSealed = false;
  // Absent for a sealed row listed without the notes key.
  std::optional<std::string> preview;

  bool operator==(const NoteSnapshot&) const = default;
};

class SnapshotError : public Error {
 public:
  enum class Kind { snapshotNotFound };

  static SnapshotError snapshotNotFound(std::string id);
  Kind kind() const noexcept { return kind_; }
  const std::string& id() const noexcept { return id_; }
  friend bool operator==(const SnapshotError& a, const SnapshotError& b) noexcept {
    return a.kind_ == b.kind_ && a.id_ == b.id_;
  }

 private:
  SnapshotError(Kind kind, std::string id, std::string message)
      : Error(std::move(message)), kind_(kind), id_(std::move(id)) {}
  Kind kind_;
  std::string id_;
};

// Which snapshots of a note survive a write: the 20 newest of the last 90 days and the oldest
// of those 90 days.
struct SnapshotRetention {
  SnapshotRetention() = delete;

  static constexpr std::size_t recentCount = 20;
  static constexpr std::chrono::seconds maxAge{7'776'000};

  struct Entry {
    std::string id;
    Timestamp takenAt;
  };
  // Entries dated after `now` count as inside the window. Equal times order by id, the greater
  // first.
  static std::set<std::string> keep(const std::vector<Entry>& entries, Timestamp now);
};

// The note_snapshot table. Every operation runs inside the caller's transaction (a write one
// for those that change rows), so a failure rolls back with whatever the caller did.
struct NoteSnapshots {
  NoteSnapshots() = delete;

  // One row as stored: exactly one of text and sealed is set.
  struct Stored {
    std::string id;
    std::string noteId;
    Timestamp takenAt;
    std::optional<std::string> text;
    std::optional<Bytes> sealed;

    bool operator==(const Stored&) const = default;
    static Stored fromRow(const Statement& row);
  };

  // What the repair at open removed, by note id.
  struct Repair {
    std::map<std::string, std::int64_t> plaintextOfLocked;
    std::map<std::string, std::int64_t> sealedOfUnlocked;

    bool operator==(const Repair&) const = default;
  };

  // Turns a text into the sealed bytes of the row with the given id.
  using SealRule = std::function<Bytes(const std::string& snapshotId, const std::string& text)>;
  // What a new row holds: a plain text, or a text with the rule that seals it.
  struct Content {
    std::string text;
    SealRule seal;  // empty: stored plain
  };

  static std::optional<Stored> fetch(Connection& connection, const std::string& id);
  // Newest first; equal times by id, the greater first. The first row is the latest snapshot.
  static std::vector<Stored> stored(Connection& connection, const std::string& noteId);
  // Writes one row at `takenAt` (whole milliseconds) and prunes the note's history with
  // `takenAt` as now. Returns the written row.
  static Stored insert(Connection& connection, const std::string& noteId, Timestamp takenAt,
                       const Content& content);

  // Writes `text` (line endings already normalised) as a new snapshot unless the note's latest
  // one holds that very text: plain without a key, sealed under `key` with one. With a key the
  // latest row is opened to compare; one that does not open counts as a different text. The
  // entry as the history lists it, with its preview.
  static std::optional<NoteSnapshot> insertUnlessLatest(Connection& connection,
                                                        const std::string& noteId,
                                                        const std::string& text, Timestamp takenAt,
                                                        const SymmetricKey* key = nullptr);

  // The row's text: the plain text, or the sealed bytes opened with the key. CryptoError from
  // opening passes through; a row with neither form or whose opened bytes are not UTF-8 fails
  // with NotePrivacyError invalidPayload.
  static std::string open(const Stored& row, const SymmetricKey& key);
  // The rule that seals a new row's text under the key.
  static SealRule sealingWith(const SymmetricKey& key);
  // Seals every plain row of the note, newest first. Sealed rows stay as they are.
  static void seal(Connection& connection, const std::string& noteId, const SymmetricKey& key);
  // Opens every sealed row of the note, newest first; a row that does not open is deleted.
  // Returns how many were deleted, for reportDropped after the commit.
  static std::size_t unseal(Connection& connection, const std::string& noteId,
                            const SymmetricKey& key);
  // Logs how many sealed rows of the note did not open and were deleted; nothing for 0.
  static void reportDropped(std::size_t count, const std::string& noteId);

  // Deletes plain rows of locked notes and sealed rows of unlocked ones.
  static Repair deleteMismatched(Connection& connection);
  // Runs deleteMismatched in one write of its own and, after the commit, logs what it removed;
  // a failure is logged and swallowed, so opening the library goes on.
  static void repair(DatabasePool& pool) noexcept;

  // The first non-empty line label of the text, or "".
  static std::string preview(std::string_view text);

  // A sealed text is bound to its row by this label followed by the row's id. The label is part
  // of every stored sealed snapshot: changing it makes them all unreadable.
  static constexpr std::string_view sealingLabel = "kivo.note-snapshot.1:";
  static std::string sealingContext(const std::string& snapshotId);
};

}  // namespace kivo
