// The locked-note formats against the bare primitives they are made of, side by side in one
// run (--benchmark_filter=LockedCrypto):
// - unlocking (openVaultKey at 600,000 iterations) against one bare PKCS5_PBKDF2_HMAC of the same
//   count: unlocking should cost the derivation and nothing more;
// - encryptData plus decryptData of 64 MiB through a file against bare EVP AES-256-GCM sealing
//   and opening the same bytes in memory in 64 KiB pieces. The file goes to KIVO_BENCH_DIR or
//   the working folder, synced as every stored file is. The bare run with argument 1 opens into
//   a fresh 64 MiB buffer each time, as decryptData must return one: on some virtual machines
//   first touching fresh memory costs more than the cipher.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstring>
#include <memory>
#include <string>

#include "crypto/chunked_cipher.h"
#include "crypto/crypto_envelope.h"
#include "synced_file.h"

namespace {

constexpr std::size_t kFileBytes = 64u << 20;
constexpr std::size_t kPiece = 65'536;

std::string plaintext() {
  std::string bytes(kFileBytes, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131 >> 3);
  return bytes;
}

void BM_LockedCryptoOpenVaultKey(benchmark::State& state) {
  const auto [envelope, key] = kivo::CryptoEnvelope::create("correct horse battery staple");
  for (auto _ : state)
    benchmark::DoNotOptimize(
        kivo::CryptoEnvelope::openVaultKey(envelope, "correct horse battery staple"));
}
BENCHMARK(BM_LockedCryptoOpenVaultKey)->Unit(benchmark::kMillisecond)->Iterations(8);

void BM_LockedCryptoBarePbkdf2(benchmark::State& state) {
  const std::string password = "correct horse battery staple";
  const std::string salt(16, 's');
  unsigned char out[32];
  for (auto _ : state) {
    PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                      reinterpret_cast<const unsigned char*>(salt.data()),
                      static_cast<int>(salt.size()), 600'000, EVP_sha256(), sizeof out, out);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_LockedCryptoBarePbkdf2)->Unit(benchmark::kMillisecond)->Iterations(8);

void BM_LockedCryptoChunkedFile64MiB(benchmark::State& state) {
  kivo::bench::BenchFolder folder("kivo-crypto-bench");
  const std::string bytes = plaintext();
  const kivo::SymmetricKey key = kivo::SymmetricKey::random();
  const auto file = folder.path() / "file.mch";
  for (auto _ : state) {
    kivo::ChunkedCipher::encryptData(bytes, file, key, "bench-note/attachment");
    std::string back =
        kivo::ChunkedCipher::decryptData(file, key, "bench-note/attachment", kFileBytes);
    if (back.size() != bytes.size()) state.SkipWithError("size differs");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
}
BENCHMARK(BM_LockedCryptoChunkedFile64MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LockedCryptoBareGcm64MiB(benchmark::State& state) {
  const std::string bytes = plaintext();
  unsigned char key[32];
  std::memset(key, 7, sizeof key);
  std::string sealed(bytes.size(), '\0');
  std::string opened(bytes.size(), '\0');
  std::string tags(bytes.size() / kPiece * 16, '\0');
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> context(EVP_CIPHER_CTX_new(),
                                                                          &EVP_CIPHER_CTX_free);
  auto* out = reinterpret_cast<unsigned char*>(sealed.data());
  auto* back = reinterpret_cast<unsigned char*>(opened.data());
  auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  auto* tag = reinterpret_cast<unsigned char*>(tags.data());
  const bool freshResult = state.range(0) != 0;
  for (auto _ : state) {
    if (freshResult) {
      std::string fresh(bytes.size(), '\0');
      opened.swap(fresh);
      back = reinterpret_cast<unsigned char*>(opened.data());
    }
    bool ok = true;
    for (std::size_t piece = 0; piece < bytes.size() / kPiece; ++piece) {
      unsigned char nonce[12] = {};
      std::memcpy(nonce + 8, &piece, 4);
      const std::size_t at = piece * kPiece;
      int length = 0;
      ok = ok && EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, key, nonce) == 1 &&
           EVP_EncryptUpdate(context.get(), out + at, &length, in + at, kPiece) == 1 &&
           EVP_EncryptFinal_ex(context.get(), out + at + length, &length) == 1 &&
           EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, 16, tag + piece * 16) == 1;
    }
    for (std::size_t piece = 0; piece < bytes.size() / kPiece; ++piece) {
      unsigned char nonce[12] = {};
      std::memcpy(nonce + 8, &piece, 4);
      const std::size_t at = piece * kPiece;
      int length = 0;
      ok = ok && EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, key, nonce) == 1 &&
           EVP_DecryptUpdate(context.get(), back + at, &length, out + at, kPiece) == 1 &&
           EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, 16, tag + piece * 16) == 1 &&
           EVP_DecryptFinal_ex(context.get(), back + at + length, &length) == 1;
    }
    if (!ok) state.SkipWithError("cipher failed");
    benchmark::DoNotOptimize(opened.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
}
BENCHMARK(BM_LockedCryptoBareGcm64MiB)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
