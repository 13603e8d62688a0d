#include "store/journal_recovery_generation.h"

#include <gtest/gtest.h>

#include <cctype>
#include <limits>
#include <set>

#include "db/app_database.h"
#include "foundation/file_operation_error.h"
#include "store/note_rows.h"
#include "store/note_store.h"

namespace kivo {
namespace {

Timestamp at(std::int64_t seconds) {
  return Timestamp(std::chrono::seconds(1'765'000'000 + seconds));
}

TEST(RecoveryNoteIDTest, IsALowerCaseUUIDThatFollowsEveryInputByte) {
  auto id = JournalRecoveryContext::recoveryNoteID("note-1", 7, "hello\nworld");
  ASSERT_EQ(id.size(), 36u);
  for (std::size_t i = 0; i < id.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      EXPECT_EQ(id[i], '-');
    } else {
      EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(id[i])) && !std::isupper(id[i])) << id;
    }
  }
  EXPECT_EQ(id, JournalRecoveryContext::recoveryNoteID("note-1", 7, "hello\nworld"));
  // Identifiers of earlier recoveries must keep resolving: these values never change.
  EXPECT_EQ(id, "90df92cb-7ee5-9d5a-a811-95bd1850af22");
  EXPECT_EQ(JournalRecoveryContext::recoveryNoteID("note-1", 7, "hello\nworld",
                                                   SymmetricKey(std::string(32, 'a'))),
            "e360a959-02bd-a13b-a6a0-8981ceadfcbe");

  SymmetricKey keyA(std::string(32, 'a'));
  SymmetricKey keyB(std::string(32, 'b'));
  std::set<std::string> ids = {
      id,
      JournalRecoveryContext::recoveryNoteID("note-2", 7, "hello\nworld"),
      JournalRecoveryContext::recoveryNoteID("note-1", 8, "hello\nworld"),
      JournalRecoveryContext::recoveryNoteID("note-1", -7, "hello\nworld"),
      JournalRecoveryContext::recoveryNoteID("note-1", 7, "hello\nworlD"),
      // The separators keep seed and text apart.
      JournalRecoveryContext::recoveryNoteID("note-", 7, "1hello\nworld"),
      JournalRecoveryContext::recoveryNoteID("note-1", 7, "hello\nworld", keyA),
      JournalRecoveryContext::recoveryNoteID("note-1", 7, "hello\nworld", keyB),
      JournalRecoveryContext::recoveryNoteID("note-2", 7, "hello\nworld", keyA),
  };
  EXPECT_EQ(ids.size(), 9u);
  EXPECT_EQ(JournalRecoveryContext::recoveryNoteID("note-1", 7, "hello\nworld", keyA),
            JournalRecoveryContext::recoveryNoteID("note-1", 7, "hello\nworld", keyA));
}

class RecoveryGenerationTest : public ::testing::Test {
 protected:
  RecoveryGenerationTest() : db_(AppDatabase::inMemory()) {}

  void insertNote(const std::string& id, bool deleted = false) {
    db_.write([&](Connection& c) {
      NoteRows::insertNote(c, id, "recovered", at(0));
      if (deleted) c.execute("UPDATE note SET deletedAt = ? WHERE id = ?", at(1), id);
    });
  }
  void storeRaw(const std::string& value) {
    db_.write([&](Connection& c) {
      c.execute("INSERT INTO setting(key,value) VALUES(?,?)", context_.key, value);
    });
  }
  std::int64_t load(const JournalRecoveryContext& context) {
    return db_.write([&](Connection& c) { return JournalRecoveryGeneration::load(context, c); });
  }

  AppDatabase db_;
  JournalRecoveryContext context_{"journal.recovery.generation.ab12", "j1", "b1", std::nullopt};
};

TEST_F(RecoveryGenerationTest, WithoutStateStartsAtZeroOrOneWhenAvoiding) {
  EXPECT_EQ(load(context_), 0);
  auto avoiding = context_;
  avoiding.avoidingID = "some-note";
  EXPECT_EQ(load(avoiding), 1);
}

TEST_F(RecoveryGenerationTest, ReusesTheStoredGenerationOnlyWhileNothingChanged) {
  insertNote("alive");
  insertNote("trashed-for-good", true);
  struct Case {
    const char* name;
    std::string recoveryID;
    std::string journalHash;
    std::string baseHash;
    std::optional<std::string> avoiding;
    std::int64_t expected;
  };
  const Case cases[] = {
      {"unchanged", "alive", "j1", "b1", std::nullopt, 4},
      {"avoiding another id", "alive", "j1", "b1", "other", 4},
      {"avoiding the stored id", "alive", "j1", "b1", "alive", 5},
      {"journal changed", "alive", "j2", "b1", std::nullopt, 5},
      {"base changed", "alive", "j1", "b2", std::nullopt, 5},
      {"note deleted", "trashed-for-good", "j1", "b1", std::nullopt, 5},
      {"note gone", "missing", "j1", "b1", std::nullopt, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    db_.write([&](Connection& conn) {
      JournalRecoveryGeneration::save(context_, 4, c.recoveryID, conn);
    });
    JournalRecoveryContext now{context_.key, c.journalHash, c.baseHash, c.avoiding};
    EXPECT_EQ(load(now), c.expected);
  }
}

TEST_F(RecoveryGenerationTest, ImpossibleOrUnreadableStateIsRefused) {
  for (auto generation : {std::int64_t{-1}, std::numeric_limits<std::int64_t>::max()}) {
    SCOPED_TRACE(generation);
    db_.write([&](Connection& c) { c.execute("DELETE FROM setting"); });
    storeRaw(JournalRecoveryGeneration::State{generation, "j1", "b1", "x"}.encode());
    try {
      load(context_);
      FAIL() << "loaded";
    } catch (const FileOperationError& error) {
      EXPECT_EQ(error.kind(), FileOperationError::Kind::fileReadCorruptFile);
    }
  }
  for (const char* bad :
       {"{", "[]", R"({"generation":1,"journalHash":"j1","baseHash":"b1"})",
        R"({"generation":"1","journalHash":"j1","baseHash":"b1","recoveryID":"x"})",
        R"({"generation":1.5,"journalHash":"j1","baseHash":"b1","recoveryID":"x"})"}) {
    SCOPED_TRACE(bad);
    db_.write([&](Connection& c) { c.execute("DELETE FROM setting"); });
    storeRaw(bad);
    EXPECT_THROW(load(context_), JournalRecoveryStateDecodingError);
    EXPECT_THROW(db_.read([&](Connection& c) {
      return JournalRecoveryGeneration::matches(context_, 1, "x", c);
    }),
                 JournalRecoveryStateDecodingError);
  }
  // Saving replaces an unreadable row without reading it.
  db_.write([&](Connection& c) { JournalRecoveryGeneration::save(context_, 2, "x", c); });
  EXPECT_EQ(load(context_), 3);
}

TEST_F(RecoveryGenerationTest, SavedStateIsStoredCompactAndMatchesOnlyItself) {
  auto matches = [&](const JournalRecoveryContext& context, std::int64_t generation,
                     const std::string& id) {
    return db_.read([&](Connection& c) {
      return JournalRecoveryGeneration::matches(context, generation, id, c);
    });
  };
  EXPECT_FALSE(matches(context_, 0, "r"));
  db_.write([&](Connection& c) { JournalRecoveryGeneration::save(context_, 2, "r", c); });
  EXPECT_EQ(db_.read([&](Connection& c) {
    return c.selectOne<std::string>("SELECT value FROM setting WHERE key=?", context_.key);
  }),
            R"({"generation":2,"journalHash":"j1","baseHash":"b1","recoveryID":"r"})");
  EXPECT_TRUE(matches(context_, 2, "r"));
  EXPECT_FALSE(matches(context_, 1, "r"));
  EXPECT_FALSE(matches(context_, 2, "s"));
  EXPECT_FALSE(matches({context_.key, "j2", "b1", std::nullopt}, 2, "r"));
  EXPECT_FALSE(matches({context_.key, "j1", "b2", std::nullopt}, 2, "r"));
}

}  // namespace
}  // namespace kivo
