#include "sync/sync_payloads.h"

#include <algorithm>
#include <limits>
#include <set>
#include <unordered_set>

#include "attachments/attachment_files.h"
#include "crypto/crypto_envelope.h"
#include "foundation/filename_key.h"
#include "foundation/text_normalization.h"
#include "foundation/text_offsets.h"
#include "foundation/timestamp.h"
#include "syncwire/sync_wire.h"

namespace kivo {

using nlohmann::json;

namespace {

// JSON numbers carry integers up to 2^53 exactly.
constexpr std::int64_t kMaxExactInteger = (std::int64_t{1} << 53) - 1;
constexpr std::int64_t kMaxTextUnits = 500'000;
constexpr std::size_t kMaxTags = 10'000;
constexpr std::size_t kMaxSourceBytes = 1'024;
constexpr std::size_t kMaxExternalIdBytes = 4'096;
constexpr std::size_t kWrappedVaultKeyBytes = 60;

// Code point order of the composed forms; UTF-8 byte order is code point order.
void sortComposed(std::vector<std::string>& texts) {
  std::vector<std::pair<std::string, std::string>> keyed;
  keyed.reserve(texts.size());
  for (std::string& text : texts)
    keyed.emplace_back(TextNormalization::composed(text), std::move(text));
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  texts.clear();
  for (auto& [key, text] : keyed) texts.push_back(std::move(text));
}

std::vector<std::string> column0(Connection& c, std::string_view sql, const std::string& noteId) {
  std::vector<std::string> out;
  auto statement = c.prepare(sql);
  statement.bindAll(noteId);
  while (statement.step()) out.push_back(statement.columnText(0));
  return out;
}

}  // namespace

std::string SyncSealedRevision::bind(std::string_view payloadJSON, std::int64_t parentRevision) {
  if (payloadJSON.size() < 2 || payloadJSON.front() != '{' || payloadJSON.back() != '}')
    throw SyncProtocolError::invalidPayload("a payload that is no object");
  // Put in front of the encoded text rather than re-encoded, so the payload's own bytes stay
  // exactly what its encoder wrote.
  std::string out = "{\"" + std::string(key) + "\":" + std::to_string(parentRevision);
  const std::string_view rest = payloadJSON.substr(1);
  if (rest != "}") out += ",";
  out += rest;
  return out;
}

std::optional<std::int64_t> SyncSealedRevision::read(const json& payload) {
  if (!payload.is_object()) return std::nullopt;
  const auto found = payload.find(key);
  if (found == payload.end() || found->is_null()) return std::nullopt;
  if (!found->is_number_integer())
    throw SyncProtocolError::invalidPayload("the sealed revision is no integer");
  if (found->is_number_unsigned() &&
      found->get<std::uint64_t>() > static_cast<std::uint64_t>(SyncWire::maxSafeInteger))
    throw SyncProtocolError::invalidPayload("the sealed revision is out of range");
  return found->get<std::int64_t>();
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

json toJSON(const SyncLockEnvelopePayload& v) {
  return {{"version", v.version}, {"envelope", SyncWire::base64URLEncode(v.envelope)}};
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
  if (!noteLocationFromRaw(p.location)) throw SyncDecodingError("unknown note location");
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
SyncLockEnvelopePayload syncPayloadFromJSON(const json& value) {
  SyncJSONObject o(value);
  return {o.integer("version"), o.data("envelope")};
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

SyncNotePayload SyncNotePayload::fromNote(const Note& note, std::vector<std::string> directTags,
                                          std::vector<std::string> pinnedTags,
                                          std::vector<std::string> attachmentIds,
                                          std::optional<SyncConflictInfo> conflict) {
  SyncNotePayload p;
  p.id = note.id;
  p.text = note.isLocked ? std::string() : note.text;
  p.title = note.title;
  p.createdAt = millisecondsSinceEpoch(note.createdAt);
  p.modifiedAt = millisecondsSinceEpoch(note.modifiedAt);
  p.location = std::string(rawValue(note.location));
  if (note.trashedAt) p.trashedAt = millisecondsSinceEpoch(*note.trashedAt);
  if (note.archivedAt) p.archivedAt = millisecondsSinceEpoch(*note.archivedAt);
  p.isPinnedGlobal = note.isPinnedGlobal;
  p.isReadOnly = note.isReadOnly;
  p.isLocked = note.isLocked;
  if (note.encryptedPayload)
    p.encryptedPayload = std::string(note.encryptedPayload->begin(), note.encryptedPayload->end());
  sortComposed(directTags);
  sortComposed(pinnedTags);
  sortComposed(attachmentIds);
  p.directTags = std::move(directTags);
  p.pinnedTags = std::move(pinnedTags);
  p.attachmentIds = std::move(attachmentIds);
  p.conflict = std::move(conflict);
  return p;
}

std::optional<SyncNotePayload> SyncNotePayload::load(const std::string& noteId,
                                                     bool includeDeletedAttachments,
                                                     Connection& c) {
  std::optional<Note> note = Note::fetchOne(c, noteId);
  if (!note) return std::nullopt;
  std::vector<std::string> directTags =
      column0(c,
              "SELECT t.displayPath FROM tag t JOIN note_tag nt ON t.id=nt.tagId WHERE "
              "nt.noteId=? AND nt.isDirect=1 ORDER BY t.pathKey",
              noteId);
  std::vector<std::string> pinnedTags = column0(
      c,
      "SELECT t.displayPath FROM tag t JOIN note_pin p ON t.id=p.tagId WHERE p.noteId=? ORDER "
      "BY t.pathKey",
      noteId);
  auto attachments = c.prepare(
      "SELECT id,filename FROM attachment WHERE noteId=? AND (deletedAt IS NULL OR ?) ORDER BY "
      "id");
  attachments.bindAll(noteId, includeDeletedAttachments);
  std::vector<std::string> ids;
  std::map<std::string, std::string> names;
  while (attachments.step()) {
    ids.push_back(attachments.columnText(0));
    names[attachments.columnText(0)] = attachments.columnText(1);
  }
  std::optional<SyncConflictInfo> conflict;
  auto row = c.prepare("SELECT * FROM sync_conflict WHERE noteId=?");
  row.bindAll(noteId);
  if (row.step())
    conflict = SyncConflictInfo{row.column<std::string>("originalNoteId"),
                                row.column<std::string>("rejectedMutationId"),
                                row.column<std::int64_t>("remoteRevision")};
  SyncNotePayload p = fromNote(*note, std::move(directTags), std::move(pinnedTags), std::move(ids),
                               std::move(conflict));
  p.attachmentNames = std::move(names);
  return p;
}

void SyncAttachmentPayload::validate(const SyncAttachmentPayload& p) {
  using E = SyncProtocolError;
  if (p.version != 1) throw E::unsupportedVersion();
  SyncWire::validateIdentifier(p.id);
  SyncWire::validateIdentifier(p.noteId);
  AttachmentFiles::validateFilename(p.filename);
  if (p.filename.starts_with('.')) throw E::invalidPayload("a hidden attachment file name");
  if (p.cipherBytes < 1 || p.cipherBytes > SyncWire::maxBlobBytes)
    throw E::invalidPayload("the blob size is out of range");
  // Compared as unsigned, a negative file size fails too.
  if (static_cast<std::uint64_t>(p.fileBytes) >= static_cast<std::uint64_t>(p.cipherBytes))
    throw E::invalidPayload("the file is not smaller than its blob");
  if (!SyncWire::isValidHash(p.blobHash) || !SyncWire::isValidHash(p.fileHash))
    throw E::invalidPayload("a content hash is malformed");
  if (p.isLocked && (p.filename != p.id + ".mch" || p.uti || p.width || p.height || p.ocrText))
    throw E::invalidPayload("a locked attachment shows its details");
}

std::optional<std::string> SyncNotePayload::nameOf(const std::string& attachmentId) const {
  if (!attachmentNames) return std::nullopt;
  auto found = attachmentNames->find(attachmentId);
  if (found == attachmentNames->end()) return std::nullopt;
  return found->second;
}

void SyncNotePayload::validate(const SyncNotePayload& p) {
  using E = SyncProtocolError;
  if (p.version != 1) throw E::unsupportedVersion();
  SyncWire::validateIdentifier(p.id);
  if (TextOffsets::utf16Offset(static_cast<std::int64_t>(p.text.size()), p.text) > kMaxTextUnits)
    throw E::invalidPayload("note text too long");
  if (p.isLocked ? !p.text.empty() : p.encryptedPayload.has_value())
    throw E::invalidPayload("locked note fields disagree");
  if (!noteLocationFromRaw(p.location)) throw E::invalidPayload("unknown note location");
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
  for (const std::string& id : p.attachmentIds) SyncWire::validateIdentifier(id);
  if (p.attachmentNames) {
    const auto& names = *p.attachmentNames;
    if (names.size() != ids.size()) throw E::invalidPayload("attachment names do not match");
    std::set<std::string> keys;
    for (const auto& [id, name] : names) {
      if (ids.count(id) == 0) throw E::invalidPayload("attachment names do not match");
      if (!keys.insert(FilenameKey::make(name)).second)
        throw E::invalidPayload("two attachments share a file name");
    }
    for (const auto& [id, name] : names) {
      AttachmentFiles::validateFilename(name);
      if (p.isLocked && name != id + ".mch")
        throw E::invalidPayload("a locked note names an attachment");
    }
  }
  if (p.attachmentSnapshots) {
    for (const auto& [id, snapshot] : *p.attachmentSnapshots)
      if (ids.count(id) == 0) throw E::invalidPayload("a snapshot of no listed attachment");
    for (const auto& [id, snapshot] : *p.attachmentSnapshots) {
      SyncAttachmentPayload::validate(snapshot);
      if (snapshot.id != id || snapshot.noteId != p.id || snapshot.isLocked != p.isLocked)
        throw E::invalidPayload("a snapshot of another attachment");
      if (!p.attachmentNames) throw E::invalidPayload("a snapshot without attachment names");
      auto name = p.attachmentNames->find(id);
      if (name == p.attachmentNames->end() || name->second != snapshot.filename)
        throw E::invalidPayload("a snapshot under another file name");
    }
  }
  if (p.conflict) {
    SyncWire::validateIdentifier(p.conflict->originalNoteId);
    SyncWire::validateIdentifier(p.conflict->rejectedMutationId);
  }
}

void SyncTagPreferencePayload::validate(const SyncTagPreferencePayload& p) {
  if (p.version != 1) throw SyncProtocolError::unsupportedVersion();
}

void SyncExternalRefPayload::validate(const SyncExternalRefPayload& p) {
  using E = SyncProtocolError;
  if (p.version != 1) throw E::invalidPayload("unknown external reference version");
  if (p.source.empty() || p.source.size() > kMaxSourceBytes)
    throw E::invalidPayload("the import source is empty or too long");
  if (p.externalId.empty() || p.externalId.size() > kMaxExternalIdBytes)
    throw E::invalidPayload("the imported item's id is empty or too long");
  if (p.noteId) SyncWire::validateIdentifier(*p.noteId);
}

void SyncLockEnvelopePayload::validate(const SyncLockEnvelopePayload& p) {
  using E = SyncProtocolError;
  if (p.version != 1) throw E::invalidPayload("unknown key bundle version");
  const CryptoEnvelope envelope = CryptoEnvelope::decode(p.envelope);
  if (envelope.version != 1 || envelope.kdf != CryptoEnvelope::pbkdf2Sha256 ||
      envelope.iterations < CryptoEnvelope::minimumIterations ||
      envelope.iterations > CryptoEnvelope::maximumIterations ||
      envelope.salt.size() != CryptoEnvelope::saltSize ||
      envelope.wrappedVaultKey.size() != kWrappedVaultKeyBytes)
    throw E::invalidPayload("the notes password envelope is malformed");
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
  if (p.key == "startNoteTemplate") {
    ok = value.is_string();
    if (ok && !value.get<std::string>().empty())
      SyncWire::validateIdentifier(value.get<std::string>());
  } else if (p.key == "tagPosition")
    ok = value.is_string() && tagPositions.count(value.get<std::string>()) != 0;
  else if (p.key == "noteSort")
    ok = value.is_string() && noteSorts.count(value.get<std::string>()) != 0;
  else
    ok = value.is_boolean();
  if (!ok) throw E::invalidPayload("setting value does not fit its key");
}

}  // namespace kivo
