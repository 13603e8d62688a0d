#pragma once

// A history device signing in by its account's recovery words, as a person does on a computer
// that lost its sign-in or never had one.
#include <memory>
#include <string>
#include <utility>

#include "crypto/curve25519.h"
#include "crypto/symmetric_key.h"
#include "sync/http_sync_transport.h"
#include "sync/sync_enrollment.h"
#include "sync/sync_test_service.h"
#include "syncwire/sync_wire.h"

namespace kivo::test {

// A new identity of an account signed in by its recovery words at the service at `url`: its
// device id and signing seed, and what the words opened.
struct WordsSignIn {
  std::string deviceId;
  SymmetricKey seed;
  SyncRecoveredAccount recovered;
};
inline WordsSignIn signInByWords(const std::string& url, const HttpsClientOptions& options,
                                 const std::string& words) {
  SymmetricKey seed = SymmetricKey::random();
  std::string deviceId = "dev-" + SyncWire::contentHash(seed.bytes()).substr(0, 24);
  SyncEnrollment enrollment(url, deviceId, Ed25519PrivateKey(seed),
                            X25519PrivateKey::generate().publicKey(),
                            std::make_shared<MemoryCredentialStore>(), options);
  SyncRecoveredAccount recovered = enrollment.recover(words);
  enrollment.close();
  return {std::move(deviceId), std::move(seed), std::move(recovered)};
}

}  // namespace kivo::test
