// Every file call of a session's journal made to fail in turn, plain and sealed: no edit is
// acknowledged after a failed durable step, and after a crash every acknowledged edit comes
// back, with nothing left behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "test_support/scripted_file_system.h"
#include "test_support/session_test_support.h"

namespace kivo::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kNoteId = "note";
const std::string kStartText = "start\n";

// File calls after whose failure an edit may not be acknowledged: the steps that put a line or
// a base durably on disk, and those that reach the journal file at all.
bool isDurableStep(const std::string& call) {
  static const std::set<std::string> steps = {"create",   "open",     "write",  "writeAt",
                                              "sync",     "close",    "rename", "syncDirectory",
                                              "truncate", "seekToEnd"};
  return steps.contains(call.substr(0, call.find(' ')));
}

class JournalFaultTableTest : public ::testing::Test {
 protected:
  struct Case {
    std::optional<SymmetricKey> key;  // a locked note's
    std::optional<std::size_t> failingCall;
    int code = EIO;
    bool crashAtFailure = false;  // crash right after the step that saw the failure
  };

  // Edits, commits and edits again through `files`, then drops the session as a crash would.
  // Returns the text after the last acknowledged edit, and the file calls made.
  std::pair<std::string, std::vector<std::string>> editThenCrash(const Case& c,
                                                                 const fs::path& folder,
                                                                 FakeSessionStore& store) {
    ScriptedFileSystem files;
    if (c.failingCall) files.failCall(*c.failingCall, c.code);
    std::string acked = kStartText;
    std::shared_ptr<NoteSession> session;
    try {
      session = NoteSession::open(options(folder, store, c.key, &files));
    } catch (const std::exception&) {
      return {acked, files.calls};  // nothing was acknowledged
    }
    const auto failed = [&] { return c.failingCall && files.calls.size() > *c.failingCall; };
    const auto edit = [&](const std::string& tx, const std::string& letter) {
      if (c.crashAtFailure && failed()) return;
      const std::size_t callsBefore = files.calls.size();
      ApplyResult result = session->apply(tx, session->revision(), appending(*session, letter));
      if (result.kind == ApplyResult::Kind::acked) {
        acked = session->text();
        if (c.failingCall && *c.failingCall >= callsBefore && *c.failingCall < files.calls.size()) {
          EXPECT_FALSE(isDurableStep(files.calls[*c.failingCall]))
              << tx << " acknowledged after " << files.calls[*c.failingCall] << " failed";
        }
      }
    };
    edit("tx-1", "a");
    edit("tx-2", "b");
    if (!(c.crashAtFailure && failed())) {
      try {
        session->flush();
      } catch (const std::exception&) {
      }
    }
    edit("tx-3", "c");
    edit("tx-4", "d");
    session.reset();  // the crash: no commit, no close
    return {acked, files.calls};
  }

  NoteSession::Options options(const fs::path& folder, FakeSessionStore& store,
                               const std::optional<SymmetricKey>& key, JournalFileSystem* files) {
    auto shared = std::shared_ptr<FakeSessionStore>(&store, [](FakeSessionStore*) {});
    auto o = sessionOptions(kNoteId, shared, folder, clock_, main_);
    o.noteKey = key;
    o.journalFiles = files;
    return o;
  }

  void check(const Case& c) {
    TempDir temp;
    const fs::path folder = temp.path() / "Journal";
    FakeSessionStore store;
    store.put(kNoteId, kStartText).isLocked = c.key.has_value();

    const std::string acked = editThenCrash(c, folder, store).first;

    std::shared_ptr<NoteSession> reopened;
    ASSERT_NO_THROW(reopened = NoteSession::open(options(folder, store, c.key, nullptr)));
    EXPECT_EQ(reopened->text(), acked);
    EXPECT_EQ(store.notes.at(kNoteId).text, acked);
    for (const auto& entry : fs::directory_iterator(folder))
      EXPECT_NE(entry.path().extension(), ".tmp") << entry.path().filename();
    reopened->close();
  }

  void checkEveryFailingCall(bool crashAtFailure) {
    const SymmetricKey key = SymmetricKey::random();
    for (const std::optional<SymmetricKey>& noteKey : {std::optional<SymmetricKey>(), {key}}) {
      const std::vector<std::string> calls = callsWithoutFailure(noteKey);
      // Every step of a base write, an append and a reset is among them.
      for (const char* step :
           {"create note.base.tmp", "write note.base.tmp", "sync note.base.tmp",
            "close note.base.tmp", "rename note.base.tmp", "syncDirectory Journal",
            "create note.jsonl", "write note.jsonl", "sync note.jsonl", "truncate note.jsonl"}) {
        EXPECT_NE(std::find(calls.begin(), calls.end(), step), calls.end()) << step;
      }
      for (std::size_t failing = 0; failing < calls.size(); ++failing) {
        for (int code : {ENOSPC, EIO}) {
          SCOPED_TRACE(std::string(noteKey ? "sealed" : "plain") + ", call " +
                       std::to_string(failing) + " (" + calls[failing] + ") fails with " +
                       std::to_string(code));
          check({noteKey, failing, code, crashAtFailure});
        }
      }
    }
  }

  std::vector<std::string> callsWithoutFailure(const std::optional<SymmetricKey>& key) {
    TempDir temp;
    FakeSessionStore store;
    store.put(kNoteId, kStartText).isLocked = key.has_value();
    auto [acked, calls] = editThenCrash({key, std::nullopt, 0}, temp.path() / "Journal", store);
    EXPECT_EQ(acked, kStartText + "abcd");
    return calls;
  }

  ManualClock clock_;
  ManualMainExecutor main_;
};

TEST_F(JournalFaultTableTest, EveryFailingFileCallKeepsExactlyTheAcknowledgedEdits) {
  checkEveryFailingCall(/*crashAtFailure=*/false);
}

// The crash comes at the worst moment: right after the failure, before anything heals.
TEST_F(JournalFaultTableTest, ACrashRightAfterAnyFailureKeepsTheAcknowledgedEdits) {
  checkEveryFailingCall(/*crashAtFailure=*/true);
}

// A discard whose cut is not synchronised: the next edit waits until the journal is healed, and
// the locked note opens after a crash with every acknowledged edit.
TEST_F(JournalFaultTableTest, AFailedDiscardIsHealedBeforeTheNextEdit) {
  TempDir temp;
  const fs::path folder = temp.path() / "Journal";
  FakeSessionStore store;
  store.put(kNoteId, kStartText).isLocked = true;
  const SymmetricKey key = SymmetricKey::random();
  ScriptedFileSystem files;
  auto session = NoteSession::open(options(folder, store, key, &files));
  for (const char* letter : {"a", "b"})
    ASSERT_EQ(session->apply(letter, session->revision(), appending(*session, letter)).kind,
              ApplyResult::Kind::acked);

  files.failNext("sync", EIO);
  EXPECT_THROW(session->discardJournal(session->revision()), FileError);
  EXPECT_FALSE(session->acceptsEdits());
  EXPECT_EQ(session->apply("c", session->revision(), appending(*session, "c")).kind,
            ApplyResult::Kind::acked);
  EXPECT_EQ(store.notes.at(kNoteId).text, "start\nab");  // committed while healing
  session.reset();

  std::shared_ptr<NoteSession> reopened;
  ASSERT_NO_THROW(reopened = NoteSession::open(options(folder, store, key, nullptr)));
  EXPECT_EQ(reopened->text(), "start\nabc");
  reopened->close();
}

// A disk that stays full refuses an edit and then the cut that would take it back: the crash
// that follows does not bring the refused edit back.
TEST_F(JournalFaultTableTest, AnEditRefusedOnAFullDiskStaysRefused) {
  TempDir temp;
  const fs::path folder = temp.path() / "Journal";
  FakeSessionStore store;
  store.put(kNoteId, kStartText);
  auto session = NoteSession::open(options(folder, store, std::nullopt, nullptr));
  ASSERT_EQ(session->apply("tx-1", 0, appending(*session, "a")).kind, ApplyResult::Kind::acked);
  int syncs = 0;
  session->journal().faultInjector = [&](const JournalOperation& operation,
                                         const JournalFileHandle& file) {
    // The line's sync fails, and so does the cut; bytes over the line still go in.
    if (operation.kind == JournalOperation::Kind::synchronize && ++syncs == 1)
      throw FileError("fsync", file.path, ENOSPC);
    if (operation.kind == JournalOperation::Kind::truncate)
      throw FileError("truncate", file.path, ENOSPC);
  };
  EXPECT_EQ(session->apply("tx-2", 1, appending(*session, "b")).kind,
            ApplyResult::Kind::needsFullText);
  EXPECT_TRUE(session->journal().isPoisoned());
  session.reset();

  auto reopened = NoteSession::open(options(folder, store, std::nullopt, nullptr));
  EXPECT_EQ(reopened->text(), "start\na");
  reopened->close();
}

}  // namespace
}  // namespace kivo::test
