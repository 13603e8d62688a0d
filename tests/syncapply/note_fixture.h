/*
 * Extends the apply fixture with notes and attachments as another device would send them, and with
 * local edits and a notes password to set against them. Two keys are at work: the account's vault
 * key seals what travels, while the notes key seals the content of locked notes. A payload from
 * notePayload or lockedPayload becomes an entity through noteEntity. setNotesPassword has to run
 * before anything that uses `notesKey_` or `access_`.
 */
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>

#include "crypto/chunked_cipher.h"
#include "crypto/crypto_envelope.h"
#include "crypto/digest.h"
#include "parser/note_parser.h"
#include "privacy/locked_note_access.h"
#include "privacy/locked_note_payload.h"
#include "syncapply/apply_fixture.h"

namespace kivo::test {

// Title and tags are parsed from the text, so the payload agrees with itself the way a real note's
// does.
inline SyncNotePayload notePayload(const std::string& id, const std::string& text) {
  SyncNotePayload p;
  p.id = id;
  p.text = text;
  const NoteMetadata metadata = NoteParser::metadata(text);
  p.title = metadata.title;
  p.directTags = metadata.tags;
  p.createdAt = 1'700'000'000'000;
  p.modifiedAt = 1'700'000'000'000;
  p.location = "notes";
  return p;
}

// The plain text field stays empty and the real text exists only inside the sealed box. noteEntity
// later seals the whole payload again under the vault key, so a locked note travels in two layers.
inline SyncNotePayload lockedPayload(const std::string& id, const std::string& text,
                                     const SymmetricKey& key) {
  SyncNotePayload p = notePayload(id, "");
  p.title = "Secret";
  p.isLocked = true;
  const Bytes box = LockedNotePayload{1, text, {}, std::nullopt}.sealed(key, id);
  p.encryptedPayload = std::string(box.begin(), box.end());
  return p;
}

// Pulled notes as another device of the account sends them.
class NoteApplyTest : public ApplyTest {
 protected:
  SyncEntity noteEntity(const SyncNotePayload& p, std::int64_t revision, std::int64_t sequence,
                        const std::string& mutationId = "m-remote") const {
    return remote_.entity(SyncEntityType::note, p.id, toJSON(p), revision, sequence, mutationId);
  }
  // The note changed here after it was last synced.
  void editLocally(const std::string& id, const std::string& text) {
    exec("UPDATE note SET text=?, title=? WHERE id=?", text, NoteParser::metadata(text).title, id);
    // The dirty row is what marks the note as having a change to upload; OR REPLACE allows for a
    // row that is already there.
    exec("INSERT OR REPLACE INTO sync_dirty(entityType,localId) VALUES('note',?)", id);
  }
  // A notes password, unlocked in `access_`.
  void setNotesPassword() {
    // The lowest permitted iteration count keeps the key derivation quick.
    auto [envelope, key] = CryptoEnvelope::create("words", CryptoEnvelope::minimumIterations);
    const std::string encoded = envelope.encode();
    exec("INSERT INTO crypto_envelope(id,envelope) VALUES(1,?)",
         Bytes(encoded.begin(), encoded.end()));
    notesKey_ = key;
    access_ = std::make_shared<LockedNoteAccess>(store_, key, envelope);
  }
  // Needs an existing note and a notes password set earlier, as both are dereferenced unchecked.
  std::string openedText(const std::string& id) {
    const auto row = db_.read([&](Connection& c) { return Note::fetchOne(c, id); });
    return LockedNotePayload::open(*row, *notesKey_).text;
  }

  // An attachment as the other device uploaded it: its blob sealed for transport, in the
  // download cache under its hash.
  SyncMaterializer::DownloadedAttachment download(const std::string& id, const std::string& noteId,
                                                  const std::string& filename,
                                                  const std::string& content) {
    // A provisional name: the final one is the hash of the encrypted file, known only once that is
    // written.
    const std::filesystem::path cipher = paths_.root / "SyncDownloads" / (id + ".blob");
    std::filesystem::create_directories(cipher.parent_path());
    ChunkedCipher::encryptData(
        content, cipher, remote_.vaultKey(),
        SyncWire::associatedData(kApplyAccount, SyncEntityType::attachment, id));
    SyncAttachmentPayload p;
    p.id = id;
    p.noteId = noteId;
    p.filename = filename;
    // Size and hash of the plain content; `blobHash` and `cipherBytes` below describe the
    // encrypted file instead.
    p.fileBytes = static_cast<std::int64_t>(content.size());
    p.fileHash = hexDigest(sha256(content));
    // The blob is read back from disk in binary, so the hash covers exactly the bytes that a
    // download would deliver.
    std::ifstream in(cipher, std::ios::binary);
    const std::string sealed((std::istreambuf_iterator<char>(in)), {});
    p.blobHash = hexDigest(sha256(sealed));
    p.cipherBytes = static_cast<std::int64_t>(sealed.size());
    const std::filesystem::path cached = cipher.parent_path() / p.blobHash;
    std::filesystem::rename(cipher, cached);
    return {std::nullopt, p, cached};
  }

  std::optional<SymmetricKey> notesKey_;
  std::shared_ptr<LockedNoteAccess> access_;
};

}  // namespace kivo::test
