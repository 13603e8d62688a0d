// 1,000 Entity records of 2 KiB saved through the cloud folder's gateway (batches of 100, every
// outcome stored in the library's send results) against the same rows inserted into
// "cloud.sqlite" by bare statements in one transaction, sampled alternately in one run
// (--benchmark_filter=LocalCloud). The ratio says what the gateway's checks, batching and stored
// outcomes cost on top of the rows the cloud database keeps.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "clouddb/cloud_database_gateway.h"
#include "clouddb/cloud_record_mapping.h"
#include "clouddb/cloud_sync_store.h"
#include "db/connection.h"
#include "db/transaction.h"
#include "paired_samples.h"
#include "synced_file.h"

namespace {

using namespace kivo;

constexpr int kRecords = 1'000;

CloudRecord record(const std::string& id) {
  CloudRecord record;
  record.name = "e.note." + id;
  record.type = CloudRecordType::entity;
  record.fields = {{"v", CloudValue::integer(1)},
                   {"etype", CloudValue::string("note")},
                   {"eid", CloudValue::string(id)},
                   {"cipher", CloudValue::bytes(std::string(2'048, 'c'))}};
  return record;
}

void BM_LocalCloudThousandSaves(benchmark::State& state) {
  bench::BenchFolder folder("kivo-local-cloud-bench");
  const AppDatabase db(folder.path() / "library.db");
  CloudSyncStore store(db);
  store.bindAccount("bench-account", "iCloud.bench", "KivoNotes", "bench-hash");
  CloudDatabaseGateway::Options options;
  options.pinDirectory = folder.path() / "CloudGatewayPins";
  LocalCloudGateway gateway(folder.path() / "Cloud", store, options);
  gateway.prepare();
  Connection bare((folder.path() / "Cloud" / "cloud.sqlite").string(),
                  Connection::OpenMode::readWrite);
  // The fields as the gateway writes them, so both sides store the same bytes.
  const std::string fields = R"({"cipher":{"bytes":{"_0":")" + std::string(2'732, 'Y') +
                             R"("}},"eid":{"string":{"_0":"x"}},"etype":{"string":{"_0":"note"}},)"
                             R"("v":{"int":{"_0":1}}})";

  std::vector<double> path, limit;
  int round = 0;
  bool allSaved = true;
  for (auto _ : state) {
    for (int sample = 0, n = bench::sampleCount(); sample < n; ++sample, ++round) {
      const auto throughGateway = [&] {
        std::vector<CloudSave> saves;
        saves.reserve(kRecords);
        auto generation = store.readGeneration();
        for (int i = 0; i < kRecords; ++i) {
          std::string id = "g";
          id.append(std::to_string(round)).append("-").append(std::to_string(i));
          saves.push_back({"attempt-" + id, generation, record(id)});
        }
        path.push_back(bench::millisecondsOf([&] { gateway.save(saves); }));
        auto last = store.sendResult(saves.back().attemptId);
        if (!last || last->second.kind() != CloudSaveOutcome::Kind::saved) allSaved = false;
      };
      const auto bareInserts = [&] {
        limit.push_back(bench::millisecondsOf([&] {
          Transaction transaction(bare, Transaction::Kind::immediate);
          for (int i = 0; i < kRecords; ++i) {
            std::string name = "e.note.b";
            name.append(std::to_string(round)).append("-").append(std::to_string(i));
            const std::string tag = std::to_string(i);
            bare.execute(
                "INSERT INTO record (zone, name, type, fields, assets, bytes, tag, seq) "
                "VALUES (?, ?, 'Entity', ?, '[]', ?, ?, ?)",
                "KivoNotes", name, fields, static_cast<std::int64_t>(fields.size()), tag,
                static_cast<std::int64_t>(round * kRecords + i));
          }
          transaction.commit();
        }));
      };
      if (sample % 2 == 0) {
        throughGateway();
        bareInserts();
      } else {
        bareInserts();
        throughGateway();
      }
    }
  }
  if (!allSaved) state.SkipWithError("a save was not stored as saved");
  bench::report(state, path, limit, kRecords);
}
BENCHMARK(BM_LocalCloudThousandSaves)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
