/*
 * Pins the stored form of a journal and the rules for reading it, on real files in a temporary
 * folder. A journal is a pair: a .jsonl file with one JSON line per edit, and a .base file with
 * the text and store revision the edits build on. The constructor opens for writing, creating the
 * journal file and cutting a torn end, while openExisting needs its files to be there already.
 * Tests often place bytes by hand and compare bytes afterwards, so a change of format fails here
 * even if writer and reader still agree.
 */
#include "journal/edit_journal.h"

#include <gtest/gtest.h>

#include <variant>

#include "foundation/log.h"
#include "test_support/journal_test_support.h"
#include "test_support/temp_dir.h"

using namespace kivo;
using namespace kivo::test;
namespace fs = std::filesystem;

namespace {

// What insertion("t1", 0, "hi") is stored as, without its line feed. In the change set, [0,"hi"]
// replaces 0 characters by "hi"; a number behind it would keep that many characters.
const std::string kEntryLine = R"({"v":1,"txId":"t1","baseRevision":0,"changeSet":[[0,"hi"]]})";
const std::string kBaseBytes = R"({"v":1,"storeRevision":7,"baseText":""})";

// The journal folder is only named here, not created, so a test can tell whether an operation made
// it.
class EditJournalTest : public ::testing::Test {
 protected:
  // Must stay above folder, whose initialiser calls temp.path(): members are initialised in the
  // order of declaration.
  TempDir temp;
  fs::path folder = temp.path() / "Library" / "Journal";
  fs::path file(const std::string& name) const { return folder / name; }
};

TEST_F(EditJournalTest, WritesBaseAndEntryInTheirStoredForm) {
  EditJournal journal(folder, "n1");
  // Opening alone creates the empty journal file; a base appears with the first writeBase.
  EXPECT_EQ(bytesOf(file("n1.jsonl")), "");
  EXPECT_FALSE(fs::exists(file("n1.base")));

  journal.writeBase(JournalBase(7, ""));
  journal.append(insertion("t1", 0, "hi"));
  EXPECT_EQ(bytesOf(file("n1.base")), kBaseBytes);
  EXPECT_EQ(bytesOf(file("n1.jsonl")), kEntryLine + "\n");
  EXPECT_FALSE(fs::exists(file("n1.base.tmp")));

  // Line feeds inside the text stay escaped inside one line.
  journal.append(insertion("t2", 1, "a\nb/\"c\"", 2));
  // The text is split at its line feed into "a" and "b/\"c\"", two strings after the 0, and the
  // trailing 2 is the last argument of insertion. The slash is stored without an escape.
  EXPECT_EQ(bytesOf(file("n1.jsonl")),
            kEntryLine + "\n" +
                R"({"v":1,"txId":"t2","baseRevision":1,"changeSet":[[0,"a","b/\"c\""],2]})" + "\n");

  EXPECT_EQ(journal.loadBase(), JournalBase(7, ""));
  EXPECT_EQ(
      journal.readEntries(),
      (std::vector<JournalEntry>{insertion("t1", 0, "hi"), insertion("t2", 1, "a\nb/\"c\"", 2)}));
  EXPECT_FALSE(journal.isEmpty());

  journal.reset();
  EXPECT_TRUE(journal.isEmpty());
  EXPECT_EQ(bytesOf(file("n1.jsonl")), "");
  EXPECT_FALSE(fs::exists(file("n1.base")));
  EXPECT_EQ(journal.loadBase(), std::nullopt);
}

// The cut falls behind the last line feed: two whole lines and a fragment keep the two lines, a
// lone fragment leaves an empty file, and a file that ends in a line feed is neither changed nor
// logged.
TEST_F(EditJournalTest, OpeningForWritingCutsATornLastLine) {
  const std::string e = kEntryLine + "\n";
  struct Case {
    std::string stored, kept;
    std::size_t entries;
  } cases[] = {
      {e + e + "{\"v\":1,\"tx", e + e, 2},
      {"{\"v\":1", "", 0},
      {e, e, 1},
  };
  for (const auto& c : cases) {
    putBytes(file("n1.jsonl"), c.stored);
    // Capture starts before the journal is opened, since the constructor does the cutting and
    // logging.
    ScopedLogCapture log;
    {
      EditJournal journal(folder, "n1");
      EXPECT_EQ(journal.readEntries().size(), c.entries);
    }
    EXPECT_EQ(bytesOf(file("n1.jsonl")), c.kept);
    EXPECT_EQ(log.count(LogLevel::error, "journal n1.jsonl: dropping torn trailing line"),
              c.stored == c.kept ? 0u : 1u);
  }
}

// Position decides what an undecodable line means: as the last line it is skipped with a log
// entry, since a crash may have left it, but with lines behind it the read fails. An unsupported
// version fails even in the last line, because it may be a good entry from a newer writer. A last
// piece without a line feed is ignored without a log entry.
TEST_F(EditJournalTest, ReadsPlainLinesByTheReadingRules) {
  const std::string e = kEntryLine + "\n";
  // Stands last in its case and is still not skipped: without a key it raises keyRequired, so a
  // sealed journal is not mistaken for a damaged plain one.
  const std::string sealedLine = "MJE1:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\n";
  // Valid JSON in the right version, but -1 is no change, so the line counts as undecodable.
  const std::string badChangeSet = R"({"v":1,"txId":"x","baseRevision":0,"changeSet":[-1]})"
                                   "\n";
  using Outcome = std::variant<std::size_t, JournalError, JournalProtectionError::Kind>;
  struct Case {
    const char* name;
    std::string journal;
    Outcome outcome;
    bool skipsLastLine = false;
  };
  // corruptEntry carries a number that starts at 1 and leaves blank lines out: in e, two blank
  // lines, garbage, e, the garbage is entry 2. An object without "v" is an unsupported version
  // with no number, while an array is undecodable.
  const Case cases[] = {
      {"empty file", "", 0u},
      {"only line feeds", "\n\n\n", 0u},
      {"no line feed at all", kEntryLine, 0u},
      {"blank lines between entries", e + "\n\n" + e, 2u},
      {"version 2 as last line", e + "{\"v\":2}\n", JournalError::unsupportedVersion(2)},
      {"empty object", "{}\n", JournalError::unsupportedVersion(std::nullopt)},
      {"empty array as last line", e + "[]\n", 1u, true},
      {"no JSON as last line", e + e + "garbage\n", 2u, true},
      {"zero-padded last line", e + kEntryLine + std::string(8, '\0') + "\n", 1u, true},
      {"bad change set as last line", e + badChangeSet, 1u, true},
      {"undecodable third of five", e + e + "garbage\n" + e + e, JournalError::corruptEntry(3)},
      {"blank lines do not count", e + "\n\ngarbage\n" + e, JournalError::corruptEntry(2)},
      {"sealed third line", e + e + sealedLine, JournalProtectionError::Kind::keyRequired},
  };
  // Without a key, openExisting refuses a journal that has no base.
  putBytes(file("n1.base"), kBaseBytes);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    putBytes(file("n1.jsonl"), c.journal);
    auto journal = EditJournal::openExisting(folder, "n1", "", std::nullopt, false);
    ScopedLogCapture log;
    if (auto* error = std::get_if<JournalError>(&c.outcome)) {
      EXPECT_EQ(errorOf<JournalError>([&] { journal->readEntries(); }), *error);
    } else if (auto* kind = std::get_if<JournalProtectionError::Kind>(&c.outcome)) {
      EXPECT_EQ(protectionErrorOf([&] { journal->readEntries(); }), *kind);
    } else {
      EXPECT_EQ(journal->readEntries().size(), std::get<std::size_t>(c.outcome));
    }
    // Checked after failed reads too: a read that throws must not also report a skipped line.
    EXPECT_EQ(log.count(LogLevel::error, "journal n1.jsonl: undecodable last line skipped"),
              c.skipsLastLine ? 1u : 0u);
    // Reading never changes the file.
    EXPECT_EQ(bytesOf(file("n1.jsonl")), c.journal);
  }
}

// One open journal sees each replaced file, so loadBase reads from disk on each call. Key order
// does not matter. A missing or different version number gives unsupportedVersion, while a version
// of the wrong type or a missing field gives JournalCodingError.
TEST_F(EditJournalTest, ReadsTheBaseOnlyInVersionOne) {
  EditJournal journal(folder, "n1");
  putBytes(file("n1.base"), kBaseBytes);
  EXPECT_EQ(journal.loadBase(), JournalBase(7, ""));
  putBytes(file("n1.base"), R"({"baseText":"x","storeRevision":3,"v":1})");
  EXPECT_EQ(journal.loadBase(), JournalBase(3, "x"));
  putBytes(file("n1.base"), R"({"storeRevision":7,"baseText":""})");
  EXPECT_EQ(errorOf<JournalError>([&] { journal.loadBase(); }),
            JournalError::unsupportedVersion(std::nullopt));
  putBytes(file("n1.base"), R"({"v":2,"storeRevision":7,"baseText":""})");
  EXPECT_EQ(errorOf<JournalError>([&] { journal.loadBase(); }),
            JournalError::unsupportedVersion(2));
  // A base padded with zeros, as a crash can leave it, is no JSON.
  const std::string padded = kBaseBytes + std::string(64, '\0');
  for (const std::string& bad :
       {std::string("not json"), std::string(R"({"v":1,"storeRevision":7})"),
        std::string(R"({"v":"1"})"), padded, padded + "x"}) {
    putBytes(file("n1.base"), bad);
    EXPECT_TRUE(errorOf<JournalCodingError>([&] { journal.loadBase(); })) << bad;
  }
}

// The constructor, setAsideJournal and openExisting each take an identifier, so each must check
// it. The check has to come before the folder is created, which is why the folder must still be
// absent at the end.
TEST_F(EditJournalTest, RefusesUnsafeNoteIdsBeforeTouchingFiles) {
  // A victim pair beside the journal folder that a crafted identifier would reach.
  putBytes(temp.path() / "Library" / "victim.jsonl", "keep\n");
  auto refused = [](const std::optional<JournalError>& e) {
    return e && e->kind() == JournalError::Kind::invalidNoteId;
  };
  // The length 3 is needed for the last one: without it the string would end at the NUL and be the
  // valid identifier "a".
  const std::string ids[] = {"",          ".",   "..",   ".hidden",
                             "../victim", "a/b", "a\\b", std::string("a\0b", 3)};
  for (const auto& id : ids) {
    SCOPED_TRACE(id);
    EXPECT_TRUE(refused(errorOf<JournalError>([&] { EditJournal(folder, id); })));
    EXPECT_TRUE(refused(errorOf<JournalError>([&] { EditJournal::setAsideJournal(id, folder); })));
    EXPECT_TRUE(refused(errorOf<JournalError>(
        [&] { EditJournal::openExisting(folder, id, "", std::nullopt, false); })));
  }
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_EQ(bytesOf(temp.path() / "Library" / "victim.jsonl"), "keep\n");
  EXPECT_FALSE(fs::exists(temp.path() / "Library" / "victim.jsonl.unreplayed"));
  // Suffixes of moved-aside pairs cannot leave the folder either.
  EXPECT_TRUE(errorOf<JournalError>(
      [&] { EditJournal::openExisting(folder, "n1", "/../../victim", std::nullopt, false); }));
}

// The names tried are .unreplayed, then .unreplayed.1, then .unreplayed.2. After setAside the
// journal stays open on a new empty file, so the next append starts a new pair.
TEST_F(EditJournalTest, SetAsideMovesThePairToTheFirstFreeName) {
  EditJournal journal(folder, "n1");
  journal.writeBase(JournalBase(1, "a"));
  journal.append(insertion("t1", 0, "x", 1));
  journal.setAside();
  EXPECT_EQ(bytesOf(file("n1.jsonl")), "");
  EXPECT_FALSE(fs::exists(file("n1.base")));
  EXPECT_EQ(bytesOf(file("n1.base.unreplayed")), R"({"v":1,"storeRevision":1,"baseText":"a"})");

  journal.append(insertion("t2", 0, "y"));
  journal.setAside();
  EXPECT_EQ(bytesOf(file("n1.jsonl")), "");
  EXPECT_EQ(bytesOf(file("n1.jsonl.unreplayed.1")),
            R"({"v":1,"txId":"t2","baseRevision":0,"changeSet":[[0,"y"]]})"
            "\n");
  // The second journal had no base, so its number is used for the journal file alone.
  EXPECT_FALSE(fs::exists(file("n1.base.unreplayed.1")));

  // The first moved-aside pair still reads back under its suffix.
  auto aside = EditJournal::openExisting(folder, "n1", ".unreplayed", std::nullopt, false);
  EXPECT_EQ(aside->loadBase(), JournalBase(1, "a"));
  EXPECT_EQ(aside->readEntries(), std::vector<JournalEntry>{insertion("t1", 0, "x", 1)});

  journal.close();
  // The static form works on a closed journal by its identifier. It moves even an empty file and,
  // unlike setAside, leaves no new one in its place.
  EditJournal::setAsideJournal("n1", folder);
  EXPECT_FALSE(fs::exists(file("n1.jsonl")));
  EXPECT_TRUE(fs::exists(file("n1.jsonl.unreplayed.2")));
}

// A second close is allowed and does nothing. The other calls throw closed(), including the plain
// queries, so a closed journal cannot be mistaken for an empty one.
TEST_F(EditJournalTest, EveryOperationButCloseFailsOnceClosed) {
  EditJournal journal(folder, "n1");
  journal.close();
  journal.close();
  const std::function<void()> operations[] = {
      [&] { journal.loadBase(); },
      [&] { journal.readEntries(); },
      [&] { journal.append(insertion("t", 0, "x")); },
      [&] { journal.writeBase(JournalBase(1, "")); },
      [&] { journal.reset(); },
      [&] { journal.setAside(); },
      [&] { journal.isEmpty(); },
  };
  for (const auto& operation : operations)
    EXPECT_EQ(errorOf<JournalError>(operation), JournalError::closed());
}

TEST_F(EditJournalTest, OpenExistingNeedsTheFilesItReads) {
  putBytes(file("n1.jsonl"), "");
  // Without a key the base is required.
  EXPECT_TRUE(errorOf<FileError>(
      [&] { EditJournal::openExisting(folder, "n1", "", std::nullopt, false); }));
  // With a key an empty journal without base opens and has no base.
  auto keyed = EditJournal::openExisting(folder, "n1", "", SymmetricKey::random(), false);
  EXPECT_EQ(keyed->loadBase(), std::nullopt);
  EXPECT_TRUE(keyed->readEntries().empty());
  // baseOnly opens the base itself.
  for (auto key : {std::optional<SymmetricKey>(), std::optional(SymmetricKey::random())})
    EXPECT_TRUE(
        errorOf<FileError>([&] { EditJournal::openExisting(folder, "n1", "", key, true); }));

  // A base with a suffix of its own.
  putBytes(file("n1.base.other"), kBaseBytes);
  putBytes(file("n1.jsonl.moved"), kEntryLine + "\n");
  // The last argument gives the base its own suffix; without it the base takes the journal's, as
  // .unreplayed does in the set-aside test.
  auto pair = EditJournal::openExisting(folder, "n1", ".moved", std::nullopt, false, ".other");
  EXPECT_EQ(pair->loadBase(), JournalBase(7, ""));
  EXPECT_EQ(pair->readEntries().size(), 1u);
  EXPECT_FALSE(fs::exists(file("n1.base")));
}

TEST_F(EditJournalTest, PlainJournalTakesABaseOverEntriesAndResetsWithoutLog) {
  EditJournal journal(folder, "n1");
  ScopedLogCapture log;
  // There is no base to remove yet, and its absence must not be logged as a failed removal.
  journal.reset();
  EXPECT_EQ(log.count(LogLevel::error), 0u);
  journal.append(insertion("t1", 0, "x"));
  journal.writeBase(JournalBase(2, "b"));
  EXPECT_EQ(journal.loadBase(), JournalBase(2, "b"));
}

// The base is written as n1.base.tmp and renamed, so it has mode 0600 only if the temporary file
// was given it.
TEST_F(EditJournalTest, AppliesCreationAttributesToEveryFileItCreates) {
  EditJournal journal(folder, "n1", std::nullopt, JournalFileAttributes{0600});
  journal.writeBase(JournalBase(1, ""));
  for (const char* name : {"n1.jsonl", "n1.base"}) {
    EXPECT_EQ(fs::status(file(name)).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write)
        << name;
  }
}

}  // namespace
