#pragma once

#include <string>

#include "crypto/crypto_envelope.h"
#include "db/app_database.h"
#include "test_support/db_test_support.h"

namespace kivo::test {

// The notes password "pw", written into the library's database as the library stores it.
inline void storeNotesPassword(const AppDatabase& db) {
  auto [envelope, key] = CryptoEnvelope::create("pw", CryptoEnvelope::minimumIterations);
  const std::string json = envelope.encode();
  exec(db, "INSERT INTO crypto_envelope(id, envelope) VALUES(1, ?)",
       Bytes(json.begin(), json.end()));
}

}  // namespace kivo::test
