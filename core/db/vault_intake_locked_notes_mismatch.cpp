/*
 * Finds out by trial decryption how many locked notes a candidate key cannot open, and words the
 * messages about such notes.
 */
#include "db/vault_intake_locked_notes_mismatch.h"

#include "crypto/note_cipher.h"

namespace kivo {
namespace {

std::string describe(std::int64_t count) {
  return std::to_string(count) + " locked " + (count == 1 ? "note is" : "notes are") +
         " protected by a different notes password or key. To continue, find and permanently "
         "delete those notes, including any in Trash. Their contents will be lost.";
}

}  // namespace

VaultIntakeLockedNotesMismatch::VaultIntakeLockedNotesMismatch(std::int64_t count)
    : Error(describe(count)), count_(count) {}

std::string VaultIntakeLockedNotesMismatch::unopenedMessage(std::int64_t count) {
  return std::to_string(count) + " protected " + (count == 1 ? "note cannot" : "notes cannot") +
         " be opened with the current notes password. Their encrypted contents are kept.";
}

std::pair<std::int64_t, std::int64_t> VaultIntakeLockedNotesMismatch::check(
    const SymmetricKey& candidate, Connection& connection) {
  // A locked row without a payload gives nothing to decrypt, so it counts neither as tried nor as
  // unopened.
  Statement rows = connection.prepare(
      "SELECT id,encryptedPayload FROM note WHERE isLocked=1 AND encryptedPayload IS NOT NULL");
  std::int64_t unopened = 0;
  std::int64_t tried = 0;
  // Stepping and reading columns stay outside the try block, so a database error reaches the
  // caller instead of being counted as an unopened note.
  while (rows.step()) {
    ++tried;
    const std::string id = rows.columnText(0);
    const Bytes box = rows.columnBytes(1);
    try {
      std::string plaintext = NoteCipher::open(
          std::string_view(reinterpret_cast<const char*>(box.data()), box.size()), candidate, id);
      // Only the fact that the note opened matters, so its text is wiped at once.
      wipe(plaintext);
    } catch (const std::exception&) {
      // Whatever keeps a note from opening (wrong key, damage, another note's box) counts alike.
      ++unopened;
    }
  }
  // Three notes with one failure give {1, 3}; {0, 0} means there was no note to test the key on.
  return {unopened, tried};
}

}  // namespace kivo
