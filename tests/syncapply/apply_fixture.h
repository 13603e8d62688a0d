/*
 * Builds server entities in memory and feeds them to a materializer working on a temporary
 * library, so that applying pulled changes can be tested without a service. RemoteDevice seals a
 * payload or a deletion proof under a random vault key, and ApplyTest gives the same key to the
 * reader inside its materializer. A test makes an entity, optionally stores it with inboxRow,
 * applies it and then inspects the tables with count.
 */
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "crypto/crypto_envelope.h"
#include "crypto/note_cipher.h"
#include "crypto/symmetric_key.h"
#include "privacy/locked_note_access.h"
#include "sync/sync_payload_reader.h"
#include "sync/sync_payloads.h"
#include "syncapply/sync_materializer.h"
#include "syncwire/sync_deletion_proof.h"
#include "syncwire/sync_protocol.h"
#include "test_support/store_fixture.h"

namespace kivo::test {

// Goes into the associated data, the deletion proofs, the reader and the sync_control row; these
// have to name the same account for an entity to be accepted.
inline constexpr const char* kApplyAccount = "acct-1";

// Seals payloads the way another device of the same account does.
class RemoteDevice {
 public:
  explicit RemoteDevice(SymmetricKey vaultKey) : vaultKey_(std::move(vaultKey)) {}
  const SymmetricKey& vaultKey() const noexcept { return vaultKey_; }

  // `revision` is the one the server assigned, and the mutation carries the one before it:
  // revision 3 is sent as a change based on 2, a first version as one based on 0. Tests that
  // compute a conflict note's id rely on the default `mutationId`.
  SyncEntity entity(SyncEntityType type, const std::string& id, const nlohmann::json& payload,
                    std::int64_t revision, std::int64_t sequence,
                    const std::string& mutationId = "m-remote") const {
    const std::string sealed = NoteCipher::seal(makeSyncJSONEncoder().encode(payload), vaultKey_,
                                                SyncWire::associatedData(kApplyAccount, type, id));
    return {SyncMutation::make(mutationId, type, id, revision - 1, false,
                               SyncWire::base64URLEncode(sealed), std::nullopt, {}),
            revision, sequence, 1'700'000'000'000};
  }
  // `locked`: the version it deletes was a locked note's.
  SyncEntity tombstone(SyncEntityType type, const std::string& id, std::int64_t revision,
                       std::int64_t sequence, bool locked = false) const {
    // The proof is sealed for the same preceding revision as the mutation: a tombstone of revision
    // 2 names 1 in both.
    return {SyncMutation::make("m-gone", type, id, revision - 1, true,
                               SyncDeletionProof::seal(kApplyAccount, type, id, revision - 1,
                                                       vaultKey_, locked),
                               std::nullopt, {}),
            revision, sequence, 1'700'000'000'000};
  }

 private:
  SymmetricKey vaultKey_;
};

// A library bound to the account (sync not turned on unless a test turns it on) and a
// materializer that reads with the account's vault key.
class ApplyTest : public StoreTest {
 protected:
  // `remote_` is declared before `materializer_`, so its key exists when the reader copies it. The
  // null argument is the blob transport, which this materializer therefore lacks.
  ApplyTest()
      : remote_(SymmetricKey::random()),
        materializer_(db_, paths_, SyncPayloadReader(kApplyAccount, remote_.vaultKey(), nullptr)) {
    exec("UPDATE sync_control SET accountId=? WHERE id=1", std::string(kApplyAccount));
  }

  static SyncSettingPayload setting(const std::string& key, const std::string& value) {
    return SyncSettingPayload{1, key, value};
  }
  SyncEntity settingEntity(const SyncSettingPayload& payload, std::int64_t revision,
                           std::int64_t sequence, const std::string& id = "m-setting") const {
    return remote_.entity(SyncEntityType::setting, id, toJSON(payload), revision, sequence);
  }
  // Stores the entity as the engine does before applying it.
  void inboxRow(const SyncEntity& entity) {
    exec(
        "INSERT INTO sync_inbox(sequence,entityType,entityId,serverRevision,wireEntity) "
        "VALUES(?,?,?,?,?)",
        entity.sequence, std::string(SyncWire::entityTypeName(entity.mutation.entityType)),
        entity.mutation.entityId, entity.revision, wire(entity));
  }
  static Bytes wire(const SyncEntity& entity) {
    const std::string json = entity.toJSON().dump();
    return Bytes(json.begin(), json.end());
  }
  // Also reads any single integer. A query without a row gives -1, which cannot be mistaken for an
  // expected count of 0.
  std::int64_t count(const char* sql) { return scalar<std::int64_t>(sql).value_or(-1); }

  RemoteDevice remote_;
  SyncMaterializer materializer_;
};

}  // namespace kivo::test
