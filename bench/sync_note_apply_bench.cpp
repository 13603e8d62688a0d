// Applying 1,000 pulled notes of 2 KiB each into an empty library: each one checked against
// its shadow, decrypted, merged or taken, written, indexed and recorded in one write
// transaction, against the note store creating the same texts, one write each, sampled
// alternately in one run (--benchmark_filter=SyncNoteApply). The ratio says what the apply
// road costs on top of writing and indexing the notes.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "bench_store.h"
#include "crypto/note_cipher.h"
#include "paired_samples.h"
#include "remote_notes.h"
#include "sync/sync_payload_reader.h"
#include "sync/sync_payloads.h"
#include "syncapply/sync_materializer.h"

namespace {

using namespace kivo;

constexpr std::size_t kNotes = 1'000;
constexpr const char* kAccount = "bench-account";

std::vector<SyncEntity> pulledNotes(const std::vector<std::string>& texts,
                                    const SymmetricKey& key) {
  std::vector<SyncEntity> entities;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const SyncNotePayload p = bench::remoteNotePayload(i, texts[i]);
    const std::string& id = p.id;
    const std::string sealed =
        NoteCipher::seal(makeSyncJSONEncoder().encode(toJSON(p)), key,
                         SyncWire::associatedData(kAccount, SyncEntityType::note, id));
    const auto sequence = static_cast<std::int64_t>(i + 1);
    entities.push_back(
        {SyncMutation::make("m-" + std::to_string(i), SyncEntityType::note, id, 0, false,
                            SyncWire::base64URLEncode(sealed), std::nullopt, {}),
         1, sequence, 1'700'000'000'000});
  }
  return entities;
}

void BM_SyncNoteApplyThousandNotes(benchmark::State& state) {
  const SymmetricKey key = SymmetricKey::random();
  std::vector<std::string> texts;
  for (std::size_t i = 0; i < kNotes; ++i) texts.push_back(bench::remoteNoteText(i));
  const std::vector<SyncEntity> entities = pulledNotes(texts, key);

  std::vector<double> path, limit;
  std::size_t applied = 0;
  bool pathFirst = true;
  for (auto _ : state) {
    for (int sample = 0; sample < bench::sampleCount(); ++sample) {
      const auto apply = [&] {
        bench::BenchStore library("kivo-sync-note-apply-bench");
        const AppDatabase& db = library.store().db();
        db.write([](Connection& c) {
          c.execute("UPDATE sync_control SET accountId=? WHERE id=1", kAccount);
        });
        const SyncMaterializer materializer(db, library.store().paths(),
                                            SyncPayloadReader(kAccount, key, nullptr));
        path.push_back(bench::millisecondsOf([&] {
          applied = 0;
          for (const SyncEntity& entity : entities)
            applied += materializer.apply(entity) == SyncApplyResult::applied;
        }));
      };
      const auto write = [&] {
        limit.push_back(bench::millisecondsCreatingNotes("kivo-sync-note-apply-bench", texts));
      };
      bench::alternately(pathFirst, apply, write);
    }
  }
  if (applied != kNotes) state.SkipWithError("not every note was applied");
  bench::report(state, path, limit, applied);
}
BENCHMARK(BM_SyncNoteApplyThousandNotes)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
