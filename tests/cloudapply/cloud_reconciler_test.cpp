#include <gtest/gtest.h>

#include <fstream>

#include "cloudapply/cloud_reconciler_fixture.h"
#include "crypto/crypto_envelope.h"
#include "crypto/digest.h"
#include "foundation/uuid_text.h"
#include "localcloud/local_cloud_database.h"
#include "test_support/error_of.h"
#include "test_support/temp_dir.h"

namespace kivo::test {
namespace {

// The sealed payload after the cloud database's tamper command flipped a byte of it.
std::string damagedInTheCloud(const std::string& sealed) {
  const TempDir folder;
  const auto cloud = LocalCloudDatabase::open(folder.path() / "cloud");
  cloud->setAccount({LocalCloudAccountStatus::available, "user"});
  cloud->createZones({"KivoNotes"});
  const nlohmann::json fields = {{"cipher", CloudValue::bytes(sealed).toJSON()}};
  cloud->write({{"KivoNotes", "e.note.n-tampered", "Entity", fields.dump(), {}, std::nullopt}}, 0);
  EXPECT_TRUE(cloud->tamper("KivoNotes", "e.note.n-tampered", "cipher"));
  const auto records = cloud->records("KivoNotes", {"e.note.n-tampered"});
  const std::string damaged =
      *CloudValue::fromJSON(
           nlohmann::json::parse(records.at("e.note.n-tampered").fields).at("cipher"))
           .asBytes();
  EXPECT_NE(damaged, sealed);
  return damaged;
}

TEST_F(ReconcilerTest, NoPassesOrNothingStoredGivesAnEmptyReport) {
  EXPECT_EQ(reconciler().reconcile(8), CloudApplyReport{});
  putNote(notePayload("n-1", "# One\n"));
  EXPECT_EQ(reconciler().reconcile(0), CloudApplyReport{});
  EXPECT_EQ(remoteRows(), 1);
}

TEST_F(ReconcilerTest, KeyBundleThenNotesByNameThenExternalReferenceInOnePass) {
  // Stored in record-name order these would be external reference, key bundle, notes: the
  // reference to a note not yet in the library would wait a pass.
  SyncExternalRefPayload ref;
  ref.source = "bear";
  ref.externalId = "item-1";
  ref.noteId = "n-b";
  put(versionOf("externalRef", "m-ref", seal(SyncEntityType::externalRef, "m-ref", toJSON(ref))));
  putNote(notePayload("n-b", "# B\n"));
  putNote(notePayload("n-a", "# A\n"));
  auto [envelope, key] = CryptoEnvelope::create("words", CryptoEnvelope::minimumIterations);
  put(versionOf("keyBundle", "m-bundle",
                seal(SyncEntityType::keyBundle, "m-bundle",
                     toJSON(SyncLockEnvelopePayload{1, envelope.encode()}))));

  CloudApplyReport expected;
  expected.applied =
      refs({{"keyBundle", "m-bundle"}, {"note", "n-a"}, {"note", "n-b"}, {"externalRef", "m-ref"}});
  EXPECT_EQ(reconciler().reconcile(1), expected);
  EXPECT_EQ(remoteRows(), 0);
  EXPECT_EQ(scalar<std::string>("SELECT noteId FROM external_ref WHERE externalId='item-1'"),
            "n-b");
  EXPECT_EQ(text("n-a"), "# A\n");
}

TEST_F(ReconcilerTest, AppliedVersionBecomesThePairAndItsSendsAndMissingMarkGo) {
  const CloudRemoteVersion v = putNote(notePayload("n-1", "# One\n"));
  exec(
      "INSERT INTO ck_missing(entityType,entityId,lastVer,lastInc,detectedAt,reason) "
      "VALUES('note','n-1',0,'',0,'gone')");
  // A crash right after the library write leaves nothing of the transaction behind.
  crash_->arm("applier.afterLibraryWrite", 0);
  EXPECT_TRUE(errorOf<CrashInjected>([&] { reconciler().reconcile(8); }));
  EXPECT_EQ(text("n-1"), "<none>");
  EXPECT_EQ(remoteRows(), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM ck_missing"), 1);

  CloudApplyReport expected;
  expected.applied = refs({{"note", "n-1"}});
  EXPECT_EQ(reconciler().reconcile(8), expected);
  EXPECT_EQ(text("n-1"), "# One\n");
  EXPECT_EQ(remoteRows(), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM ck_missing"), 0);
  const auto pair = cloudStore_.basePair({"note", "n-1"});
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->ancestor, *v.sealed);
  EXPECT_EQ(pair->ver, 1);
  EXPECT_EQ(pair->inc, kInc);
  EXPECT_EQ(crash_->recordedLabels(),
            (std::vector<std::string>{"applier.afterLibraryWrite", "applier.afterLibraryWrite",
                                      "applier.afterNote"}));
}

TEST_F(ReconcilerTest, PinnedPayloadIsReadWithItsDigestAndRemovedOnceApplied) {
  const std::string sealed =
      seal(SyncEntityType::note, "n-p", toJSON(notePayload("n-p", "# Pinned\n")));
  const std::string relative = "e.note.n-p/cipherAsset-1";
  const std::filesystem::path file = pinner_.directory() / relative;
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << sealed;
  CloudRemoteVersion v = versionOf("note", "n-p", sealed);
  v.sealed.reset();
  v.sealedPath = relative;

  v.sealedSha256 = std::string(64, '0');
  put(v);
  const auto mismatch = errorOf<CloudIntakeError>([&] { reconciler().reconcile(8); });
  ASSERT_TRUE(mismatch);
  EXPECT_EQ(mismatch->text(), relative);
  EXPECT_EQ(remoteRows(), 1);

  exec("DELETE FROM ck_remote");
  v.sealedSha256 = CloudSyncStore::sha256Hex(sealed);
  put(v);
  EXPECT_EQ(reconciler().reconcile(8).applied, refs({{"note", "n-p"}}));
  EXPECT_EQ(text("n-p"), "# Pinned\n");
  EXPECT_FALSE(std::filesystem::exists(file));
}

TEST_F(ReconcilerTest, VersionsNoNewerThanThePairAreDroppedOthersApplied) {
  struct Case {
    const char* name;
    std::int64_t ver;
    bool samePairFields;
    bool dropped;
  };
  const Case cases[] = {
      {"lower ver", 1, false, true},
      {"same ver, same system fields", 2, true, true},
      {"same ver, other system fields", 2, false, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "n-" + std::to_string(++n);
    const SyncNotePayload agreedPayload = notePayload(id, "# Agreed\n");
    CloudRemoteVersion v = putNote(notePayload(id, "# Remote\n"), c.ver);
    CloudBasePair pair{v.entity,
                       c.samePairFields ? v.systemFields : "sys-other",
                       seal(SyncEntityType::note, id, toJSON(agreedPayload)),
                       2,
                       kInc,
                       {},
                       {"s"}};
    putPair(pair);
    const CloudApplyReport report = reconciler().reconcile(1);
    EXPECT_EQ(report.dropped.size(), c.dropped ? 1u : 0u);
    EXPECT_EQ(report.applied.size(), c.dropped ? 0u : 1u);
    EXPECT_EQ(remoteRows(), 0);
    EXPECT_EQ(text(id), c.dropped ? "<none>" : "# Remote\n");
  }
}

TEST_F(ReconcilerTest, UnreadablePayloadsAreQuarantinedWithTheirReason) {
  SyncNotePayload future = notePayload("n-future", "# Later\n");
  nlohmann::json futureJSON = toJSON(future);
  futureJSON["version"] = 99;
  const std::string tampered = damagedInTheCloud(
      seal(SyncEntityType::note, "n-tampered", toJSON(notePayload("n-tampered", "# Changed\n"))));
  struct Case {
    CloudRemoteVersion version;
    const char* reason;
  };
  const std::string garbage = sealer_.seal("{not json", SyncEntityType::note, "n-garbage");
  const Case cases[] = {
      {versionOf("note", "n-tampered", tampered), "payload:authentication"},
      {versionOf("note", "n-future", seal(SyncEntityType::note, "n-future", futureJSON)),
       "payload:unsupported"},
      {versionOf("note", "n-garbage", garbage), "payload:invalid"},
      {versionOf("whiteboard", "w-1", "anything"), "payload:unknownEntityType"},
  };
  insert("n-tampered", "# Mine\n");
  for (const Case& c : cases) put(c.version);

  const CloudApplyReport report = reconciler().reconcile(8);
  EXPECT_EQ(report.quarantined.size(), 4u);
  EXPECT_TRUE(report.applied.empty());
  EXPECT_EQ(remoteRows(), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version.recordName);
    EXPECT_EQ(scalar<std::string>("SELECT reason FROM ck_quarantine WHERE recordName=?",
                                  c.version.recordName),
              c.reason);
  }
  EXPECT_EQ(text("n-tampered"), "# Mine\n");

  // Held back while quarantined; a later version of the same incarnation is tried, and one that
  // still does not open stays fenced rather than quarantined again.
  put(versionOf("note", "n-tampered", tampered, 2));
  const CloudApplyReport again = reconciler().reconcile(8);
  EXPECT_EQ(again.fenced, refs({{"note", "n-tampered"}}));
  EXPECT_TRUE(again.quarantined.empty());
  put(versionOf(
      "note", "n-tampered",
      seal(SyncEntityType::note, "n-tampered", toJSON(notePayload("n-tampered", "# Fixed\n"))), 3));
  const CloudApplyReport fixed = reconciler().reconcile(8);
  EXPECT_EQ(fixed.applied, refs({{"note", "n-tampered"}}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM ck_quarantine WHERE entityId='n-tampered'"), 0);
}

// While a version is quarantined, a readable one is applied only when it supersedes it: a later
// version of its incarnation or one of an incarnation that lists it.
TEST_F(ReconcilerTest, AQuarantinedRecordLetsThroughOnlyAVersionThatSupersedesIt) {
  const std::string otherInc = "incBBBBBBBBBBBBBBBBBBB";
  const std::string laterInc = "incCCCCCCCCCCCCCCCCCCC";
  const auto readable = [&](const std::string& id, const char* text, std::int64_t ver,
                            const std::string& inc) {
    return versionOf("note", id, seal(SyncEntityType::note, id, toJSON(notePayload(id, text))),
                     ver, inc);
  };
  struct Case {
    const char* name;
    CloudRemoteVersion version;
    bool applied;
  };
  CloudRemoteVersion listing = readable("n-4", "# Newer incarnation\n", 1, laterInc);
  listing.incs = {laterInc, kInc};
  const Case cases[] = {
      {"another incarnation that does not list it",
       readable("n-1", "# Unrelated incarnation\n", 5, otherInc), false},
      {"a later version of its incarnation", readable("n-3", "# Later\n", 3, kInc), true},
      {"an incarnation that lists it", listing, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string& id = c.version.entity.entityId;
    insert(id, "# Mine\n");
    put(versionOf("note", id, damagedInTheCloud(seal(SyncEntityType::note, id,
                                                     toJSON(notePayload(id, "# Damaged\n")))),
                  2));
    ASSERT_EQ(reconciler().reconcile(8).quarantined, refs({{"note", id.c_str()}}));

    put(c.version);
    const CloudApplyReport report = reconciler().reconcile(8);
    const auto has = [&](const std::vector<CloudEntityRef>& list) {
      return std::find(list.begin(), list.end(), c.version.entity) != list.end();
    };
    EXPECT_FALSE(has(report.quarantined));
    EXPECT_EQ(has(report.applied), c.applied);
    EXPECT_EQ(has(report.fenced), !c.applied);
    const std::string held = "SELECT COUNT(*) FROM ck_quarantine WHERE entityId='" + id + "'";
    EXPECT_EQ(count(held.c_str()), c.applied ? 0 : 1);
    if (!c.applied) {
      EXPECT_EQ(text(id), "# Mine\n");
    }
  }
}

// Moves the note's pair on before the applier's write, as another writer could.
class PairMovingCoordinator final : public SyncCommitCoordinator {
 public:
  explicit PairMovingCoordinator(AppDatabase db) : db_(std::move(db)) {}
  void commit(const Operation& operation) override {
    commitInScope(SyncCommitScope::unknown(), operation);
  }
  void commitInScope(const SyncCommitScope&, const Operation& operation) override {
    db_.write([](Connection& c) { c.execute("UPDATE ck_record SET ver=ver+1"); });
    operation();
  }

 private:
  AppDatabase db_;
};

TEST_F(ReconcilerTest, PairMovedDuringTheApplyLeavesTheVersionStored) {
  const CloudRemoteVersion first = putNote(notePayload("n-1", "# One\n"));
  ASSERT_EQ(reconciler().reconcile(8).applied.size(), 1u);
  putNote(notePayload("n-1", "# Two\n"), 2);

  CloudReconciler::Options options;
  options.coordinator = std::make_shared<PairMovingCoordinator>(db_);
  const CloudApplyReport report = reconciler(std::move(options)).reconcile(8);
  EXPECT_EQ(report.retried, refs({{"note", "n-1"}}));
  EXPECT_TRUE(report.applied.empty());
  EXPECT_EQ(remoteRows(), 1);
  EXPECT_EQ(text("n-1"), "# One\n");
}

// Declines the first commit, as the application does while a note's session cannot commit yet.
class DecliningOnceCoordinator final : public SyncCommitCoordinator {
 public:
  void commit(const Operation& operation) override {
    commitInScope(SyncCommitScope::unknown(), operation);
  }
  void commitInScope(const SyncCommitScope&, const Operation& operation) override {
    if (declined_++ > 0) operation();
  }

 private:
  int declined_ = 0;
};

TEST_F(ReconcilerTest, AVersionThatWaitedIsTriedAgainInTheNextPassAfterProgress) {
  // Each case in notes of its own; the first case leaves its waiting version behind.
  struct Case {
    int passes;
    std::vector<CloudEntityRef> applied;
    std::vector<CloudEntityRef> waiting;
  };
  const Case cases[] = {
      {1, refs({{"note", "n-1b"}}), refs({{"note", "n-1a"}})},
      {8, refs({{"note", "n-8b"}, {"note", "n-8a"}}), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.passes);
    exec("DELETE FROM ck_remote");
    const std::string prefix = "n-" + std::to_string(c.passes);
    putNote(notePayload(prefix + "a", "# A\n"));
    putNote(notePayload(prefix + "b", "# B\n"));
    CloudReconciler::Options options;
    options.coordinator = std::make_shared<DecliningOnceCoordinator>();
    const CloudApplyReport report = reconciler(std::move(options)).reconcile(c.passes);
    EXPECT_EQ(report.applied, c.applied);
    EXPECT_EQ(report.waitingForDependency, c.waiting);
    EXPECT_EQ(
        scalar<std::string>("SELECT waitingFor FROM ck_remote WHERE entityId=?", prefix + "a"),
        c.waiting.empty() ? std::nullopt : std::optional<std::string>("dependency"));
  }
}

TEST_F(ReconcilerTest, LockedNoteWaitsWhileAStoredKeyBundleWaitsForTheUnlock) {
  setNotesPassword();
  // A key bundle held back, still waiting for the person to unlock.
  const CloudRemoteVersion bundle = put(versionOf("keyBundle", "m-bundle", "sealed"));
  db_.write([&](Connection& c) {
    cloudStore_.quarantineRecord(c, std::nullopt, {bundle.recordName, "payload:invalid", 1, "{}"},
                                 {});
  });
  for (const bool waiting : {true, false}) {
    SCOPED_TRACE(waiting);
    exec("UPDATE ck_remote SET waitingFor=? WHERE entityType='keyBundle'",
         waiting ? std::optional<std::string>("unlock") : std::nullopt);
    const std::string id = waiting ? "n-waits" : "n-goes";
    putNote(lockedPayload(id, "# Secret\n", *notesKey_));
    CloudReconciler::Options options;
    options.noteAccess = [&] { return access_; };
    const CloudApplyReport report = reconciler(std::move(options)).reconcile(1);
    EXPECT_EQ(report.waitingForUnlock,
              waiting ? refs({{"note", id.c_str()}}) : std::vector<CloudEntityRef>{});
    EXPECT_EQ(report.applied,
              waiting ? std::vector<CloudEntityRef>{} : refs({{"note", id.c_str()}}));
    exec("DELETE FROM ck_remote WHERE entityType='note'");
  }
}

TEST_F(ReconcilerTest, PreconditionPassesOnlyForAnUnmovedPair) {
  const CloudEntityRef entity{"note", "n-1"};
  const CloudBasePair pair{entity, "sys", "anc", 3, kInc, {}, {"s"}};
  const CloudReconciler::PairToken token{"sys", 3, kInc, "anc"};
  struct Case {
    const char* name;
    std::optional<CloudBasePair> stored;
    std::optional<CloudReconciler::PairToken> token;
    bool passes;
  };
  CloudBasePair newer = pair;
  newer.ver = 4;
  CloudBasePair otherAncestor = pair;
  otherAncestor.ancestor = "anc2";
  const Case cases[] = {
      {"no pair, no token", std::nullopt, std::nullopt, true},
      {"unchanged", pair, token, true},
      {"newer ver", newer, token, false},
      {"only the ancestor changed", otherAncestor, token, false},
      {"pair appeared", pair, std::nullopt, false},
      {"pair gone", std::nullopt, token, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM ck_record");
    if (c.stored) putPair(*c.stored);
    db_.read([&](Connection& conn) {
      if (c.passes) {
        EXPECT_NO_THROW(CloudReconciler::precondition(conn, entity, c.token));
      } else {
        const auto error =
            errorOf<CloudApplyRetry>([&] { CloudReconciler::precondition(conn, entity, c.token); });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->reason(), "pair-moved");
      }
    });
  }
}

TEST_F(ReconcilerTest, ProtectedLibraryConvertsOnlyWithSyncOffAndNoLockedNoteInTheCloud) {
  const auto check = [&]() -> std::string {
    try {
      db_.read([](Connection& c) { CloudReconciler::requireUnpublishedProtectedLibrary(c); });
      return "ok";
    } catch (const CloudVaultConversionError&) {
      return "syncMustBeOff";
    } catch (const SyncNotePasswordError&) {
      return "differentVaults";
    }
  };
  EXPECT_EQ(check(), "syncMustBeOff") << "sync on, no note locked";
  exec("UPDATE sync_control SET enabled=0 WHERE id=1");
  insert("n-1", "# Locked\n");
  lock("n-1");
  EXPECT_EQ(check(), "ok");
  const char* traces[] = {
      "INSERT INTO ck_record(entityType,entityId,systemFields,ancestor,ver,inc,supersededIncs,sids)"
      " VALUES('note','n-1',x'00',x'00',1,'i','[]','[]')",
      "INSERT INTO ck_missing(entityType,entityId,lastVer,lastInc,detectedAt,reason) "
      "VALUES('note','n-1',0,'',0,'gone')",
  };
  for (const char* trace : traces) {
    SCOPED_TRACE(trace);
    exec("DELETE FROM ck_record");
    exec("DELETE FROM ck_missing");
    exec(trace);
    EXPECT_EQ(check(), "differentVaults");
  }
  exec("DELETE FROM ck_missing");
  putNote(notePayload("n-1", "# Remote\n"));
  EXPECT_EQ(check(), "differentVaults") << "a stored remote version";
}

TEST_F(ReconcilerTest, SiblingsAnswerFromTheStoredVersionOrElseThePair) {
  const std::string id = "a-1";
  SyncAttachmentPayload stored;
  stored.id = id;
  stored.noteId = "n-1";
  stored.filename = "a.png";
  stored.blobHash = std::string(64, 'a');
  stored.fileHash = std::string(64, 'b');
  stored.cipherBytes = 100;
  const std::string sealed =
      sealer_.seal(makeSyncJSONEncoder().encode(toJSON(stored)), SyncEntityType::attachment, id);
  CloudRemoteVersion v = versionOf("attachment", id, sealed, 2);
  v.blobRefs = {stored.blobHash};
  put(v);
  putPair({v.entity, "sys", sealed, 1, kInc, {}, {"s-old"}});
  const CloudReconciler r = reconciler();

  auto pending = r.sibling(SyncEntityType::attachment, id);
  ASSERT_TRUE(pending);
  EXPECT_TRUE(pending->pending);
  EXPECT_EQ(pending->ver, 2);
  EXPECT_FALSE(pending->independent);

  // Quarantined: the settled form, not pending.
  db_.write([&](Connection& c) {
    cloudStore_.quarantineRecord(c, std::nullopt, {v.recordName, "payload:invalid", 1, "{}"}, {});
  });
  auto settled = r.sibling(SyncEntityType::attachment, id);
  ASSERT_TRUE(settled);
  EXPECT_FALSE(settled->pending);
  EXPECT_EQ(settled->ver, 1);
  EXPECT_EQ(settled->sid, "s-old");

  // A pinned payload file that is gone answers nothing, not the pair.
  exec("DELETE FROM ck_quarantine");
  exec(
      "UPDATE ck_remote SET sealed=NULL, sealedPath='e.attachment.a-1/cipherAsset-x', "
      "sealedSha256=?",
      std::string(64, 'c'));
  EXPECT_FALSE(r.sibling(SyncEntityType::attachment, id));
}

TEST_F(ReconcilerTest, ConsumingAMovedSiblingFailsAndLeavesNothing) {
  const std::string id = "a-1";
  CloudRemoteVersion v = versionOf("attachment", id, "sealed-a", 2);
  put(v);
  CloudSibling sibling{
      SyncRemoteValue{SyncRemoteValue::Deleted{}}, kInc, 2, v.sid, "sealed-a", false, true, false};
  PathBox box;
  db_.write([&](Connection& c) { CloudReconciler::consumeSiblings(c, {}, box); });
  EXPECT_EQ(remoteRows(), 1);

  CloudSibling stale = sibling;
  stale.ver = 1;
  const auto error = errorOf<CloudApplyRetry>([&] {
    db_.write([&](Connection& c) { CloudReconciler::consumeSiblings(c, {{id, stale}}, box); });
  });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->reason(), "attachment-moved");
  EXPECT_EQ(remoteRows(), 1);

  db_.write([&](Connection& c) { CloudReconciler::consumeSiblings(c, {{id, sibling}}, box); });
  EXPECT_EQ(remoteRows(), 0);
  const auto pair = cloudStore_.basePair(v.entity);
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->ancestor, "sealed-a");
}

TEST_F(ReconcilerTest, ParentHistoryStillCurrentMatchesThePair) {
  const std::string ancestor =
      seal(SyncEntityType::note, "n-1", toJSON(notePayload("n-1", "# A\n")));
  const CloudReconciler r = reconciler();
  const auto current = [&](const std::optional<CloudSibling>& s) {
    return db_.read(
        [&](Connection& c) { return CloudReconciler::parentHistoryStillCurrent(c, "n-1", s); });
  };
  EXPECT_FALSE(r.parentHistory("n-1"));
  EXPECT_TRUE(current(std::nullopt));
  putPair({{"note", "n-1"}, "sys", ancestor, 3, kInc, {}, {"s-3", "s-2"}});
  const auto history = r.parentHistory("n-1");
  ASSERT_TRUE(history);
  EXPECT_EQ(history->sid, "s-3");
  EXPECT_FALSE(history->privacyUnknown);
  EXPECT_TRUE(current(history));
  EXPECT_FALSE(current(std::nullopt));
  putPair({{"note", "n-1"}, "sys", "not sealed", 4, kInc, {}, {}});
  const auto unknown = r.parentHistory("n-1");
  ASSERT_TRUE(unknown);
  EXPECT_TRUE(unknown->privacyUnknown);
  EXPECT_FALSE(current(history));
}

TEST_F(ReconcilerTest, LocalBlobTransportServesOnlyBlobsKeptInFiles) {
  const std::string content = "blob bytes";
  const std::string hash = hexDigest(sha256(content));
  const std::string name = "SyncBlobs/" + newUUIDText() + ".mch";
  const std::filesystem::path file = paths_.root / name;
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << content;
  exec("INSERT INTO sync_blob_state(hash,localPath,byteSize) VALUES(?,?,?)", hash, name,
       static_cast<std::int64_t>(content.size()));
  const std::string inlineHash(64, 'd');
  exec("INSERT INTO sync_blob_state(hash,localPath,byteSize,data) VALUES(?,NULL,3,x'010203')",
       inlineHash);

  CloudLocalBlobTransport transport(db_, paths_);
  EXPECT_NO_THROW(transport.upload({hash, "anything"}));
  EXPECT_EQ(std::filesystem::canonical(transport.download(hash)), std::filesystem::canonical(file));
  for (const std::string& missing : {inlineHash, std::string(64, 'e')}) {
    SCOPED_TRACE(missing);
    EXPECT_EQ(kindOf<SyncProtocolError>([&] { transport.download(missing); }),
              SyncProtocolError::Kind::invalidPayload);
  }
}

}  // namespace
}  // namespace kivo::test
