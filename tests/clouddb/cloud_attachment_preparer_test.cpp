#include "clouddb/cloud_attachment_preparer.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "crypto/symmetric_key.h"
#include "db/app_database.h"
#include "sync/sync_attachment_preparer.h"
#include "test_support/temp_dir.h"

namespace kivo {
namespace {

using test::TempDir;

// The dirty attachments visited in turn; attachments on their way or held back are left alone.
struct AttachmentPreparerTest : ::testing::Test {
  TempDir dir;
  AppDatabase db = AppDatabase::inMemory();

  void SetUp() override {
    db.write([&](Connection& c) {
      c.execute(
          "UPDATE sync_control SET enabled=1, accountId='acct', backend='cloudkit' WHERE id=1");
    });
  }
  void dirty(const std::string& id, int tombstone = 0) {
    db.write([&](Connection& c) {
      c.execute(
          "INSERT OR REPLACE INTO sync_dirty(entityType,localId,generation,tombstone) "
          "VALUES('attachment',?,1,?)",
          id, tombstone);
    });
  }
  std::shared_ptr<SyncAttachmentPreparer> syncPreparer() {
    return std::make_shared<SyncAttachmentPreparer>(db, AppPaths{dir.path()}, "acct",
                                                    SymmetricKey::random());
  }
};

TEST_F(AttachmentPreparerTest, BatchesGoOnAfterTheLastAndWrapAround) {
  for (const char* id : {"A", "B", "C"}) dirty(id);
  CloudAttachmentPreparer preparer(db, syncPreparer());
  std::vector<std::optional<std::string>> positions;
  for (int call = 0; call < 4; ++call) {
    // None of them has an attachment row: nothing is prepared, but each is taken up.
    EXPECT_EQ(preparer.prepare(2), 0);
    positions.push_back(preparer.scanAfter());
  }
  EXPECT_EQ(positions, (std::vector<std::optional<std::string>>{"B", "C", "B", "C"}));

  // A limit below 1 reads batches of one.
  CloudAttachmentPreparer single(db, syncPreparer());
  single.prepare(0);
  EXPECT_EQ(single.scanAfter(), "A");
  single.prepare(-4);
  EXPECT_EQ(single.scanAfter(), "B");
}

TEST_F(AttachmentPreparerTest, AttachmentsOnTheirWayOrHeldBackAreNeverTakenUp) {
  dirty("gone", 1);
  dirty("inflight");
  dirty("missing");
  dirty("quarantined");
  db.write([&](Connection& c) {
    c.execute(
        "INSERT INTO ck_inflight(entityType,entityId,localId,generation,attemptId,inc,sealed,"
        "generationOfAccount,preparedAt) VALUES('attachment','inflight','inflight',1,'a1','i',"
        "x'00',1,'2026-01-01 00:00:00.000')");
    c.execute(
        "INSERT INTO ck_missing(entityType,entityId,lastVer,lastInc,detectedAt,reason) "
        "VALUES('attachment','missing',1,'i','2026-01-01 00:00:00.000','gone')");
    c.execute(
        "INSERT INTO ck_quarantine(recordName,entityType,entityId,reason,rawFields,firstSeen) "
        "VALUES('e.attachment.quarantined','attachment','quarantined','payload:invalid','{}',"
        "'2026-01-01 00:00:00.000')");
  });
  CloudAttachmentPreparer preparer(db, syncPreparer());
  EXPECT_EQ(preparer.prepare(100), 0);
  EXPECT_EQ(preparer.scanAfter(), std::nullopt);

  // Once the person sets the quarantine aside, the attachment is taken up again.
  db.write([&](Connection& c) { c.execute("UPDATE ck_quarantine SET ignoredByUser=1"); });
  preparer.prepare(100);
  EXPECT_EQ(preparer.scanAfter(), "quarantined");
}

}  // namespace
}  // namespace kivo
