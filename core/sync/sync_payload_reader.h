#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "crypto/symmetric_key.h"
#include "sync/sync_blob_transfer.h"
#include "sync/sync_payloads.h"
#include "syncwire/sync_protocol.h"

namespace kivo {

// Turns pulled entities into checked values before anything reaches the library: the wire
// rules, the payload fetched by hash when it is not inline, the box opened with the vault key
// under the entity's associated data, and the rules of its type. Nothing read from the service
// is trusted and nothing is written here, except the destination of an opened attachment.
//
// Errors: SyncProtocolError (responseTooLarge, invalidPayload and the wire rules),
// StoreError invalidTag, CryptoError, SyncDecodingError, the payload validators' errors and the
// blob transport's and file layer's, each unchanged.
class SyncPayloadReader {
 public:
  static constexpr std::size_t kMaxPlaintextBytes = 4'194'304;
  static constexpr std::int64_t kMaxPayloadFileBytes = 4'194'304;

  SyncPayloadReader(std::string accountID, SymmetricKey vaultKey,
                    std::shared_ptr<SyncBlobTransport> blobs)
      : accountID_(std::move(accountID)),
        vaultKey_(std::move(vaultKey)),
        blobs_(std::move(blobs)) {}

  const std::string& accountID() const noexcept { return accountID_; }
  const SymmetricKey& vaultKey() const noexcept { return vaultKey_; }

  // A tombstone is `deleted` once its deletion proof opens for the entity and names its
  // revision, locked when the proof says the note's version it deletes was; one without a
  // proof is refused like a tampered payload. `sealsRevision`, when
  // given, tells whether the payload names the revision it was made on.
  SyncRemoteValue read(const SyncEntity& entity, std::stop_token stop = {},
                       bool* sealsRevision = nullptr) const;
  // read for a version this device already took (its shadow) or a tombstone whose value is
  // not used: a tombstone is `deleted` unchecked, since it was checked when taken or came
  // before deletions carried proofs.
  SyncRemoteValue readTaken(const SyncEntity& entity, std::stop_token stop = {},
                            bool* sealsRevision = nullptr) const;
  // read for a change this device queued: its box inline, or `box` for one sent by reference
  // (kept here until uploaded); a tombstone is `deleted`.
  SyncRemoteValue readQueued(const SyncMutation& mutation,
                             const std::optional<std::string>& box) const;
  // The attachment's cipher file, of exactly `cipherBytes` bytes hashing to `blobHash`; the
  // file stays where the transport put it.
  std::filesystem::path downloadAttachmentBlob(const SyncAttachmentPayload& payload,
                                               std::stop_token stop = {}) const;
  // Decrypts the cipher file into `destination` and proves it is `fileBytes` bytes with the
  // SHA-256 `fileHash` (and, for a locked attachment, a chunked file of the notes key itself).
  // On any failure no destination is left.
  void openAttachmentBlob(const SyncAttachmentPayload& payload, const std::filesystem::path& source,
                          const std::filesystem::path& destination) const;

 private:
  std::string sealedPayload(const SyncMutation& mutation, std::stop_token stop) const;
  SyncRemoteValue openSealed(const SyncMutation& mutation, const std::string& sealed,
                             bool* sealsRevision) const;

  std::string accountID_;
  SymmetricKey vaultKey_;
  std::shared_ptr<SyncBlobTransport> blobs_;
};

}  // namespace kivo
