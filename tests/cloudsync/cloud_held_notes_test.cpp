// A note whose record in the shared folder was tampered with is held on this computer: its edits
// do not leave and the record is never applied. The person may send this computer's version
// over the record, or keep this computer's text as a note of its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <tuple>
#include <vector>

#include "clouddb/cloud_held_notes.h"
#include "cloudsync/cloud_sync_fixture.h"
#include "foundation/base64.h"

namespace kivo {
namespace {

using Kind = CloudSyncState::Kind;
constexpr const char* kZone = "KivoNotes";

class CloudHeldNotesTest : public test::CoordinatorTest {
 protected:
  std::string recordNameOf(const std::string& noteId) {
    return "e.note." + scalar<std::string>("SELECT entityId FROM sync_entity_state WHERE "
                                           "entityType='note' AND localId=?",
                                           noteId)
                           .value_or("?");
  }

  LocalCloudRecord inCloud(const std::string& name) {
    return cloud_.records(kZone, {name}).at(name);
  }

  // As someone with the folder would: one byte of the sealed payload flipped (another one each
  // time, so that no tamper undoes the one before), the version number left as it was, and the
  // record saved over its own tag.
  void tamper(const std::string& name) {
    LocalCloudRecord record = inCloud(name);
    nlohmann::json fields = nlohmann::json::parse(record.fields);
    std::string sealed = *base64Decode(fields["cipher"]["bytes"]["_0"].get<std::string>());
    const std::size_t at = (sealed.size() / 2 + tampers_++) % sealed.size();
    sealed[at] = static_cast<char>(sealed[at] ^ 0x01);
    fields["cipher"]["bytes"]["_0"] = base64Encode(sealed);
    const auto results = cloud_.write(
        {{kZone, name, record.type, fields.dump(), record.assets, record.tag}}, 0);
    ASSERT_EQ(results.size(), 1u);
    ASSERT_EQ(results[0].kind, LocalCloudWriteResult::Kind::saved);
  }

  std::size_t tampers_ = 0;

  std::string textIn(const test::OtherLibrary& other, const std::string& noteId) {
    return test::scalar<std::string>(other.database(), "SELECT text FROM note WHERE id=?", noteId)
        .value_or("<none>");
  }

  // Both computers synced with "n1", the record then tampered with and the note edited here:
  // each computer holds the record, and the edit stays here.
  std::string heldScene(test::OtherLibrary& other) {
    insert("n1", "Shopping\nmilk");
    EXPECT_EQ(coordinator().start().kind(), Kind::upToDate);
    keychain_->synchronize();
    EXPECT_EQ(other.coordinator().switchOn(RecoveryChoice::acknowledgedRisk(), std::nullopt).kind(),
              Kind::upToDate);
    EXPECT_EQ(textIn(other, "n1"), "Shopping\nmilk");
    const std::string name = recordNameOf("n1");
    tamper(name);
    EXPECT_EQ(other.coordinator().syncNow(std::nullopt).kind(), Kind::itemsUnreadable);
    exec("UPDATE note SET text='Shopping\nmilk, eggs' WHERE id='n1'");
    const std::string tag = inCloud(name).tag;
    // Past the timer's cycles the edit stays here, held.
    for (int cycle = 0; cycle < 2; ++cycle)
      EXPECT_EQ(coordinator().syncNow(std::nullopt).kind(), Kind::itemsUnreadable);
    EXPECT_EQ(inCloud(name).tag, tag);
    EXPECT_EQ(text("n1"), "Shopping\nmilk, eggs") << "the tampered record is never applied";
    const std::vector<CloudHeldNote> held = coordinator().heldNotes();
    EXPECT_EQ(held.size(), 1u);
    if (!held.empty()) {
      EXPECT_EQ(held[0].recordName, name);
      EXPECT_EQ(held[0].noteId, "n1");
      EXPECT_EQ(held[0].title, "Shopping");
    }
    return name;
  }
};

TEST_F(CloudHeldNotesTest, ThisComputersVersionSentOverTheRecordReachesTheOtherComputer) {
  bindNewAccount();
  test::OtherLibrary other(cloud_, keychain_, "other.test");
  const std::string name = heldScene(other);

  ASSERT_EQ(coordinator().sendLocalVersion(name), CloudHeldChoice::done);
  EXPECT_EQ(coordinator().syncNow(std::nullopt).kind(), Kind::upToDate);
  EXPECT_TRUE(coordinator().heldNotes().empty());
  EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM ck_quarantine"), 0);
  EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM sync_dirty"), 0);

  // The other computer reads this version over the record it held, and so do later edits.
  EXPECT_EQ(other.coordinator().syncNow(std::nullopt).kind(), Kind::upToDate);
  EXPECT_EQ(textIn(other, "n1"), "Shopping\nmilk, eggs");
  exec("UPDATE note SET text='Shopping\nmilk, eggs, bread' WHERE id='n1'");
  EXPECT_EQ(coordinator().syncNow(std::nullopt).kind(), Kind::upToDate);
  EXPECT_EQ(other.coordinator().syncNow(std::nullopt).kind(), Kind::upToDate);
  EXPECT_EQ(textIn(other, "n1"), "Shopping\nmilk, eggs, bread");
}

// The record changed again under the chosen send: the send goes once more over the record met
// then; when that one changed again as well, the note is held again and nothing loops.
TEST_F(CloudHeldNotesTest, AChosenSendGoesOnceMoreOverARecordChangedAgainThenHolds) {
  bindNewAccount();
  test::OtherLibrary other(cloud_, keychain_, "other.test");
  const std::string name = heldScene(other);

  ASSERT_EQ(coordinator().sendLocalVersion(name), CloudHeldChoice::done);
  cloud_.beforeNextWrite([&] { tamper(name); });
  coordinator().syncNow(std::nullopt);
  EXPECT_EQ(coordinator().syncNow(std::nullopt).kind(), Kind::upToDate);
  EXPECT_EQ(other.coordinator().syncNow(std::nullopt).kind(), Kind::upToDate);
  EXPECT_EQ(textIn(other, "n1"), "Shopping\nmilk, eggs");

  exec("UPDATE note SET text='Shopping\nmilk, eggs, bread' WHERE id='n1'");
  tamper(name);
  EXPECT_EQ(coordinator().syncNow(std::nullopt).kind(), Kind::itemsUnreadable);
  ASSERT_EQ(coordinator().sendLocalVersion(name), CloudHeldChoice::done);
  cloud_.beforeNextWrite([&] {
    tamper(name);
    cloud_.beforeNextWrite([&] { tamper(name); });
  });
  coordinator().syncNow(std::nullopt);
  EXPECT_EQ(coordinator().syncNow(std::nullopt).kind(), Kind::itemsUnreadable);
  ASSERT_EQ(coordinator().heldNotes().size(), 1u);
  const std::int64_t writes = cloud_.callCount(InMemoryCloudDatabase::Operation::write);
  EXPECT_EQ(coordinator().syncNow(std::nullopt).kind(), Kind::itemsUnreadable);
  EXPECT_EQ(cloud_.callCount(InMemoryCloudDatabase::Operation::write), writes);
  EXPECT_EQ(text("n1"), "Shopping\nmilk, eggs, bread");
}

// The choice reaches the other computer through the sync itself: the separate note, and the
// original in the trash sent over the record, so both computers end alike with nothing held;
// the other computer's edit made while it held the note is kept as well.
TEST_F(CloudHeldNotesTest, TextKeptAsASeparateNoteAndTheOriginalsTrashingReachTheOtherComputer) {
  bindNewAccount();
  test::OtherLibrary other(cloud_, keychain_, "other.test");
  const std::string name = heldScene(other);
  other.database().write([](Connection& c) {
    c.execute("UPDATE note SET text='Shopping\nmilk\nbread' WHERE id='n1'");
  });
  EXPECT_EQ(other.coordinator().syncNow(std::nullopt).kind(), Kind::itemsUnreadable);
  const std::string tag = inCloud(name).tag;

  ASSERT_EQ(coordinator().keepAsSeparateNote(name), CloudHeldChoice::done);
  const std::string copy =
      scalar<std::string>("SELECT id FROM note WHERE id<>'n1' AND text=?", "Shopping\nmilk, eggs")
          .value_or("");
  ASSERT_FALSE(copy.empty());
  EXPECT_EQ(scalar<std::string>("SELECT location FROM note WHERE id='n1'"), "trash");
  EXPECT_EQ(coordinator().syncNow(std::nullopt).kind(), Kind::upToDate);
  EXPECT_TRUE(coordinator().heldNotes().empty());
  EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM ck_quarantine"), 0);
  EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM sync_dirty"), 0) << "nothing waits to go";
  EXPECT_NE(inCloud(name).tag, tag) << "the original's fate goes over the record";

  // The other computer reads it, holds nothing, and its own edit comes back here.
  EXPECT_EQ(other.coordinator().syncNow(std::nullopt).kind(), Kind::upToDate);
  EXPECT_EQ(coordinator().syncNow(std::nullopt).kind(), Kind::upToDate);
  EXPECT_TRUE(other.coordinator().heldNotes().empty());
  EXPECT_EQ(test::scalar<std::int64_t>(other.database(), "SELECT COUNT(*) FROM ck_quarantine"),
            0);
  EXPECT_EQ(textIn(other, copy), "Shopping\nmilk, eggs");
  const auto notesOf = [](const AppDatabase& database) {
    return database.read([](Connection& c) {
      std::vector<std::tuple<std::string, std::string, std::string>> notes;
      Statement rows = c.prepare("SELECT id, location, text FROM note ORDER BY id");
      while (rows.step())
        notes.emplace_back(rows.columnText(0), rows.columnText(1), rows.columnText(2));
      return notes;
    });
  };
  const auto here = notesOf(db_);
  EXPECT_EQ(here, notesOf(other.database())) << "both computers end with the same notes";
  const auto live = [&](const std::string& text) {
    return std::ranges::count_if(here, [&](const auto& note) {
      return std::get<1>(note) != "trash" && std::get<2>(note) == text;
    });
  };
  EXPECT_EQ(live("Shopping\nmilk, eggs"), 1) << "this computer's version, kept apart";
  EXPECT_EQ(live("Shopping\nmilk\nbread"), 1) << "the other computer's edit, made while held";

  // The original syncs on as any note.
  exec("UPDATE note SET text='Shopping\nmilk, eggs, jam' WHERE id='n1'");
  EXPECT_EQ(coordinator().syncNow(std::nullopt).kind(), Kind::upToDate);
  EXPECT_EQ(other.coordinator().syncNow(std::nullopt).kind(), Kind::upToDate);
  EXPECT_EQ(textIn(other, "n1"), "Shopping\nmilk, eggs, jam");
}

// A crash between the copy and the original's trashing leaves the choice undone as a whole:
// pressed again after the restart, it makes one copy, not a second.
TEST_F(CloudHeldNotesTest, KeepingAsASeparateNoteCutShortByACrashMakesOneCopyWhenPressedAgain) {
  bindNewAccount();
  test::OtherLibrary other(cloud_, keychain_, "other.test");
  const std::string name = heldScene(other);

  crash_->arm("held.afterCopy", 0);
  EXPECT_THROW(coordinator().keepAsSeparateNote(name), CrashInjected);
  coordinator_.reset();
  ASSERT_EQ(coordinator().start().kind(), Kind::itemsUnreadable);
  ASSERT_EQ(coordinator().heldNotes().size(), 1u) << "the note stays held until the choice lands";
  ASSERT_EQ(coordinator().keepAsSeparateNote(name), CloudHeldChoice::done);
  EXPECT_EQ(coordinator().syncNow(std::nullopt).kind(), Kind::upToDate);
  const char* copies = "SELECT COUNT(*) FROM note WHERE id<>'n1' AND text='Shopping\nmilk, eggs'";
  EXPECT_EQ(scalar<std::int64_t>(copies), 1) << "one separate note";
  EXPECT_EQ(scalar<std::string>("SELECT location FROM note WHERE id='n1'"), "trash");
  EXPECT_TRUE(coordinator().heldNotes().empty());
  EXPECT_EQ(other.coordinator().syncNow(std::nullopt).kind(), Kind::upToDate);
  EXPECT_EQ(test::scalar<std::int64_t>(other.database(), copies), 1);
}

}  // namespace
}  // namespace kivo
