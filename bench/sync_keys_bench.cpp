// Opening the account's keys from the 24 words a person typed (the word list read and checked,
// the words parsed, the signing key derived and compared, the wrapping key derived, two keys
// opened) against the bare primitives: one HKDF-SHA-256 and two AES-256-GCM opens of the same
// sealed bytes in EVP, timed alternately in one run (--benchmark_filter=SyncKeys). The ratio
// says what the checks and the list cost on top of the cryptography.
#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <cstring>
#include <memory>
#include <string>

#include "crypto/protocol_labels.h"
#include "paired_samples.h"
#include "sync/account_keys.h"
#include "syncwire/sync_wire.h"

namespace {

const unsigned char* bytesOf(const std::string& s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// A 60-byte combined box (nonce, 32 bytes, tag) opened in place, as the library's own open does.
bool bareOpen(EVP_CIPHER_CTX* context, const std::string& combined, const unsigned char* key,
              const std::string& contextText, unsigned char* out) {
  int length = 0;
  const auto* box = bytesOf(combined);
  unsigned char tag[16];
  std::memcpy(tag, box + 44, sizeof tag);
  return EVP_DecryptInit_ex(context, EVP_aes_256_gcm(), nullptr, key, box) == 1 &&
         EVP_DecryptUpdate(context, nullptr, &length, bytesOf(contextText),
                           static_cast<int>(contextText.size())) == 1 &&
         EVP_DecryptUpdate(context, out, &length, box + 12, 32) == 1 &&
         EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_SET_TAG, 16, tag) == 1 &&
         EVP_DecryptFinal_ex(context, out + length, &length) == 1;
}

void BM_SyncKeysOpenEnvelopeFromTypedWords(benchmark::State& state) {
  using namespace kivo;
  const AccountKeys keys = AccountKeys::generate("bench-account");
  const RecoveryKey recovery = RecoveryKey::generate();
  const AccountKeyEnvelope envelope = keys.makeEnvelope(recovery);
  // Typed as a person might: capitals, line breaks.
  std::string typed = recovery.words();
  for (char& c : typed) c = c == ' ' ? '\n' : static_cast<char>(c - 'a' + 'A');

  const std::string masterBox = SyncWire::base64URLDecode(envelope.wrappedMasterKey);
  const std::string vaultBox = SyncWire::base64URLDecode(envelope.wrappedVaultKey);
  const std::string recoveryContext = std::string(ProtocolLabels::account) + envelope.accountId +
                                      ":" + std::string(AccountKeys::kRecoveryContext);
  const std::string vaultContext = std::string(ProtocolLabels::account) + envelope.accountId + ":" +
                                   std::string(AccountKeys::kVaultContext);
  const std::string info =
      std::string(ProtocolLabels::account) + std::string(AccountKeys::kWrappingPurpose);
  std::unique_ptr<EVP_KDF, decltype(&EVP_KDF_free)> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr),
                                                        &EVP_KDF_free);
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> cipher(EVP_CIPHER_CTX_new(),
                                                                         &EVP_CIPHER_CTX_free);

  bench::AlternatingTimes times;
  bool ok = true;
  for (auto _ : state) {
    times.time(
        [&] {
          const AccountKeys opened =
              AccountKeys::openEnvelope(envelope, RecoveryKey::fromWords(typed));
          ok = ok && opened == keys;
        },
        [&] {
          std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)> derivation(
              EVP_KDF_CTX_new(kdf.get()), &EVP_KDF_CTX_free);
          char digest[] = "SHA256";
          OSSL_PARAM params[] = {
              OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
              OSSL_PARAM_construct_octet_string(
                  OSSL_KDF_PARAM_KEY, const_cast<char*>(recovery.secret.bytes().data()), 32),
              OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT,
                                                const_cast<char*>(envelope.accountId.data()),
                                                envelope.accountId.size()),
              OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()),
                                                info.size()),
              OSSL_PARAM_construct_end()};
          // The derived key opens the master key, which opens the vault key: the same chain.
          unsigned char derived[32], master[32], vault[32];
          ok = ok && EVP_KDF_derive(derivation.get(), derived, sizeof derived, params) == 1 &&
               bareOpen(cipher.get(), masterBox, derived, recoveryContext, master) &&
               bareOpen(cipher.get(), vaultBox, master, vaultContext, vault) &&
               std::memcmp(vault, keys.vaultKey.data(), sizeof vault) == 0;
          benchmark::DoNotOptimize(vault);
        });
  }
  if (!ok) state.SkipWithError("an open failed");
  times.report(state, "open_from_words", "bare_hkdf_and_two_opens");
}
BENCHMARK(BM_SyncKeysOpenEnvelopeFromTypedWords)->Iterations(2000);

}  // namespace
