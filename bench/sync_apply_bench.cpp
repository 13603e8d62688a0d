// Applying 1,000 pulled entities (500 tag preferences, 500 revisions of the synced settings):
// each one checked against its shadow, decrypted, bound, written and recorded in one write
// transaction, against bare upserts of the same rows, one write transaction each, sampled
// alternately in one run (--benchmark_filter=SyncApply). The ratio says what the apply road
// costs on top of writing the rows.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench_store.h"
#include "crypto/note_cipher.h"
#include "paired_samples.h"
#include "sync/sync_payload_reader.h"
#include "sync/sync_payloads.h"
#include "syncapply/sync_materializer.h"

namespace {

using namespace kivo;

// An even count, so the alternation by index in pulled() gives exactly 500 tags and 500 settings.
constexpr std::size_t kEntities = 1'000;
// Goes into the associated data of each sealed payload, into sync_control and into the payload
// reader; the three must agree for the entities to be read back.
constexpr const char* kAccount = "bench-account";
// The synced settings whose values are booleans.
constexpr const char* kSettingKeys[] = {"hideMarkdown", "showNoteCounts", "autoSortTodos",
                                        "showHeadingLevels", "autocomplete"};

// The same input in two forms: sealed for the apply road, plain for the bare upserts. Entity i
// belongs to tags[i / 2] when i is even and to settings[i / 2] when it is odd, so both sides write
// the same values in the same order.
struct Pulled {
  std::vector<SyncEntity> entities;
  std::vector<SyncTagPreferencePayload> tags;
  std::vector<SyncSettingPayload> settings;
};

Pulled pulled(const SymmetricKey& key) {
  Pulled out;
  // Encodes, encrypts and base64url-encodes one payload. The associated data ties the ciphertext
  // to its account, type and id, so these must be the ones the entity itself carries.
  const auto seal = [&](SyncEntityType type, const std::string& id, const nlohmann::json& payload,
                        std::int64_t revision, std::int64_t sequence) {
    const std::string sealed = NoteCipher::seal(makeSyncJSONEncoder().encode(payload), key,
                                                SyncWire::associatedData(kAccount, type, id));
    out.entities.push_back(
        {SyncMutation::make("m-" + std::to_string(sequence), type, id, revision - 1, false,
                            SyncWire::base64URLEncode(sealed), std::nullopt, {}),
         revision, sequence, 1'700'000'000'000});
  };
  for (std::size_t i = 0; i < kEntities; ++i) {
    // Sequences run from 1 to 1,000 without a gap, in the order the entities are applied.
    const auto sequence = static_cast<std::int64_t>(i + 1);
    if (i % 2 == 0) {
      SyncTagPreferencePayload tag{1, "project/area " + std::to_string(i), "star", i % 4 == 0,
                                   static_cast<std::int64_t>(i)};
      seal(SyncEntityType::tagPreference, "t-" + std::to_string(i), toJSON(tag), 1, sequence);
      out.tags.push_back(std::move(tag));
    } else {
      // Five keys share the 500 settings, so each key gets revisions 1 to 100 in rising order. For
      // i = 11, i / 2 = 5 gives key 0 again at revision 5 / 5 + 1 = 2. Its value is "false" after
      // the "true" of i = 1: successive revisions of a key always differ in value.
      const std::size_t k = (i / 2) % std::size(kSettingKeys);
      SyncSettingPayload setting{1, kSettingKeys[k], i % 4 == 1 ? "true" : "false"};
      seal(SyncEntityType::setting, std::string("s-") + kSettingKeys[k], toJSON(setting),
           static_cast<std::int64_t>(i / 2 / std::size(kSettingKeys) + 1), sequence);
      out.settings.push_back(std::move(setting));
    }
  }
  return out;
}

void BM_SyncApplyThousandSimpleEntities(benchmark::State& state) {
  bench::BenchStore library("kivo-sync-apply-bench");
  const AppDatabase& db = library.store().db();
  const AppPaths& paths = library.store().paths();
  db.write(
      [](Connection& c) { c.execute("UPDATE sync_control SET accountId=? WHERE id=1", kAccount); });
  const SymmetricKey key = SymmetricKey::random();
  // No blob transport is needed: tags and settings name no blobs.
  const SyncMaterializer materializer(db, paths, SyncPayloadReader(kAccount, key, nullptr));
  const Pulled input = pulled(key);
  // Built before the timing starts, so that the upserts are not charged for making strings.
  std::vector<std::string> tagIds;
  for (std::size_t i = 0; i < input.tags.size(); ++i) tagIds.push_back("tag-" + std::to_string(i));

  std::vector<double> path, limit;
  std::size_t applied = 0;
  bool pathFirst = true;
  // Both sides start from empty tables, outside the timed part. Shadows and entity states left by
  // an earlier sample would otherwise meet the same revisions again.
  const auto reset = [&] {
    db.write([](Connection& c) {
      c.execute("DELETE FROM sync_shadow");
      c.execute("DELETE FROM sync_entity_state");
      c.execute("DELETE FROM tag");
      c.execute("DELETE FROM setting");
    });
  };
  for (auto _ : state) {
    for (int sample = 0; sample < bench::sampleCount(); ++sample) {
      const auto apply = [&] {
        reset();
        path.push_back(bench::millisecondsOf([&] {
          // Counts afresh in each sample, so the check after the loop sees the last sample's
          // total, not a sum over samples.
          applied = 0;
          for (const SyncEntity& entity : input.entities)
            applied += materializer.apply(entity) == SyncApplyResult::applied;
        }));
      };
      const auto upsert = [&] {
        reset();
        limit.push_back(bench::millisecondsOf([&] {
          std::size_t t = 0, s = 0;
          // Follows the entities' order: the tags insert 500 rows, while the settings insert five
          // and then update them 495 times. The counters t and s advance inside the write's
          // callback, one step per row.
          for (std::size_t i = 0; i < kEntities; ++i) {
            db.write([&](Connection& c) {
              if (i % 2 == 0) {
                const SyncTagPreferencePayload& tag = input.tags[t];
                c.execute(
                    "INSERT INTO tag(id,pathKey,displayPath,iconName,isPinned,sortIndex) "
                    "VALUES(?,?,?,?,?,?) ON CONFLICT(id) DO UPDATE SET "
                    "pathKey=excluded.pathKey,displayPath=excluded.displayPath,"
                    "iconName=excluded.iconName,isPinned=excluded.isPinned,"
                    "sortIndex=excluded.sortIndex",
                    tagIds[t], tag.path, tag.path, tag.iconName, tag.isPinned, tag.sortIndex);
                ++t;
              } else {
                const SyncSettingPayload& setting = input.settings[s++];
                c.execute(
                    "INSERT INTO setting(key,value) VALUES(?,?) ON CONFLICT(key) DO UPDATE "
                    "SET value=excluded.value",
                    setting.key, setting.value);
              }
            });
          }
        }));
      };
      bench::alternately(pathFirst, apply, upsert);
    }
  }
  if (applied != kEntities) state.SkipWithError("not every entity was applied");
  bench::report(state, path, limit, applied);
}
// One iteration holds all the samples. The resets fall within the framework's own time, so the
// figures to read are those reported from path and limit.
BENCHMARK(BM_SyncApplyThousandSimpleEntities)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
