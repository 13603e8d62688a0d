#include "db/note_snapshots.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "crypto/crypto_error.h"
#include "crypto/note_cipher.h"
#include "crypto/note_privacy_error.h"
#include "crypto/symmetric_key.h"
#include "db/app_database.h"
#include "foundation/log.h"
#include "foundation/timestamp.h"
#include "test_support/db_test_support.h"
#include "test_support/error_of.h"

namespace kivo::test {
namespace {

using std::chrono::seconds;

const Timestamp kNow = Timestamp(seconds(1'765'000'000));
constexpr seconds kDay{86'400};

class NoteSnapshotsTest : public ::testing::Test {
 protected:
  NoteSnapshotsTest() {
    exec(db_,
         "INSERT INTO note (id, createdAt, modifiedAt, isLocked) VALUES "
         "('n', 'x', 'x', 0), ('other', 'x', 'x', 0), ('locked', 'x', 'x', 1)");
  }

  void put(const std::string& id, Timestamp takenAt, const std::string& noteId = "n") {
    exec(db_, "INSERT INTO note_snapshot (id, noteId, takenAt, text) VALUES (?, ?, ?, ?)", id,
         noteId, takenAt, "text of " + id);
  }

  // The rows of a note, oldest first, as (id, takenAt).
  std::vector<std::pair<std::string, std::string>> rows(const std::string& noteId = "n") {
    return db_.read([&](Connection& c) {
      std::vector<std::pair<std::string, std::string>> list;
      auto s = c.prepare("SELECT id, takenAt FROM note_snapshot WHERE noteId=? ORDER BY takenAt");
      s.bindAll(noteId);
      while (s.step()) list.emplace_back(s.columnText(0), s.columnText(1));
      return list;
    });
  }

  NoteSnapshots::Stored insert(Timestamp takenAt, const std::string& text,
                               const std::string& noteId = "n") {
    return db_.write([&](Connection& c) {
      return NoteSnapshots::insert(c, noteId, takenAt, {text, {}});
    });
  }

  AppDatabase db_ = AppDatabase::inMemory();
};

TEST_F(NoteSnapshotsTest, AWriteKeepsTheNinetyDayWindowAndDropsWhatIsOlder) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, Timestamp>> before;
    std::vector<std::string> kept;  // besides the new row, oldest first
  };
  const Case cases[] = {
      {"one second too old",
       {{"old", kNow - seconds(7'776'001)},
        {"r1", kNow - 3 * kDay},
        {"r2", kNow - 2 * kDay},
        {"r3", kNow - kDay}},
       {"r1", "r2", "r3"}},
      {"exactly ninety days",
       {{"edge", kNow - seconds(7'776'000)}, {"r1", kNow - kDay}},
       {"edge", "r1"}},
      {"dated in the future", {{"r1", kNow - kDay}, {"later", kNow + kDay}}, {"r1", "later"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec(db_, "DELETE FROM note_snapshot");
    for (const auto& [id, takenAt] : c.before) put(id, takenAt);
    NoteSnapshots::Stored written = insert(kNow, "new text");
    EXPECT_EQ(written.takenAt, kNow);
    EXPECT_EQ(written.text, "new text");

    std::vector<std::string> ids;
    for (const auto& [id, takenAt] : rows())
      if (id != written.id) ids.push_back(id);
    EXPECT_EQ(ids, c.kept);
    EXPECT_EQ(rows().size(), c.kept.size() + 1);
  }
}

TEST_F(NoteSnapshotsTest, AFullHistoryKeepsTheTwentyNewestAndTheOldestOnly) {
  // 25 rows over the last 25 days; another note's rows are not touched.
  for (int day = 1; day <= 25; ++day) put("d" + std::to_string(100 + day), kNow - day * kDay);
  put("elsewhere", kNow - 200 * kDay, "other");
  NoteSnapshots::Stored written = insert(kNow, "new");

  std::vector<std::string> ids;
  for (const auto& [id, takenAt] : rows()) ids.push_back(id);
  std::vector<std::string> expected = {"d125"};  // the oldest in the window
  for (int day = 19; day >= 1; --day) expected.push_back("d" + std::to_string(100 + day));
  expected.push_back(written.id);
  EXPECT_EQ(ids, expected);
  EXPECT_EQ(rows("other").size(), 1u);
}

TEST_F(NoteSnapshotsTest, EqualTimesOrderByTheGreaterIdFirst) {
  const Timestamp t = kNow - kDay;
  for (const char* id : {"b", "c", "a"}) put(id, t);
  auto stored = db_.read([](Connection& c) { return NoteSnapshots::stored(c, "n"); });
  ASSERT_EQ(stored.size(), 3u);
  EXPECT_EQ(stored[0].id, "c");
  EXPECT_EQ(stored[1].id, "b");
  EXPECT_EQ(stored[2].id, "a");

  // Twenty newer entries: of the tied three, the rule keeps "c" as the oldest only when it
  // sorts last, which it does not; "a" sorts last and is the one kept.
  std::vector<SnapshotRetention::Entry> entries = {{"a", t}, {"b", t}, {"c", t}};
  for (int i = 0; i < 20; ++i)
    entries.push_back({"n" + std::to_string(10 + i), kNow - std::chrono::minutes(i + 1)});
  std::set<std::string> kept = SnapshotRetention::keep(entries, kNow);
  EXPECT_EQ(kept.size(), 21u);
  EXPECT_TRUE(kept.count("a"));
  EXPECT_FALSE(kept.count("b"));
  EXPECT_FALSE(kept.count("c"));

  // With nineteen newer entries the greater id of the tie fills the twentieth place.
  entries.pop_back();
  kept = SnapshotRetention::keep(entries, kNow);
  EXPECT_TRUE(kept.count("c"));
  EXPECT_FALSE(kept.count("b"));
  EXPECT_TRUE(kept.count("a"));

  EXPECT_TRUE(SnapshotRetention::keep({{"gone", kNow - 100 * kDay}}, kNow).empty());
}

TEST_F(NoteSnapshotsTest, TimesAreStoredAtWholeMilliseconds) {
  NoteSnapshots::Stored written = insert(kNow + std::chrono::microseconds(1'500), "t");
  EXPECT_EQ(written.takenAt, kNow + std::chrono::milliseconds(2));
  auto fetched = db_.read([&](Connection& c) { return NoteSnapshots::fetch(c, written.id); });
  ASSERT_TRUE(fetched);
  EXPECT_EQ(*fetched, written);
  EXPECT_EQ(rows().front().second, "2025-12-06 05:46:40.002");
  EXPECT_FALSE(db_.read([](Connection& c) { return NoteSnapshots::fetch(c, "missing"); }));
}

TEST_F(NoteSnapshotsTest, PreviewIsTheFirstLineWithWords) {
  struct Case {
    std::string text;
    std::string preview;
  };
  const Case cases[] = {
      {"\n\n- [x] Call the plumber\nmore", "Call the plumber"},
      {"## Weekly plan ##\nbody", "Weekly plan"},
      {"\n-\n## \n1.\n* [ ]\n\n", ""},
      {"", ""},
      {"  \nfirst words  \nsecond", "first words"},
  };
  for (const auto& c : cases) EXPECT_EQ(NoteSnapshots::preview(c.text), c.preview) << c.text;
}

TEST_F(NoteSnapshotsTest, DeleteMismatchedReportsWhatItRemovedPerNote) {
  exec(db_,
       "INSERT INTO note_snapshot (id, noteId, takenAt, text, sealedText) VALUES "
       "('p1', 'locked', 'x', 'plain', NULL), ('p2', 'locked', 'x', 'plain', NULL), "
       "('s1', 'locked', 'x', NULL, x'00'), ('s2', 'n', 'x', NULL, x'00'), "
       "('ok', 'n', 'x', 'fine', NULL)");
  auto repair = db_.write([](Connection& c) { return NoteSnapshots::deleteMismatched(c); });
  EXPECT_EQ(repair, (NoteSnapshots::Repair{{{"locked", 2}}, {{"n", 1}}}));
  EXPECT_EQ(scalar<std::string>(
                db_, "SELECT group_concat(id) FROM (SELECT id FROM note_snapshot ORDER BY id)"),
            "ok,s1");
  EXPECT_EQ(db_.write([](Connection& c) { return NoteSnapshots::deleteMismatched(c); }),
            NoteSnapshots::Repair{});
}

TEST_F(NoteSnapshotsTest, ASealedRowIsSealedForItsOwnIdAndKeepsNoPlainText) {
  NoteSnapshots::SealRule rule = [](const std::string& id, const std::string& text) {
    std::string sealed = id + "|" + text;
    return Bytes(sealed.begin(), sealed.end());
  };
  auto row = db_.write([&](Connection& c) {
    return NoteSnapshots::insert(c, "locked", kNow, {"secret", rule});
  });
  EXPECT_FALSE(row.text);
  ASSERT_TRUE(row.sealed);
  EXPECT_EQ(std::string(row.sealed->begin(), row.sealed->end()), row.id + "|secret");
  EXPECT_EQ(scalar<std::int64_t>(db_, "SELECT count(*) FROM note_snapshot WHERE text IS NULL"), 1);
  EXPECT_EQ(NoteSnapshots::sealingContext(row.id), "kivo.note-snapshot.1:" + row.id);
}

TEST_F(NoteSnapshotsTest, DroppedRowsAreReportedOnlyWhenThereAreAny) {
  ScopedLogCapture log;
  NoteSnapshots::reportDropped(0, "quiet");
  NoteSnapshots::reportDropped(3, "n");
  EXPECT_EQ(log.count(LogLevel::error, "note n: 3 snapshot(s) did not open and were dropped"), 1u);
  EXPECT_EQ(log.entries().size(), 1u);
}

TEST_F(NoteSnapshotsTest, SealingAndUnsealingGiveBackTheSameBytes) {
  const SymmetricKey key = SymmetricKey::random();
  const std::vector<std::string> originals = {"first\nline", "caf\xC3\xA9 \xF0\x9F\x8D\xB0", ""};
  for (std::size_t i = 0; i < originals.size(); ++i)
    put("s" + std::to_string(i), kNow - seconds(10 - i));
  exec(db_, "UPDATE note_snapshot SET text = ? WHERE id = 's0'", originals[0]);
  exec(db_, "UPDATE note_snapshot SET text = ? WHERE id = 's1'", originals[1]);
  exec(db_, "UPDATE note_snapshot SET text = ? WHERE id = 's2'", originals[2]);
  put("o", kNow, "other");

  db_.write([&](Connection& c) { NoteSnapshots::seal(c, "n", key); });
  EXPECT_EQ(scalar<std::int64_t>(db_,
                                 "SELECT count(*) FROM note_snapshot WHERE noteId = 'n' AND "
                                 "(text IS NOT NULL OR instr(sealedText, 'first') > 0)"),
            0);
  EXPECT_EQ(scalar<std::string>(db_, "SELECT text FROM note_snapshot WHERE id = 'o'"), "text of o");
  auto sealed = db_.read([](Connection& c) { return NoteSnapshots::stored(c, "n"); });
  ASSERT_EQ(sealed.size(), 3u);
  EXPECT_EQ(NoteSnapshots::open(sealed[2], key), originals[0]);
  // Each box is bound to its own row.
  NoteSnapshots::Stored moved = sealed[2];
  moved.id = sealed[1].id;
  EXPECT_EQ(test::errorOf<CryptoError>([&] { NoteSnapshots::open(moved, key); }),
            CryptoError(CryptoError::Kind::tampered));

  std::size_t dropped =
      db_.write([&](Connection& c) { return NoteSnapshots::unseal(c, "n", key); });
  EXPECT_EQ(dropped, 0u);
  for (std::size_t i = 0; i < originals.size(); ++i) {
    EXPECT_EQ(scalar<std::string>(db_, "SELECT text FROM note_snapshot WHERE id = ?",
                                  "s" + std::to_string(i)),
              originals[i]);
  }
  EXPECT_EQ(scalar<std::int64_t>(db_,
                                 "SELECT count(*) FROM note_snapshot WHERE sealedText IS "
                                 "NOT NULL"),
            0);
}

TEST_F(NoteSnapshotsTest, UnsealingWithAnotherKeyDropsTheRowsAndSaysSoOnce) {
  const SymmetricKey key = SymmetricKey::random();
  for (int i = 0; i < 3; ++i) put("s" + std::to_string(i), kNow - seconds(i));
  db_.write([&](Connection& c) { NoteSnapshots::seal(c, "n", key); });

  ScopedLogCapture log;
  std::size_t dropped = db_.write(
      [&](Connection& c) { return NoteSnapshots::unseal(c, "n", SymmetricKey::random()); });
  NoteSnapshots::reportDropped(dropped, "n");
  NoteSnapshots::reportDropped(0, "other");
  EXPECT_EQ(dropped, 3u);
  EXPECT_TRUE(rows().empty());
  EXPECT_EQ(log.count(LogLevel::error, "note n: 3 snapshot(s) did not open and were dropped"), 1u);
  EXPECT_EQ(log.entries().size(), 1u);
}

TEST_F(NoteSnapshotsTest, OpeningRefusesRowsThatHoldNoText) {
  const SymmetricKey key = SymmetricKey::random();
  // A sealed insert goes through the rule with the new row's id.
  auto row = db_.write([&](Connection& c) {
    return NoteSnapshots::insert(c, "locked", kNow, {"secret", NoteSnapshots::sealingWith(key)});
  });
  EXPECT_FALSE(row.text);
  ASSERT_TRUE(row.sealed);
  EXPECT_EQ(NoteSnapshots::open(row, key), "secret");
  EXPECT_EQ(test::errorOf<CryptoError>([&] { NoteSnapshots::open(row, SymmetricKey::random()); }),
            CryptoError(CryptoError::Kind::tampered));

  NoteSnapshots::Stored notUtf8 = row;
  std::string box = NoteCipher::seal("\xFF\xFE", key, NoteSnapshots::sealingContext(row.id));
  notUtf8.sealed = Bytes(box.begin(), box.end());
  NoteSnapshots::Stored empty = row;
  empty.sealed.reset();
  for (const auto& bad : {notUtf8, empty}) {
    try {
      NoteSnapshots::open(bad, key);
      ADD_FAILURE() << "opened";
    } catch (const NotePrivacyError& error) {
      EXPECT_EQ(error.kind(), NotePrivacyError::Kind::invalidPayload);
    }
  }
}

TEST_F(NoteSnapshotsTest, DeletingTheNoteDeletesItsSnapshots) {
  insert(kNow, "a");
  insert(kNow + seconds(1), "b", "other");
  exec(db_, "DELETE FROM note WHERE id = 'n'");
  EXPECT_TRUE(rows().empty());
  EXPECT_EQ(rows("other").size(), 1u);
}

}  // namespace
}  // namespace kivo::test
