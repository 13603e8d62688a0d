/*
 * Converts backup records to and from JSON: toJSON overloads build the objects, and the decode
 * functions read them back through SyncJSONObject by the same key names. Each nested record has
 * its own converter, which the array helpers apply element by element, so a note record pulls in
 * its attachments, pings, hides and snapshots. Key strings are repeated on both sides and must
 * change together. Two probes look at a raw object without decoding its fields. Nothing here keeps
 * state between calls.
 */
#include "backuppackage/backup_records.h"

#include <algorithm>

#include "crypto/digest.h"
#include "syncwire/sync_wire.h"

namespace kivo {

using nlohmann::json;

namespace {

template <class T>
json arrayJSON(const std::vector<T>& values) {
  // Starting from an explicit array makes an empty vector come out as []; a default-constructed
  // json would be null.
  json out = json::array();
  for (const T& value : values) out.push_back(toJSON(value));
  return out;
}

// Keeps absent and empty apart: nullopt writes no key at all, while an engaged but empty vector
// writes [].
template <class T>
void putOptionalArray(json& out, const char* key, const std::optional<std::vector<T>>& values) {
  if (values) out[key] = arrayJSON(*values);
}

BackupFile decodeFile(const json& value) {
  SyncJSONObject o(value);
  const auto digest = Sha256Digest::fromHex(o.text("sha256"));
  // fromHex reports bad input as nullopt, so it is turned into a decoding error here, before the
  // digest is dereferenced.
  if (!digest) throw SyncDecodingError("\"sha256\" is not a SHA-256 digest");
  return {o.text("path"), o.integer("bytes"), *digest};
}

BackupAttachment decodeAttachment(const json& value) {
  SyncJSONObject o(value);
  // Values are matched to the struct by position, not by key. Swapping two neighbours of the same
  // type, such as createdAt and updatedAt, would still compile and silently exchange them.
  return {o.text("id"),
          o.text("filename"),
          o.integer("createdAt"),
          o.integer("updatedAt"),
          o.optionalText("uti"),
          o.optionalInteger("width"),
          o.optionalInteger("height"),
          o.optionalText("ocrText"),
          o.optionalInteger("deletedAt"),
          o.optionalBoolean("isMissing")};
}

BackupPing decodePing(const json& value) {
  SyncJSONObject o(value);
  // This order follows the struct and differs from the order in which toJSON writes the keys; only
  // the key names have to agree.
  return {o.text("id"),        o.optionalInteger("anchorLine"), o.optionalText("anchorHash"),
          o.integer("fireAt"), o.optionalInteger("firedAt"),    o.integer("createdAt")};
}

BackupHide decodeHide(const json& value) {
  SyncJSONObject o(value);
  return {o.text("candidateKey"), o.integer("hiddenUntil")};
}

BackupSnapshot decodeSnapshot(const json& value) {
  SyncJSONObject o(value);
  return {o.text("id"), o.integer("takenAt"), o.optionalText("text"), o.optionalData("sealedText")};
}

}  // namespace

// Accepts exactly 64 lowercase hex characters. Uppercase digits, prefixes and whitespace give
// nullopt, so a digest has only one accepted spelling.
std::optional<Sha256Digest> Sha256Digest::fromHex(std::string_view hex) noexcept {
  if (hex.size() != 64) return std::nullopt;
  const auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    // -1 lies outside 0 to 15, so both halves can be tested after the two lookups.
    return -1;
  };
  Sha256Digest digest;
  for (std::size_t i = 0; i < digest.bytes.size(); ++i) {
    const int high = digit(hex[2 * i]), low = digit(hex[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    // The first character of a pair is the high half: "a3" gives 10 * 16 + 3 = 163.
    digest.bytes[i] = static_cast<std::uint8_t>(high * 16 + low);
  }
  return digest;
}

Sha256Digest Sha256Digest::fromBytes(std::string_view raw) noexcept {
  Sha256Digest digest;
  // The smaller of the two sizes bounds the copy, so it neither reads past raw nor writes past the
  // digest; surplus input bytes are ignored.
  std::copy_n(raw.begin(), std::min(raw.size(), digest.bytes.size()), digest.bytes.begin());
  return digest;
}

std::string Sha256Digest::hex() const {
  // The view carries an explicit length, so a zero byte inside the digest does not cut it short.
  return hexDigest(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

json toJSON(const BackupFile& v) {
  // nlohmann::json turns a braced list into an object only when every element is a pair starting
  // with a string; otherwise it becomes an array.
  return {{"path", v.path}, {"bytes", v.bytes}, {"sha256", v.sha256.hex()}};
}

json toJSON(const BackupManifest& v) {
  return {{"version", v.version},
          {"createdAt", v.createdAt},
          {"noteIds", v.noteIds},
          {"files", arrayJSON(v.files)}};
}

json toJSON(const BackupLibraryMetadata& v) {
  json out{{"version", v.version},
           {"tagPreferences", arrayJSON(v.tagPreferences)},
           {"settings", arrayJSON(v.settings)},
           {"externalRefs", arrayJSON(v.externalRefs)}};
  // Binary fields go through putOptionalData and come back through optionalData; switching the
  // helper on one side alone would break the pairing.
  putOptionalData(out, "lockEnvelope", v.lockEnvelope);
  putOptional(out, "notTodayUntil", v.notTodayUntil);
  return out;
}

json toJSON(const BackupAttachment& v) {
  json out{{"id", v.id},
           {"filename", v.filename},
           {"createdAt", v.createdAt},
           {"updatedAt", v.updatedAt}};
  putOptional(out, "uti", v.uti);
  putOptional(out, "width", v.width);
  putOptional(out, "height", v.height);
  putOptional(out, "ocrText", v.ocrText);
  putOptional(out, "deletedAt", v.deletedAt);
  putOptional(out, "isMissing", v.isMissing);
  return out;
}

json toJSON(const BackupPing& v) {
  json out{{"id", v.id}, {"fireAt", v.fireAt}, {"createdAt", v.createdAt}};
  putOptional(out, "anchorLine", v.anchorLine);
  putOptional(out, "anchorHash", v.anchorHash);
  putOptional(out, "firedAt", v.firedAt);
  return out;
}

json toJSON(const BackupHide& v) {
  return {{"candidateKey", v.candidateKey}, {"hiddenUntil", v.hiddenUntil}};
}

json toJSON(const BackupSnapshot& v) {
  json out{{"id", v.id}, {"takenAt", v.takenAt}};
  putOptional(out, "text", v.text);
  putOptionalData(out, "sealedText", v.sealedText);
  return out;
}

json toJSON(const BackupNoteRecord& v) {
  // The note and attachments are always written, even when there are no attachments, because the
  // decoder reads both through its non-optional accessors.
  json out{{"note", toJSON(v.note)}, {"attachments", arrayJSON(v.attachments)}};
  putOptional(out, "selection", v.selection);
  putOptional(out, "foldState", v.foldState);
  putOptional(out, "scrollTop", v.scrollTop);
  putOptional(out, "captureSource", v.captureSource);
  putOptional(out, "lastOpenedAt", v.lastOpenedAt);
  putOptionalArray(out, "pings", v.pings);
  putOptionalArray(out, "hides", v.hides);
  putOptionalArray(out, "snapshots", v.snapshots);
  return out;
}

BackupManifest decodeBackupManifest(const json& value) {
  SyncJSONObject o(value);
  // The version is stored as read and not compared with any supported number, so that decision
  // rests with the caller.
  return {o.integer("version"), o.integer("createdAt"), o.texts("noteIds"),
          o.array("files", decodeFile)};
}

BackupLibraryMetadata decodeBackupLibraryMetadata(const json& value) {
  SyncJSONObject o(value);
  BackupLibraryMetadata m;
  m.version = o.integer("version");
  m.lockEnvelope = o.optionalData("lockEnvelope");
  m.tagPreferences = o.array("tagPreferences", syncPayloadFromJSON<SyncTagPreferencePayload>);
  m.settings = o.array("settings", syncPayloadFromJSON<SyncSettingPayload>);
  m.externalRefs = o.array("externalRefs", syncPayloadFromJSON<SyncExternalRefPayload>);
  m.notTodayUntil = o.optionalInteger("notTodayUntil");
  return m;
}

BackupNoteRecord decodeBackupNoteRecord(const json& value) {
  SyncJSONObject o(value);
  BackupNoteRecord r;
  // The note is fetched as raw JSON and handed to the sync payload decoder, so backups share the
  // sync format for notes.
  r.note = syncPayloadFromJSON<SyncNotePayload>(o.required("note"));
  r.attachments = o.array("attachments", decodeAttachment);
  r.selection = o.optionalText("selection");
  r.foldState = o.optionalText("foldState");
  r.scrollTop = o.optionalNumber("scrollTop");
  r.captureSource = o.optionalText("captureSource");
  r.lastOpenedAt = o.optionalInteger("lastOpenedAt");
  // optionalArray mirrors putOptionalArray, unlike the plain array call used for attachments.
  r.pings = o.optionalArray("pings", decodePing);
  r.hides = o.optionalArray("hides", decodeHide);
  r.snapshots = o.optionalArray("snapshots", decodeSnapshot);
  return r;
}

std::set<std::string> backupKeyProbe(const json& value) {
  // Needed because items() also iterates arrays, where it would yield the indices "0", "1" and so
  // on as keys.
  if (!value.is_object()) throw SyncDecodingError("expected an object");
  std::set<std::string> keys;
  // Collects top-level names only: {"version":1,"files":[]} gives "files" and "version", sorted by
  // the set.
  for (const auto& item : value.items()) keys.insert(item.key());
  return keys;
}

// Reads the version alone, so a caller can learn it before attempting a full decode that might
// throw on other fields.
std::optional<std::int64_t> backupVersionProbe(const json& value) {
  return SyncJSONObject(value).optionalInteger("version");
}

}  // namespace kivo
