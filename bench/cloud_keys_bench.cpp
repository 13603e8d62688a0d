// Opening the iCloud key bundle with the account seed and checking its canary (the envelope
// validated, the vault key unwrapped, the canary key derived, the canary opened and its content
// read and compared) against the bare primitives on the same bytes: one AES-256-GCM open of the
// wrapped vault key, one HKDF-SHA-256 and one AES-256-GCM open of the canary, in EVP, timed
// alternately in one run (--benchmark_filter=CloudKeys). The ratio says what the checks cost on
// top of the cryptography.
#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cloudkeys/cloud_key_bundle.h"
#include "crypto/protocol_labels.h"
#include "paired_samples.h"
#include "syncwire/sync_wire.h"

namespace {

const unsigned char* bytesOf(const std::string& s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// A combined box (nonce, ciphertext, tag) opened into `out`.
bool bareOpen(EVP_CIPHER_CTX* context, const std::string& combined, const unsigned char* key,
              const std::string& associated, unsigned char* out) {
  const int size = static_cast<int>(combined.size()) - 28;
  if (size < 0) return false;
  int length = 0;
  const auto* box = bytesOf(combined);
  unsigned char tag[16];
  std::memcpy(tag, box + 12 + size, sizeof tag);
  return EVP_DecryptInit_ex(context, EVP_aes_256_gcm(), nullptr, key, box) == 1 &&
         EVP_DecryptUpdate(context, nullptr, &length, bytesOf(associated),
                           static_cast<int>(associated.size())) == 1 &&
         EVP_DecryptUpdate(context, out, &length, box + 12, size) == 1 &&
         EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_SET_TAG, 16, tag) == 1 &&
         EVP_DecryptFinal_ex(context, out + length, &length) == 1;
}

void BM_CloudKeysOpenBundleWithSeed(benchmark::State& state) {
  using namespace kivo;
  const AccountKeys keys = AccountKeys::generate("ck-0190f5c2-7a11-7cc1-9d2e-3b4a5c6d7e8f");
  const AccountKeyEnvelope envelope = keys.makeEnvelope(RecoveryKey::generate());
  const CloudKeyBundle bundle = CloudKeyBundle::make(keys, 3, envelope, CloudRecoveryState::saved);
  const std::string seed(keys.masterKey.bytes());

  const std::string vaultBox = SyncWire::base64URLDecode(envelope.wrappedVaultKey);
  const std::string vaultContext = std::string(ProtocolLabels::account) + envelope.accountId + ":" +
                                   std::string(AccountKeys::kVaultContext);
  const std::string canaryBox = SyncWire::base64URLDecode(bundle.canary);
  const std::string associated =
      CloudKeyCanary::associatedData(bundle.accountId, bundle.rev, bundle.envelope);
  const std::string label(CloudKeyCanary::derivationLabel);
  std::unique_ptr<EVP_KDF, decltype(&EVP_KDF_free)> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr),
                                                        &EVP_KDF_free);
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> cipher(EVP_CIPHER_CTX_new(),
                                                                         &EVP_CIPHER_CTX_free);
  std::vector<unsigned char> plain(canaryBox.size());

  bench::AlternatingTimes times;
  bool ok = true;
  for (auto _ : state) {
    times.time(
        [&] {
          const CloudKeyBundleOpened opened = CloudKeyBundle::openWithSeed(bundle, seed);
          ok = ok && opened.recovery == CloudRecoveryState::saved;
        },
        [&] {
          unsigned char vault[32], canaryKey[32];
          std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)> derivation(
              EVP_KDF_CTX_new(kdf.get()), &EVP_KDF_CTX_free);
          char digest[] = "SHA256";
          ok = ok && bareOpen(cipher.get(), vaultBox, bytesOf(seed), vaultContext, vault);
          OSSL_PARAM params[] = {
              OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
              OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, vault, sizeof vault),
              OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT,
                                                const_cast<char*>(bundle.accountId.data()),
                                                bundle.accountId.size()),
              OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO,
                                                const_cast<char*>(label.data()), label.size()),
              OSSL_PARAM_construct_end()};
          ok = ok && EVP_KDF_derive(derivation.get(), canaryKey, sizeof canaryKey, params) == 1 &&
               bareOpen(cipher.get(), canaryBox, canaryKey, associated, plain.data());
          benchmark::DoNotOptimize(plain.data());
        });
  }
  if (!ok) state.SkipWithError("an open failed");
  times.report(state, "open_with_seed", "bare_open_hkdf_open");
}
BENCHMARK(BM_CloudKeysOpenBundleWithSeed)->Iterations(5000);

}  // namespace
