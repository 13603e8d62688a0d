// What a person did survives sync through the real server where two computers' changes meet: a
// lock made on one computer while the other edits the note open keeps the note locked on both,
// an unlock made while the other edits inside the lock leaves it open on both, and the
// getting-started notes of a computer joining the account yield to the account's own edits.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "attachments/attachment_store.h"
#include "own_server_test.h"
#include "db/note_privacy.h"
#include "gettingstarted/getting_started_notes.h"
#include "privacy/locked_note_access.h"
#include "server_library.h"
#include "test_support/temp_dir.h"

namespace kivo::test {
namespace {

constexpr const char* kPassword = "correct horse";

Timestamp stamp(std::int64_t seconds) {
  return Timestamp(std::chrono::seconds(1'765'000'000 + seconds));
}

class ServerIntentTest : public OwnServerTest {};

constexpr const char* kPicture = "pic.png";
const std::string kPictureBytes = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(300, 'p');

// Every note's text as the notes password opens it, how many are readable without it, and the
// picture as each note that links it holds it.
struct Outcome {
  std::multiset<std::string> texts;
  std::int64_t open = 0;
  std::vector<std::string> pictures;
};

Outcome outcomeOf(ServerLibrary& library) {
  Outcome out;
  const auto access = NotePrivacy(library.store).unlock(kPassword);
  for (const std::string& id : library.db.read([](Connection& c) {
         std::vector<std::string> ids;
         auto rows = c.prepare("SELECT id FROM note WHERE location!='trash'");
         while (rows.step()) ids.push_back(rows.columnText(0));
         return ids;
       })) {
    const std::string text = access->note(id)->text;
    out.texts.insert(text);
    if (text.find(std::string("![](") + kPicture + ")") == std::string::npos) continue;
    try {
      out.pictures.push_back(access->decryptAttachmentData(kPicture, id, 1 << 20));
    } catch (const std::exception& error) {
      out.pictures.push_back(error.what());
    }
  }
  out.open = library.count("SELECT COUNT(*) FROM note WHERE isLocked=0");
  return out;
}

// A and B sync with the notes password in turns, twice each, `aFirst` saying who begins. A run
// that fails is told with its side, and the others still run.
void syncInTurns(ServerLibrary& a, const std::shared_ptr<LockedNoteAccess>& accessA,
                 ServerLibrary& b, const std::shared_ptr<LockedNoteAccess>& accessB, bool aFirst) {
  const auto run = [&](bool onA) {
    try {
      (onA ? a : b).engine->run(onA ? accessA : accessB, kPassword);
    } catch (const std::exception& error) {
      ADD_FAILURE() << (onA ? "A" : "B") << "'s run failed: " << error.what();
    }
  };
  for (int turn = 0; turn < 2; ++turn) {
    run(aFirst);
    run(!aFirst);
  }
}

// A locks the note while B, apart, edits it open (adding a picture, in some cases); then both
// sync with the password, in either order. The note stays locked on both: the edits merged into
// it, or, where they touch one line, both texts kept and both locked, the picture sealed with
// the text that links it. The lock used to lose: the note came out open on both computers,
// readable without the password.
TEST_F(ServerIntentTest, ALockMeetingAnOpenEditKeepsTheNoteLockedOnEveryComputer) {
  const std::string start = "Plan\n\nfirst line\nsecond line";
  struct Case {
    const char* what;
    std::string textA;  // written on A before it locks the note
    std::string textB;  // written open on B
    std::multiset<std::string> expected;
    // Where the edit reaches the server first and so meets the lock on A, if it ends otherwise.
    std::optional<std::multiset<std::string>> expectedEditFirst = std::nullopt;
  };
  const std::vector<Case> cases = {
      {"a lock alone against an edit", start, start + "\nfrom B", {start + "\nfrom B"}},
      {"edits of different lines",
       "Plan\n\nfrom A\nfirst line\nsecond line",
       start + "\nfrom B",
       {"Plan\n\nfrom A\nfirst line\nsecond line\nfrom B"}},
      {"edits of one line",
       "Plan\n\nfirst line by A\nsecond line",
       "Plan\n\nfirst line by B\nsecond line",
       {"Plan\n\nfirst line by A\nsecond line", "Plan\n\nfirst line by B\nsecond line"}},
      // A picture that came open with the edit is sealed by A as it merges the edit into the
      // lock, whichever synced first.
      {"a picture added against a lock", start, start + "\n![](pic.png)",
       {start + "\n![](pic.png)"}},
      {"a picture added on the line the lock's edit changed",
       "Plan\n\nfirst line\nsecond line by A",
       "Plan\n\nfirst line\n![](pic.png)",
       {"Plan\n\nfirst line\nsecond line by A", "Plan\n\nfirst line\n![](pic.png)"}},
  };
  int round = 0;
  for (const Case& c : cases) {
    for (const bool lockFirst : {true, false}) {
      SCOPED_TRACE(std::string(c.what) + (lockFirst ? ", the lock first" : ", the edit first"));
      ServerAccount account(fixture_);
      const std::string n = std::to_string(round++);
      auto a = library(account, "A" + n);
      auto b = library(account, "B" + n);
      const auto accessA = NotePrivacy(a->store).setPassword(kPassword);
      const std::string id = a->store.createNote(start, stamp(0)).id;
      a->engine->run(accessA, kPassword);
      ASSERT_TRUE(b->engine->adoptNoteVault(kPassword));
      b->engine->run();
      const auto accessB = NotePrivacy(b->store).unlock(kPassword);
      ASSERT_EQ(b->store.note(id)->text, start);

      if (c.textA != start)
        a->store.commitText(id, c.textA, *a->store.revision(id), stamp(1), false);
      accessA->lockNote(id);
      const bool picture = c.textB.find(kPicture) != std::string::npos;
      if (picture) AttachmentStore(b->paths, b->db).addData(kPictureBytes, kPicture, id);
      b->store.commitText(id, c.textB, *b->store.revision(id), stamp(2), false);
      syncInTurns(*a, accessA, *b, accessB, lockFirst);

      for (ServerLibrary* side : {a.get(), b.get()}) {
        SCOPED_TRACE(side == a.get() ? "on A" : "on B");
        const Outcome outcome = outcomeOf(*side);
        EXPECT_EQ(outcome.open, 0) << "a note is readable without the password";
        EXPECT_EQ(outcome.texts, lockFirst ? c.expected : c.expectedEditFirst.value_or(c.expected));
        EXPECT_EQ(outcome.pictures,
                  picture ? std::vector<std::string>{kPictureBytes} : std::vector<std::string>{});
        EXPECT_EQ(side->count("SELECT COUNT(*) FROM sync_inbox"), 0);
        EXPECT_EQ(side->count("SELECT COUNT(*) FROM sync_outbox"), 0);
      }
    }
  }
}

// Every note as "open: " or "locked: " and its text as the notes password opens it.
std::multiset<std::string> statesOf(ServerLibrary& library) {
  std::multiset<std::string> out;
  const auto access = NotePrivacy(library.store).unlock(kPassword);
  for (const std::string& row : library.db.read([](Connection& c) {
         std::vector<std::string> rows;
         auto note = c.prepare("SELECT id, isLocked FROM note WHERE location!='trash'");
         while (note.step())
           rows.push_back(std::string(note.columnInt64(1) != 0 ? "L" : "O") + note.columnText(0));
         return rows;
       }))
    out.insert((row[0] == 'L' ? "locked: " : "open: ") + access->note(row.substr(1))->text);
  return out;
}

// A note locked on both computers; A unlocks it (and edits it open, in some cases) while B,
// apart, edits it inside the lock (or unlocks it too); then both sync, in either order. The
// lock is a field like the others: the unlock holds and B's edit merges into the open note, or,
// where the two touch one line, B's edit is kept beside it as a locked copy. The lock used to
// win: the note came out locked on both computers, undoing the unlock.
TEST_F(ServerIntentTest, AnUnlockMeetingALockedEditEndsOpenWithTheEditOnEveryComputer) {
  const std::string start = "Plan\n\nfirst line\nsecond line";
  struct Case {
    const char* what;
    std::string textA;  // written open on A after its unlock
    bool unlockB;       // B unlocks too before its edit
    std::string textB;
    std::multiset<std::string> expected;
  };
  const std::string fromA = "Plan\n\nfrom A\nfirst line\nsecond line";
  const std::string merged = "Plan\n\nfrom A\nfirst line\nsecond line\nfrom B";
  const std::vector<Case> cases = {
      {"an unlock alone against a locked edit", start, false, start + "\nfrom B",
       {"open: " + start + "\nfrom B"}},
      {"an unlock and an edit against a locked edit of another line", fromA, false,
       start + "\nfrom B", {"open: " + merged}},
      {"edits of one line", "Plan\n\nfirst line by A\nsecond line", false,
       "Plan\n\nfirst line by B\nsecond line",
       {"open: Plan\n\nfirst line by A\nsecond line",
        "locked: Plan\n\nfirst line by B\nsecond line"}},
      // A picture added inside the lock has no open file to join the open note: B's edit stays
      // locked beside it, or, where B merges, B keeps its locked note and A's open version
      // beside it.
      {"a picture added inside the lock", start, false, start + "\n![](pic.png)",
       {"open: " + start, "locked: " + start + "\n![](pic.png)"}},
      // Both changed the lock, alike: nothing is left to keep locked.
      {"two unlocks with edits of different lines", fromA, true, start + "\nfrom B",
       {"open: " + merged}},
      {"two unlocks with edits of one line", "Plan\n\nfirst line by A\nsecond line", true,
       "Plan\n\nfirst line by B\nsecond line",
       {"open: Plan\n\nfirst line by A\nsecond line",
        "open: Plan\n\nfirst line by B\nsecond line"}},
  };
  int round = 0;
  for (const Case& c : cases) {
    for (const bool unlockFirst : {true, false}) {
      SCOPED_TRACE(std::string(c.what) + (unlockFirst ? ", the unlock first" : ", the edit first"));
      ServerAccount account(fixture_);
      const std::string n = "u" + std::to_string(round++);
      auto a = library(account, "A" + n);
      auto b = library(account, "B" + n);
      const auto accessA = NotePrivacy(a->store).setPassword(kPassword);
      const std::string id = a->store.createNote(start, stamp(0)).id;
      accessA->lockNote(id);
      a->engine->run(accessA, kPassword);
      ASSERT_TRUE(b->engine->adoptNoteVault(kPassword));
      const auto accessB = NotePrivacy(b->store).unlock(kPassword);
      b->engine->run(accessB, kPassword);
      ASSERT_EQ(statesOf(*b), std::multiset<std::string>{"locked: " + start});

      const bool picture = c.textB.find(kPicture) != std::string::npos;
      accessA->removeLock(id);
      if (c.textA != start)
        a->store.commitText(id, c.textA, *a->store.revision(id), stamp(1), false);
      if (c.unlockB) {
        accessB->removeLock(id);
        b->store.commitText(id, c.textB, *b->store.revision(id), stamp(2), false);
      } else {
        if (picture) accessB->addAttachmentData(kPictureBytes, kPicture, id);
        accessB->commitText(id, c.textB, *b->store.revision(id), stamp(2));
      }
      syncInTurns(*a, accessA, *b, accessB, unlockFirst);

      for (ServerLibrary* side : {a.get(), b.get()}) {
        SCOPED_TRACE(side == a.get() ? "on A" : "on B");
        EXPECT_EQ(statesOf(*side), c.expected);
        EXPECT_EQ(outcomeOf(*side).pictures,
                  picture ? std::vector<std::string>{kPictureBytes} : std::vector<std::string>{});
        EXPECT_EQ(side->count("SELECT COUNT(*) FROM sync_inbox"), 0);
        EXPECT_EQ(side->count("SELECT COUNT(*) FROM sync_outbox"), 0);
      }
    }
  }
}

// The library of a new computer, seeded with the getting-started notes as the application
// seeds a library it creates, before its sync is turned on.
void seedStarterNotes(const std::filesystem::path& root) {
  const AppPaths paths{root};
  paths.createDirectories();
  const AppDatabase db(paths.databaseURL());
  const NoteStore store(db, nullptr, paths);
  ASSERT_FALSE(GettingStartedNotes::seedIfNew(store, true).empty());
}

// The first computer edits its Welcome note and sets up the account; a second and a third join
// with starter notes of their own, untouched. On every computer the Welcome note is the edited
// one, no copy is made and nothing waits for a notes password (with one set on the account or
// not). The joining computers' starter texts used to win, the edit moved into a copy, and each
// joining computer was asked for a password it never had.
TEST_F(ServerIntentTest, AJoiningComputersStarterNotesYieldToTheAccountsEdits) {
  for (const bool password : {false, true}) {
    SCOPED_TRACE(password ? "with a notes password" : "without a notes password");
    ServerAccount account(fixture_);
    const std::string n = password ? "p" : "o";
    for (const char* name : {"A", "B", "C"}) seedStarterNotes(temp_.path() / (name + n));
    auto a = library(account, "A" + n);
    std::string welcome;
    for (const std::string& id : GettingStartedNotes::noteIds())
      if (a->store.note(id)->title == "Welcome to Kivo Notes") welcome = id;
    ASSERT_FALSE(welcome.empty());
    std::string edited = a->store.note(welcome)->text;
    edited.replace(edited.find("Welcome to Kivo Notes"), 21, "Welcome to Kivo Notes edited");
    a->store.commitText(welcome, edited, *a->store.revision(welcome), stamp(1), false);
    if (password) NotePrivacy(a->store).setPassword(kPassword);
    a->engine->run();

    std::vector<std::unique_ptr<ServerLibrary>> joined;
    for (const char* name : {"B", "C"}) {
      joined.push_back(library(account, name + n));
      const SyncRunSummary first = joined.back()->engine->run();
      EXPECT_EQ(first.waitingForUnlock, 0) << name << " is asked for a notes password";
      const SyncRunSummary second = joined.back()->engine->run();
      EXPECT_EQ(second.waitingForUnlock, 0) << name << " is asked for a notes password";
      a->engine->run();
    }
    for (auto& b : joined) b->engine->run();

    const std::size_t starters = GettingStartedNotes::noteIds().size();
    for (ServerLibrary* side : {a.get(), joined[0].get(), joined[1].get()}) {
      SCOPED_TRACE(side == a.get() ? "on A" : side == joined[0].get() ? "on B" : "on C");
      EXPECT_EQ(side->store.note(welcome)->text, edited);
      EXPECT_EQ(side->count("SELECT COUNT(*) FROM note"), static_cast<std::int64_t>(starters))
          << "a copy was made";
      EXPECT_EQ(side->count("SELECT COUNT(*) FROM sync_inbox"), 0);
      EXPECT_EQ(side->count("SELECT COUNT(*) FROM sync_outbox"), 0);
    }
  }
}

}  // namespace
}  // namespace kivo::test
