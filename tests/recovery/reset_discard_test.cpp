#include <chrono>
#include <functional>
#include <stdexcept>

#include "backup/backup_error.h"
#include "quarantine/note_password_reset_intent.h"
#include "recovery/missing_journal_fixture.h"
#include "test_support/session_test_support.h"

namespace fs = std::filesystem;

namespace kivo::test {
namespace {

using RetirementError = MissingJournalRecovery::RetirementError;
using Plan = MissingJournalRecovery::ResetDiscardPlan;

class ResetDiscardTest : public MissingJournalTest {
 public:
  ResetDiscardTest() : sessionNotes_(std::make_shared<FakeSessionStore>()) {}

  // A pair whose journal and base are sealed boxes, as a locked note's journal leaves them.
  void sealedPair(const std::string& noteId, const std::string& suffix = "") {
    put(noteId + ".jsonl" + suffix, sealedLine(40));
    put(noteId + ".base" + suffix, sealedBase(40));
  }

  Plan plan() { return Recovery::makeResetDiscardPlan(store_); }
  static std::vector<std::string> itemIDs(const Plan& plan) {
    std::vector<std::string> ids;
    for (const auto& item : plan.items) ids.push_back(item.noteID);
    return ids;
  }
  void prepare(const Plan& plan) {
    std::vector<Recovery::DiscardToken> tokens;
    for (const auto& item : plan.items) tokens.push_back(item.token);
    Recovery::prepareDiscard(tokens, store_, plan.sessionFence);
  }
  // The application's order after confirmation: check and stop sessions, then each pair.
  void execute(const Plan& plan) {
    prepare(plan);
    for (const auto& item : plan.items) Recovery::discard(item.token, store_);
  }
  std::set<std::string> finish(const std::set<std::string>& busy = {}) {
    return Recovery::finishPendingDiscards(folder(), store_, busy);
  }
  fs::path discardMarker(const std::string& noteId, const std::string& suffix = "") {
    return Recovery::discardMarkerURL(folder(), noteId, suffix);
  }

  // A session of a locked note that has no row in the library, holding one unsaved edit in
  // its sealed journal.
  std::shared_ptr<NoteSession> editedLockedSession(const std::string& noteId) {
    sessionNotes_->put(noteId, "locked text").isLocked = true;
    auto options = sessionOptions(noteId, sessionNotes_, folder(), clock_, main_);
    options.noteKey = key_;
    auto session = NoteSession::open(std::move(options));
    EXPECT_EQ(session->apply("tx-" + noteId, 0, appending(*session, " more")).kind,
              ApplyResult::Kind::acked);
    return session;
  }
  std::shared_ptr<NoteSession> openLocked(const std::string& noteId) {
    auto options = sessionOptions(noteId, sessionNotes_, folder(), clock_, main_);
    options.noteKey = key_;
    return NoteSession::open(std::move(options));
  }

  std::shared_ptr<FakeSessionStore> sessionNotes_;
  SymmetricKey key_ = SymmetricKey::random();
  ManualClock clock_;
  ManualMainExecutor main_;
};

TEST_F(ResetDiscardTest, PlansListSealedOrphanPairsAndRefuseWhatTheResetWouldStrand) {
  enum class Outcome { planned, changed, pendingFiles };
  struct Case {
    std::string name;
    std::function<void()> setUp;
    Outcome outcome;
  };
  const std::vector<Case> cases{
      {"an empty folder", [] {}, Outcome::pendingFiles},
      {"one sealed orphan pair", [&] { sealedPair("G"); }, Outcome::planned},
      {"empty journals of any note beside it",
       [&] {
         sealedPair("G");
         insert("E", "live");
         put("E.jsonl", "");
         put("F.jsonl.unreplayed", "");
       },
       Outcome::planned},
      {"an orphan pair that is not sealed", [&] { putPair("G", "", "x", "y"); }, Outcome::changed},
      {"a sealed orphan pair with a plain base",
       [&] {
         sealedPair("G");
         putBase("G.base", "plain");
       },
       Outcome::changed},
      {"a non-empty journal of an existing note",
       [&] {
         sealedPair("G");
         sealedPair("L");
         insert("L", "live");
       },
       Outcome::pendingFiles},
      {"another journal with content",
       [&] {
         sealedPair("G");
         sealedPair("H");
         put("H.jsonl.unreplayed", sealedLine(40));
       },
       Outcome::pendingFiles},
      {"a journal without a note id",
       [&] {
         sealedPair("G");
         put(".jsonl", sealedLine(40));
       },
       Outcome::pendingFiles},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM note");
    for (const auto& entry : fs::directory_iterator(folder())) fs::remove(entry.path());
    c.setUp();
    const auto before = treeSnapshot(folder());
    switch (c.outcome) {
      case Outcome::planned: {
        const auto made = plan();
        EXPECT_EQ(itemIDs(made), std::vector<std::string>{"G"});
        EXPECT_TRUE(made.ramOnlyNoteIDs.empty());
        EXPECT_EQ(made.affectedNoteIDs(), std::vector<std::string>{"G"});
        EXPECT_EQ(made.sessionFence.noteIDs, std::set<std::string>{"G"});
        const auto& marker = made.items[0].token.marker;
        EXPECT_EQ(marker.stateKey, Recovery::stateKey("G", ""));
        EXPECT_EQ(marker.journal, Recovery::FileIdentity::read(file("G.jsonl")));
        EXPECT_FALSE(marker.recoveryID.has_value());
        // The plan's token is the one made for the pair on its own.
        EXPECT_EQ(marker, Recovery::makeDiscardToken("G", "", store_).marker);
        EXPECT_EQ(made.items[0].token.directory, folder());
        break;
      }
      case Outcome::changed:
        EXPECT_TRUE(errorOf<RetirementError>([&] { plan(); }));
        break;
      case Outcome::pendingFiles:
        EXPECT_EQ(errorOf<BackupError>([&] { plan(); })->kind(), BackupError::Kind::pendingFiles);
        break;
    }
    EXPECT_EQ(treeSnapshot(folder()), before);  // planning touches nothing
  }
}

TEST_F(ResetDiscardTest, TheWarningCountsEachNoteOnce) {
  EXPECT_EQ(Recovery::resetWarning({"b", "a", "b"}),
            "2 affected notes (ids: a, b). Resetting permanently discards their unsaved edits, "
            "including any protected recovery files. If text is still visible in an open "
            "editor, cancel and select and copy it before resetting. You may also recover access "
            "with the password or another device.");
  EXPECT_TRUE(Recovery::resetWarning({"G"}).starts_with("1 affected notes (ids: G). Resetting"));
}

TEST_F(ResetDiscardTest, AConfirmedPlanRemovesItsPairsAndKeepsTheirGenerationRows) {
  sealedPair("G");
  sealedPair("H", ".unreplayed.2");
  const JournalRecoveryGeneration::State state{3, "j", "b", "R"};
  exec("INSERT INTO setting(key, value) VALUES(?, ?)", Recovery::stateKey("G", ""), state.encode());
  const auto made = plan();
  EXPECT_EQ(made.affectedNoteIDs(), (std::vector<std::string>{"G", "H"}));
  for (const auto& item : made.items) {
    if (item.noteID != "G") continue;
    EXPECT_EQ(item.token.marker.recoveryID, "R");
    EXPECT_EQ(item.token.marker.generation, 3);
  }
  execute(made);
  EXPECT_TRUE(treeSnapshot(folder()).empty());
  EXPECT_EQ(*scalar<std::int64_t>("SELECT COUNT(*) FROM setting WHERE key = ?",
                                  Recovery::stateKey("G", "")),
            1);
}

TEST_F(ResetDiscardTest, PairsThatMovedAfterPlanningAreNotTouched) {
  struct Case {
    std::string name;
    std::function<void()> change;
  };
  const std::vector<Case> cases{
      {"the journal's modification time was touched",
       [&] {
         fs::last_write_time(file("G.jsonl"),
                             fs::last_write_time(file("G.jsonl")) + std::chrono::seconds(1));
       }},
      {"the note row came back", [&] { insert("G", "back"); }},
      {"a generation row appeared",
       [&] {
         exec("INSERT INTO setting(key, value) VALUES(?, ?)", Recovery::stateKey("G", ""),
              JournalRecoveryGeneration::State{0, "j", "b", "R"}.encode());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM note");
    exec("DELETE FROM setting");
    for (const auto& entry : fs::directory_iterator(folder())) fs::remove(entry.path());
    sealedPair("G");
    const auto made = plan();
    c.change();
    const auto before = treeSnapshot(folder());
    EXPECT_TRUE(errorOf<RetirementError>([&] { prepare(made); }));
    EXPECT_TRUE(errorOf<RetirementError>([&] { Recovery::discard(made.items[0].token, store_); }));
    EXPECT_EQ(treeSnapshot(folder()), before);
  }
}

TEST_F(ResetDiscardTest, TokensOfAnotherLibraryOrNamingAnotherPlaceAreRefused) {
  sealedPair("G");
  putBytes(paths_.root / "outside.jsonl", sealedLine(40));
  putBytes(paths_.root / "outside.base", sealedBase(40));
  const auto token = plan().items[0].token;
  struct Case {
    std::string name;
    std::function<void(Recovery::DiscardToken&)> change;
  };
  const AppDatabase other(paths_.root.parent_path() / "other.sqlite");
  const std::vector<Case> cases{
      {"another database", [&](auto& t) { t.database = other; }},
      {"another folder", [&](auto& t) { t.directory = paths_.root; }},
      {"a note id leaving the folder",
       [&](auto& t) {
         t.marker.noteId = "../outside";
         t.marker.stateKey = Recovery::stateKey("../outside", "");
       }},
      {"an empty note id",
       [&](auto& t) {
         t.marker.noteId = "";
         t.marker.stateKey = Recovery::stateKey("", "");
       }},
      {"an unknown suffix", [&](auto& t) { t.marker.suffix = "/../../outside"; }},
  };
  const auto before = treeSnapshot(paths_.root);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto changed = token;
    c.change(changed);
    EXPECT_TRUE(errorOf<RetirementError>([&] { Recovery::discard(changed, store_); }));
    EXPECT_TRUE(errorOf<RetirementError>([&] {
      Recovery::prepareDiscard({changed}, store_, NoteSessionRegistry::fence(folder(), {"G"}));
    }));
    EXPECT_EQ(treeSnapshot(paths_.root), before);
  }
  EXPECT_TRUE(
      errorOf<RetirementError>([&] { Recovery::makeDiscardToken("../outside", "", store_); }));
  EXPECT_TRUE(errorOf<RetirementError>([&] { Recovery::makeDiscardToken("", ".jsonl", store_); }));
}

TEST_F(ResetDiscardTest, ADiscardCutAfterTheJournalIsFinishedByTheNextRecoveryRun) {
  sealedPair("G");
  const auto made = plan();
  prepare(made);
  EXPECT_THROW(
      Recovery::discard(made.items[0].token, store_, [] { throw std::runtime_error("stopped"); }),
      std::runtime_error);
  EXPECT_FALSE(exists("G.jsonl"));
  EXPECT_TRUE(exists("G.base"));
  ASSERT_TRUE(fs::exists(discardMarker("G")));

  // While the note is busy the run waits and says so.
  const auto before = treeSnapshot(folder());
  EXPECT_EQ(recover(nullptr, {"G"}), std::set<std::string>{"G"});
  EXPECT_EQ(treeSnapshot(folder()), before);

  EXPECT_TRUE(recover().empty());
  EXPECT_TRUE(treeSnapshot(folder()).empty());
  EXPECT_EQ(noteCount(), 0);  // a discard recovers nothing
}

TEST_F(ResetDiscardTest, ABaseRewrittenDuringTheDiscardStaysWithItsMarker) {
  sealedPair("G");
  const auto made = plan();
  prepare(made);
  EXPECT_TRUE(errorOf<RetirementError>([&] {
    Recovery::discard(made.items[0].token, store_, [&] { put("G.base", sealedBase(44)); });
  }));
  EXPECT_FALSE(exists("G.jsonl"));
  EXPECT_EQ(bytesOf(file("G.base")), sealedBase(44));
  EXPECT_TRUE(fs::exists(discardMarker("G")));
  // The next run leaves it too and reports it.
  const auto before = treeSnapshot(folder());
  EXPECT_TRUE(errorOf<RetirementError>([&] { finish(); }));
  EXPECT_EQ(treeSnapshot(folder()), before);

  // A lone base under a discard marker is not recovered as a note either, even one that the
  // launch pass could read: the marker stays the owner of its pair.
  putBase("G.base", "rewritten text");
  const auto plain = treeSnapshot(folder());
  EXPECT_TRUE(errorOf<RetirementError>([&] { recover(); }));
  EXPECT_EQ(treeSnapshot(folder()), plain);
  EXPECT_EQ(noteCount(), 0);
}

TEST_F(ResetDiscardTest, ADiscardMarkerCopiedUnderAnotherPairsNameIsNeitherActedOnNorOwned) {
  sealedPair("G");
  sealedPair("H");
  const auto made = plan();
  prepare(made);
  EXPECT_THROW(
      Recovery::discard(made.items[0].token, store_, [] { throw std::runtime_error("stopped"); }),
      std::runtime_error);
  const std::string stopped = made.items[0].noteID;
  const std::string other = stopped == "G" ? "H" : "G";
  const std::string bytes = bytesOf(discardMarker(stopped));
  fs::remove(discardMarker(stopped));
  put(discardMarker(other).filename().string(), bytes);

  const auto before = treeSnapshot(folder());
  EXPECT_TRUE(errorOf<RetirementError>([&] { finish(); }));
  EXPECT_EQ(treeSnapshot(folder()), before);
  EXPECT_TRUE(
      Recovery::isForeignDiscardMarker(bytes, discardMarker(other).filename().string(), folder()));
  EXPECT_FALSE(Recovery::isForeignDiscardMarker(bytes, discardMarker(stopped).filename().string(),
                                                folder()));
}

TEST_F(ResetDiscardTest, SessionsOfPlannedNotesAreFencedAndStoppedBeforeAnythingGoes) {
  // X is locked, its row gone from the library, and its session journaled one edit.
  auto first = editedLockedSession("X");
  ASSERT_TRUE(Recovery::isSealedFile(file("X.jsonl"), "MJE1:"));
  const auto made = plan();
  EXPECT_EQ(itemIDs(made), std::vector<std::string>{"X"});
  EXPECT_EQ(made.sessionFence.stamps.size(), 1u);

  // A session opened after planning makes the plan stale; nothing is stopped or removed.
  auto second = openLocked("X");
  const auto before = treeSnapshot(folder());
  EXPECT_EQ(errorOf<NoteSessionFenceError>([&] { prepare(made); })->kind(),
            NoteSessionFenceError::Kind::stale);
  EXPECT_FALSE(first->isInvalidated());
  EXPECT_FALSE(second->isInvalidated());
  EXPECT_EQ(treeSnapshot(folder()), before);

  // Opening, the second session saved X's journal into its store and emptied it: the first
  // session's unsaved text now lives only in memory.
  // Another locked note's pair is planned beside it, and a session of an unrelated note opened
  // after planning does not matter.
  auto third = editedLockedSession("Z");
  const auto fresh = plan();
  EXPECT_EQ(itemIDs(fresh), std::vector<std::string>{"Z"});
  EXPECT_EQ(fresh.ramOnlyNoteIDs, std::vector<std::string>{"X"});
  sessionNotes_->put("other", "text");
  auto unrelated =
      NoteSession::open(sessionOptions("other", sessionNotes_, folder(), clock_, main_));
  execute(fresh);
  for (const auto& session : {first, second, third}) EXPECT_TRUE(session->isInvalidated());
  EXPECT_FALSE(unrelated->isInvalidated());
  EXPECT_FALSE(exists("Z.jsonl"));
  EXPECT_FALSE(exists("Z.base"));
}

TEST_F(ResetDiscardTest, LockedTextOnlyInAnEditorIsPlannedAsRamOnly) {
  auto session = editedLockedSession("Y");
  sealedPair("G");
  // Its journal was taken away: the text lives only in the session.
  fs::remove(file("Y.jsonl"));
  fs::remove(file("Y.base"));
  auto made = plan();
  EXPECT_EQ(itemIDs(made), std::vector<std::string>{"G"});
  EXPECT_EQ(made.ramOnlyNoteIDs, std::vector<std::string>{"Y"});
  EXPECT_EQ(made.affectedNoteIDs(), (std::vector<std::string>{"G", "Y"}));
  EXPECT_EQ(made.sessionFence.noteIDs, (std::set<std::string>{"G", "Y"}));

  // A journal of it with content is unsaved work the reset would strand.
  put("Y.jsonl.unreplayed", sealedLine(40));
  EXPECT_EQ(errorOf<BackupError>([&] { plan(); })->kind(), BackupError::Kind::pendingFiles);
  fs::remove(file("Y.jsonl.unreplayed"));

  // Once the note has a row again its session can still save: it is no one's to discard.
  insert("Y", "row");
  made = plan();
  EXPECT_TRUE(made.ramOnlyNoteIDs.empty());

  exec("DELETE FROM note");
  made = plan();
  execute(made);
  EXPECT_TRUE(session->isInvalidated());
}

TEST_F(ResetDiscardTest, AnInterruptedResetsRecordFinishesOnlyWhatIsStillAsRecorded) {
  using Intent = NotePasswordResetIntent;
  using Outcome = Intent::Outcome;
  struct Case {
    std::string name;
    // Runs after the record of G and H is written, as far as the crashed reset got.
    std::function<void(const Plan&)> crashedAfter;
    Outcome outcome;
    std::set<std::string> left;
  };
  const auto token = [](const Plan& p, const std::string& id) {
    for (const auto& item : p.items)
      if (item.noteID == id) return item.token;
    throw std::logic_error("no item " + id);
  };
  const std::vector<Case> cases{
      {"nothing discarded yet", [](const Plan&) {}, {true, 2, 0}, {}},
      {"one pair discarded",
       [&](const Plan& p) { Recovery::discard(token(p, "G"), store_); },
       {true, 1, 0},
       {}},
      {"cut inside a pair after its journal",
       [&](const Plan& p) {
         EXPECT_THROW(
             Recovery::discard(token(p, "G"), store_, [] { throw std::runtime_error("killed"); }),
             std::runtime_error);
       },
       {true, 2, 0},
       {}},
      {"a journal rewritten since",
       [&](const Plan&) { put("H.jsonl", sealedLine(44)); },
       {true, 1, 1},
       {"H.base", "H.jsonl"}},
      {"the note row came back",
       [&](const Plan&) { insert("H", "back"); },
       {true, 1, 1},
       {"H.base", "H.jsonl"}},
      {"a lone base left where the pair was",
       [&](const Plan&) { fs::remove(file("H.jsonl")); },
       {true, 1, 1},
       {"H.base"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM note");
    for (const auto& entry : fs::directory_iterator(folder())) fs::remove(entry.path());
    sealedPair("G");
    sealedPair("H");
    const auto made = plan();
    prepare(made);
    std::vector<Recovery::DiscardToken> tokens;
    for (const auto& item : made.items) tokens.push_back(item.token);
    Intent::record(tokens, store_);
    ASSERT_EQ(Intent::read(store_)->size(), 2u);
    c.crashedAfter(made);

    EXPECT_EQ(Intent::finishInterrupted(store_), c.outcome);
    std::set<std::string> left;
    for (const auto& entry : fs::directory_iterator(folder()))
      left.insert(entry.path().filename().string());
    EXPECT_EQ(left, c.left);
    EXPECT_FALSE(fs::exists(Intent::url(store_)));
    EXPECT_EQ(noteCount(), c.name == "the note row came back" ? 1 : 0);
  }
}

TEST_F(ResetDiscardTest, ARecordNotWrittenByAResetDiscardsNothing) {
  using Intent = NotePasswordResetIntent;
  sealedPair("G");
  putBytes(paths_.root / "outside.jsonl", sealedLine(40));
  putBytes(paths_.root / "outside.base", sealedBase(40));
  EXPECT_EQ(Intent::finishInterrupted(store_), Intent::Outcome{});

  auto escaping = plan().items[0].token;
  escaping.marker.noteId = "../outside";
  escaping.marker.stateKey = Recovery::stateKey("../outside", "");
  const std::vector<std::pair<std::string, std::function<void()>>> records{
      {"not JSON", [&] { putBytes(Intent::url(store_), "{\"pairs\": [tr"); }},
      {"no list", [&] { putBytes(Intent::url(store_), "{\"pairs\": 3}"); }},
      {"a name leaving the folder", [&] { Intent::record({escaping}, store_); }},
  };
  const auto before = treeSnapshot(paths_.root);
  for (const auto& [name, write] : records) {
    SCOPED_TRACE(name);
    write();
    EXPECT_TRUE(Intent::finishInterrupted(store_).found);
    EXPECT_FALSE(fs::exists(Intent::url(store_)));
    EXPECT_EQ(treeSnapshot(paths_.root), before);
  }
}

}  // namespace
}  // namespace kivo::test
