// A note's journal files that are symbolic links to files outside the library: every
// operation on the note leaves the outside files as they were.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>

#include "db/app_database.h"
#include "db/change_notifier.h"
#include "foundation/app_paths.h"
#include "foundation/log.h"
#include "store/note_rows.h"
#include "store/note_store.h"
#include "test_support/error_of.h"
#include "test_support/session_test_support.h"

namespace kivo::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kNoteId = "0190a2b4-0000-7000-8000-000000000001";

// Looks like a journal with a torn last line, so that following the link would cut it.
const std::string kOutsideBytes =
    JournalEntry("tx-outside", 0, ChangeSet{}).encode() + "\n{\"v\":1,\"txId\":\"torn";

TEST(JournalLinks, OperationsOnTheNoteNeverReachThroughALink) {
  struct Case {
    const char* name;
    bool linkJournal;
    bool linkBase;
    bool locked;
    const char* logged;
  };
  const Case cases[] = {
      {"journal", true, false, false, "jsonl: not a regular file, moved aside"},
      {"base", false, true, false, "jsonl: base is not a regular file, moved aside"},
      {"both", true, true, false, "jsonl: not a regular file, moved aside"},
      {"journal, locked note", true, false, true, "jsonl: not a regular file, moved aside"},
      {"base, locked note", false, true, true, "jsonl: base is not a regular file, moved aside"},
  };
  const SymmetricKey key = SymmetricKey::random();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir temp;
    AppPaths paths{temp.path() / "Library"};
    paths.createDirectories();
    AppDatabase db(paths.databaseURL());
    NoteStore store(db, std::make_shared<ChangeNotifier>("links-test", temp.path() / "notify"),
                    paths);
    db.write([](Connection& connection) {
      NoteRows::insertNote(connection, std::string(kNoteId), "start\n", {});
    });

    const fs::path outside = temp.path() / "outside";
    fs::create_directories(outside);
    const fs::path journal = paths.journalURL() / (std::string(kNoteId) + ".jsonl");
    const fs::path base = paths.journalURL() / (std::string(kNoteId) + ".base");
    if (c.linkJournal) {
      putBytes(outside / "journal", kOutsideBytes);
      fs::create_symlink(outside / "journal", journal);
    } else {
      putBytes(journal, JournalEntry("tx-0", 0, ChangeSet{}).encode() + "\n");
    }
    if (c.linkBase) {
      putBytes(outside / "base", kOutsideBytes);
      fs::create_symlink(outside / "base", base);
    }

    // The session's store: the library's text, locked or not.
    auto sessionStore = std::make_shared<FakeSessionStore>();
    sessionStore->put(kNoteId, "start\n").isLocked = c.locked;
    ManualClock clock;
    ManualMainExecutor main;
    auto open = [&] {
      auto options = sessionOptions(kNoteId, sessionStore, paths.journalURL(), clock, main);
      if (c.locked) options.noteKey = key;
      return NoteSession::open(std::move(options));
    };

    ScopedLogCapture log;
    std::shared_ptr<NoteSession> session;
    ASSERT_NO_THROW(session = open());
    EXPECT_EQ(log.count(LogLevel::error, std::string("journal ") + kNoteId + "." + c.logged), 1u);
    EXPECT_FALSE(fs::is_symlink(journal));
    EXPECT_EQ(session->apply("tx-1", session->revision(), appending(*session, "a")).kind,
              ApplyResult::Kind::acked);
    session->flush();
    EXPECT_EQ(session->apply("tx-2", session->revision(), appending(*session, "b")).kind,
              ApplyResult::Kind::acked);
    session->close();
    session = open();  // replays "b"
    EXPECT_EQ(session->text(), "start\nab");
    session->close();
    store.deletePermanently({kNoteId});

    for (const char* name : {"journal", "base"}) {
      if (!fs::exists(outside / name)) continue;
      EXPECT_EQ(bytesOf(outside / name), kOutsideBytes) << name;
    }
    EXPECT_EQ(fs::exists(outside / "journal"), c.linkJournal);
    EXPECT_EQ(fs::exists(outside / "base"), c.linkBase);
  }
}

// Files of the journal folder that are no regular files of at most 64 MiB are moved aside when
// the note opens, and never read.
TEST(JournalLinks, OtherKindsOfFileAreMovedAside) {
  TempDir temp;
  const fs::path folder = temp.path() / "Journal";
  fs::create_directories(folder);
  ASSERT_EQ(::mkfifo((folder / "fifo.jsonl").c_str(), 0600), 0);
  fs::create_directories(folder / "folder.jsonl");
  { std::ofstream large(folder / "large.jsonl"); }
  fs::resize_file(folder / "large.jsonl", kMaxWholeFileBytes + 1);
  fs::create_symlink(temp.path() / "nowhere", folder / "dangling.jsonl");

  for (const char* id : {"fifo", "folder", "large", "dangling"}) {
    SCOPED_TRACE(id);
    ScopedLogCapture log;
    EditJournal journal(folder, id);
    EXPECT_EQ(log.count(LogLevel::error), 1u);
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(folder / (std::string(id) + ".jsonl"))));
    EXPECT_TRUE(fs::exists(fs::symlink_status(folder / (std::string(id) + ".jsonl.unreplayed"))));
    journal.writeBase(JournalBase(1, ""));
    journal.append(JournalEntry("t1", 0, ChangeSet{}));
    EXPECT_EQ(journal.readEntries().size(), 1u);
  }
  // Readers of existing pairs refuse them without moving anything.
  ASSERT_EQ(::mkfifo((folder / "pipe.jsonl").c_str(), 0600), 0);
  putBytes(folder / "pipe.base", JournalBase(1, "").encode());
  EXPECT_EQ(
      fileErrorCode([&] { EditJournal::openExisting(folder, "pipe", "", std::nullopt, false); }),
      EINVAL);
  EXPECT_TRUE(fs::is_fifo(folder / "pipe.jsonl"));
}

}  // namespace
}  // namespace kivo::test
