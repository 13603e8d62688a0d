// Taking in 1,000 fetched entity records with 4 KiB inline sealed payloads through the feed
// sink (decoding each record, reading the account generation, the store's decision against the
// record pair and the pending row, its quarantine and fence checks, one write per record)
// against 1,000 bare INSERT OR REPLACE statements of the same ck_remote rows, one write each,
// timed alternately in one run (--benchmark_filter=CloudIntake). Each pass brings a newer
// version of every record, so the sink stores all of them every time.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "clouddb/cloud_feed_sink.h"
#include "clouddb/cloud_record_codec.h"
#include "clouddb/cloud_sync_store.h"
#include "db/app_database.h"
#include "db/statement.h"
#include "paired_samples.h"
#include "test_support/temp_dir.h"

namespace {

using namespace kivo;

constexpr int kRecords = 1000;

std::vector<CloudRecord> batch(std::int64_t ver) {
  std::vector<CloudRecord> records;
  for (int i = 0; i < kRecords; ++i) {
    CloudEntityHeader header;
    header.entityType = SyncEntityType::note;
    header.entityId = "note-" + std::to_string(i);
    header.inc = "inc-" + std::to_string(i);
    header.ver = ver;
    header.sid = "s-" + std::to_string(ver);
    header.sids = {header.sid};
    header.payload =
        CloudEntityPayload::inlineBytes(std::string(4096, static_cast<char>('a' + i % 26)));
    CloudRecord record = CloudRecordCodec::encodeEntity(header);
    record.systemFields = "system-fields-" + std::to_string(ver);
    records.push_back(std::move(record));
  }
  return records;
}

void insertBare(const AppDatabase& db, const std::vector<CloudRecord>& records) {
  for (const CloudRecord& record : records) {
    const CloudEntityHeader header = CloudRecordCodec::decodeEntity(record);
    db.write([&](Connection& c) {
      Statement insert = c.prepare(
          "INSERT OR REPLACE INTO ck_remote(recordName,entityType,entityId,inc,incs,ver,sid,sids,"
          "systemFields,sealed,blobRefs,receivedAt) VALUES(?,?,?,?,?,?,?,?,?,?,?,?)");
      const std::string& sealed = header.payload.bytes;
      insert.bindAll(record.name, "note", header.entityId, header.inc, "[]", header.ver, header.sid,
                     CloudSyncStore::encodeStringList(header.sids),
                     Bytes(record.systemFields->begin(), record.systemFields->end()),
                     Bytes(sealed.begin(), sealed.end()), "[]", std::chrono::system_clock::now());
      insert.run();
    });
  }
}

void BM_CloudIntakeReceive(benchmark::State& state) {
  test::TempDir root;
  const AppDatabase sinkDb(root.path() / "sink.db");
  const AppDatabase bareDb(root.path() / "bare.db");
  CloudSyncStore store(sinkDb);
  store.bindAccount("A", "iCloud.test", "KivoNotes", "hash-A");
  CloudFeedSink sink(store, CloudAssetPinner(root.path() / "CloudPinned"), nullptr, {}, {}, {}, {},
                     {});
  std::int64_t ver = 0;
  bench::AlternatingTimes times;
  for (auto _ : state) {
    state.PauseTiming();
    const std::vector<CloudRecord> records = batch(++ver);
    state.ResumeTiming();
    times.time([&] { sink.receive(records, {}); }, [&] { insertBare(bareDb, records); });
  }
  if (store.allRemote().size() != kRecords || store.remoteVersion("e.note.note-0")->ver != ver)
    state.SkipWithError("the sink did not store every record");
  times.report(state, "sink_receive", "bare_insert");
}
BENCHMARK(BM_CloudIntakeReceive)->Iterations(12);

}  // namespace
