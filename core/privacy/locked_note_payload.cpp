/*
 * Converts a locked note's text and attachment names to JSON and seals it under the vault key, and
 * does the reverse. Writing runs through encode and then the cipher; reading opens the box,
 * decodes the JSON and then checks the values. decode judges only the shape, so the version, file
 * names and identifiers are checked in open alone.
 */
#include "privacy/locked_note_payload.h"

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>

#include "attachments/attachment_files.h"
#include "crypto/note_cipher.h"
#include "crypto/note_privacy_error.h"
#include "foundation/uuid_text.h"

namespace kivo {
namespace {

// An empty object gives an empty map, while a single entry that is not text refuses the whole map.
LockedNotePayload::NameMap nameMap(const nlohmann::json& value, const char* name) {
  if (!value.is_object())
    throw LockedNotePayloadDecodingError(std::string(name) + " is not an object");
  LockedNotePayload::NameMap map;
  for (const auto& [key, entry] : value.items()) {
    if (!entry.is_string())
      throw LockedNotePayloadDecodingError(std::string(name) + " holds a value that is not text");
    map.emplace(key, entry.get<std::string>());
  }
  return map;
}

// The reference points into `object`, which must outlive it. A null member counts as found and is
// left to the caller's type check.
const nlohmann::json& member(const nlohmann::json& object, const char* name) {
  auto found = object.find(name);
  if (found == object.end()) throw LockedNotePayloadDecodingError(std::string("no ") + name);
  return *found;
}

NotePrivacyError invalidPayload() {
  return NotePrivacyError(NotePrivacyError::Kind::invalidPayload);
}

}  // namespace

std::string LockedNotePayload::encode() const {
  nlohmann::ordered_json json;
  // The ordered type writes members in the order they are set here.
  json["version"] = version;
  json["text"] = text;
  // Written even when empty, because decode requires the member.
  json["attachments"] = nlohmann::ordered_json::object();
  for (const auto& [name, stored] : attachments) json["attachments"][name] = stored;
  // Left out when unset, so that decode can tell "no identifiers recorded" from an empty map.
  if (attachmentIDs) {
    json["attachmentIDs"] = nlohmann::ordered_json::object();
    for (const auto& [name, id] : *attachmentIDs) json["attachmentIDs"][name] = id;
  }
  return json.dump();
}

LockedNotePayload LockedNotePayload::decode(std::string_view text) {
  // The `false` turns exceptions off: bad input comes back as a discarded value.
  nlohmann::json json = nlohmann::json::parse(text, nullptr, false);
  if (json.is_discarded()) throw LockedNotePayloadDecodingError("not JSON");
  if (!json.is_object()) throw LockedNotePayloadDecodingError("not an object");
  LockedNotePayload payload;
  const nlohmann::json& version = member(json, "version");
  // Refuses 1.0, which is a float, and 9223372036854775808, which is one above the signed maximum
  // and would not survive the conversion below.
  if (!version.is_number_integer() ||
      (version.is_number_unsigned() &&
       version.get<std::uint64_t>() >
           static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))) {
    throw LockedNotePayloadDecodingError("version is not an integer");
  }
  payload.version = version.get<std::int64_t>();
  const nlohmann::json& body = member(json, "text");
  if (!body.is_string()) throw LockedNotePayloadDecodingError("text is not text");
  payload.text = body.get<std::string>();
  payload.attachments = nameMap(member(json, "attachments"), "attachments");
  auto ids = json.find("attachmentIDs");
  if (ids != json.end() && !ids->is_null()) payload.attachmentIDs = nameMap(*ids, "attachmentIDs");
  return payload;
}

LockedNotePayload::NameMap LockedNotePayload::resolvedAttachmentIDs(
    const NameMap& attachments, const std::optional<NameMap>& attachmentIDs) {
  // A recorded map wins as a whole, even an empty one; nothing is merged in from the stored names.
  if (attachmentIDs) return *attachmentIDs;
  NameMap resolved;
  // "X.mch" gives "X". A stored name shorter than the suffix gives an empty identifier, which open
  // then refuses.
  for (const auto& [name, stored] : attachments)
    resolved.emplace(name, stored.size() < storedNameSuffix.size()
                               ? std::string()
                               : stored.substr(0, stored.size() - storedNameSuffix.size()));
  return resolved;
}

Bytes LockedNotePayload::sealed(const SymmetricKey& vaultKey, std::string_view noteId) const {
  // `noteId` must be the id of the row that will hold the box, since open passes `note.id`.
  const std::string box = NoteCipher::seal(encode(), vaultKey, noteId);
  return Bytes(box.begin(), box.end());
}

LockedNotePayload LockedNotePayload::open(const Note& note, const SymmetricKey& vaultKey) {
  if (!note.isLocked || !note.encryptedPayload) throw invalidPayload();
  const Bytes& box = *note.encryptedPayload;
  std::string json = NoteCipher::open(
      std::string_view(reinterpret_cast<const char*>(box.data()), box.size()), vaultKey, note.id);
  LockedNotePayload payload;
  try {
    payload = decode(json);
  } catch (...) {
    // The JSON holds the note's plain text, so it is wiped whether decoding succeeds or fails.
    wipe(json);
    throw;
  }
  wipe(json);
  try {
    if (payload.version != 1) throw invalidPayload();
    // Checked apart from the attachments because recorded identifiers can include names that have
    // no file.
    for (const auto& [name, id] :
         resolvedAttachmentIDs(payload.attachments, payload.attachmentIDs)) {
      AttachmentFiles::validateFilename(name);
      if (!isUUIDText(id)) throw invalidPayload();
    }
    for (const auto& [name, stored] : payload.attachments) {
      AttachmentFiles::validateFilename(name);
      // The `min` keeps the subtraction from wrapping: 40 characters leave a 36-character
      // identifier, and 3 leave an empty one.
      const std::string_view id = std::string_view(stored).substr(
          0, stored.size() - std::min(stored.size(), std::size_t{4}));
      if (!stored.ends_with(storedNameSuffix) || !isUUIDText(id)) throw invalidPayload();
    }
  } catch (...) {
    // The text of a refused payload is dropped as carefully as that of one handed out.
    wipe(payload.text);
    throw;
  }
  return payload;
}

}  // namespace kivo
