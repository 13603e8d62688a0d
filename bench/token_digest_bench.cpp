// The sync server's short digests (a request's token, a mutation's text) on as many threads as
// the server's processors, as its request threads take them, beside the same digests through
// the library's implicit lookup of SHA-256 at each call (the limit: what each digest did
// before), sampled alternately in one run (ratio = ours / the implicit lookup's).

#include <benchmark/benchmark.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "crypto/digest.h"
#include "foundation/crypto_library.h"
#include "paired_samples.h"

namespace {

using namespace kivo;

constexpr int kThreads = 4;
constexpr int kDigestsAThread = 20'000;

template <class Digest>
double onThreads(Digest&& digest) {
  return bench::millisecondsOf([&] {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        std::string token(43, static_cast<char>('a' + t));
        for (int i = 0; i < kDigestsAThread; ++i) {
          token[i % token.size()] ^= 1;
          digest(token);
        }
      });
    for (std::thread& thread : threads) thread.join();
  });
}

void BM_TokenDigestOnServerThreads(benchmark::State& state) {
  const CryptoLibrary& crypto = CryptoLibrary::get();
  std::atomic<std::size_t> sink = 0;
  std::vector<double> ours, lookedUp;
  for (auto _ : state) {
    for (int i = 0, n = bench::sampleCount(); i < n; ++i) {
      ours.push_back(onThreads([&](const std::string& token) { sink += sha256Hex(token)[0]; }));
      lookedUp.push_back(onThreads([&](const std::string& token) {
        unsigned char digest[SHA256_DIGEST_LENGTH];
        unsigned int length = 0;
        crypto.EVP_Digest(token.data(), token.size(), digest, &length, crypto.EVP_sha256(),
                          nullptr);
        sink += hexDigest(std::string(reinterpret_cast<char*>(digest), length))[0];
      }));
    }
  }
  benchmark::DoNotOptimize(sink.load());
  bench::report(state, ours, lookedUp, kThreads * kDigestsAThread);
}
BENCHMARK(BM_TokenDigestOnServerThreads)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
