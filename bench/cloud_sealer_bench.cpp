// Sealing and opening 1,000 entity payloads of 8 KiB with the payload sealer (kind byte,
// the entity's associated data with its identifier checks, the note cipher, and on opening the
// kind and size checks and the copy of the body) against the note cipher alone sealing and
// opening the same bytes under the same context, timed alternately in one run
// (--benchmark_filter=CloudSealer). The ratio says what the sealer adds to the cryptography.
#include <benchmark/benchmark.h>

#include <string>
#include <variant>
#include <vector>

#include "clouddb/cloud_payload_sealer.h"
#include "crypto/note_cipher.h"
#include "paired_samples.h"

namespace {

void BM_CloudSealerSealAndOpen(benchmark::State& state) {
  using namespace kivo;
  constexpr int kPayloads = 1000;
  const SymmetricKey key = SymmetricKey::random();
  const CloudPayloadSealer sealer("ck-0190f5c2-7a11-7cc1-9d2e-3b4a5c6d7e8f", key);
  std::vector<std::string> ids, payloads, contexts;
  for (int i = 0; i < kPayloads; ++i) {
    ids.push_back("note-" + std::to_string(i));
    payloads.push_back(std::string(8192, static_cast<char>('a' + i % 26)));
    contexts.push_back(sealer.associatedData(SyncEntityType::note, ids.back()));
  }

  bench::AlternatingTimes times;
  bool ok = true;
  for (auto _ : state) {
    times.time(
        [&] {
          for (int i = 0; i < kPayloads; ++i) {
            const std::string sealed = sealer.seal(payloads[i], SyncEntityType::note, ids[i]);
            const OpenedPayload opened = sealer.open(sealed, SyncEntityType::note, ids[i]);
            const auto* live = std::get_if<OpenedPayload::Live>(&opened.value);
            ok = ok && live && live->bytes.size() == payloads[i].size();
          }
        },
        [&] {
          for (int i = 0; i < kPayloads; ++i) {
            const std::string sealed = NoteCipher::seal(payloads[i], key, contexts[i]);
            const std::string opened = NoteCipher::open(sealed, key, contexts[i]);
            ok = ok && opened.size() == payloads[i].size();
          }
        });
  }
  if (!ok) state.SkipWithError("a payload did not come back");
  times.report(state, "sealer_seal_open", "note_cipher_seal_open");
}
BENCHMARK(BM_CloudSealerSealAndOpen)->Iterations(20);

}  // namespace
