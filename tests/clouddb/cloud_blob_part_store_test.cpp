#include "clouddb/cloud_blob_part_store.h"

#include <gtest/gtest.h>

#include <chrono>

#include "clouddb/cloud_sync_store.h"
#include "clouddb/cloud_sync_store_error.h"
#include "db/app_database.h"

namespace kivo {
namespace {

constexpr std::int64_t kPartMiB = 1'048'576;

CloudBlobPartRow rowOf(const std::string& hash, std::int64_t part, std::int64_t partBytes,
                       std::string sha = std::string(64, '1'),
                       CloudBlobPartRow::State state = CloudBlobPartRow::State::uploaded) {
  std::optional<Timestamp> at;
  if (state == CloudBlobPartRow::State::verified)
    at = Timestamp(std::chrono::milliseconds(1'767'000'000'123));
  return {hash, part, 3, partBytes, 3 * partBytes, std::move(sha), state, at};
}

struct BlobPartStoreTest : ::testing::Test {
  AppDatabase db = AppDatabase::inMemory();
  CloudSyncStore store{db};
  std::int64_t generation = store.bindAccount("A", "iCloud.test.parts", "KivoNotes", "user");
  CloudBlobPartStore parts{db};
  const std::string hash = std::string(64, 'a');
  const std::string other = std::string(64, 'b');
};

TEST_F(BlobPartStoreTest, ABlobKeepsTheRowsOfOneCuttingOnly) {
  // Rows of two cuttings, as no write of the store would leave them.
  db.write([&](Connection& c) {
    for (const auto& row :
         {rowOf(hash, 1, 4 * kPartMiB), rowOf(hash, 2, 4 * kPartMiB), rowOf(hash, 5, 2 * kPartMiB)})
      c.execute(
          "INSERT INTO ck_blob_part(hash,part,parts,partBytes,totalBytes,partSha256,state) "
          "VALUES(?,?,?,?,?,?,'uploaded')",
          row.hash, row.part, row.parts, row.partBytes, row.totalBytes, row.partSha256);
  });
  parts.record(rowOf(other, 0, 2 * kPartMiB), generation);

  // Part 0 at 4 MiB drops the 2 MiB row of a higher part number, keeps the other 4 MiB rows.
  const auto verified =
      rowOf(hash, 0, 4 * kPartMiB, std::string(64, '2'), CloudBlobPartRow::State::verified);
  parts.record(verified, generation);
  EXPECT_EQ(parts.parts(hash),
            (std::vector<CloudBlobPartRow>{verified, rowOf(hash, 1, 4 * kPartMiB),
                                           rowOf(hash, 2, 4 * kPartMiB)}));
  // The same part again holds the second values.
  const auto again = rowOf(hash, 1, 4 * kPartMiB, std::string(64, '3'));
  parts.record(again, generation);
  EXPECT_EQ(parts.parts(hash)[1], again);
  EXPECT_EQ(parts.parts(other).size(), 1u);

  parts.replace(hash, {rowOf(hash, 0, kPartMiB)}, generation);
  EXPECT_EQ(parts.parts(hash), (std::vector<CloudBlobPartRow>{rowOf(hash, 0, kPartMiB)}));
  parts.replace(hash, {}, generation);
  EXPECT_TRUE(parts.parts(hash).empty());
  parts.remove(other, generation);
  EXPECT_TRUE(parts.parts(other).empty());
}

TEST_F(BlobPartStoreTest, AFencedStoreOrAnotherGenerationChangesNothing) {
  parts.record(rowOf(hash, 0, kPartMiB), generation);
  const auto before = parts.parts(hash);
  auto changes = [&](std::int64_t callerGeneration) {
    return std::vector<std::function<void()>>{
        [&, callerGeneration] { parts.record(rowOf(hash, 1, kPartMiB), callerGeneration); },
        [&, callerGeneration] { parts.replace(hash, {}, callerGeneration); },
        [&, callerGeneration] { parts.remove(hash, callerGeneration); },
    };
  };

  db.write([&](Connection& c) { c.execute("UPDATE ck_state SET generation=3 WHERE id=1"); });
  for (const auto& change : changes(2)) {
    try {
      change();
      ADD_FAILURE() << "a stale generation wrote";
    } catch (const CloudSyncStoreError& error) {
      EXPECT_EQ(error, CloudSyncStoreError::staleAccountGeneration(3, 2));
    }
  }
  store.setFenced(true);
  for (const auto& change : changes(3)) {
    try {
      change();
      ADD_FAILURE() << "a fenced store wrote";
    } catch (const CloudSyncStoreError& error) {
      EXPECT_EQ(error, CloudSyncStoreError::accountFenced());
    }
  }
  EXPECT_EQ(parts.parts(hash), before);
}

TEST(CloudBlobPlan, CandidatesFallBackByWholeMebibytesWithinEightParts) {
  auto sizes = [](std::int64_t totalMiB) {
    std::vector<std::int64_t> kept;
    for (const auto& plan : CloudBlobPlan::candidates({totalMiB * kPartMiB, 4 * kPartMiB}))
      kept.push_back(plan.partBytes / kPartMiB);
    return kept;
  };
  EXPECT_EQ(sizes(20), (std::vector<std::int64_t>{4, 5, 6, 7}));
  EXPECT_EQ(sizes(40), (std::vector<std::int64_t>{5, 6, 7}));
  EXPECT_EQ(sizes(100), (std::vector<std::int64_t>{}));

  const CloudBlobPlan plan{5 * kPartMiB + 3, 2 * kPartMiB};
  EXPECT_EQ(plan.partCount(), 3);
  EXPECT_EQ(plan.offset(2), 4 * kPartMiB);
  EXPECT_EQ(plan.length(2), kPartMiB + 3);
  EXPECT_EQ((CloudBlobPlan{263'192'576, 32 * kPartMiB}.partCount()), 8);
}

}  // namespace
}  // namespace kivo
