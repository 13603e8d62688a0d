#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "cloudapply/cloud_apply_fixture.h"
#include "crypto/crypto_error.h"
#include "privacy/locked_note_payload.h"
#include "test_support/error_of.h"

namespace kivo {
namespace {

namespace fs = std::filesystem;
using test::entityInput;
using test::notePayload;

class CloudEntityApplyTest : public test::CloudApplyTest {
 protected:
  CloudApplyOutcome applyChecked(const CloudApplyInput& in) {
    const CloudApplyOutcome outcome = apply(in);
    EXPECT_EQ(scalar<std::int64_t>("SELECT applying FROM sync_control WHERE id=1"), 0);
    return outcome;
  }
  static CloudApplyInput settingInput(const std::string& value) {
    return entityInput(SyncEntityType::setting, "e-setting",
                       {SyncSettingPayload{1, "hideMarkdown", value}});
  }
  std::optional<std::string> storedSetting() {
    return scalar<std::string>("SELECT value FROM setting WHERE key='hideMarkdown'");
  }
  // A notes password with one locked note, "n-locked".
  void lockedLibrary() {
    setNotesPassword();
    CloudApplyInput in =
        input("n-locked", value(test::lockedPayload("n-locked", "# Secret\n", *notesKey_)));
    ASSERT_EQ(apply(in), CloudApplyOutcome::applied());
  }
  std::string storedEnvelope() {
    const auto bytes = scalar<Bytes>("SELECT envelope FROM crypto_envelope WHERE id=1");
    return bytes ? std::string(bytes->begin(), bytes->end()) : "";
  }
  std::size_t backups() {
    std::size_t n = 0;
    if (fs::exists(paths_.backupsURL()))
      for ([[maybe_unused]] const auto& entry : fs::directory_iterator(paths_.backupsURL())) ++n;
    return n;
  }
};

TEST_F(CloudEntityApplyTest, SettingAppliedUnlessTheLocalValueWaitsToBeSent) {
  ASSERT_TRUE(SyncSettingPayload::syncedKeys().contains("hideMarkdown"));
  EXPECT_EQ(applyChecked(settingInput("true")), CloudApplyOutcome::applied());
  EXPECT_EQ(storedSetting(), "true");
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_entity_state WHERE entityType='setting' AND "
                  "localId='hideMarkdown' AND entityId='e-setting'"),
            1);
  EXPECT_EQ(dirtyRows("setting", "hideMarkdown"), 0);

  // A pending local change wins; with the independent flag a differing value is sent again.
  exec("INSERT INTO sync_dirty(entityType,localId) VALUES('setting','hideMarkdown')");
  EXPECT_EQ(applyChecked(settingInput("false")), CloudApplyOutcome::applied());
  EXPECT_EQ(storedSetting(), "true");
  exec("DELETE FROM sync_dirty");
  CloudApplyInput independent = settingInput("false");
  independent.independent = true;
  EXPECT_EQ(applyChecked(independent), CloudApplyOutcome::applied());
  EXPECT_EQ(storedSetting(), "true");
  EXPECT_EQ(dirtyRows("setting", "hideMarkdown"), 1);
}

TEST_F(CloudEntityApplyTest, RemoteDeletionOfTheEnvelopeKeepsItWhileNotesAreLocked) {
  lockedLibrary();
  const std::string envelope = storedEnvelope();
  EXPECT_EQ(applyChecked(entityInput(SyncEntityType::keyBundle, "lock-vault", deleted())),
            CloudApplyOutcome::applied());
  EXPECT_EQ(storedEnvelope(), envelope);
  EXPECT_EQ(scalar<bool>("SELECT tombstone FROM sync_dirty WHERE entityType='keyBundle' AND "
                         "localId='lock-vault'"),
            false);
}

TEST_F(CloudEntityApplyTest, NewNotesKeyIsFollowedOnlyWithTheRightPasswordAfterOneBackup) {
  lockedLibrary();
  const std::string before = storedEnvelope();
  auto [envelope, newKey] =
      CryptoEnvelope::create("other words", CryptoEnvelope::minimumIterations);
  const std::string remote = envelope.encode();
  CloudApplyInput in =
      entityInput(SyncEntityType::keyBundle, "lock-vault", {SyncRemoteValue::LockEnvelope{remote}});
  in.noteAccess = access_;

  // Without a password there is no proof: the change waits for the person.
  EXPECT_EQ(applyChecked(in), CloudApplyOutcome::waitingForUnlock());
  in.remoteNotePassword = "wrong words";
  EXPECT_TRUE(test::errorOf<CryptoError>([&] { apply(in); }));
  EXPECT_EQ(backups(), 0u);
  EXPECT_EQ(storedEnvelope(), before);
  EXPECT_EQ(openedText("n-locked"), "# Secret\n");

  in.remoteNotePassword = "other words";
  EXPECT_EQ(applyChecked(in), CloudApplyOutcome::passwordChanged());
  EXPECT_EQ(backups(), 1u);
  EXPECT_EQ(storedEnvelope(), remote);
  const auto row = db_.read([](Connection& c) { return Note::fetchOne(c, "n-locked"); });
  ASSERT_TRUE(row);
  EXPECT_EQ(LockedNotePayload::open(*row, newKey).text, "# Secret\n");
}

// ---- one item imported on both sides

class CloudIdentityMergeTest : public CloudEntityApplyTest {
 protected:
  // "n-remote" arrived from the cloud; "n-local" was imported here from the same item and
  // never published.
  void importedTwice(const std::string& localText) {
    ASSERT_EQ(
        apply(input("n-remote", value(notePayload("n-remote", "# Recipe\n")), std::nullopt, 1)),
        CloudApplyOutcome::applied());
    ASSERT_EQ(apply(input("n-local", value(notePayload("n-local", localText)), std::nullopt, 1)),
              CloudApplyOutcome::applied());
    exec("DELETE FROM sync_entity_state WHERE localId='n-local'");
    exec("INSERT INTO external_ref(source,externalId,noteId) VALUES('bear','item-1','n-local')");
    exec(
        "INSERT INTO note_ui_state(noteId,foldState,selection,scrollTop) "
        "VALUES('n-local','[]','{}',12)");
    exec(
        "INSERT INTO backup_catalog(id,filename,createdAt,plaintextNoteIds) "
        "VALUES('b-1','one.morvelin-backup','2026-01-01 00:00:00.000','[\"n-local\"]')");
  }
  CloudApplyInput reference() {
    SyncExternalRefPayload ref;
    ref.source = "bear";
    ref.externalId = "item-1";
    ref.noteId = "n-remote";
    CloudApplyInput in = entityInput(SyncEntityType::externalRef, "e-ref", {ref});
    in.isUnpublishedNote = [](Connection&, const std::string&) { return true; };
    return in;
  }
};

TEST_F(CloudIdentityMergeTest, UntouchedDuplicateBeforeSyncIsMergedIntoTheRemoteNote) {
  exec("UPDATE sync_control SET enabled=0 WHERE id=1");
  importedTwice("# Recipe\n");
  EXPECT_EQ(applyChecked(reference()), CloudApplyOutcome::applied());
  EXPECT_EQ(count("SELECT COUNT(*) FROM note WHERE id='n-local'"), 0);
  EXPECT_EQ(scalar<std::string>("SELECT noteId FROM external_ref WHERE externalId='item-1'"),
            "n-remote");
  EXPECT_EQ(scalar<double>("SELECT scrollTop FROM note_ui_state WHERE noteId='n-remote'"), 12);
  EXPECT_EQ(scalar<std::string>("SELECT plaintextNoteIds FROM backup_catalog WHERE id='b-1'"),
            "[\"n-local\",\"n-remote\"]");
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_import_cleanup"), 0);
}

TEST_F(CloudIdentityMergeTest, DifferentOrSyncedDuplicateBecomesAConflictCopy) {
  struct Case {
    const char* name;
    bool enabled;
    const char* localText;
    const char* owner;
  };
  for (const Case& k : {Case{"edited before sync", false, "# Recipe\n\nMore salt.\n", "n-remote"},
                        Case{"sync already on", true, "# Recipe\n", "n-local"}}) {
    SCOPED_TRACE(k.name);
    exec("DELETE FROM note");
    exec("DELETE FROM external_ref");
    exec("DELETE FROM backup_catalog");
    exec("DELETE FROM sync_dirty");
    exec("DELETE FROM sync_entity_state");
    exec("UPDATE sync_control SET enabled=? WHERE id=1", k.enabled);
    importedTwice(k.localText);
    EXPECT_EQ(applyChecked(reference()), CloudApplyOutcome::applied());
    EXPECT_EQ(count("SELECT COUNT(*) FROM note"), 2);
    EXPECT_EQ(
        scalar<std::string>("SELECT originalNoteId FROM sync_conflict WHERE noteId='n-local'"),
        "n-remote");
    EXPECT_EQ(dirtyRows("note", "n-local"), 1);
    EXPECT_EQ(scalar<std::string>("SELECT noteId FROM external_ref WHERE externalId='item-1'"),
              k.owner);
  }
}

}  // namespace
}  // namespace kivo
