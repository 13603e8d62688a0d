// Filling the outbox from 1,000 changed notes (each note read with its tags and attachments,
// validated, encoded, sealed and stored with its identity, one write transaction per mutation)
// against bare NoteCipher::seal of the same encoded payloads, sampled alternately in one run
// (--benchmark_filter=SyncOutbox). The ratio says what the queue costs on top of the sealing.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench_store.h"
#include "corpus.h"
#include "crypto/note_cipher.h"
#include "paired_samples.h"
#include "sync/sync_queue.h"
#include "syncwire/sync_wire.h"

namespace {

using namespace kivo;

constexpr std::size_t kNotes = 1'000;
constexpr const char* kAccount = "bench-account";

void BM_SyncOutboxEnqueueThousandNotes(benchmark::State& state) {
  bench::BenchStore library("kivo-sync-outbox-bench");
  const AppDatabase& db = library.store().db();
  SyncQueue queue(db);
  queue.enable(kAccount);
  const std::vector<std::string> ids =
      library.insertNotes(bench::Corpus::generateNotes(kNotes, 11));
  // The notes' tags are marked too; only the notes are measured.
  db.write([](Connection& c) { c.execute("DELETE FROM sync_dirty WHERE entityType<>'note'"); });
  const SymmetricKey key = SymmetricKey::random();
  // The payloads the queue seals, with the contexts it seals them under.
  std::vector<std::pair<std::string, std::string>> payloads;
  db.read([&](Connection& c) {
    for (const std::string& id : ids)
      payloads.emplace_back(
          SyncRemoteValue::loadEncoded({SyncEntityType::note, id}, kAccount, key, c)->json,
          SyncWire::associatedData(kAccount, SyncEntityType::note, id));
  });

  std::vector<double> path, limit;
  std::size_t built = 0;
  bool pathFirst = true;
  for (auto _ : state) {
    for (int sample = 0; sample < bench::sampleCount(); ++sample) {
      db.write([](Connection& c) {
        c.execute("DELETE FROM sync_outbox");
        c.execute("DELETE FROM sync_entity_state");
      });
      const auto fill = [&] {
        path.push_back(bench::millisecondsOf([&] {
          built = 0;
          while (queue.enqueueNext(key)) ++built;
        }));
      };
      const auto seal = [&] {
        limit.push_back(bench::millisecondsOf([&] {
          for (const auto& [json, context] : payloads)
            benchmark::DoNotOptimize(NoteCipher::seal(json, key, context));
        }));
      };
      bench::alternately(pathFirst, fill, seal);
    }
  }
  if (built != kNotes) state.SkipWithError("the outbox did not take every note");
  bench::report(state, path, limit, built);
}
BENCHMARK(BM_SyncOutboxEnqueueThousandNotes)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
