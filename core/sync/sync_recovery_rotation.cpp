/*
 * Replaces an account's recovery key in two steps, and signs envelopes that were stored unsigned.
 * propose works on a bundle already fetched and returns new words with an envelope for them, still
 * unconfirmed. Once the caller has set confirmed, activate checks the proposal locally, compares
 * it with what the service holds, stores it and reads it back. signStoredEnvelope keeps the
 * recovery key and stores the same envelope with a signature. The parent revision ties each store
 * to the bundle it was built from.
 */
#include "sync/sync_recovery_rotation.h"

#include "foundation/log.h"
#include "sync/account_key_error.h"
#include "syncwire/sync_wire.h"

namespace kivo {

namespace {

const char* rotationText(RecoveryRotationError::Kind kind) {
  switch (kind) {
    case RecoveryRotationError::Kind::confirmationRequired:
      return "Save the new recovery words before activating them.";
    case RecoveryRotationError::Kind::superseded:
      return "Another device changed the recovery key. These proposed words were not "
             "activated. Reconnect and try again.";
  }
  // Reached only for a value outside the enumerators; with no default case, a compiler can warn
  // when a new kind lacks its sentence.
  return "";
}

void requireParentRevision(std::int64_t revision) {
  if (revision < 1 || revision > SyncRecoveryRotation::kMaxParentRevision)
    throw SyncProtocolError::invalidRevision();
}

}  // namespace

RecoveryRotationError::RecoveryRotationError(Kind kind) : Error(rotationText(kind)), kind_(kind) {}

PendingRecoveryRotation SyncRecoveryRotation::propose(const AccountKeys& keys,
                                                      const SyncKeyBundle& bundle,
                                                      const ResourceBundle& resources) {
  requireParentRevision(bundle.revision);
  // Called for its throw alone: a bundle these keys cannot open must fail before new words are
  // made.
  keys.openWithMasterKey(bundle.envelope);
  const RecoveryKey next = RecoveryKey::generate();
  PendingRecoveryRotation rotation;
  rotation.previousEnvelope = bundle.envelope;
  rotation.envelope = keys.makeEnvelope(next, bundle.revision);
  rotation.parentRevision = bundle.revision;
  rotation.words = next.words(resources);
  rotation.confirmed = false;
  return rotation;
}

SyncKeyBundle signStoredEnvelope(SyncRecoveryTransport& transport, const AccountKeys& keys,
                                 const SyncKeyBundle& bundle,
                                 const std::optional<RecoveryKey>& recoveryKey) {
  // A signed envelope comes back as it is, with no call to the transport and no need for the
  // recovery key.
  if (bundle.envelope.signature) {
    keys.openWithMasterKey(bundle.envelope);
    return bundle;
  }
  const AccountKeys held = AccountKeys::fromMasterKey(keys.masterKey, bundle.envelope);
  if (!(held == keys)) throw AccountKeyError(AccountKeyError::Kind::invalidEnvelope);
  // The service takes the first signature only with the recovery key's proof.
  if (!recoveryKey || !(AccountKeys::openEnvelope(bundle.envelope, *recoveryKey) == keys))
    throw AccountKeyError(AccountKeyError::Kind::invalidRecoveryKey);
  // Signed for the revision it replaces, then returned with the revision the store reports: a
  // bundle read at 7 comes back at 8, the parent for the next change.
  const AccountKeyEnvelope signedEnvelope = keys.signEnvelope(bundle.envelope, bundle.revision);
  const std::int64_t revision =
      transport.storeKeyBundle(signedEnvelope, bundle.revision, std::nullopt,
                               AccountKeys::adoptionProof(signedEnvelope, *recoveryKey));
  Log::of("sync").notice("the key envelope of account " + keys.accountID + " is signed");
  return SyncKeyBundle{signedEnvelope, revision};
}

AccountKeyEnvelope SyncRecoveryRotation::activate(const PendingRecoveryRotation& rotation,
                                                  SyncRecoveryTransport& transport,
                                                  const ResourceBundle& resources) {
  if (!rotation.confirmed)
    throw RecoveryRotationError(RecoveryRotationError::Kind::confirmationRequired);
  requireParentRevision(rotation.parentRevision);
  // The stored words must be the ones the new envelope is for, and it must hold this
  // account's keys, before anything reaches the service.
  const RecoveryKey words = RecoveryKey::fromWords(rotation.words, resources);
  const AccountKeys keys = AccountKeys::openEnvelope(rotation.envelope, words);
  keys.openWithMasterKey(rotation.previousEnvelope);
  // Proposed before envelopes were bound to their place: the service takes it signed for the
  // revision it replaces, with its words' locator (the same signature at every try).
  AccountKeyEnvelope envelope = rotation.envelope;
  if (envelope.parentRevision != rotation.parentRevision) {
    envelope.recoveryLocatorDigest = AccountKeys::recoveryLocatorDigest(words);
    envelope = keys.signEnvelope(envelope, rotation.parentRevision);
  }

  const SyncKeyBundle current = transport.fetchKeyBundle();
  // Already in force, say after an activation whose answer was lost.
  if (current.envelope == rotation.envelope || current.envelope == envelope)
    return current.envelope;
  // Both must match: another envelope at the same revision counts as superseded too, and nothing
  // is stored.
  if (current.revision != rotation.parentRevision || current.envelope != rotation.previousEnvelope)
    throw RecoveryRotationError(RecoveryRotationError::Kind::superseded);
  transport.storeKeyBundle(envelope, rotation.parentRevision, AccountKeys::recoveryLocator(words));
  // The revision returned by the store is not used; reading the bundle back shows whether this
  // envelope is in force. If this fetch throws, the store may already have happened, and another
  // call then ends at the equality check above.
  if (transport.fetchKeyBundle().envelope != envelope)
    throw RecoveryRotationError(RecoveryRotationError::Kind::superseded);
  Log::of("sync").notice("the new recovery key of account " + keys.accountID + " is active");
  return envelope;
}

}  // namespace kivo
