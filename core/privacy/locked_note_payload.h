#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "crypto/symmetric_key.h"
#include "db/note.h"
#include "foundation/error.h"

namespace kivo {

// A sealed payload's JSON that does not decode: a required key missing or of the wrong type.
class LockedNotePayloadDecodingError : public Error {
 public:
  explicit LockedNotePayloadDecodingError(std::string reason)
      : Error("The locked note could not be read: " + reason + ".") {}
};

// What a locked note keeps out of its row: its whole text and which encrypted file of its
// attachment folder holds each attachment. Sealed whole with NoteCipher under the vault key,
// with the note's id as context, into the row's encryptedPayload.
struct LockedNotePayload {
  using NameMap = std::map<std::string, std::string>;
  static constexpr std::string_view storedNameSuffix = ".mch";

  std::int64_t version = 1;
  std::string text;
  // File name as the text refers to it -> stored name: attachment id + ".mch".
  NameMap attachments;
  // File name -> attachment id; absent in payloads written before it existed.
  std::optional<NameMap> attachmentIDs;

  bool operator==(const LockedNotePayload&) const = default;

  // {"version":1,"text":…,"attachments":{…}[,"attachmentIDs":{…}]}
  std::string encode() const;
  // Needs "version", "text" and "attachments"; reads "attachmentIDs" when present and not null;
  // ignores other keys. Values are checked by open only.
  static LockedNotePayload decode(std::string_view json);

  // The identifiers by file name: `attachmentIDs` when present, else each stored name without
  // its last four characters.
  static NameMap resolvedAttachmentIDs(const NameMap& attachments,
                                       const std::optional<NameMap>& attachmentIDs);

  // The note's encryptedPayload for this payload.
  Bytes sealed(const SymmetricKey& vaultKey, std::string_view noteId) const;

  // Opens and checks a locked note's payload. NotePrivacyError invalidPayload for a note that is
  // not locked or has no payload, a version other than 1, an identifier that is no UUID or a
  // stored name that is not "<uuid>.mch"; the attachment layer's invalidFilename for a bad file
  // name; CryptoError when the box does not open; the decoding error for bad JSON.
  static LockedNotePayload open(const Note& note, const SymmetricKey& vaultKey);
};

}  // namespace kivo
