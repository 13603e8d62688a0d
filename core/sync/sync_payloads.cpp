#include "sync/sync_payloads.h"

#include <limits>
#include <unordered_set>

#include "attachments/attachment_files.h"
#include "foundation/text_offsets.h"
#include "foundation/timestamp.h"
#include "sync/sync_wire.h"

namespace kivo {

using nlohmann::json;

namespace {

// JSON numbers carry integers up to 2^53 exactly.
constexpr std::int64_t kMaxExactInteger = (std::int64_t{1} << 53) - 1;
constexpr std::int64_t kMaxTextUnits = 500'000;
constexpr std::size_t kMaxTags = 10'000;

std::optional<std::int64_t> millisecondsColumn(const Statement& row, const char* name) {
  auto time = row.column<std::optional<Timestamp>>(name);
  if (!time) return std::nullopt;
  return millisecondsSinceEpoch(*time);
}

std::vector<std::string> column0(Connection& c, std::string_view sql, const std::string& noteId) {
  std::vector<std::string> out;
  auto statement = c.prepare(sql);
  statement.bindAll(noteId);
  while (statement.step()) out.push_back(statement.columnText(0));
  return out;
}

}  // namespace

SyncJSONObject::SyncJSONObject(const json& value) : json_(value) {
  if (!value.is_object()) throw SyncDecodingError("expected an object");
}

void SyncJSONObject::wrongType(std::string_view key) {
  throw SyncDecodingError("wrong type for \"" + std::string(key) + "\"");
}

const json* SyncJSONObject::optional(std::string_view key) const {
  auto found = json_.find(key);
  if (found == json_.end() || found->is_null()) return nullptr;
  return &*found;
}

const json& SyncJSONObject::required(std::string_view key) const {
  auto found = json_.find(key);
  if (found == json_.end()) throw SyncDecodingError("missing \"" + std::string(key) + "\"");
  return *found;
}

namespace {
std::int64_t asInteger(const json& v, std::string_view key) {
  if (v.is_number_integer()) {
    if (v.is_number_unsigned() &&
        v.get<std::uint64_t>() >
            static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      throw SyncDecodingError("number out of range for \"" + std::string(key) + "\"");
    return v.get<std::int64_t>();
  }
  throw SyncDecodingError("wrong type for \"" + std::string(key) + "\"");
}
}  // namespace

std::int64_t SyncJSONObject::integer(std::string_view key) const {
  return asInteger(required(key), key);
}
std::optional<std::int64_t> SyncJSONObject::optionalInteger(std::string_view key) const {
  const json* v = optional(key);
  if (!v) return std::nullopt;
  return asInteger(*v, key);
}
double SyncJSONObject::number(std::string_view key) const {
  const json& v = required(key);
  if (!v.is_number()) wrongType(key);
  return v.get<double>();
}
std::optional<double> SyncJSONObject::optionalNumber(std::string_view key) const {
  const json* v = optional(key);
  if (!v) return std::nullopt;
  if (!v->is_number()) wrongType(key);
  return v->get<double>();
}
bool SyncJSONObject::boolean(std::string_view key) const {
  const json& v = required(key);
  if (!v.is_boolean()) wrongType(key);
  return v.get<bool>();
}
std::optional<bool> SyncJSONObject::optionalBoolean(std::string_view key) const {
  const json* v = optional(key);
  if (!v) return std::nullopt;
  if (!v->is_boolean()) wrongType(key);
  return v->get<bool>();
}
std::string SyncJSONObject::text(std::string_view key) const {
  const json& v = required(key);
  if (!v.is_string()) wrongType(key);
  return v.get<std::string>();
}
std::optional<std::string> SyncJSONObject::optionalText(std::string_view key) const {
  const json* v = optional(key);
  if (!v) return std::nullopt;
  if (!v->is_string()) wrongType(key);
  return v->get<std::string>();
}
std::string SyncJSONObject::data(std::string_view key) const {
  return SyncWire::base64URLDecode(text(key));
}
std::optional<std::string> SyncJSONObject::optionalData(std::string_view key) const {
  auto value = optionalText(key);
  if (!value) return std::nullopt;
  return SyncWire::base64URLDecode(*value);
}
std::vector<std::string> SyncJSONObject::texts(std::string_view key) const {
  return array(key, [key](const json& v) {
    if (!v.is_string()) wrongType(key);
    return v.get<std::string>();
  });
}

void putOptionalData(json& out, const char* key, const std::optional<std::string>& value) {
  if (value) out[key] = SyncWire::base64URLEncode(*value);
}

json toJSON(const SyncConflictInfo& v) {
  return {{"originalNoteId", v.originalNoteId},
          {"rejectedMutationId", v.rejectedMutationId},
          {"remoteRevision", v.remoteRevision}};
}

json toJSON(const SyncAttachmentPayload& v) {
  json out{{"version", v.version},         {"id", v.id},
           {"noteId", v.noteId},           {"filename", v.filename},
           {"isLocked", v.isLocked},       {"blobHash", v.blobHash},
           {"cipherBytes", v.cipherBytes}, {"fileBytes", v.fileBytes},
           {"fileHash", v.fileHash},       {"createdAt", v.createdAt},
           {"updatedAt", v.updatedAt}};
  putOptional(out, "uti", v.uti);
  putOptional(out, "width", v.width);
  putOptional(out, "height", v.height);
  putOptional(out, "ocrText", v.ocrText);
  return out;
}

json toJSON(const SyncNotePayload& v) {
  json out{{"version", v.version},
           {"id", v.id},
           {"text", v.text},
           {"title", v.title},
           {"createdAt", v.createdAt},
           {"modifiedAt", v.modifiedAt},
           {"location", v.location},
           {"isPinnedGlobal", v.isPinnedGlobal},
           {"isReadOnly", v.isReadOnly},
           {"isLocked", v.isLocked},
           {"directTags", v.directTags},
           {"pinnedTags", v.pinnedTags},
           {"attachmentIds", v.attachmentIds}};
  putOptional(out, "trashedAt", v.trashedAt);
  putOptional(out, "archivedAt", v.archivedAt);
  putOptionalData(out, "encryptedPayload", v.encryptedPayload);
  putOptional(out, "attachmentNames", v.attachmentNames);
  if (v.attachmentSnapshots) {
    json snapshots = json::object();
    for (const auto& [id, snapshot] : *v.attachmentSnapshots) snapshots[id] = toJSON(snapshot);
    out["attachmentSnapshots"] = snapshots;
  }
  if (v.conflict) out["conflict"] = toJSON(*v.conflict);
  return out;
}

json toJSON(const SyncTagPreferencePayload& v) {
  json out{{"version", v.version}, {"path", v.path}, {"isPinned", v.isPinned}};
  putOptional(out, "iconName", v.iconName);
  putOptional(out, "sortIndex", v.sortIndex);
  return out;
}

json toJSON(const SyncSettingPayload& v) {
  return {{"version", v.version}, {"key", v.key}, {"value", v.value}};
}

json toJSON(const SyncExternalRefPayload& v) {
  json out{{"version", v.version}, {"source", v.source}, {"externalId", v.externalId}};
  putOptional(out, "noteId", v.noteId);
  putOptional(out, "lastSeenModified", v.lastSeenModified);
  putOptional(out, "lastSeenHash", v.lastSeenHash);
  putOptional(out, "lastSeenTextHash", v.lastSeenTextHash);
  putOptional(out, "lastSeenMeta", v.lastSeenMeta);
  putOptional(out, "importedTextHash", v.importedTextHash);
  return out;
}

template <>
SyncConflictInfo syncPayloadFromJSON(const json& value) {
  SyncJSONObject o(value);
  return {o.text("originalNoteId"), o.text("rejectedMutationId"), o.integer("remoteRevision")};
}

template <>
SyncAttachmentPayload syncPayloadFromJSON(const json& value) {
  SyncJSONObject o(value);
  SyncAttachmentPayload p;
  p.version = o.integer("version");
  p.id = o.text("id");
  p.noteId = o.text("noteId");
  p.filename = o.text("filename");
  p.isLocked = o.boolean("isLocked");
  p.blobHash = o.text("blobHash");
  p.cipherBytes = o.integer("cipherBytes");
  p.fileBytes = o.integer("fileBytes");
  p.fileHash = o.text("fileHash");
  p.uti = o.optionalText("uti");
  p.width = o.optionalInteger("width");
  p.height = o.optionalInteger("height");
  p.ocrText = o.optionalText("ocrText");
  p.createdAt = o.integer("createdAt");
  p.updatedAt = o.integer("updatedAt");
  return p;
}

template <>
SyncNotePayload syncPayloadFromJSON(const json& value) {
  SyncJSONObject o(value);
  SyncNotePayload p;
  p.version = o.integer("version");
  p.id = o.text("id");
  p.text = o.text("text");
  p.title = o.text("title");
  p.createdAt = o.integer("createdAt");
  p.modifiedAt = o.integer("modifiedAt");
  p.location = o.text("location");
  p.trashedAt = o.optionalInteger("trashedAt");
  p.archivedAt = o.optionalInteger("archivedAt");
  p.isPinnedGlobal = o.boolean("isPinnedGlobal");
  p.isReadOnly = o.boolean("isReadOnly");
  p.isLocked = o.boolean("isLocked");
  p.encryptedPayload = o.optionalData("encryptedPayload");
  p.directTags = o.texts("directTags");
  p.pinnedTags = o.texts("pinnedTags");
  p.attachmentIds = o.texts("attachmentIds");
  if (const json* names = o.optional("attachmentNames")) {
    if (!names->is_object()) throw SyncDecodingError("wrong type for \"attachmentNames\"");
    std::map<std::string, std::string> out;
    for (const auto& [id, name] : names->items()) {
      if (!name.is_string()) throw SyncDecodingError("wrong type for \"attachmentNames\"");
      out[id] = name.get<std::string>();
    }
    p.attachmentNames = std::move(out);
  }
  if (const json* snapshots = o.optional("attachmentSnapshots")) {
    if (!snapshots->is_object()) throw SyncDecodingError("wrong type for \"attachmentSnapshots\"");
    std::map<std::string, SyncAttachmentPayload> out;
    for (const auto& [id, snapshot] : snapshots->items())
      out[id] = syncPayloadFromJSON<SyncAttachmentPayload>(snapshot);
    p.attachmentSnapshots = std::move(out);
  }
  if (const json* conflict = o.optional("conflict"))
    p.conflict = syncPayloadFromJSON<SyncConflictInfo>(*conflict);
  return p;
}

template <>
SyncTagPreferencePayload syncPayloadFromJSON(const json& value) {
  SyncJSONObject o(value);
  return {o.integer("version"), o.text("path"), o.optionalText("iconName"), o.boolean("isPinned"),
          o.optionalInteger("sortIndex")};
}

template <>
SyncSettingPayload syncPayloadFromJSON(const json& value) {
  SyncJSONObject o(value);
  return {o.integer("version"), o.text("key"), o.text("value")};
}

template <>
SyncExternalRefPayload syncPayloadFromJSON(const json& value) {
  SyncJSONObject o(value);
  return {o.integer("version"),
          o.text("source"),
          o.text("externalId"),
          o.optionalText("noteId"),
          o.optionalInteger("lastSeenModified"),
          o.optionalText("lastSeenHash"),
          o.optionalText("lastSeenTextHash"),
          o.optionalText("lastSeenMeta"),
          o.optionalText("importedTextHash")};
}

std::optional<SyncNotePayload> SyncNotePayload::load(const std::string& noteId,
                                                     bool includeDeletedAttachments,
                                                     Connection& c) {
  auto row = c.prepare("SELECT * FROM note WHERE id=?");
  row.bindAll(noteId);
  if (!row.step()) return std::nullopt;
  SyncNotePayload p;
  p.id = row.column<std::string>("id");
  p.text = row.column<std::optional<std::string>>("text").value_or("");
  p.title = row.column<std::string>("title");
  p.createdAt = millisecondsSinceEpoch(row.column<Timestamp>("createdAt"));
  p.modifiedAt = millisecondsSinceEpoch(row.column<Timestamp>("modifiedAt"));
  p.location = row.column<std::string>("location");
  p.trashedAt = millisecondsColumn(row, "trashedAt");
  p.archivedAt = millisecondsColumn(row, "archivedAt");
  p.isPinnedGlobal = row.column<bool>("isPinnedGlobal");
  p.isReadOnly = row.column<bool>("isReadOnly");
  p.isLocked = row.column<bool>("isLocked");
  if (auto sealed = row.column<std::optional<Bytes>>("encryptedPayload"))
    p.encryptedPayload = std::string(sealed->begin(), sealed->end());
  p.directTags = column0(c,
                         "SELECT t.displayPath FROM note_tag nt JOIN tag t ON t.id=nt.tagId "
                         "WHERE nt.noteId=? AND nt.isDirect=1 ORDER BY t.pathKey",
                         noteId);
  p.pinnedTags = column0(c,
                         "SELECT t.displayPath FROM note_pin np JOIN tag t ON t.id=np.tagId "
                         "WHERE np.noteId=? ORDER BY t.pathKey",
                         noteId);
  auto attachments = c.prepare(includeDeletedAttachments
                                   ? "SELECT id,filename FROM attachment WHERE noteId=? ORDER BY id"
                                   : "SELECT id,filename FROM attachment WHERE noteId=? AND "
                                     "deletedAt IS NULL ORDER BY id");
  attachments.bindAll(noteId);
  std::map<std::string, std::string> names;
  while (attachments.step()) {
    p.attachmentIds.push_back(attachments.columnText(0));
    names[attachments.columnText(0)] = attachments.columnText(1);
  }
  if (!names.empty()) p.attachmentNames = std::move(names);
  auto conflict = c.prepare(
      "SELECT originalNoteId,rejectedMutationId,remoteRevision FROM sync_conflict WHERE noteId=?");
  conflict.bindAll(noteId);
  if (conflict.step())
    p.conflict =
        SyncConflictInfo{conflict.columnText(0), conflict.columnText(1), conflict.columnInt64(2)};
  return p;
}

void SyncNotePayload::validate(const SyncNotePayload& p) {
  using E = SyncProtocolError;
  if (p.version != 1) throw E::invalidPayload("unknown note payload version");
  SyncWire::validateIdentifier(p.id);
  if (TextOffsets::utf16Offset(static_cast<std::int64_t>(p.text.size()), p.text) > kMaxTextUnits)
    throw E::invalidPayload("note text too long");
  if (p.location != "notes" && p.location != "archive" && p.location != "trash")
    throw E::invalidPayload("unknown note location");
  std::unordered_set<std::string> ids;
  for (const std::string& id : p.attachmentIds)
    if (!ids.insert(id).second) throw E::invalidPayload("attachment listed twice");
  if (p.directTags.size() > kMaxTags || p.pinnedTags.size() > kMaxTags)
    throw E::invalidPayload("too many tags");
  for (const std::optional<std::int64_t>& time :
       {std::optional(p.createdAt), std::optional(p.modifiedAt), p.trashedAt, p.archivedAt}) {
    if (time && (*time > kMaxExactInteger || *time < -kMaxExactInteger))
      throw E::invalidPayload("date out of range");
  }
  if (p.attachmentNames) {
    for (const auto& [id, name] : *p.attachmentNames) {
      if (ids.count(id) == 0 || !AttachmentFiles::isValidFilename(name))
        throw E::invalidPayload("attachment name does not match");
    }
  }
  if (p.isLocked ? !p.text.empty() : p.encryptedPayload.has_value())
    throw E::invalidPayload("locked note fields disagree");
}

const std::set<std::string, std::less<>>& SyncSettingPayload::syncedKeys() {
  static const std::set<std::string, std::less<>> keys{
      "hideMarkdown", "showNoteCounts",    "autoSortTodos", "showHeadingLevels",
      "autocomplete", "startNoteTemplate", "tagPosition",   "noteSort"};
  return keys;
}

void SyncSettingPayload::validate(const SyncSettingPayload& p) {
  using E = SyncProtocolError;
  if (p.version != 1) throw E::invalidPayload("unknown setting payload version");
  if (syncedKeys().count(p.key) == 0) throw E::invalidPayload("setting is not synced");
  json value;
  try {
    value = json::parse(p.value);
  } catch (const json::exception&) {
    throw E::invalidPayload("setting value is not JSON");
  }
  // The stored raw values of the two enumerations that sync.
  static const std::set<std::string, std::less<>> tagPositions{"top", "bottom"};
  static const std::set<std::string, std::less<>> noteSorts{
      "modifiedDescending", "modifiedAscending", "createdDescending",
      "createdAscending",   "titleAscending",    "titleDescending"};
  bool ok;
  if (p.key == "startNoteTemplate")
    ok = value.is_string();
  else if (p.key == "tagPosition")
    ok = value.is_string() && tagPositions.count(value.get<std::string>()) != 0;
  else if (p.key == "noteSort")
    ok = value.is_string() && noteSorts.count(value.get<std::string>()) != 0;
  else
    ok = value.is_boolean();
  if (!ok) throw E::invalidPayload("setting value does not fit its key");
}

std::optional<std::string> SyncRemoteValue::loadLocal(SyncEntityType type, const std::string& id,
                                                      Connection& c) {
  const SyncJSONEncoder encoder = makeSyncJSONEncoder();
  if (type == SyncEntityType::note) {
    auto payload = SyncNotePayload::load(id, false, c);
    if (!payload) return std::nullopt;
    return encoder.encode(toJSON(*payload));
  }
  if (type != SyncEntityType::externalRef)
    throw SyncProtocolError::invalidPayload("the entity type has no remote value here");
  json key;
  try {
    key = json::parse(id);
  } catch (const json::exception&) {
    throw SyncProtocolError::invalidIdentifier();
  }
  if (!key.is_array() || key.size() != 2 || !key[0].is_string() || !key[1].is_string())
    throw SyncProtocolError::invalidIdentifier();
  auto row = c.prepare("SELECT * FROM external_ref WHERE source=? AND externalId=?");
  row.bindAll(key[0].get<std::string>(), key[1].get<std::string>());
  if (!row.step()) return std::nullopt;
  SyncExternalRefPayload p;
  p.source = row.column<std::string>("source");
  p.externalId = row.column<std::string>("externalId");
  p.noteId = row.column<std::optional<std::string>>("noteId");
  p.lastSeenModified = millisecondsColumn(row, "lastSeenModified");
  p.lastSeenHash = row.column<std::optional<std::string>>("lastSeenHash");
  p.lastSeenTextHash = row.column<std::optional<std::string>>("lastSeenTextHash");
  p.lastSeenMeta = row.column<std::optional<std::string>>("lastSeenMeta");
  p.importedTextHash = row.column<std::optional<std::string>>("importedTextHash");
  return encoder.encode(toJSON(p));
}

}  // namespace kivo
