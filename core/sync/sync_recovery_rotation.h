#pragma once

#include "foundation/app_identity.h"
#include "foundation/error.h"
#include "sync/account_keys.h"
#include "sync/pending_recovery_rotation.h"
#include "sync/sync_recovery_transport.h"
#include "sync/sync_transport_records.h"

namespace kivo {

// Why a proposed recovery key was not activated; what() is the sentence for the user.
class RecoveryRotationError : public Error {
 public:
  enum class Kind { confirmationRequired, superseded };

  explicit RecoveryRotationError(Kind kind);
  Kind kind() const noexcept { return kind_; }
  friend bool operator==(const RecoveryRotationError& a, const RecoveryRotationError& b) noexcept {
    return a.kind_ == b.kind_;
  }

 private:
  Kind kind_;
};

// Replacing the account's recovery key without changing its master or vault key. A proposal
// sends and stores nothing; activation publishes the new envelope only as the successor of the
// revision the proposal was made from, so the account never lacks a recovery key and a change
// made by another device in between is never overwritten.
struct SyncRecoveryRotation {
  SyncRecoveryRotation() = delete;

  // The largest parent revision: its successor must still be a safe integer.
  static constexpr std::int64_t kMaxParentRevision = 9'007'199'254'740'990;

  // New words and an envelope of the held keys for them, over the fetched bundle, which must
  // belong to the held keys (the error of AccountKeys::openWithMasterKey) and have a revision
  // from 1 to 2^53 - 2 (SyncProtocolError invalidRevision).
  static PendingRecoveryRotation propose(const AccountKeys& keys, const SyncKeyBundle& bundle,
                                         const ResourceBundle& resources = ResourceBundle::main());

  // Publishes a confirmed rotation (confirmationRequired first, before anything else): its
  // words must open its envelope and its keys the previous envelope, then at most a fetch, a
  // store and a fetch. Succeeds at once when the service already holds the new envelope;
  // superseded when the service moved on from the proposal's revision or holds another
  // envelope after the store. Transport errors pass on unchanged. The envelope now in force:
  // the rotation's, or for one proposed before envelopes were bound to their place, the same
  // signed again for the revision it replaces with its words' locator.
  static AccountKeyEnvelope activate(const PendingRecoveryRotation& rotation,
                                     SyncRecoveryTransport& transport,
                                     const ResourceBundle& resources = ResourceBundle::main());
};

// The bundle in force once its envelope is signed: one stored before envelopes were signed
// (and holding these keys: invalidEnvelope otherwise) is signed with the account key and stored
// over itself, the keys it seals unchanged, with the proof of `recoveryKey` (invalidRecoveryKey
// without it, or when it is not the envelope's); a signed one must be signed by these keys
// (unsignedEnvelope).
SyncKeyBundle signStoredEnvelope(SyncRecoveryTransport& transport, const AccountKeys& keys,
                                 const SyncKeyBundle& bundle,
                                 const std::optional<RecoveryKey>& recoveryKey);

}  // namespace kivo
