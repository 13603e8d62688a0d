/*
 * Runs the library's SQLite schema on in-memory databases and checks what its constraints,
 * cascades, triggers and migrations do to rows. Tests of the finished schema start from
 * AppDatabase::inMemory(); tests of a migration stop at an earlier step with migratedUpTo, plant
 * rows in the shape of that time and then run libraryMigrator() on the same pool, so the remaining
 * steps meet existing data. Sync tracking is read back from sync_dirty, which the change triggers
 * fill once sync_control has an account and while its applying flag is 0. Those tests therefore
 * bind an account first and empty sync_dirty between steps, so that generations count from 1
 * again. Each test makes its own database, so no rows pass from one to another.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "db/app_database.h"
#include "db/note_privacy.h"
#include "db/sync_schema.h"
#include "test_support/db_test_support.h"
#include "test_support/error_of.h"

using namespace kivo;
using test::exec;
using test::scalar;

namespace {

// The dates are the plain text 'x', which the schema accepts, and columns not named here take
// their defaults.
void addNote(const AppDatabase& db, const char* id, int locked = 0) {
  exec(db, "INSERT INTO note (id, createdAt, modifiedAt, isLocked) VALUES (?, 'x', 'x', ?)", id,
       locked);
}

// The result is dereferenced unchecked, so the query must yield a value. An aggregate COUNT does
// so even over no rows; a plain SELECT needs its row to exist, and MAX needs at least one.
std::int64_t count(const AppDatabase& db, const char* sql) {
  return *scalar<std::int64_t>(db, sql);
}

// True means a constraint turned the statement down. Another database error, such as a misspelt
// column, gives false, so it is not mistaken for a refusal. A statement that is accepted stays
// committed, and its row is there for the checks that follow.
bool refused(const AppDatabase& db, const char* sql) {
  try {
    exec(db, sql);
    return false;
  } catch (const DatabaseError& error) {
    return error.isConstraintViolation();
  }
}

// A library migrated only up to (and including) `last`.
std::shared_ptr<DatabasePool> migratedUpTo(const std::string& last) {
  Migrator partial;
  // Held in a named variable so that the migrations stay alive for the whole loop; a temporary
  // inside the range expression might not.
  auto full = libraryMigrator();
  for (const auto& migration : full.migrations()) {
    // Registered before the name is compared, which is what makes `last` itself part of the
    // result. A name that matches nothing would register the full list.
    partial.registerMigration(migration.identifier, migration.body);
    if (migration.identifier == last) break;
  }
  auto pool = DatabasePool::openInMemory();
  // The steps run here are remembered in the database, so a later libraryMigrator().migrate on
  // this pool carries out just the ones after `last`.
  partial.migrate(*pool);
  return pool;
}

// Writes the waiting marks as one string, entity/id/generation/tombstone with a space after each
// row, so a test can compare the whole table at once. A note changed four times and deleted last
// reads "note/n/4/1 ". The sort keeps the text independent of insertion order, and an empty table
// gives "".
std::string dirty(const AppDatabase& db) {
  return db.read([](Connection& c) {
    std::string rows;
    auto s = c.prepare(
        "SELECT entityType, localId, generation, tombstone FROM sync_dirty ORDER BY 1, 2");
    while (s.step())
      rows += s.columnText(0) + "/" + s.columnText(1) + "/" + std::to_string(s.columnInt64(2)) +
              "/" + std::to_string(s.columnInt64(3)) + " ";
    return rows;
  });
}

}  // namespace

TEST(LibrarySchema, ChecksRefuseRowsOutsideTheirValues) {
  auto db = AppDatabase::inMemory();
  // The attachment, ping and snapshot cases below refer to this note, so their refusal comes from
  // the rule under test and not from a missing parent row.
  addNote(db, "n");
  // The cases run in order on one database and accepted rows remain, so ids are not repeated
  // within a table: a clash of keys would look like a failed check. The pairs show the rules: a
  // ping with an anchor line needs its hash, a snapshot has either text or sealedText, and a blob
  // needs somewhere to live. The last case is refused by its foreign key.
  struct Case {
    const char* sql;
    bool refusedExpected;
  } cases[] = {
      {"INSERT INTO note (id, createdAt, modifiedAt, location) VALUES ('a', 'x', 'x', 'Notes')",
       true},
      {"INSERT INTO note (id, createdAt, modifiedAt, location) VALUES ('b', 'x', 'x', 'deleted')",
       true},
      {"INSERT INTO note (id, createdAt, modifiedAt, location) VALUES ('c', 'x', 'x', 'archive')",
       false},
      {"INSERT INTO note (id, createdAt, modifiedAt, captureSource) VALUES ('d', 'x', 'x', "
       "'email')",
       true},
      {"INSERT INTO note (id, createdAt, modifiedAt, captureSource) VALUES ('e', 'x', 'x', NULL)",
       false},
      {"INSERT INTO note (id, createdAt, modifiedAt, captureSource) VALUES ('f', 'x', 'x', "
       "'voice')",
       false},
      {"INSERT INTO crypto_envelope VALUES (2, x'00')", true},
      {"INSERT INTO attachment (id, noteId, filename, filenameKey, createdAt, updatedAt, ocrState) "
       "VALUES ('a1', 'n', 'a.png', 'a.png', 'x', 'x', 'queued')",
       true},
      {"INSERT INTO note_ping (id, noteId, anchorLine, fireAt, createdAt) VALUES ('p1', 'n', 3, "
       "'x', 'x')",
       true},
      {"INSERT INTO note_snapshot (id, noteId, takenAt, text, sealedText) VALUES ('s1', 'n', 'x', "
       "'t', x'00')",
       true},
      {"INSERT INTO note_snapshot (id, noteId, takenAt) VALUES ('s2', 'n', 'x')", true},
      {"INSERT INTO sync_control (id) VALUES (2)", true},
      {"INSERT INTO sync_blob_state (hash, byteSize) VALUES ('h', 1)", true},
      {"INSERT INTO note_ui_state (noteId) VALUES ('missing')", true},
  };
  for (const auto& c : cases) EXPECT_EQ(refused(db, c.sql), c.refusedExpected) << c.sql;
}

TEST(LibrarySchema, UniqueKeysOfAttachmentsAndReminders) {
  auto db = AppDatabase::inMemory();
  addNote(db, "n");
  exec(db,
       "INSERT INTO attachment (id, noteId, filename, filenameKey, createdAt, updatedAt) "
       "VALUES ('a1', 'n', 'Photo.png', 'photo.png', 'x', 'x')");
  // The displayed name differs in case, but filenameKey is the same for the same note, and it is
  // the key that must be unique.
  EXPECT_TRUE(
      refused(db,
              "INSERT INTO attachment (id, noteId, filename, filenameKey, createdAt, updatedAt) "
              "VALUES ('a2', 'n', 'PHOTO.png', 'photo.png', 'x', 'x')"));
  exec(db,
       "INSERT INTO note_ping (id, noteId, anchorLine, anchorHash, fireAt, createdAt) VALUES "
       "('p1', 'n', 3, 'h', 'x', 'x')");
  // A ping without an anchor may stand beside an anchored one of the same note.
  exec(db, "INSERT INTO note_ping (id, noteId, fireAt, createdAt) VALUES ('p2', 'n', 'x', 'x')");
  EXPECT_TRUE(refused(db,
                      "INSERT INTO note_ping (id, noteId, anchorLine, anchorHash, fireAt, "
                      "createdAt) VALUES ('p3', 'n', 3, 'h', 'y', 'y')"));
  // SQLite treats NULLs as distinct in a unique index, so a plain unique key over the anchor
  // columns would let this second unanchored ping in. The schema has to cover the missing anchor
  // separately, and this line guards that.
  EXPECT_TRUE(refused(
      db, "INSERT INTO note_ping (id, noteId, fireAt, createdAt) VALUES ('p4', 'n', 'y', 'y')"));
}

TEST(LibrarySchema, DeletingANoteRemovesItsDerivedRowsAndFullTextEntries) {
  auto db = AppDatabase::inMemory();
  addNote(db, "n");
  addNote(db, "other");
  db.write([](Connection& c) {
    // Note 'n' gets a row in each table that refers to it, while 'other' has just its search
    // content. What is left of 'other' after the delete shows that the cleanup keeps to the
    // deleted note.
    c.executeScript(R"(
INSERT INTO tag (id, pathKey, displayPath) VALUES ('t', 'work', 'work');
INSERT INTO note_tag VALUES ('n', 't', 1);
INSERT INTO note_pin VALUES ('n', 't');
INSERT INTO note_ui_state (noteId) VALUES ('n');
INSERT INTO wiki_link (sourceNoteId, ordinal, targetKey, targetTitle) VALUES ('n', 0, 'k', 'K');
INSERT INTO heading VALUES ('n', 0, 1, 'H', 1);
INSERT INTO note_stats (noteId) VALUES ('n');
INSERT INTO note_search_content (noteId, title, body) VALUES ('n', 'zebra', 'quokka body');
INSERT INTO note_search_content (noteId, title, body) VALUES ('other', 'other', 'quokka too');
INSERT INTO attachment (id, noteId, filename, filenameKey, createdAt, updatedAt) VALUES ('a', 'n', 'f', 'f', 'x', 'x');
INSERT INTO external_ref (source, externalId, noteId) VALUES ('bear', 'e1', 'n');
INSERT INTO staging_batch VALUES ('b', 'n', 0, '[]', 'x');
)");
  });
  // A full-text query names the table itself on the left of MATCH, and a table name cannot be
  // bound, so it is joined into the text from the literals below. The search term is bound.
  auto matches = [&](const char* table, const char* term) {
    std::string sql = std::string("SELECT count(*) FROM ") + table + " WHERE " + table + " MATCH ?";
    return db.read([&](Connection& c) { return *c.selectOne<std::int64_t>(sql, term); });
  };
  EXPECT_EQ(matches("note_fts", "zebra"), 1);
  // The trigram index finds parts of words, so "quokk" hits "quokka" in both notes.
  EXPECT_EQ(matches("note_fts_trigram", "quokk"), 2);

  exec(db, "DELETE FROM note WHERE id = 'n'");
  for (const char* table : {"note_tag", "note_pin", "note_ui_state", "wiki_link", "heading",
                            "note_stats", "attachment"})
    EXPECT_EQ(count(db, (std::string("SELECT count(*) FROM ") + table).c_str()), 0) << table;
  // The row left is that of 'other'. The index counts below must agree with it: entries that
  // outlived their content would still match "zebra".
  EXPECT_EQ(count(db, "SELECT count(*) FROM note_search_content"), 1);
  EXPECT_EQ(matches("note_fts", "zebra"), 0);
  EXPECT_EQ(matches("note_fts_trigram", "quokk"), 1);
  // An import link outlives its note with noteId set to NULL, and a staging batch stays as it is,
  // unlike the tables in the loop above.
  EXPECT_EQ(count(db, "SELECT count(*) FROM external_ref WHERE noteId IS NULL"), 1);
  EXPECT_EQ(count(db, "SELECT count(*) FROM staging_batch"), 1);

  // Deleting a tag takes its note rows with it.
  exec(db, "INSERT INTO note_tag VALUES ('other', 't', 1)");
  // The tag was not removed along with note 'n', so it can be given to 'other' above and then
  // deleted here to test the cascade from the tag's side.
  exec(db, "DELETE FROM tag WHERE id = 't'");
  EXPECT_EQ(count(db, "SELECT count(*) FROM note_tag"), 0);
}

TEST(LibrarySchema, SearchContentUpdatesRewriteBothIndexesWithSecureDelete) {
  auto db = AppDatabase::inMemory();
  addNote(db, "n");
  exec(db,
       "INSERT INTO note_search_content (noteId, title, body) VALUES ('n', 'cafe', 'first words')");
  // An update has to take the old words out of both indexes as well as add the new ones, so the
  // loop looks for "first" with 0 hits and "second" with 1.
  exec(db, "UPDATE note_search_content SET body = 'second words' WHERE noteId = 'n'");
  for (const char* table : {"note_fts", "note_fts_trigram"}) {
    std::string match =
        std::string("SELECT count(*) FROM ") + table + " WHERE " + table + " MATCH ?";
    EXPECT_EQ(db.read([&](Connection& c) { return *c.selectOne<std::int64_t>(match, "first"); }), 0)
        << table;
    EXPECT_EQ(db.read([&](Connection& c) { return *c.selectOne<std::int64_t>(match, "second"); }),
              1)
        << table;
    // FTS5 keeps its options in a side table named after the index, as rows of k and v. With
    // secure-delete on, removed text is taken out of the index instead of being masked by a delete
    // marker. An option never set would have no row and fail the comparison with 1.
    std::string config =
        std::string("SELECT v FROM ") + table + "_config WHERE k = 'secure-delete'";
    EXPECT_EQ(db.read([&](Connection& c) { return c.selectOne<std::int64_t>(config); }), 1)
        << table;
  }
  // Prefix and diacritic-insensitive matching of the word index.
  EXPECT_EQ(count(db, "SELECT count(*) FROM note_fts WHERE note_fts MATCH 'se*'"), 1);
  // The stored title is "cafe" without the accent, so this matches just when accents are dropped
  // from the query too.
  EXPECT_EQ(count(db, "SELECT count(*) FROM note_fts WHERE note_fts MATCH 'café'"), 1);
}

TEST(LibrarySchema, V2TurnsNullTextIntoEmptyText) {
  auto pool = migratedUpTo("v1");
  pool->write([](Connection& c) {
    c.execute("INSERT INTO note (id, text, createdAt, modifiedAt) VALUES ('n', NULL, 'x', 'x')");
    // This row hangs on the note by a foreign key. Dropping a table in SQLite with foreign keys on
    // first deletes its rows, which would cascade to here, so the row's survival shows that the
    // rebuild avoided that.
    c.execute("INSERT INTO note_ui_state (noteId, scrollTop) VALUES ('n', 1.5)");
  });
  libraryMigrator().migrate(*pool);
  pool->read([](Connection& c) {
    EXPECT_EQ(c.selectOne<std::string>("SELECT text FROM note WHERE id = 'n'"), "");
    // Rebuilding the note table deleted nothing through its cascades.
    EXPECT_EQ(c.selectOne<double>("SELECT scrollTop FROM note_ui_state"), 1.5);
    c.execute("INSERT INTO note (id, createdAt, modifiedAt) VALUES ('m', 'x', 'x')");
    EXPECT_EQ(c.selectOne<std::string>("SELECT text FROM note WHERE id = 'm'"), "");
  });
}

TEST(LibrarySchema, ChangeTrackingFollowsTheBoundAccount) {
  auto db = AppDatabase::inMemory();
  addNote(db, "unbound");
  // No account is bound yet, so the insert is not recorded. Binding one below does not catch up on
  // it either: "unbound" is absent from the later results.
  EXPECT_EQ(dirty(db), "");
  exec(db, "UPDATE sync_control SET accountId = 'acct' WHERE id = 1");
  EXPECT_EQ(scalar<std::string>(db, "SELECT backend FROM sync_control"), "cloudflare");

  addNote(db, "n");
  // Neither revision nor titleKey is a change to send, so the generation stays at the 1 that the
  // insert gave it.
  exec(db, "UPDATE note SET revision = 5, titleKey = 'k' WHERE id = 'n'");
  EXPECT_EQ(dirty(db), "note/n/1/0 ");
  exec(db, "UPDATE note SET text = 'a' WHERE id = 'n'");
  exec(db, "UPDATE note SET text = 'b' WHERE id = 'n'");
  exec(db, "DELETE FROM note WHERE id = 'n'");
  // The insert counts 1, the two text updates make it 3 and the delete 4. All of them land on one
  // row, whose tombstone turns to 1 with the delete.
  EXPECT_EQ(dirty(db), "note/n/4/1 ");

  exec(db, "DELETE FROM sync_dirty");
  // Of these two settings just hideMarkdown is tracked; windowFrame leaves no mark. Writing the
  // same value again on the next line is no change, so its generation stays 1.
  exec(db, "INSERT INTO setting VALUES ('hideMarkdown', 'true'), ('windowFrame', '1')");
  exec(db, "UPDATE setting SET value = 'true' WHERE key = 'hideMarkdown'");
  // The quote in the external id checks the escaping: the mark's id is a JSON array of source and
  // id, so the quote must appear in it with a backslash.
  exec(db, "INSERT INTO external_ref (source, externalId) VALUES ('bear', 'x\"1')");
  exec(db, "INSERT INTO crypto_envelope VALUES (1, x'01')");
  exec(db, "DELETE FROM crypto_envelope");
  EXPECT_EQ(
      dirty(db),
      "externalRef/[\"bear\",\"x\\\"1\"]/1/0 keyBundle/lock-vault/2/1 setting/hideMarkdown/1/0 ");

  exec(db, "DELETE FROM sync_dirty");
  addNote(db, "p");
  // Clears the mark of the new note, so the mark expected below can come from the pin alone. The
  // staging batch adds none, or the generation would be 2.
  exec(db, "DELETE FROM sync_dirty");
  exec(db, "INSERT INTO tag (id, pathKey, displayPath) VALUES ('t', 'a', 'a')");
  exec(db, "INSERT INTO note_pin VALUES ('p', 't')");
  exec(db, "INSERT INTO staging_batch VALUES ('b', 'p', 0, '[]', 'x')");
  EXPECT_EQ(dirty(db), "note/p/1/0 tagPreference/t/1/0 ");

  // While applying is 1 the triggers record nothing. Without it the text update would raise note
  // 'p' to generation 2.
  exec(db, "UPDATE sync_control SET applying = 1");
  exec(db, "UPDATE note SET text = 'remote' WHERE id = 'p'");
  exec(db, "UPDATE sync_control SET applying = 0");
  EXPECT_EQ(dirty(db), "note/p/1/0 tagPreference/t/1/0 ");

  // A library already bound to CloudKit keeps its backend when an account id is set.
  exec(db, "UPDATE sync_control SET accountId = NULL, backend = 'cloudkit'");
  exec(db, "UPDATE sync_control SET accountId = 'other'");
  EXPECT_EQ(scalar<std::string>(db, "SELECT backend FROM sync_control"), "cloudkit");
}

// A pulled change's writes go unrecorded only while its scope is open: a write that gets over an
// error inside the scope records what it does next as this library's own again.
TEST(LibrarySchema, OnlyWritesInsideTheApplyingScopeGoUnrecorded) {
  auto db = AppDatabase::inMemory();
  exec(db, "UPDATE sync_control SET accountId = 'acct' WHERE id = 1");
  addNote(db, "pulled");
  addNote(db, "own");
  struct Case {
    const char* name;
    bool fails;
  };
  for (const Case& k : {Case{"ended", false}, Case{"left by an error", true}}) {
    SCOPED_TRACE(k.name);
    exec(db, "DELETE FROM sync_dirty");
    db.write([&](Connection& c) {
      // The error is caught inside the write's own closure, so the transaction goes on and
      // commits. Catching it outside would roll everything back and leave nothing to check.
      try {
        SyncApplying applying(c);
        c.execute("UPDATE note SET text = ? WHERE id = 'pulled'", std::string(k.name));
        // Thrown before end() is reached, so closing the scope is left to the destructor of
        // `applying` as the stack unwinds. If that did not reset the flag, the update of 'own'
        // below would go unrecorded.
        if (k.fails) throw std::runtime_error("the rest of the pulled change is refused");
        applying.end();
      } catch (const std::runtime_error&) {
      }
      c.execute("UPDATE note SET text = ? WHERE id = 'own'", std::string(k.name));
    });
    EXPECT_EQ(dirty(db), "note/own/1/0 ");
    EXPECT_EQ(count(db, "SELECT applying FROM sync_control"), 0);
  }
}

TEST(LibrarySchema, LaterMigrationsCarryExistingRowsForward) {
  auto pool = migratedUpTo("v12-sync-import-cleanup");
  pool->write([](Connection& c) {
    c.executeScript(R"(
INSERT INTO note (id, createdAt, modifiedAt, isLocked) VALUES ('a', 'x', 'x', 1), ('b', 'x', 'x', 0);
UPDATE sync_control SET enabled = 1, accountId = 'acct';
DELETE FROM sync_dirty;
INSERT INTO sync_dirty (entityType, localId, generation) VALUES ('note', 'a', 3);
)");
  });
  // Stops once more on the way, because the ck_inflight row below needs the table as it stands
  // after this step, with an attemptId column that a later migration turns into a list.
  Migrator upTo16;
  auto full = libraryMigrator();
  for (const auto& m : full.migrations()) {
    upTo16.registerMigration(m.identifier, m.body);
    if (m.identifier == "v16-cloudkit-native") break;
  }
  upTo16.migrate(*pool);
  pool->write([](Connection& c) {
    // Keeps the rows planted here from being recorded as local changes, so the generations checked
    // at the end come from the migrations.
    c.execute("UPDATE sync_control SET applying = 1");
    c.execute(
        "INSERT INTO ck_inflight (entityType, entityId, localId, generation, attemptId, inc, "
        "sealed, generationOfAccount, preparedAt) VALUES ('note', 'e', 'a', 1, 'att-1', 'i', "
        "x'00', 0, 'x')");
    // The ids are crossed with the paths: 'ti' is the tag log and 'tl' the tag idea. A note's type
    // must therefore come from pathKey, and for note 'a', which has both tags, the type expected
    // is idea.
    c.execute(
        "INSERT INTO tag (id, pathKey, displayPath) VALUES ('ti', 'log', 'log'), ('tl', 'idea', "
        "'Idea')");
    c.execute(
        "INSERT INTO note_tag (noteId, tagId, isDirect) VALUES ('a', 'ti', 1), ('a', 'tl', 1)");
  });
  libraryMigrator().migrate(*pool);
  pool->read([](Connection& c) {
    auto generations = c.prepare(
        "SELECT localId, generation FROM sync_dirty WHERE entityType = 'note' ORDER BY 1");
    ASSERT_TRUE(generations.step());
    // Note 'a' was already waiting at generation 3 and is raised to 4; note 'b' had no mark and
    // gets a new one at 1. Raising the number rather than resetting it keeps the new mark distinct
    // from the one already waiting.
    EXPECT_EQ(generations.columnInt64(1), 4);
    ASSERT_TRUE(generations.step());
    EXPECT_EQ(generations.columnInt64(1), 1);
    EXPECT_EQ(c.selectOne<std::string>("SELECT backend FROM sync_control"), "cloudflare");
    EXPECT_EQ(c.selectOne<std::int64_t>("SELECT count(*) FROM ck_state"), 1);
    EXPECT_EQ(c.selectOne<std::string>("SELECT sids FROM ck_inflight"), "[\"att-1\"]");
    EXPECT_EQ(c.selectOne<std::string>("SELECT noteType FROM note WHERE id = 'a'"), "idea");
    // Note 'b' has no type tag, so its noteType is NULL, which arrives as an empty optional.
    EXPECT_FALSE(c.selectOne<std::string>("SELECT noteType FROM note WHERE id = 'b'"));
  });
}

TEST(LibrarySchema, SyncOffLeavesThePurgeMigrationWithoutMarks) {
  auto pool = migratedUpTo("v12-sync-import-cleanup");
  pool->write([](Connection& c) {
    // The same starting point as the test above but with no account bound, so the migration that
    // marks notes again has nothing to record.
    c.execute("INSERT INTO note (id, createdAt, modifiedAt) VALUES ('a', 'x', 'x')");
  });
  libraryMigrator().migrate(*pool);
  EXPECT_EQ(pool->read([](Connection& c) {
    return c.selectOne<std::int64_t>("SELECT count(*) FROM sync_dirty");
  }),
            0);
}

TEST(LibrarySchema, PendingPrivacyTransitionRefusesTheNote) {
  auto db = AppDatabase::inMemory();
  addNote(db, "n");
  addNote(db, "m");
  // The pending row belongs to 'n' alone. The check must refuse that note and still let 'm' pass.
  exec(db, "INSERT INTO privacy_transition VALUES ('n', 1, '[]')");
  db.read([](Connection& c) {
    EXPECT_EQ(
        test::errorOf<NotePrivacyError>([&] { NotePrivacy::requireNoPendingTransition("n", c); }),
        NotePrivacyError(NotePrivacyError::Kind::cleanupPending));
    EXPECT_NO_THROW(NotePrivacy::requireNoPendingTransition("m", c));
  });
}

TEST(LibrarySchema, SyncTablesKeepTheirRules) {
  auto db = AppDatabase::inMemory();
  exec(db, "UPDATE sync_control SET accountId = 'acct' WHERE id = 1");
  addNote(db, "n");
  exec(db, "INSERT INTO tag (id, pathKey, displayPath) VALUES ('t', 'a', 'a')");
  exec(db, "DELETE FROM sync_dirty");

  // Pinning and unpinning mark the note; a pin removed with its note marks nothing more.
  exec(db, "INSERT INTO note_pin VALUES ('n', 't')");
  exec(db, "DELETE FROM note_pin");
  EXPECT_EQ(dirty(db), "note/n/2/0 ");
  exec(db, "INSERT INTO note_pin VALUES ('n', 't')");
  exec(db, "DELETE FROM sync_dirty");
  // The delete also takes the pin with it. If that removal marked the note as an unpin does, the
  // generation would be 2 instead of 1.
  exec(db, "DELETE FROM note WHERE id = 'n'");
  EXPECT_EQ(dirty(db), "note/n/1/1 ");

  // An import link is marked under the text json_array gives for its pair.
  exec(db, "DELETE FROM sync_dirty");
  // JSON writers differ in how they escape an accented letter, a slash and a backslash. The id
  // holds all three, and the join below compares the mark with SQLite's own json_array text.
  exec(db, "INSERT INTO external_ref (source, externalId) VALUES ('evernote', 'é/\\1')");
  EXPECT_EQ(count(db,
                  "SELECT COUNT(*) FROM sync_dirty d JOIN external_ref r ON "
                  "d.localId = json_array(r.source, r.externalId) WHERE d.entityType = "
                  "'externalRef'"),
            1);

  // Removing the notes-password envelope leaves a tombstone of the key bundle.
  exec(db, "DELETE FROM sync_dirty");
  exec(db, "INSERT INTO crypto_envelope VALUES (1, x'01')");
  exec(db, "UPDATE crypto_envelope SET envelope = x'02'");
  exec(db, "DELETE FROM crypto_envelope");
  // Insert, update and delete make three generations of one row, the last of them a tombstone.
  EXPECT_EQ(dirty(db), "keyBundle/lock-vault/3/1 ");

  // A blob is kept in the database or in a file, never both or neither.
  EXPECT_TRUE(refused(db,
                      "INSERT INTO sync_blob_state (hash, data, localPath, byteSize) "
                      "VALUES ('h1', x'00', 'SyncBlobs/x.mch', 1)"));
  EXPECT_TRUE(refused(db, "INSERT INTO sync_blob_state (hash, byteSize) VALUES ('h2', 1)"));
  exec(db, "INSERT INTO sync_blob_state (hash, data, byteSize) VALUES ('h3', x'00', 1)");

  // Outbox ordinals only grow, even after the newest row is removed.
  const char* queue =
      "INSERT INTO sync_outbox (mutationId, entityType, localId, generation, wireMutation) "
      "VALUES (?, 'note', ?, 1, x'7b7d')";
  exec(db, queue, "m1", "a");
  exec(db, queue, "m2", "b");
  // A plain integer key would give the next row the highest remaining ordinal plus one, and so
  // hand m3 the ordinal that m2 had. The value is taken before m2 is deleted to catch that reuse.
  const std::int64_t highest = count(db, "SELECT MAX(ordinal) FROM sync_outbox");
  exec(db, "DELETE FROM sync_outbox WHERE mutationId = 'm2'");
  exec(db, queue, "m3", "c");
  EXPECT_GT(count(db, "SELECT ordinal FROM sync_outbox WHERE mutationId = 'm3'"), highest);
  // m1 for note 'a' is still queued, so a second mutation of the same note is refused even with a
  // new mutationId and a higher generation.
  EXPECT_TRUE(refused(db,
                      "INSERT INTO sync_outbox (mutationId, entityType, localId, generation, "
                      "wireMutation) VALUES ('m4', 'note', 'a', 2, x'7b7d')"));
}

namespace {

// The notes with a tag row other than a direct note-type tag, by their mark and by the rows.
std::pair<std::string, std::string> taggedMarks(DatabasePool& pool) {
  // Both lists are read in one read, so they describe the same state. The first is what the
  // triggers and the migration stored, the second is worked out afresh from the tag rows; a test
  // expects them to be equal.
  return pool.read([](Connection& c) {
    const auto ids = [&](const char* sql) {
      std::string out;
      auto rows = c.prepare(sql);
      while (rows.step()) out += rows.columnText(0) + " ";
      return out;
    };
    return std::pair(
        ids("SELECT noteId FROM note_tagged ORDER BY noteId"),
        ids("SELECT DISTINCT t.noteId FROM note_tag t JOIN tag g ON g.id = t.tagId\n"
            "WHERE NOT (t.isDirect AND g.pathKey IN ('idea', 'log', 'ref')) ORDER BY 1"));
  });
}

}  // namespace

// An existing library gets its notes' marks from the tag rows it holds; run once more over
// marks gone stale, the migration rebuilds them and their triggers instead of failing.
TEST(LibrarySchema, TaggedMarksAreFilledFromExistingTagRows) {
  auto pool = migratedUpTo("v28-quick-open-indexes");
  // 'idea' has nothing but direct type tags and must stay unmarked. 'sub' counts through an
  // inherited row for idea and through idea/raw, 'both' through work beside its type tag, and
  // 'plain' has no tag at all. That gives "both sub work ".
  pool->write([](Connection& c) {
    c.executeScript(R"(
INSERT INTO note (id, createdAt, modifiedAt) VALUES ('plain', 'x', 'x'), ('work', 'x', 'x'),
  ('idea', 'x', 'x'), ('sub', 'x', 'x'), ('both', 'x', 'x');
INSERT INTO tag (id, pathKey, displayPath) VALUES ('ti', 'idea', 'idea'), ('tl', 'log', 'log'),
  ('tw', 'work', 'work'), ('tr', 'idea/raw', 'idea/raw');
INSERT INTO note_tag (noteId, tagId, isDirect) VALUES ('work', 'tw', 1), ('idea', 'ti', 1),
  ('idea', 'tl', 1), ('sub', 'ti', 0), ('sub', 'tr', 1), ('both', 'ti', 1), ('both', 'tw', 1);
)");
  });
  libraryMigrator().migrate(*pool);
  EXPECT_EQ(taggedMarks(*pool).first, "both sub work ");
  EXPECT_EQ(taggedMarks(*pool).first, taggedMarks(*pool).second);
  // With these triggers gone the edits pass unnoticed: 'both' keeps a mark it no longer earns and
  // 'plain' lacks one it should have. Removing the step's row from kivo_migration makes the
  // migrator run it again.
  pool->write([](Connection& c) {
    c.executeScript(
        "DROP TRIGGER note_tagged_after_tag_row_delete;\n"
        "DROP TRIGGER note_tagged_after_tag_row_insert;\n"
        "DELETE FROM note_tag WHERE noteId = 'both';\n"
        "INSERT INTO note_tag (noteId, tagId, isDirect) VALUES ('plain', 'tw', 1);\n"
        "DELETE FROM kivo_migration WHERE identifier = 'v29-tagged-note-mark';\n");
  });
  libraryMigrator().migrate(*pool);
  EXPECT_EQ(taggedMarks(*pool).first, "plain sub work ");
  EXPECT_EQ(taggedMarks(*pool).first, taggedMarks(*pool).second);
  // Checks that the rerun put the delete trigger back, not just the marks: without it 'plain'
  // would stay listed.
  pool->write([](Connection& c) { c.execute("DELETE FROM note_tag WHERE noteId = 'plain'"); });
  EXPECT_EQ(taggedMarks(*pool).first, "sub work ");
}

// The mark is derived from rows sync already carries: moving it records no local change.
TEST(LibrarySchema, TaggedMarksRecordNoChangeForSync) {
  auto db = AppDatabase::inMemory();
  exec(db, "UPDATE sync_control SET accountId = 'acct' WHERE id = 1");
  addNote(db, "n");
  exec(db, "INSERT INTO tag (id, pathKey, displayPath) VALUES ('ti', 'idea', 'idea')");
  exec(db, "INSERT INTO note_tag VALUES ('n', 'ti', 1)");
  exec(db, "DELETE FROM sync_dirty");
  // The direct idea tag is a note type and gives no mark. As an inherited row it counts, so this
  // update has to add the mark, and the delete below has to take it away.
  exec(db, "UPDATE note_tag SET isDirect = 0");
  EXPECT_EQ(count(db, "SELECT count(*) FROM note_tagged"), 1);
  exec(db, "DELETE FROM note_tag");
  EXPECT_EQ(count(db, "SELECT count(*) FROM note_tagged"), 0);
  EXPECT_EQ(dirty(db), "");
}

// An existing library's outbox keeps its order: an attachment already prepared for its dirty
// generation counts as prepared, one prepared only for an older generation does not, and the
// send order's index ranks every row.
TEST(LibrarySchema, SendOrderCarriesPreparedAttachmentsForward) {
  auto pool = migratedUpTo("v29-tagged-note-mark");
  // 'ready' waits at generation 2 and was prepared for 2, 'stale' waits at 3 but was prepared for
  // 2, and 'gone' is a deletion with nothing prepared.
  pool->write([](Connection& c) {
    c.executeScript(R"(
INSERT INTO sync_dirty (entityType, localId, generation, tombstone) VALUES
  ('attachment', 'ready', 2, 0), ('attachment', 'stale', 3, 0), ('attachment', 'gone', 1, 1),
  ('note', 'n', 1, 0), ('keyBundle', 'k', 1, 0);
INSERT INTO sync_blob_state (hash, localPath, byteSize) VALUES ('h', 'SyncBlobs/h', 1);
INSERT INTO sync_attachment_cache VALUES ('ready', 2, 'f', x'00', 'h'), ('stale', 2, 'f', x'00', 'h');
)");
  });
  libraryMigrator().migrate(*pool);
  EXPECT_EQ(pool->read([](Connection& c) {
    return c.selectOne<std::string>(
        "SELECT group_concat(localId) FROM sync_dirty WHERE preparedGeneration = generation");
  }),
            "ready");
  const std::string ranks = pool->read([](Connection& c) {
    std::string out;
    // INDEXED BY makes SQLite reject the query if it cannot use that index, so the test also fails
    // when the index stops matching the kSyncDirtySendOrder expression or leaves rows out.
    auto s = c.prepare("SELECT localId, " + std::string(kSyncDirtySendOrder) +
                       " FROM sync_dirty INDEXED BY sync_dirty_send_order ORDER BY 2, 1");
    while (s.step()) out += s.columnText(0) + "/" + std::to_string(s.columnInt64(1)) + " ";
    return out;
  });
  // The key bundle goes first, then attachments that are deletions or already prepared, then
  // notes, and last the attachment still to be prepared. Ties are ordered by id.
  EXPECT_EQ(ranks, "k/0 gone/1 ready/1 n/2 stale/3 ");
}

// The total of sync_dirty starts from the rows an existing library holds and follows every kind
// of change of them, the upserts of the change triggers and a change of another column included.
TEST(LibrarySchema, TheDirtyTotalFollowsEveryChangeOfSyncDirty) {
  auto pool = migratedUpTo("v33-sync-preparer-indexes");
  // Planted before the total exists, so it must be filled from the table: two rows with
  // generations 3 and 2 make "2/5".
  pool->write([](Connection& c) {
    c.executeScript(
        "INSERT INTO sync_dirty (entityType, localId, generation, tombstone) VALUES\n"
        "  ('note', 'a', 3, 0), ('attachment', 'b', 2, 0);");
  });
  libraryMigrator().migrate(*pool);
  const auto total = [&] {
    return pool->read([](Connection& c) {
      return *c.selectOne<std::string>("SELECT rows || '/' || generations FROM sync_dirty_total");
    });
  };
  // SUM over no rows is NULL, and joining NULL to text gives NULL, so COALESCE is needed for the
  // empty table to read "0/0".
  const auto counted = [&] {
    return pool->read([](Connection& c) {
      return *c.selectOne<std::string>(
          "SELECT COUNT(*) || '/' || COALESCE(SUM(generation), 0) FROM sync_dirty");
    });
  };
  EXPECT_EQ(total(), "2/5");
  // The steps build on one another: 'a' must still be waiting when it is upserted, and 'b' goes
  // from generation 2 to 7, which must add 5 to the total and not 7.
  const std::vector<std::pair<const char*, std::string>> changes = {
      {"a new row", dirtyUpsertStatement("note", "'c'", false)},
      {"an upsert of a waiting row", dirtyUpsertStatement("note", "'a'", true)},
      {"another column", "UPDATE sync_dirty SET setAsideGeneration = 2 WHERE localId = 'b'"},
      {"a generation set", "UPDATE sync_dirty SET generation = 7 WHERE localId = 'b'"},
      {"a row sent", "DELETE FROM sync_dirty WHERE localId = 'a'"},
      {"every row", "DELETE FROM sync_dirty"},
  };
  for (const auto& [name, sql] : changes) {
    SCOPED_TRACE(name);
    pool->write([&](Connection& c) { c.executeScript(sql); });
    // Compared after each step with a fresh count, so a total that drifts is reported under the
    // name of the change that caused it.
    EXPECT_EQ(total(), counted());
  }
  EXPECT_EQ(total(), "0/0");
}
