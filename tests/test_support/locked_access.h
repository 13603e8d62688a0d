#pragma once

#include <memory>
#include <string>

#include "crypto/crypto_envelope.h"
#include "crypto/symmetric_key.h"
#include "privacy/locked_note_access.h"
#include "store/note_store.h"
#include "test_support/db_test_support.h"

namespace kivo::test {

// An access to the store's library under a fresh key, with an envelope stored that passes the
// access's envelope checks. The envelope wraps nothing (no password is derived): the tests stay
// fast, and nothing unlocks the library with a password.
inline std::shared_ptr<LockedNoteAccess> accessWithStoredEnvelope(const NoteStore& store) {
  CryptoEnvelope envelope;
  envelope.salt = std::string(16, 's');
  envelope.wrappedVaultKey = std::string(60, 'w');
  const std::string json = envelope.encode();
  exec(store.db(), "INSERT INTO crypto_envelope(id, envelope) VALUES(1, ?)",
       Bytes(json.begin(), json.end()));
  return std::make_shared<LockedNoteAccess>(store, SymmetricKey::random(), envelope);
}

}  // namespace kivo::test
