/*
 * Feeds pulled settings, tag preferences and import links to the materializer and checks the
 * tables it leaves behind. The shadow holds the version last taken and decides whether a pulled
 * one is new, while the binding in sync_entity_state leads from the service's id to the local row.
 * A settled entity leaves the inbox; one that waits or fails keeps its row there for another try.
 * Dirty and outbox rows stand for local changes, which a pulled version must not silently
 * overwrite.
 */
#include <gtest/gtest.h>

#include "sync/sync_inbox.h"
#include "sync/sync_queue_error.h"
#include "syncapply/apply_fixture.h"
#include "test_support/error_of.h"

namespace kivo {
namespace {

using test::ApplyTest;

// The first two methods are public because the step hook calls them through a SyncMaterializerTest
// pointer, which protected access from a derived test class would not allow.
class SyncMaterializerTest : public ApplyTest {
 public:
  // Another writer takes a version of the setting `m-setting`.
  void takeElsewhere(const SyncEntity& entity) {
    // Inserts the shadow or replaces the one there, so the hook can call this at every read
    // without failing on a duplicate key.
    exec(
        "INSERT INTO sync_shadow(entityType,entityId,serverRevision,sequence,wireEntity) "
        "VALUES('setting','m-setting',?,?,?) ON CONFLICT(entityType,entityId) DO UPDATE SET "
        "serverRevision=excluded.serverRevision,sequence=excluded.sequence,"
        "wireEntity=excluded.wireEntity",
        entity.revision, entity.sequence, wire(entity));
  }
  // The revision doubles as the sequence, so each number gives a distinct version. The value
  // differs from the pulled "true", which would show if the wrong one were stored.
  SyncEntity olderSetting(std::int64_t revision) const {
    return settingEntity(setting("autocomplete", "false"), revision, revision);
  }

 protected:
  // Empty when the setting has no row. EXPECT_FALSE on the result therefore checks that the row is
  // absent, not that its value is "false".
  std::optional<std::string> settingValue(const std::string& key) {
    return scalar<std::string>("SELECT value FROM setting WHERE key=?", key);
  }
};

TEST_F(SyncMaterializerTest, AppliedSettingIsWrittenBoundAndShadowedWithTheFlagDown) {
  const SyncEntity entity = settingEntity(setting("hideMarkdown", "true"), 1, 7);
  inboxRow(entity);
  EXPECT_EQ(materializer_.apply(entity), SyncApplyResult::applied);
  EXPECT_EQ(settingValue("hideMarkdown"), "true");
  EXPECT_EQ(scalar<std::int64_t>("SELECT applying FROM sync_control"), 0);
  EXPECT_EQ(scalar<Bytes>("SELECT wireEntity FROM sync_shadow WHERE entityType='setting' AND "
                          "entityId='m-setting' AND serverRevision=1 AND sequence=7"),
            wire(entity));
  // The binding maps the service's id to the setting's key. A later deletion carries only that id
  // and finds the row through it.
  EXPECT_EQ(scalar<std::string>("SELECT localId FROM sync_entity_state WHERE entityId='m-setting' "
                                "AND serverRevision=1"),
            "hideMarkdown");
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_inbox"), 0);
  // Written with the triggers off: nothing travels back.
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_dirty"), 0);
}

// The shadow stands at revision 3, sequence 9. Revision 2 is older and settles; revision 3 with
// sequence 9 is the same entity and settles; revision 3 with sequence 10 contradicts the shadow
// and throws, leaving its inbox row.
TEST_F(SyncMaterializerTest, ShadowDecidesUnchangedOrCollision) {
  const SyncEntity newer = settingEntity(setting("hideMarkdown", "true"), 3, 9);
  ASSERT_EQ(materializer_.apply(newer), SyncApplyResult::applied);

  // An older revision and the very same entity settle without writing; their rows go.
  const SyncEntity older = settingEntity(setting("hideMarkdown", "false"), 2, 8);
  inboxRow(older);
  EXPECT_EQ(materializer_.apply(older), SyncApplyResult::unchanged);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_inbox"), 0);
  inboxRow(newer);
  EXPECT_EQ(materializer_.apply(newer), SyncApplyResult::unchanged);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_inbox"), 0);
  EXPECT_EQ(settingValue("hideMarkdown"), "true");

  // The same revision under another sequence is another entity: nothing is deleted.
  SyncEntity other = newer;
  other.sequence = 10;
  inboxRow(other);
  EXPECT_EQ(test::errorOf<SyncInboxError>([&] { materializer_.apply(other); })->kind(),
            SyncInboxError::Kind::sequenceCollision);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_inbox"), 1);
}

TEST_F(SyncMaterializerTest, PendingUploadWaitsUntilTheRefusalComesBack) {
  // A local mutation of the same setting is still on its way, so the pulled version may not be
  // written yet.
  exec(
      "INSERT INTO sync_outbox(mutationId,entityType,localId,generation,wireMutation) "
      "VALUES('m-local','setting','showNoteCounts',1,x'7b7d')");
  const SyncEntity entity = settingEntity(setting("showNoteCounts", "true"), 1, 4);
  inboxRow(entity);
  EXPECT_EQ(materializer_.apply(entity), SyncApplyResult::waitingForUpload);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_inbox"), 1);
  EXPECT_FALSE(settingValue("showNoteCounts"));

  // The second argument names the local mutation the service refused. That ends the wait: the
  // outbox row goes and the pulled value is written.
  EXPECT_EQ(materializer_.apply(entity, std::string("m-local")), SyncApplyResult::applied);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_outbox"), 0);
  EXPECT_EQ(settingValue("showNoteCounts"), "true");
}

TEST_F(SyncMaterializerTest, RefusalConfirmedOnlyForAnOutboxRowOfTheSameEntity) {
  const SyncEntity entity = settingEntity(setting("showNoteCounts", "true"), 2, 5);
  ASSERT_EQ(materializer_.apply(entity), SyncApplyResult::applied);
  // Queues m-local with a chosen entity id inside the stored mutation, while the row's localId
  // stays the same. The refusal must therefore be matched by the entity in the mutation, not by
  // the local id.
  const auto queue = [&](const std::string& entityId) {
    const std::string json = SyncMutation::make("m-local", SyncEntityType::setting, entityId, 1,
                                                false, "AA", std::nullopt, {})
                                 .toJSON()
                                 .dump();
    exec(
        "INSERT INTO sync_outbox(mutationId,entityType,localId,generation,wireMutation) "
        "VALUES('m-local','setting','showNoteCounts',1,?)",
        Bytes(json.begin(), json.end()));
  };
  queue("m-other");
  inboxRow(entity);
  EXPECT_EQ(test::errorOf<SyncQueueError>([&] {
              materializer_.apply(entity, std::string("m-local"));
            })->kind(),
            SyncQueueError::Kind::invalidReceipt);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_inbox"), 1);
  // The next row reuses the mutation id m-local, so the first one has to go before it.
  exec("DELETE FROM sync_outbox");
  queue("m-setting");
  // The shadow already holds this entity, so no value is written, yet the confirmed refusal still
  // clears the outbox and inbox rows.
  EXPECT_EQ(materializer_.apply(entity, std::string("m-local")), SyncApplyResult::unchanged);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_outbox") + count("SELECT COUNT(*) FROM sync_inbox"),
            0);
}

TEST_F(SyncMaterializerTest, DirtySettingKeepsItsLocalValueButCountsAsApplied) {
  exec("INSERT INTO setting(key,value) VALUES('autocomplete','false')");
  // Replaces rather than inserts, as the setting written above may already have queued a dirty row
  // of its own.
  exec("INSERT OR REPLACE INTO sync_dirty(entityType,localId) VALUES('setting','autocomplete')");
  EXPECT_EQ(materializer_.apply(settingEntity(setting("autocomplete", "true"), 1, 3)),
            SyncApplyResult::applied);
  EXPECT_EQ(settingValue("autocomplete"), "false");
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_dirty"), 1);
  // The shadow moves on to the pulled version although the value did not, so the service's state
  // is recorded while the local edit still waits to be sent.
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_shadow"), 1);
}

TEST_F(SyncMaterializerTest, DeletionsClearTheirRows) {
  ASSERT_EQ(materializer_.apply(settingEntity(setting("autocomplete", "true"), 1, 1)),
            SyncApplyResult::applied);
  // The deletion names m-setting but not the key; the binding from the first apply leads to the
  // autocomplete row.
  EXPECT_EQ(materializer_.apply(remote_.tombstone(SyncEntityType::setting, "m-setting", 2, 2)),
            SyncApplyResult::applied);
  EXPECT_FALSE(settingValue("autocomplete"));
  // A deletion never bound here writes only the bookkeeping.
  EXPECT_EQ(materializer_.apply(remote_.tombstone(SyncEntityType::setting, "m-never", 4, 3)),
            SyncApplyResult::applied);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_entity_state WHERE entityId='m-never'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_shadow WHERE entityId='m-never'"), 1);
}

TEST_F(SyncMaterializerTest, AccountAndShadowAreCheckedAgainInsideTheWrite) {
  const SyncEntity entity = settingEntity(setting("autocomplete", "true"), 2, 1);
  exec("UPDATE sync_control SET accountId='acct-2'");
  EXPECT_EQ(test::errorOf<SyncQueueError>([&] { materializer_.apply(entity); })->kind(),
            SyncQueueError::Kind::accountMismatch);
  // Puts the fixture's account back, otherwise the next check would stop at the account again and
  // never reach the shadow.
  exec("UPDATE sync_control SET accountId=?", std::string(test::kApplyAccount));
  // A shadow written by another writer after the first read.
  const SyncEntity first = settingEntity(setting("autocomplete", "false"), 1, 1);
  const SyncRemoteValue value{setting("autocomplete", "true")};
  exec(
      "INSERT INTO sync_shadow(entityType,entityId,serverRevision,sequence,wireEntity) "
      "VALUES('setting','m-setting',1,1,?)",
      wire(first));
  // Calls the commit step directly, as if the first read had found no shadow, while the table now
  // holds revision 1. The mismatch must stop the write even though revision 2 is newer.
  EXPECT_EQ(test::errorOf<SyncApplyError>([&] {
              materializer_.commitSimpleEntity(entity, value, std::nullopt, std::nullopt,
                                               std::nullopt, nullptr);
            })->kind(),
            SyncApplyError::Kind::changedDuringDownload);
  // The flag has to be down after a failure too, since the triggers that queue local changes are
  // off while it is up.
  EXPECT_EQ(scalar<std::int64_t>("SELECT applying FROM sync_control"), 0);
  EXPECT_FALSE(settingValue("autocomplete"));
}

// Another writer that takes a version of the setting while a pulled one is being read, on the
// first `times` reads.
struct ShadowWriter {
  SyncMaterializerTest* test = nullptr;
  // The hook stops writing once wrote reaches this number.
  int times = 0;
  int wrote = 0;
};
// The hook lambda captures nothing, so it reaches its state through this global.
ShadowWriter shadowWriter;

TEST_F(SyncMaterializerTest, AnItemThatChangesWhileItIsReadStartsOverOrWaitsForTheNextPass) {
  struct Case {
    const char* name;
    int changes;
    SyncApplyResult result;
    std::optional<std::string> value;
    std::int64_t inbox;
  };
  // With one change the first try fails and a repeat finds the shadow steady. With 1000 every try
  // meets a new shadow, so apply gives up for now and keeps the inbox row.
  const Case cases[] = {
      {"changed once", 1, SyncApplyResult::applied, "true", 0},
      {"changed at every try", 1000, SyncApplyResult::waitingForDependencies, std::nullopt, 1},
  };
  // The hook is static and outlives the test. Clearing it in a destructor covers every way out of
  // the body, so that no later test runs a hook holding a pointer to this fixture.
  const struct Unhook {
    ~Unhook() { SyncMaterializer::setStepHook(nullptr); }
  } unhook;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this reset the second case would find the shadow of the first at revision 100 and
    // settle as unchanged.
    exec("DELETE FROM sync_shadow");
    exec("DELETE FROM sync_inbox");
    exec("DELETE FROM setting WHERE key='autocomplete'");
    shadowWriter = {this, c.changes, 0};
    SyncMaterializer::setStepHook([](const char* step, const std::string&) {
      ShadowWriter& w = shadowWriter;
      // Other steps pass untouched: the change has to fall between the read and the write that
      // checks it.
      if (std::string_view(step) != "read" || w.wrote == w.times) return;
      ++w.wrote;
      // Each an older version than the one pulled, and another one each time.
      w.test->takeElsewhere(w.test->olderSetting(w.wrote));
    });
    // Revision 100 has to stay above the number of reads apply makes, because the hook writes
    // revisions 1, 2, 3 and so on, and these must remain older.
    const SyncEntity pulled = settingEntity(setting("autocomplete", "true"), 100, 100);
    inboxRow(pulled);
    EXPECT_EQ(materializer_.apply(pulled), c.result);
    EXPECT_EQ(settingValue("autocomplete"), c.value);
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_inbox"), c.inbox);
    EXPECT_EQ(scalar<std::int64_t>("SELECT applying FROM sync_control"), 0);
  }
}

// ---- tag preferences

class TagPreferenceApplyTest : public ApplyTest {
 protected:
  // Each tag is sent with a star icon, pinned and at sort index 4, the values the queries below
  // look for.
  SyncEntity tag(const std::string& id, const std::string& path, std::int64_t revision,
                 std::int64_t sequence) {
    return remote_.entity(SyncEntityType::tagPreference, id,
                          toJSON(SyncTagPreferencePayload{1, path, "star", true, 4}), revision,
                          sequence);
  }
};

TEST_F(TagPreferenceApplyTest, PathThatDiffersInCaseAndCompositionUpdatesTheExistingTag) {
  // "Café/Résumé" with precomposed letters, pulled as "CAFE\u0301/re\u0301sume\u0301".
  exec("INSERT INTO tag(id,pathKey,displayPath) VALUES('t-1',?,?)",
       SyncMaterializer::tagPathKey("Caf\u00e9/R\u00e9sum\u00e9"),
       std::string("Caf\u00e9/R\u00e9sum\u00e9"));
  exec("DELETE FROM sync_dirty");
  const std::string remotePath = "CAFE\u0301/re\u0301sume\u0301";
  ASSERT_EQ(materializer_.apply(tag("m-tag", remotePath, 1, 1)), SyncApplyResult::applied);
  EXPECT_EQ(count("SELECT COUNT(*) FROM tag"), 1);
  // The row keeps its id t-1 but takes over the pulled spelling, byte for byte.
  EXPECT_EQ(scalar<std::string>("SELECT displayPath FROM tag WHERE id='t-1' AND iconName='star' "
                                "AND isPinned=1 AND sortIndex=4"),
            remotePath);
  EXPECT_EQ(scalar<std::string>("SELECT localId FROM sync_entity_state WHERE entityId='m-tag'"),
            "t-1");

  // Deleting a preference does not delete the tag: the row stays and only icon, pin and sort index
  // are reset.
  ASSERT_EQ(materializer_.apply(remote_.tombstone(SyncEntityType::tagPreference, "m-tag", 2, 2)),
            SyncApplyResult::applied);
  EXPECT_EQ(count("SELECT COUNT(*) FROM tag WHERE id='t-1' AND iconName IS NULL AND isPinned=0 "
                  "AND sortIndex IS NULL"),
            1);
}

TEST_F(TagPreferenceApplyTest, NewPathCreatesATagAndAFoldedTwinCollides) {
  ASSERT_EQ(materializer_.apply(tag("m-a", "Work", 1, 1)), SyncApplyResult::applied);
  EXPECT_EQ(count("SELECT COUNT(*) FROM tag WHERE displayPath='Work'"), 1);
  // Another entity whose path folds to the same key is bound elsewhere: nothing is written.
  EXPECT_EQ(
      test::errorOf<SyncApplyError>([&] { materializer_.apply(tag("m-b", "WORK", 1, 2)); })->kind(),
      SyncApplyError::Kind::identityCollision);
  EXPECT_EQ(count("SELECT COUNT(*) FROM tag WHERE displayPath='Work'"), 1);
  // The one shadow is that of m-a; the refused entity left none.
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_shadow"), 1);
}

// ---- import links

TEST_F(SyncMaterializerTest, ImportLinkWaitsForItsNoteAndLandsOnceItExists) {
  // The time is in milliseconds: 1,700,000,000,000 is 2023-11-14 22:13:20 UTC, the text looked for
  // below.
  const SyncExternalRefPayload link{1,   "bear", "item-7",     "n-remote",  1'700'000'000'000,
                                    "h", "t",    std::nullopt, std::nullopt};
  const SyncEntity entity =
      remote_.entity(SyncEntityType::externalRef, "m-ref", toJSON(link), 1, 1);
  inboxRow(entity);
  EXPECT_EQ(materializer_.apply(entity), SyncApplyResult::waitingForDependencies);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_inbox") + count("SELECT COUNT(*) FROM external_ref"),
            1);

  // Supplies the note the link points at, after which the same entity can be applied again from
  // its kept inbox row.
  insert("n-remote", "# Imported");
  EXPECT_EQ(materializer_.apply(entity), SyncApplyResult::applied);
  EXPECT_EQ(
      scalar<std::string>("SELECT noteId FROM external_ref WHERE source='bear' AND "
                          "externalId='item-7' AND lastSeenModified='2023-11-14 22:13:20.000'"),
      "n-remote");
  // A link is identified by source and external id together, so its local id is a JSON array of
  // the two.
  EXPECT_EQ(scalar<std::string>("SELECT localId FROM sync_entity_state WHERE entityId='m-ref'"),
            "[\"bear\",\"item-7\"]");

  ASSERT_EQ(materializer_.apply(remote_.tombstone(SyncEntityType::externalRef, "m-ref", 2, 2)),
            SyncApplyResult::applied);
  EXPECT_EQ(count("SELECT COUNT(*) FROM external_ref"), 0);
}

}  // namespace
}  // namespace kivo
