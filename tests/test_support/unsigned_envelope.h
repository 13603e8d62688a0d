#pragma once

#include "sync/account_keys.h"
#include "sync/recovery_key.h"

namespace kivo::test {

// The keys' envelope for `recovery` as a server stored it before envelopes were signed.
inline AccountKeyEnvelope unsignedEnvelope(const AccountKeys& keys, const RecoveryKey& recovery) {
  AccountKeyEnvelope envelope = keys.makeEnvelope(recovery);
  envelope.accountPublicKey.reset();
  envelope.signature.reset();
  envelope.parentRevision.reset();
  envelope.recoveryLocatorDigest.reset();
  return envelope;
}

}  // namespace kivo::test
