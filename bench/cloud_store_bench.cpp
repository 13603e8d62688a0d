// 1,000 sends through the iCloud sync store (insertInflight, beginSending, recordSaved: every
// guard, the pair rules and the dirty mark) against the same 1,000 sends written by three bare
// statements each (insert the send, upsert its pair, delete the send), each side in one write
// transaction, sampled alternately in one run (--benchmark_filter=CloudStore). The ratio says
// what the store's checks and reads cost on top of the rows they write.

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "clouddb/cloud_sync_store.h"
#include "paired_samples.h"
#include "synced_file.h"

namespace {

using namespace kivo;

constexpr int kSends = 1'000;

std::vector<CloudInflight> sends() {
  std::vector<CloudInflight> list;
  list.reserve(kSends);
  const Timestamp preparedAt = Timestamp(std::chrono::milliseconds(1'767'000'000'000));
  for (int i = 0; i < kSends; ++i) {
    CloudInflight send;
    send.entity = {"note", "01890a5d-ac96-774b-bcce-" + std::to_string(100'000'000'000 + i)};
    send.localId = send.entity.entityId;
    send.generation = 1;
    send.attemptId = "attempt-" + std::to_string(i);
    send.inc = "inc-" + std::to_string(i % 7);
    // A few hundred bytes of sealed note, as a library sends.
    send.sealed = std::string(300 + i % 900, static_cast<char>('a' + i % 26));
    send.blobRefs = {"blob-" + std::to_string(i % 13)};
    send.accountGeneration = 1;
    send.preparedAt = preparedAt;
    send.sids = {send.attemptId};
    list.push_back(std::move(send));
  }
  return list;
}

Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

void BM_CloudStoreThousandSendCycles(benchmark::State& state) {
  bench::BenchFolder folder("kivo-cloud-store-bench");
  const AppDatabase db(folder.path() / "library.db");
  const CloudSyncStore store(db);
  store.bindAccount("bench-account", "iCloud.bench", "KivoNotes", "bench-hash");
  const std::vector<CloudInflight> list = sends();
  const std::string systemFields(120, 's');

  const auto reset = [&] {
    db.write([](Connection& c) {
      c.execute("DELETE FROM ck_inflight");
      c.execute("DELETE FROM ck_record");
    });
  };
  std::vector<double> path, limit;
  std::size_t recorded = 0;
  for (auto _ : state) {
    for (int sample = 0, n = bench::sampleCount(); sample < n; ++sample) {
      const auto throughStore = [&] {
        reset();
        path.push_back(bench::millisecondsOf([&] {
          recorded = 0;
          db.write([&](Connection& c) {
            for (const CloudInflight& send : list) {
              CloudSyncStore::insertInflight(c, send);
              CloudSyncStore::beginSending(c, send.attemptId);
              if (store.recordSaved(c, send.attemptId, std::nullopt, systemFields).kind ==
                  CloudSaveRecorded::Kind::recorded)
                ++recorded;
            }
          });
        }));
      };
      const auto bare = [&] {
        reset();
        limit.push_back(bench::millisecondsOf([&] {
          db.write([&](Connection& c) {
            for (const CloudInflight& send : list) {
              c.execute(
                  "INSERT INTO ck_inflight(entityType,entityId,localId,generation,attemptId,"
                  "baseVer,inc,sealed,blobRefs,state,generationOfAccount,preparedAt,sids) "
                  "VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?)",
                  send.entity.entityType, send.entity.entityId, send.localId, send.generation,
                  send.attemptId, send.baseVer, send.inc, bytesOf(send.sealed), "[\"b\"]",
                  "sending", send.accountGeneration, send.preparedAt, "[\"a\"]");
              c.execute(
                  "INSERT INTO ck_record(entityType,entityId,systemFields,ancestor,ver,inc,"
                  "supersededIncs,sids) VALUES(?,?,?,?,?,?,?,?) ON CONFLICT(entityType,entityId) "
                  "DO UPDATE SET systemFields=excluded.systemFields, ancestor=excluded.ancestor, "
                  "ver=excluded.ver",
                  send.entity.entityType, send.entity.entityId, bytesOf(systemFields),
                  bytesOf(send.sealed), send.baseVer + 1, send.inc, "[]", "[\"a\"]");
              c.execute("DELETE FROM ck_inflight WHERE attemptId=?", send.attemptId);
            }
          });
        }));
      };
      if (sample % 2 == 0) {
        throughStore();
        bare();
      } else {
        bare();
        throughStore();
      }
      if (recorded != list.size()) state.SkipWithError("a send was not recorded");
    }
  }
  bench::report(state, path, limit, list.size());
}
BENCHMARK(BM_CloudStoreThousandSendCycles)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
