// Input: the plaintext JSON of a locked note's payload. Decoding ends in a payload or the
// decoding error and round-trips; sealed into a locked note and opened again, it ends in the
// same payload or one of the checks' refusals, never a crash.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "attachments/attachment_files.h"
#include "crypto/note_privacy_error.h"
#include "privacy/locked_note_payload.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const kivo::SymmetricKey key(std::string(32, 'k'));
  const std::string_view json(reinterpret_cast<const char*>(data), size);
  kivo::LockedNotePayload payload;
  try {
    payload = kivo::LockedNotePayload::decode(json);
  } catch (const kivo::LockedNotePayloadDecodingError&) {
    return 0;
  }
  if (kivo::LockedNotePayload::decode(payload.encode()) != payload) std::abort();

  kivo::Note note;
  note.id = "fuzz-note";
  note.isLocked = true;
  note.encryptedPayload = payload.sealed(key, note.id);
  try {
    if (kivo::LockedNotePayload::open(note, key) != payload) std::abort();
  } catch (const kivo::NotePrivacyError& error) {
    if (error.kind() != kivo::NotePrivacyError::Kind::invalidPayload) std::abort();
  } catch (const kivo::AttachmentFiles::FileError& error) {
    if (error.kind() != kivo::AttachmentFiles::FileError::Kind::invalidFilename) std::abort();
  }
  return 0;
}
