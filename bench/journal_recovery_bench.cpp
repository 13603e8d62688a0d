// The keyed source digest of journal recovery against the physical limit, side by side in one
// run (--benchmark_filter=JournalRecoveryDigest): fileDigest with a notes key over a 64 MiB
// journal (HKDF-SHA-256, then HMAC-SHA-256 of every byte) against one bare SHA-256 of the same
// bytes. The keyed digest should cost the hash and a constant, nothing per byte beyond it.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <string>

#include "crypto/symmetric_key.h"
#include "journal/journal_recovery_files.h"
#include "recovery/journal_recovery_labels.h"

namespace {

constexpr std::size_t kJournalBytes = 64u << 20;

const std::string& journalBytes() {
  static const std::string bytes = [] {
    std::string journal(kJournalBytes, '\0');
    for (std::size_t i = 0; i < journal.size(); ++i) journal[i] = static_cast<char>(i * 131 >> 3);
    return journal;
  }();
  return bytes;
}

void BM_JournalRecoveryDigestKeyed(benchmark::State& state) {
  const std::string& bytes = journalBytes();
  const auto key = kivo::SymmetricKey::random();
  for (auto _ : state)
    benchmark::DoNotOptimize(
        kivo::JournalRecoveryFiles::fileDigest(bytes, "0190a8c0-0000-7000-8000-000000000001",
                                               kivo::JournalRecoveryLabels::variantDigest, key));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_JournalRecoveryDigestKeyed)->Unit(benchmark::kMillisecond);

void BM_JournalRecoveryDigestBareSha256(benchmark::State& state) {
  const std::string& bytes = journalBytes();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  for (auto _ : state) {
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_JournalRecoveryDigestBareSha256)->Unit(benchmark::kMillisecond);

}  // namespace
