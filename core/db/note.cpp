/*
 * Moves a note between three forms: the struct, a row of the note table and a JSON object. Rows
 * come in through RowReader, which fromRow, fetchOne and fetchAll share, and go out through insert
 * and update, whose argument lists must follow the placeholders of the two SQL texts. toJson and
 * noteFromJson mirror each other key by key. Both decoders throw NoteDecodingError on an unknown
 * location or a missing creation or modification date.
 */
#include "db/note.h"

#include "foundation/base64.h"

namespace kivo {
namespace {

// The placeholders are positional: insert() passes its values in this column order, so a column
// added or moved here has to change there too.
constexpr const char* kInsert =
    "INSERT INTO note (id, text, title, titleKey, subtitle, createdAt, modifiedAt, location, "
    "trashedAt, archivedAt, isPinnedGlobal, isReadOnly, isLocked, encryptedPayload, revision, "
    "deletedAt) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
// Same order as kInsert without the id, which comes last because it fills the WHERE clause.
constexpr const char* kUpdate =
    "UPDATE note SET text = ?, title = ?, titleKey = ?, subtitle = ?, createdAt = ?, "
    "modifiedAt = ?, location = ?, trashedAt = ?, archivedAt = ?, isPinnedGlobal = ?, "
    "isReadOnly = ?, isLocked = ?, encryptedPayload = ?, revision = ?, deletedAt = ? WHERE id = ?";

// Views the bytes as characters without copying them first; zero bytes survive because the length
// is passed along.
std::string payloadBase64(const Bytes& bytes) {
  return base64Encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// nullopt means the text is not base64; noteFromJson turns that into a NoteDecodingError.
std::optional<Bytes> payloadFromBase64(std::string_view text) {
  std::optional<std::string> decoded = base64Decode(text);
  if (!decoded) return std::nullopt;
  return Bytes(decoded->begin(), decoded->end());
}

// Tests for NULL before reading, so that a missing date is reported under its column's name.
Timestamp requireTimestamp(const Statement& row, int column, const char* name) {
  if (row.isNull(column)) throw NoteDecodingError(std::string(name) + " is missing");
  return row.columnTimestamp(column);
}

}  // namespace

// These texts are what rows and JSON hold, so changing one makes existing notes undecodable.
// noteLocationFromRaw has to accept the same three.
std::string_view rawValue(NoteLocation location) noexcept {
  switch (location) {
    case NoteLocation::notes:
      return "notes";
    case NoteLocation::archive:
      return "archive";
    case NoteLocation::trash:
      return "trash";
  }
  // Reached only by a value outside the enumeration, such as one cast from an integer.
  return "notes";
}

std::optional<NoteLocation> noteLocationFromRaw(std::string_view raw) noexcept {
  if (raw == "notes") return NoteLocation::notes;
  if (raw == "archive") return NoteLocation::archive;
  if (raw == "trash") return NoteLocation::trash;
  return std::nullopt;
}

// Looks up all the column positions for a single row; fetchAll keeps one reader for many rows
// instead.
Note Note::fromRow(const Statement& row) {
  Note note;
  RowReader(row).read(row, note);
  return note;
}

// The positions belong to this statement's column layout, so read() must be given the same
// statement or one with identical columns.
Note::RowReader::RowReader(const Statement& row)
    : id_(row.columnIndex("id")),
      text_(row.columnIndex("text")),
      title_(row.columnIndex("title")),
      titleKey_(row.columnIndex("titleKey")),
      subtitle_(row.columnIndex("subtitle")),
      createdAt_(row.columnIndex("createdAt")),
      modifiedAt_(row.columnIndex("modifiedAt")),
      location_(row.columnIndex("location")),
      trashedAt_(row.columnIndex("trashedAt")),
      archivedAt_(row.columnIndex("archivedAt")),
      isPinnedGlobal_(row.columnIndex("isPinnedGlobal")),
      isReadOnly_(row.columnIndex("isReadOnly")),
      isLocked_(row.columnIndex("isLocked")),
      encryptedPayload_(row.columnIndex("encryptedPayload")),
      revision_(row.columnIndex("revision")),
      deletedAt_(row.columnIndex("deletedAt")) {}

// Overwrites every field, so a reused Note keeps nothing of the row before, and assign can reuse
// the memory of its strings. If a field fails to decode, the note is left with the earlier fields
// already replaced.
void Note::RowReader::read(const Statement& row, Note& note) const {
  note.id.assign(row.columnTextView(id_));
  note.text.assign(row.columnTextView(text_));
  note.title.assign(row.columnTextView(title_));
  note.titleKey.assign(row.columnTextView(titleKey_));
  note.subtitle.assign(row.columnTextView(subtitle_));
  note.createdAt = requireTimestamp(row, createdAt_, "createdAt");
  note.modifiedAt = requireTimestamp(row, modifiedAt_, "modifiedAt");
  const std::string_view location = row.columnTextView(location_);
  // The match is exact: "Archive" throws instead of falling back to notes.
  const auto decoded = noteLocationFromRaw(location);
  if (!decoded) throw NoteDecodingError("unknown location " + std::string(location));
  note.location = *decoded;
  note.trashedAt = row.column<std::optional<Timestamp>>(trashedAt_);
  note.archivedAt = row.column<std::optional<Timestamp>>(archivedAt_);
  note.isPinnedGlobal = row.column<bool>(isPinnedGlobal_);
  note.isReadOnly = row.column<bool>(isReadOnly_);
  note.isLocked = row.column<bool>(isLocked_);
  note.encryptedPayload = row.column<std::optional<Bytes>>(encryptedPayload_);
  note.revision = row.column<std::int64_t>(revision_);
  note.deletedAt = row.column<std::optional<Timestamp>>(deletedAt_);
}

std::optional<Note> Note::fetchOne(Connection& connection, std::string_view id) {
  auto statement = connection.prepare("SELECT * FROM note WHERE id = ?");
  statement.bind(1, id);
  if (!statement.step()) return std::nullopt;
  return fromRow(statement);
}

std::vector<Note> Note::fetchAll(Connection& connection, std::string_view sql,
                                 const std::vector<DatabaseValue>& arguments) {
  auto statement = connection.prepare(sql);
  statement.bindValues(arguments);
  std::vector<Note> notes;
  std::optional<RowReader> reader;
  while (statement.step()) {
    // Made on the first row, so a query without rows looks up no columns.
    if (!reader) reader.emplace(statement);
    // Decodes straight into the new last element, sparing a move of the whole note. A row that
    // fails throws out of the function, and the notes read so far are lost with it.
    reader->read(statement, notes.emplace_back());
  }
  return notes;
}

void Note::insert(Connection& connection) const {
  connection.execute(kInsert, id, text, title, titleKey, subtitle, createdAt, modifiedAt,
                     rawValue(location), trashedAt, archivedAt, isPinnedGlobal, isReadOnly,
                     isLocked, encryptedPayload, revision, deletedAt);
}

bool Note::update(Connection& connection) const {
  // SQLite counts a matched row as changed even when its values stay the same, so false means that
  // no row has this id, not that nothing differed.
  return connection.execute(kUpdate, text, title, titleKey, subtitle, createdAt, modifiedAt,
                            rawValue(location), trashedAt, archivedAt, isPinnedGlobal, isReadOnly,
                            isLocked, encryptedPayload, revision, deletedAt, id) > 0;
}

bool Note::deleteOne(Connection& connection, std::string_view id) {
  return connection.execute("DELETE FROM note WHERE id = ?", id) > 0;
}

nlohmann::ordered_json toJson(const Note& note) {
  nlohmann::ordered_json json;
  json["id"] = note.id;
  json["text"] = note.text;
  json["title"] = note.title;
  json["titleKey"] = note.titleKey;
  json["subtitle"] = note.subtitle;
  json["createdAt"] = formatTimestamp(note.createdAt);
  json["modifiedAt"] = formatTimestamp(note.modifiedAt);
  json["location"] = std::string(rawValue(note.location));
  // An absent optional gets no key rather than a null; noteFromJson reads both as absent.
  if (note.trashedAt) json["trashedAt"] = formatTimestamp(*note.trashedAt);
  if (note.archivedAt) json["archivedAt"] = formatTimestamp(*note.archivedAt);
  json["isPinnedGlobal"] = note.isPinnedGlobal;
  json["isReadOnly"] = note.isReadOnly;
  json["isLocked"] = note.isLocked;
  if (note.encryptedPayload) json["encryptedPayload"] = payloadBase64(*note.encryptedPayload);
  json["revision"] = note.revision;
  if (note.deletedAt) json["deletedAt"] = formatTimestamp(*note.deletedAt);
  return json;
}

Note noteFromJson(const nlohmann::json& json) {
  if (!json.is_object()) throw NoteDecodingError("not an object");
  // A null counts as missing here, just as optional below takes it for absent. The returned
  // reference points into json and is not a copy.
  auto required = [&](const char* key) -> const nlohmann::json& {
    auto found = json.find(key);
    if (found == json.end() || found->is_null())
      throw NoteDecodingError(std::string(key) + " is missing");
    return *found;
  };
  auto optional = [&](const char* key) -> const nlohmann::json* {
    auto found = json.find(key);
    return found == json.end() || found->is_null() ? nullptr : &*found;
  };
  auto text = [&](const nlohmann::json& value, const char* key) {
    if (!value.is_string()) throw NoteDecodingError(std::string(key) + " is not text");
    return value.get<std::string>();
  };
  // Fails with two different messages: a number "is not text", while a string that does not parse
  // "is not a date".
  auto date = [&](const nlohmann::json& value, const char* key) {
    auto parsed = parseTimestamp(text(value, key));
    if (!parsed) throw NoteDecodingError(std::string(key) + " is not a date");
    return *parsed;
  };
  // Only true and false pass; the numbers 0 and 1 are refused.
  auto boolean = [&](const char* key) {
    const auto& value = required(key);
    if (!value.is_boolean()) throw NoteDecodingError(std::string(key) + " is not a Boolean");
    return value.get<bool>();
  };
  Note note;
  note.id = text(required("id"), "id");
  note.text = text(required("text"), "text");
  note.title = text(required("title"), "title");
  // Taken as given, not worked out again from the title.
  note.titleKey = text(required("titleKey"), "titleKey");
  note.subtitle = text(required("subtitle"), "subtitle");
  note.createdAt = date(required("createdAt"), "createdAt");
  note.modifiedAt = date(required("modifiedAt"), "modifiedAt");
  auto location = noteLocationFromRaw(text(required("location"), "location"));
  if (!location) throw NoteDecodingError("unknown location");
  note.location = *location;
  if (auto* value = optional("trashedAt")) note.trashedAt = date(*value, "trashedAt");
  if (auto* value = optional("archivedAt")) note.archivedAt = date(*value, "archivedAt");
  note.isPinnedGlobal = boolean("isPinnedGlobal");
  note.isReadOnly = boolean("isReadOnly");
  note.isLocked = boolean("isLocked");
  if (auto* value = optional("encryptedPayload")) {
    auto bytes = payloadFromBase64(text(*value, "encryptedPayload"));
    if (!bytes) throw NoteDecodingError("encryptedPayload is not base64");
    note.encryptedPayload = std::move(*bytes);
  }
  // Integers only: 3 passes, while 3.0 and "3" throw.
  const auto& revision = required("revision");
  if (!revision.is_number_integer()) throw NoteDecodingError("revision is not an integer");
  note.revision = revision.get<std::int64_t>();
  if (auto* value = optional("deletedAt")) note.deletedAt = date(*value, "deletedAt");
  return note;
}

}  // namespace kivo
