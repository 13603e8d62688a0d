#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/connection.h"
#include "db/statement.h"
#include "foundation/error.h"
#include "foundation/timestamp.h"

namespace kivo {

enum class NoteLocation { notes, archive, trash };

std::string_view rawValue(NoteLocation location) noexcept;
// The location with this exact raw value ("notes", "archive", "trash"), or nullopt.
std::optional<NoteLocation> noteLocationFromRaw(std::string_view raw) noexcept;

// A note row or JSON object that does not decode: a missing field or an unknown location.
class NoteDecodingError : public Error {
 public:
  explicit NoteDecodingError(std::string reason)
      : Error("The note could not be read: " + reason + ".") {}
};

// One row of the `note` table. The columns captureSource and noteType are not part of it:
// writing a Note leaves them as they are.
struct Note {
  std::string id;
  std::string text;
  std::string title;
  std::string titleKey;
  std::string subtitle;
  Timestamp createdAt;
  Timestamp modifiedAt;
  NoteLocation location = NoteLocation::notes;
  std::optional<Timestamp> trashedAt;
  std::optional<Timestamp> archivedAt;
  bool isPinnedGlobal = false;
  bool isReadOnly = false;
  bool isLocked = false;
  std::optional<Bytes> encryptedPayload;
  std::int64_t revision = 1;
  std::optional<Timestamp> deletedAt;

  bool operator==(const Note&) const = default;

  // Decodes the current row by column name; other columns are ignored.
  static Note fromRow(const Statement& row);
  // Decodes the rows of one statement, its columns looked up once.
  class RowReader {
   public:
    explicit RowReader(const Statement& row);
    void read(const Statement& row, Note& into) const;

   private:
    int id_, text_, title_, titleKey_, subtitle_, createdAt_, modifiedAt_, location_, trashedAt_,
        archivedAt_, isPinnedGlobal_, isReadOnly_, isLocked_, encryptedPayload_, revision_,
        deletedAt_;
  };
  static std::optional<Note> fetchOne(Connection& connection, std::string_view id);
  // Every row of a query that selects at least the sixteen columns (e.g. "SELECT * FROM note").
  static std::vector<Note> fetchAll(Connection& connection, std::string_view sql,
                                    const std::vector<DatabaseValue>& arguments = {});

  // Writes all sixteen columns; a conflict aborts the statement with a DatabaseError.
  void insert(Connection& connection) const;
  // Writes the sixteen columns of the row with this id; false when there is no such row.
  bool update(Connection& connection) const;
  static bool deleteOne(Connection& connection, std::string_view id);
};

// JSON form: the sixteen keys in field order; an absent optional has no key. Dates are in the
// database text form, bytes in base64.
nlohmann::ordered_json toJson(const Note& note);
// Throws NoteDecodingError for a missing required key, a wrong type or an unknown location.
Note noteFromJson(const nlohmann::json& json);

}  // namespace kivo
