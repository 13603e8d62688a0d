#include "sync/sync_payload_reader.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "crypto/chunked_cipher.h"
#include "crypto/note_cipher.h"
#include "db/tag_path.h"
#include "syncwire/sync_deletion_proof.h"
#include "foundation/durable_file.h"
#include "syncwire/sync_wire.h"

namespace kivo {

namespace fs = std::filesystem;

namespace {

bool contains(const std::vector<std::string>& list, const std::string& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

SyncRemoteValue checkedValue(const SyncMutation& mutation, const std::string& plaintext,
                             bool* sealsRevision) {
  const nlohmann::json document = parseSyncJSON(plaintext);
  // A payload that names the revision it was made on must come under that revision: an older
  // version replayed as the newest is refused, not applied.
  const std::optional<std::int64_t> sealed = SyncSealedRevision::read(document);
  if (sealed && *sealed != mutation.parentRevision) throw SyncProtocolError::staleRevision();
  if (sealsRevision) *sealsRevision = sealed.has_value();
  switch (mutation.entityType) {
    case SyncEntityType::note: {
      SyncNotePayload note = syncPayloadFromJSON<SyncNotePayload>(document);
      SyncNotePayload::validate(note);
      if (note.id != mutation.entityId)
        throw SyncProtocolError::invalidPayload("the note is not the entity");
      if (note.attachmentSnapshots)
        for (const auto& [id, snapshot] : *note.attachmentSnapshots)
          if (!contains(mutation.blobRefs, snapshot.blobHash))
            throw SyncProtocolError::invalidPayload("a snapshot's blob is not referenced");
      for (const std::string& tag : note.directTags) validatedTag(tag);
      for (const std::string& tag : note.pinnedTags) validatedTag(tag);
      return {std::move(note)};
    }
    case SyncEntityType::attachment: {
      SyncAttachmentPayload attachment = syncPayloadFromJSON<SyncAttachmentPayload>(document);
      SyncAttachmentPayload::validate(attachment);
      if (attachment.id != mutation.entityId || !contains(mutation.blobRefs, attachment.blobHash))
        throw SyncProtocolError::invalidPayload("the attachment is not the entity's");
      return {std::move(attachment)};
    }
    case SyncEntityType::tagPreference: {
      SyncTagPreferencePayload tag = syncPayloadFromJSON<SyncTagPreferencePayload>(document);
      SyncTagPreferencePayload::validate(tag);
      validatedTag(tag.path);
      return {std::move(tag)};
    }
    case SyncEntityType::setting: {
      SyncSettingPayload setting = syncPayloadFromJSON<SyncSettingPayload>(document);
      SyncSettingPayload::validate(setting);
      return {std::move(setting)};
    }
    case SyncEntityType::externalRef: {
      SyncExternalRefPayload reference = syncPayloadFromJSON<SyncExternalRefPayload>(document);
      SyncExternalRefPayload::validate(reference);
      return {std::move(reference)};
    }
    case SyncEntityType::keyBundle: {
      SyncLockEnvelopePayload envelope = syncPayloadFromJSON<SyncLockEnvelopePayload>(document);
      SyncLockEnvelopePayload::validate(envelope);
      return {SyncRemoteValue::LockEnvelope{std::move(envelope.envelope)}};
    }
  }
  throw SyncProtocolError::invalidPayload("an unknown entity type");
}

}  // namespace

std::string SyncPayloadReader::sealedPayload(const SyncMutation& mutation,
                                             std::stop_token stop) const {
  if (mutation.ciphertext) return SyncWire::base64URLDecode(*mutation.ciphertext);
  if (!mutation.payloadRef) throw SyncProtocolError::invalidPayload("a change without payload");
  const fs::path file = blobs_->download(*mutation.payloadRef, stop);
  // The size is taken from the open file itself, so what is read is what was measured.
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ELOOP) throw SyncProtocolError::responseTooLarge();
    throw FileError("open", file, errno);
  }
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) throw FileError("fstat", file, errno);
  if (!S_ISREG(status.st_mode) || status.st_size > kMaxPayloadFileBytes)
    throw SyncProtocolError::responseTooLarge();
  const std::string sealed =
      readWholeFile(fd.get(), file, static_cast<std::size_t>(kMaxPayloadFileBytes));
  if (SyncWire::contentHash(sealed) != *mutation.payloadRef)
    throw SyncProtocolError::invalidPayload("the payload is not the one referenced");
  return sealed;
}

SyncRemoteValue SyncPayloadReader::read(const SyncEntity& entity, std::stop_token stop,
                                        bool* sealsRevision) const {
  if (sealsRevision) *sealsRevision = false;
  const SyncMutation& mutation = entity.mutation;
  SyncMutation::validate(mutation);
  if (mutation.tombstone) {
    const bool locked = SyncDeletionProof::verify(mutation, accountID_, vaultKey_);
    if (sealsRevision) *sealsRevision = true;
    return {SyncRemoteValue::Deleted{locked && mutation.entityType == SyncEntityType::note}};
  }
  return openSealed(mutation, sealedPayload(mutation, stop), sealsRevision);
}

SyncRemoteValue SyncPayloadReader::openSealed(const SyncMutation& mutation,
                                              const std::string& sealed,
                                              bool* sealsRevision) const {
  const std::string associatedData =
      SyncWire::associatedData(accountID_, mutation.entityType, mutation.entityId);
  const std::string plaintext = NoteCipher::open(sealed, vaultKey_, associatedData);
  if (plaintext.size() > kMaxPlaintextBytes) throw SyncProtocolError::responseTooLarge();
  return checkedValue(mutation, plaintext, sealsRevision);
}

SyncRemoteValue SyncPayloadReader::readQueued(const SyncMutation& mutation,
                                              const std::optional<std::string>& box) const {
  SyncMutation::validate(mutation);
  if (mutation.tombstone) return {SyncRemoteValue::Deleted{}};
  if (mutation.ciphertext)
    return openSealed(mutation, SyncWire::base64URLDecode(*mutation.ciphertext), nullptr);
  if (!mutation.payloadRef || !box || SyncWire::contentHash(*box) != *mutation.payloadRef)
    throw SyncProtocolError::invalidPayload("a queued change without its payload");
  return openSealed(mutation, *box, nullptr);
}

SyncRemoteValue SyncPayloadReader::readTaken(const SyncEntity& entity, std::stop_token stop,
                                             bool* sealsRevision) const {
  if (!entity.mutation.tombstone) return read(entity, stop, sealsRevision);
  if (sealsRevision) *sealsRevision = false;
  SyncMutation::validateStored(entity.mutation);
  return {SyncRemoteValue::Deleted{}};
}

fs::path SyncPayloadReader::downloadAttachmentBlob(const SyncAttachmentPayload& payload,
                                                   std::stop_token stop) const {
  SyncAttachmentPayload::validate(payload);
  const fs::path file = blobs_->download(payload.blobHash, stop);
  const auto [digest, count] = sha256OfFile(file, stop);
  if (digest != payload.blobHash || count != static_cast<std::uint64_t>(payload.cipherBytes))
    throw SyncProtocolError::invalidPayload("the attachment's blob is not the one described");
  return file;
}

void SyncPayloadReader::openAttachmentBlob(const SyncAttachmentPayload& payload,
                                           const fs::path& source,
                                           const fs::path& destination) const {
  try {
    const std::string associatedData =
        SyncWire::associatedData(accountID_, SyncEntityType::attachment, payload.id);
    ChunkedCipher::VerifiedReader reader(source, vaultKey_, associatedData);
    ChunkedCipher::decryptFile(reader, destination);
    const auto [digest, count] = sha256OfFile(destination);
    if (digest != payload.fileHash || count != static_cast<std::uint64_t>(payload.fileBytes))
      throw SyncProtocolError::invalidPayload("the attachment is not the one described");
    if (payload.isLocked) {
      UniqueFd fd(openRegularFile(destination, false));
      if (fd.get() < 0) throw FileError("open", destination, ENOENT);
      char magic[4] = {};
      std::size_t got = 0;
      while (got < sizeof magic) {
        const ssize_t n = ::read(fd.get(), magic + got, sizeof magic - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw FileError("read", destination, errno);
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
      }
      if (std::string_view(magic, got) != ChunkedCipher::magic)
        throw SyncProtocolError::invalidPayload("a locked attachment is no chunked file");
    }
  } catch (...) {
    std::error_code ignored;
    fs::remove(destination, ignored);
    throw;
  }
}

}  // namespace kivo
