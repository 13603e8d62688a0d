#include "db/note.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <set>

#include "db/app_database.h"
#include "foundation/uuid_v7.h"
#include "test_support/db_test_support.h"
#include "test_support/error_of.h"

using namespace kivo;
using namespace std::chrono;

namespace {

Note sampleNote(const std::string& id) {
  Note note;
  note.id = id;
  note.text = "# Title\nbody";
  note.title = "Title";
  note.titleKey = "title";
  note.createdAt = Timestamp(milliseconds(1'700'000'000'123));
  note.modifiedAt = Timestamp(milliseconds(1'700'000'100'456));
  note.archivedAt = Timestamp(milliseconds(1'700'000'200'000));
  note.location = NoteLocation::archive;
  note.encryptedPayload = Bytes{0x00, 0xff, 0x10};
  note.revision = 7;
  return note;
}

}  // namespace

TEST(NewUUIDv7, ShapeVersionVariantAndTimeOrder) {
  std::vector<std::string> ids;
  for (int i = 0; i < 1000; ++i)
    ids.push_back(newUUIDv7(Timestamp(milliseconds(1'765'000'000'000 + i))));
  for (const auto& id : ids) {
    ASSERT_EQ(id.size(), 36u) << id;
    for (std::size_t i = 0; i < id.size(); ++i) {
      if (i == 8 || i == 13 || i == 18 || i == 23) {
        ASSERT_EQ(id[i], '-') << id;
      } else {
        ASSERT_TRUE((id[i] >= '0' && id[i] <= '9') || (id[i] >= 'a' && id[i] <= 'f')) << id;
      }
    }
    EXPECT_EQ(id[14], '7') << id;
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
  }
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), ids.size());
}

TEST(NewUUIDv7, TimeBitsAtAndBeforeTheEpochAndWithinOneMillisecond) {
  EXPECT_EQ(newUUIDv7(Timestamp()).substr(0, 15), "00000000-0000-7");
  EXPECT_EQ(newUUIDv7(Timestamp(seconds(-86'400))).substr(0, 13), "00000000-0000");
  auto t = Timestamp(milliseconds(0x0123456789ab) + microseconds(999));
  auto a = newUUIDv7(t), b = newUUIDv7(t);
  EXPECT_EQ(a.substr(0, 13), "01234567-89ab");
  EXPECT_EQ(a.substr(0, 15), b.substr(0, 15));
  EXPECT_NE(a, b);
}

TEST(Note, RowRoundTripAndWholeUpdateKeepsOtherColumns) {
  auto db = AppDatabase::inMemory();
  auto note = sampleNote("n1");
  db.write([&](Connection& c) {
    note.insert(c);
    c.execute("UPDATE note SET captureSource = 'mcp', noteType = 'log' WHERE id = 'n1'");
  });
  auto fetched = db.read([](Connection& c) { return Note::fetchOne(c, "n1"); });
  ASSERT_TRUE(fetched);
  EXPECT_EQ(*fetched, note);

  note.text = "changed";
  note.encryptedPayload.reset();
  note.trashedAt = Timestamp(seconds(1'800'000'000));
  note.location = NoteLocation::trash;
  EXPECT_TRUE(db.write([&](Connection& c) { return note.update(c); }));
  auto after =
      db.read([](Connection& c) { return Note::fetchAll(c, "SELECT *, 1 AS extra FROM note"); });
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0], note);
  EXPECT_EQ(test::scalar<std::string>(db, "SELECT captureSource || noteType FROM note"), "mcplog");

  auto missing = sampleNote("absent");
  EXPECT_FALSE(db.write([&](Connection& c) { return missing.update(c); }));
  const auto duplicate =
      test::errorOf<DatabaseError>([&] { db.write([&](Connection& c) { note.insert(c); }); });
  ASSERT_TRUE(duplicate);
  EXPECT_EQ(duplicate->extendedCode(), SQLITE_CONSTRAINT_PRIMARYKEY);
  EXPECT_TRUE(db.write([](Connection& c) { return Note::deleteOne(c, "n1"); }));
  EXPECT_FALSE(db.read([](Connection& c) { return Note::fetchOne(c, "n1"); }));
}

TEST(Note, LocationRawValuesAreCaseSensitive) {
  EXPECT_EQ(noteLocationFromRaw("archive"), NoteLocation::archive);
  for (const char* raw : {"Notes", "ARCHIVE", "", "deleted"})
    EXPECT_FALSE(noteLocationFromRaw(raw)) << raw;

  auto json = toJson(sampleNote("n1"));
  json["location"] = "Trash";
  const auto unknown = test::errorOf<NoteDecodingError>([&] { noteFromJson(json); });
  ASSERT_TRUE(unknown);
  EXPECT_STREQ(unknown->what(), "The note could not be read: unknown location.");
}

TEST(Note, JsonCarriesKeysInOrderAndOmitsAbsentOptionals) {
  auto note = sampleNote("n1");
  auto json = toJson(note);
  std::vector<std::string> keys;
  for (auto it = json.begin(); it != json.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"id", "text", "title", "titleKey", "subtitle", "createdAt",
                                      "modifiedAt", "location", "archivedAt", "isPinnedGlobal",
                                      "isReadOnly", "isLocked", "encryptedPayload", "revision"}));
  EXPECT_EQ(noteFromJson(nlohmann::json::parse(json.dump())), note);

  auto withoutRevision = nlohmann::json::parse(json.dump());
  withoutRevision.erase("revision");
  const auto missing = test::errorOf<NoteDecodingError>([&] { noteFromJson(withoutRevision); });
  ASSERT_TRUE(missing);
  EXPECT_STREQ(missing->what(), "The note could not be read: revision is missing.");
}
