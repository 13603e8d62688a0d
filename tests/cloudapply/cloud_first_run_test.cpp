#include "cloudapply/cloud_first_run.h"

#include <gtest/gtest.h>

#include <set>
#include <utility>

#include "cloudapply/cloud_reconciler_fixture.h"
#include "cloudpublish/cloud_publisher.h"
#include "gettingstarted/getting_started_notes.h"
#include "test_support/error_of.h"

namespace kivo::test {
namespace {

// A library not yet bound to an account, so that nothing tracks its changes yet.
class FirstRunTest : public ReconcilerTest {
 protected:
  FirstRunTest() { exec("UPDATE sync_control SET enabled=0, accountId=NULL WHERE id=1"); }

  // The first run binds the library before it enables sync.
  void bind() {
    exec("UPDATE sync_control SET accountId=? WHERE id=1", std::string(kApplyAccount));
  }

  std::set<std::pair<std::string, std::string>> marks() {
    return db_.read([](Connection& c) {
      std::set<std::pair<std::string, std::string>> out;
      Statement rows = c.prepare("SELECT entityType, localId FROM sync_dirty WHERE generation=0");
      while (rows.step()) out.emplace(rows.column<std::string>(0), rows.column<std::string>(1));
      return out;
    });
  }
  void attachment(const std::string& id, const std::string& noteId) {
    exec(
        "INSERT INTO attachment(id,noteId,filename,filenameKey,createdAt,updatedAt,uti,byteSize,"
        "sha256) VALUES(?,?,'a.png','a.png',?,?,'public.png',3,?)",
        id, noteId, at(0), at(0), std::string(64, 'b'));
  }
  void tag(const std::string& id, const std::string& path, int sortIndex = 0) {
    exec("INSERT INTO tag(id,pathKey,displayPath,sortIndex) VALUES(?,?,?,?)", id, path, path,
         sortIndex);
  }
  // The entity's id, and the cloud copy it holds as its pair.
  std::string cloudHolds(SyncEntityType type, const std::string& localId,
                         const std::function<std::string(const std::string&)>& sealed) {
    const std::string entityId = db_.write([&](Connection& c) {
      return CloudPublisher::entityID({type, localId, 0, false}, remote_.vaultKey(), c);
    });
    putPair({{std::string(SyncWire::entityTypeName(type)), entityId},
             "sys",
             sealed(entityId),
             1,
             kInc,
             {},
             {"s"}});
    return entityId;
  }
  std::string localJSON(SyncEntityType type, const std::string& localId) {
    return db_.read([&](Connection& c) {
      return SyncRemoteValue::loadLocal({type, localId, 0, false}, c)->json;
    });
  }
};

TEST_F(FirstRunTest, EnableMarksEverySyncedRowOnceAndOnlyOnce) {
  insert("n-1", "# One\n");
  insert("n-2", "# Two\n");
  insert("n-3", "# Three\n");
  attachment("a-1", "n-1");
  tag("t-1", "work");
  tag("t-2", "home");
  setNotesPassword();
  exec("INSERT INTO setting(key,value) VALUES('hideMarkdown','true'),('windowFrame','\"x\"')");
  // A mark of a later generation stays as it is.
  exec("INSERT INTO sync_dirty(entityType,localId,generation) VALUES('note','n-3',4)");

  bind();
  EXPECT_EQ(CloudFirstRun::enableAndMarkAll(db_), 7);
  EXPECT_EQ(marks(), (std::set<std::pair<std::string, std::string>>{{"note", "n-1"},
                                                                    {"note", "n-2"},
                                                                    {"attachment", "a-1"},
                                                                    {"tagPreference", "t-1"},
                                                                    {"tagPreference", "t-2"},
                                                                    {"setting", "hideMarkdown"},
                                                                    {"keyBundle", "lock-vault"}}));
  EXPECT_EQ(scalar<std::int64_t>("SELECT generation FROM sync_dirty WHERE localId='n-3'"), 4);
  EXPECT_TRUE(CloudFirstRun::readSyncEnabled(db_));
  EXPECT_EQ(CloudFirstRun::countInitialMarks(db_), 7);

  exec("DELETE FROM sync_dirty");
  EXPECT_EQ(CloudFirstRun::enableAndMarkAll(db_), 0) << "once per switch-on";
  EXPECT_EQ(CloudFirstRun::countInitialMarks(db_), 0);
}

TEST_F(FirstRunTest, EnableRefusesAnotherBackendOrNoAccountAndWritesNothing) {
  insert("n-1", "# One\n");
  bind();
  exec("UPDATE sync_control SET backend='cloudflare' WHERE id=1");
  EXPECT_EQ(kindOf<CloudSyncStoreError>([&] { CloudFirstRun::enableAndMarkAll(db_); }),
            CloudSyncStoreError::Kind::backendConflict);
  exec("UPDATE sync_control SET backend='cloudkit', accountId=NULL WHERE id=1");
  EXPECT_EQ(kindOf<CloudSyncStoreError>([&] { CloudFirstRun::enableAndMarkAll(db_); }),
            CloudSyncStoreError::Kind::accountMismatch);
  EXPECT_FALSE(CloudFirstRun::readSyncEnabled(db_));
  EXPECT_TRUE(marks().empty());
}

TEST_F(FirstRunTest, DeletedGettingStartedNotesAreRecordedInCatalogueOrder) {
  CloudFirstRun::recordDeletedStarters(db_);
  EXPECT_FALSE(scalar<std::string>("SELECT deletedStarters FROM ck_state WHERE id=1"))
      << "never seeded";

  db_.write([](Connection& c) { GettingStartedNotes::insert(c, GettingStartedNotes::load()); });
  CloudFirstRun::recordDeletedStarters(db_);
  EXPECT_FALSE(scalar<std::string>("SELECT deletedStarters FROM ck_state WHERE id=1"))
      << "none deleted";

  const std::vector<std::string> ids = GettingStartedNotes::noteIds();
  exec("DELETE FROM note WHERE id=?", ids[5]);
  exec("DELETE FROM note WHERE id=?", ids[2]);
  CloudFirstRun::recordDeletedStarters(db_);
  EXPECT_EQ(scalar<std::string>("SELECT deletedStarters FROM ck_state WHERE id=1"),
            "[\"" + ids[2] + "\",\"" + ids[5] + "\"]");
  EXPECT_EQ(CloudFirstRun::readDeletedStarters(db_), (std::set<std::string>{ids[2], ids[5]}));

  exec("UPDATE ck_state SET deletedStarters='not json' WHERE id=1");
  EXPECT_TRUE(CloudFirstRun::readDeletedStarters(db_).empty());
}

TEST_F(FirstRunTest, CleanupClearsOnlyMarksWhoseContentTheCloudHolds) {
  insert("n-1", "# One\n");
  insert("n-2", "# Two\n");
  tag("t-same", "work", 1);
  tag("t-sorted", "home", 1);
  tag("t-pending", "play", 1);
  exec("INSERT INTO setting(key,value) VALUES('hideMarkdown','true')");
  bind();
  ASSERT_EQ(CloudFirstRun::enableAndMarkAll(db_), 6);

  const auto sealedLocal = [&](SyncEntityType type, const std::string& localId) {
    return [&, type, localId](const std::string& entityId) {
      return sealer_.seal(localJSON(type, localId), type, entityId);
    };
  };
  cloudHolds(SyncEntityType::tagPreference, "t-same",
             sealedLocal(SyncEntityType::tagPreference, "t-same"));
  cloudHolds(SyncEntityType::tagPreference, "t-sorted", [&](const std::string& entityId) {
    nlohmann::json other =
        nlohmann::json::parse(localJSON(SyncEntityType::tagPreference, "t-sorted"));
    other["sortIndex"] = 7;
    return seal(SyncEntityType::tagPreference, entityId, other);
  });
  const std::string pendingId = cloudHolds(SyncEntityType::tagPreference, "t-pending",
                                           sealedLocal(SyncEntityType::tagPreference, "t-pending"));
  put(versionOf("tagPreference", pendingId, "pending", 2));
  cloudHolds(SyncEntityType::note, "n-1", [&](const std::string& entityId) {
    return sealer_.sealDeletion(1, SyncEntityType::note, entityId);
  });
  cloudHolds(SyncEntityType::setting, "hideMarkdown", [&](const std::string& entityId) {
    return sealer_.sealDeletion(1, SyncEntityType::setting, entityId);
  });

  std::vector<std::string> labels;
  const CloudEnableCleanup result = CloudFirstRun::cleanupAfterEnable(
      db_, kApplyAccount, remote_.vaultKey(),
      [&](std::string_view label) { labels.emplace_back(label); });
  EXPECT_EQ(result, (CloudEnableCleanup{2, 4}));
  EXPECT_EQ(labels, std::vector<std::string>{"cleanup.beforeTransaction"});
  EXPECT_EQ(marks(), (std::set<std::pair<std::string, std::string>>{{"note", "n-2"},
                                                                    {"tagPreference", "t-sorted"},
                                                                    {"tagPreference", "t-pending"},
                                                                    {"setting", "hideMarkdown"}}));
}

TEST_F(FirstRunTest, AttachmentMatchesItsCloudCopy) {
  insert("n-1", "# One\n");
  attachment("a-1", "n-1");
  SyncAttachmentPayload cloud;
  cloud.id = "a-1";
  cloud.noteId = "n-1";
  cloud.filename = "a.png";
  cloud.uti = "public.png";
  cloud.fileBytes = 3;
  cloud.fileHash = std::string(64, 'b');
  struct Case {
    const char* name;
    const char* change;
    bool lockedCloud;
    bool matches;
  };
  const Case cases[] = {
      {"same file", "", false, true},
      {"other size", "UPDATE attachment SET byteSize=4", false, false},
      {"no digest", "UPDATE attachment SET sha256=NULL", false, false},
      {"other type", "UPDATE attachment SET uti='public.jpeg'", false, false},
      {"deleted here", "UPDATE attachment SET deletedAt='2026-01-01 00:00:00.000'", false, false},
      {"locked on both sides, other size",
       "UPDATE note SET isLocked=1; UPDATE attachment SET byteSize=99", true, true},
      {"locked here only", "UPDATE note SET isLocked=1", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec("UPDATE note SET isLocked=0");
    exec("UPDATE attachment SET byteSize=3, sha256=?, uti='public.png', deletedAt=NULL",
         std::string(64, 'b'));
    if (*c.change) db_.write([&](Connection& conn) { conn.executeScript(c.change); });
    SyncAttachmentPayload p = cloud;
    p.isLocked = c.lockedCloud;
    EXPECT_EQ(db_.read([&](Connection& conn) {
      return CloudFirstRun::attachmentMatchesCloud({p}, "a-1", conn);
    }),
              c.matches);
  }
}

TEST_F(FirstRunTest, OnlyQuarantinedRemainWhenEveryStoredVersionIsFenced) {
  EXPECT_TRUE(CloudFirstRun::onlyQuarantinedRemain(db_));
  const CloudRemoteVersion v = put(versionOf("note", "n-1", "sealed"));
  EXPECT_FALSE(CloudFirstRun::onlyQuarantinedRemain(db_));
  db_.write([&](Connection& c) {
    cloudStore_.quarantineRecord(c, std::nullopt, {v.recordName, "payload:invalid", 1, "{}"}, {});
  });
  EXPECT_TRUE(CloudFirstRun::onlyQuarantinedRemain(db_));
  cloudStore_.ignoreQuarantined(v.recordName);
  EXPECT_FALSE(CloudFirstRun::onlyQuarantinedRemain(db_));
}

TEST_F(FirstRunTest, SwitchReadsBackAndSwitchingOffDisablesSync) {
  EXPECT_FALSE(CloudFirstRun::readSwitchedOn(db_));
  CloudFirstRun::setSwitchedOn(db_, true);
  EXPECT_TRUE(CloudFirstRun::readSwitchedOn(db_));
  exec("UPDATE sync_control SET enabled=1 WHERE id=1");
  CloudFirstRun::disableSyncControl(db_);
  EXPECT_FALSE(CloudFirstRun::readSyncEnabled(db_));
  CloudFirstRun::setSwitchedOn(db_, false);
  EXPECT_FALSE(CloudFirstRun::readSwitchedOn(db_));
}

}  // namespace
}  // namespace kivo::test
