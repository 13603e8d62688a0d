// 10,000 Entity records in their stored JSON form, each read into a record, checked and decoded
// by the codec, written back as a record and encoded as sorted JSON again, beside parsing the
// same texts with nlohmann alone, sampled alternately in one run (ratio = codec / parse). The
// codec's share is the field checks, the Base64 of the payload and the second encoding.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "clouddb/cloud_record.h"
#include "clouddb/cloud_record_codec.h"
#include "paired_samples.h"
#include "syncwire/sync_wire.h"

namespace {

using namespace kivo;

constexpr int kRecords = 10'000;

// Records of the sizes a library sends: a few hundred bytes of sealed note, a blob or two.
std::vector<std::string> entityTexts() {
  std::vector<std::string> texts;
  texts.reserve(kRecords);
  const SyncJSONEncoder encoder = makeSyncJSONEncoder();
  for (int i = 0; i < kRecords; ++i) {
    CloudEntityHeader header;
    header.entityType = i % 5 == 0 ? SyncEntityType::attachment : SyncEntityType::note;
    header.entityId = "01890a5d-ac96-774b-bcce-" + std::to_string(100'000'000'000 + i);
    header.inc = "inc-" + std::to_string(i % 7);
    header.incs = {"inc-old"};
    header.ver = 1 + i % 40;
    header.sid = "attempt-" + std::to_string(i);
    header.sids = {header.sid, "attempt-earlier"};
    header.payload =
        CloudEntityPayload::inlineBytes(std::string(300 + i % 900, static_cast<char>(i)));
    if (i % 5 == 0) header.blobs = {SyncWire::contentHash(std::to_string(i))};
    CloudRecord record = CloudRecordCodec::encodeEntity(header);
    record.systemFields = std::string(120, 's');
    texts.push_back(encoder.encode(record.toJSON()));
  }
  return texts;
}

void BM_CloudEntityDecodeAndReencode(benchmark::State& state) {
  const std::vector<std::string> texts = entityTexts();
  const SyncJSONEncoder encoder = makeSyncJSONEncoder();
  std::vector<double> codec, parse;
  for (auto _ : state) {
    for (int s = 0, n = bench::sampleCount(); s < n; ++s) {
      codec.push_back(bench::millisecondsOf([&] {
        std::size_t bytes = 0;
        for (const std::string& text : texts) {
          CloudRecord record = CloudRecord::fromJSON(parseSyncJSON(text));
          const CloudEntityHeader header = CloudRecordCodec::decodeEntity(record);
          CloudRecordCodec::checkVersion(record.fields);
          CloudRecord written = CloudRecordCodec::encodeEntity(header);
          written.systemFields = std::move(record.systemFields);
          bytes += encoder.encode(written.toJSON()).size();
        }
        if (bytes == 0) state.SkipWithError("nothing encoded");
        benchmark::DoNotOptimize(bytes);
      }));
      parse.push_back(bench::millisecondsOf([&] {
        std::size_t members = 0;
        for (const std::string& text : texts) members += nlohmann::json::parse(text).size();
        benchmark::DoNotOptimize(members);
      }));
    }
  }
  bench::report(state, codec, parse, kRecords);
}
BENCHMARK(BM_CloudEntityDecodeAndReencode)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
