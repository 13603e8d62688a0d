// Pulled notes land in batches of many notes a write: a batch is written whole or not at all,
// so that a run killed inside one loses nothing and applies nothing twice, and a note that
// cannot be taken costs only itself.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/note_privacy.h"
#include "engine_fixture.h"
#include "foundation/clock.h"
#include "foundation/main_executor.h"
#include "power_cut_vfs.h"
#include "privacy/locked_note_access.h"
#include "quarantine/journal_recovery_coordinator.h"
#include "recovery/missing_journal_recovery.h"
#include "session/note_session.h"
#include "session/note_store_session_store.h"
#include "test_support/child_process.h"
#include "test_support/session_test_support.h"
#include "test_support/temp_dir.h"

namespace kivo::test {
namespace {

constexpr int kNotes = 7;

Timestamp noteTime(std::int64_t seconds) {
  return Timestamp(std::chrono::seconds(1'765'000'000 + seconds));
}

// The step hook's target: the `stopCall`-th time `stopStep` is reached.
std::string stopStep;
int stopCall = 0;
std::atomic<int> stepCalls = 0;

// Tells the parent that the child reached its point, and waits there to be killed.
[[noreturn]] void reportAndWaitToBeKilled() {
  const char byte = 1;
  if (::write(child_detail::kReportFd, &byte, 1) != 1) ::_exit(3);
  waitForParentToRelease();
  ::_exit(4);
}

void stopHere(const char* step, const std::string&) {
  if (stopStep != step || ++stepCalls != stopCall) return;
  reportAndWaitToBeKilled();
}

void failHere(const char* step, const std::string&) {
  if (stopStep == step && ++stepCalls == stopCall) throw std::runtime_error("the disk went away");
}

// args: the device, then the step and the call of it to stop at.
KIVO_CHILD_ROUTINE(batchRunChild) {
  const DeviceSpec spec = DeviceSpec::fromArgs(args);
  stopStep = args.at(6);
  stopCall = std::stoi(args.at(7));
  SyncMaterializer::setStepHook(&stopHere);
  SyncTestService service;
  EngineLibrary library(service, spec);
  library.engine->run();
  return 0;
}

// Where the child writes what its disk holds at the cut, and the library it cuts.
std::string cutFolder;
std::string cutLibrary;
// What the person does to the first note of the batch before the power goes: nothing, "type"
// into it, or "commit": type and let the session's commit run.
std::string beforeTheCut;
NoteStore* typingStore = nullptr;
constexpr const char* kTyped = "\ntyped before the power cut";

// Types into the note as an editor would: each change is in the journal, synced, before it
// counts; the session's commit is due later, and runs only when `commit`.
std::shared_ptr<NoteSession> typeInto(const std::string& noteId, bool commit, ManualClock& clock,
                                      ManualMainExecutor& main) {
  auto session = NoteSession::open(
      sessionOptions(noteId, std::make_shared<NoteStoreSessionStore>(*typingStore),
                     AppPaths{cutLibrary}.journalURL(), clock, main));
  if (session->apply("typed", session->revision(), appending(*session, kTyped)).kind !=
      ApplyResult::Kind::acked)
    ::_exit(5);
  if (commit) {
    clock.advance(std::chrono::milliseconds(400));
    main.runUntilIdle();
    if (session->committedText() != session->text()) ::_exit(6);
  }
  return session;
}

void cutPowerHere(const char* step, const std::string& noteId) {
  if (std::string_view(step) != "noteCommitted" || ++stepCalls != 1) return;
  // The session stays open until the cut, as in the editor.
  ManualClock clock;
  ManualMainExecutor main;
  std::shared_ptr<NoteSession> session;
  if (!beforeTheCut.empty()) session = typeInto(noteId, beforeTheCut == "commit", clock, main);
  powerCutVfs::writeDurable(cutLibrary, cutFolder);
  reportAndWaitToBeKilled();
}

// args: the device, the folder for what the disk holds once the first batch is committed, then
// optionally what is done to its first note before the cut ("type" or "commit").
KIVO_CHILD_ROUTINE(powerCutChild) {
  powerCutVfs::install();
  const DeviceSpec spec = DeviceSpec::fromArgs(args);
  cutLibrary = std::filesystem::weakly_canonical(spec.root).string();
  cutFolder = args.at(6);
  beforeTheCut = args.size() > 7 ? args.at(7) : "";
  SyncMaterializer::setStepHook(&cutPowerHere);
  SyncTestService service;
  EngineLibrary library(service, spec);
  typingStore = &library.store;
  library.engine->run();
  return 0;
}

// Counts the writes handed to the application.
class CountingCoordinator final : public SyncCommitCoordinator {
 public:
  void commit(const Operation& operation) override {
    ++commits;
    if (beforeNextCommit) std::exchange(beforeNextCommit, nullptr)();
    operation();
  }
  void commitInScope(const SyncCommitScope&, const Operation& operation) override {
    commit(operation);
  }
  int commits = 0;
  // Done once, as the next write is handed over: after what it writes was prepared.
  std::function<void()> beforeNextCommit;
};

// The library's engine hands its writes to `coordinator` and talks through an interposed
// transport from now on.
std::shared_ptr<InterposedTransport> countingCommits(
    EngineLibrary& library, const std::shared_ptr<CountingCoordinator>& coordinator) {
  auto transport = std::make_shared<InterposedTransport>(library.transport);
  library.engine =
      std::make_unique<SyncEngine>(library.db, library.paths, library.spec.accountId,
                                   SymmetricKey(SyncWire::base64URLDecode(library.spec.vaultKey)),
                                   transport, library.blobs, coordinator);
  return transport;
}

class SyncEngineBatchTest : public ::testing::Test {
 protected:
  SyncEngineBatchTest() : account_(service_) { texts_ = seed(account_, temp_.path() / "source"); }
  ~SyncEngineBatchTest() override { SyncMaterializer::setStepHook(nullptr); }

  // The notes the other libraries of `account` pull, made and pushed by its library at `root`;
  // their texts, in order.
  std::vector<std::string> seed(EngineAccount& account, const std::filesystem::path& root) {
    EngineLibrary source(service_, account.join(root));
    for (int i = 0; i < kNotes; ++i)
      source.store.createNote("Note " + std::to_string(i) + "\n\nbody", noteTime(i));
    source.engine->run();
    return source.rows("SELECT text FROM note ORDER BY text");
  }

  // Runs the child until it signals that it reached its point, and kills it there.
  static void killAtItsSignal(const char* child, const std::vector<std::string>& args) {
    ChildProcess process = ChildProcess::start(child, args);
    char byte = 0;
    ASSERT_TRUE(process.read(&byte, 1, std::chrono::seconds(120)));
    process.kill();
    process.wait();
  }
  // The value of `sql` in the library at `root` as the child left it.
  static std::optional<std::int64_t> countLeftIn(const std::filesystem::path& root,
                                                 const char* sql) {
    const AppDatabase left(AppPaths{root}.databaseURL());
    return left.read([&](Connection& db) { return db.selectOne<std::int64_t>(sql); });
  }

  // The next run of the library `spec` names completes the pull, every note applied once.
  void expectTheNextRunAppliesEveryNoteOnce(const DeviceSpec& spec) {
    EngineLibrary again(service_, spec);
    const SyncRunSummary summary = again.engine->run();
    EXPECT_EQ(summary.pendingDownloads, 0);
    EXPECT_EQ(summary.held.size(), 0u);
    expectEveryNoteOnce(again);
  }

  // What a library holds once every pulled note is applied exactly once.
  void expectEveryNoteOnce(EngineLibrary& library) {
    EXPECT_EQ(library.rows("SELECT text FROM note ORDER BY text"), texts_);
    EXPECT_EQ(library.count("SELECT COUNT(*) FROM note WHERE revision != 1"), 0);
    EXPECT_EQ(library.count("SELECT COUNT(*) FROM sync_shadow WHERE entityType='note'"), kNotes);
    EXPECT_EQ(library.count("SELECT COUNT(*) FROM sync_inbox"), 0);
    EXPECT_EQ(library.count("SELECT COUNT(*) FROM sync_dirty"), 0);
    EXPECT_EQ(library.count("SELECT COUNT(*) FROM sync_outbox"), 0);
    EXPECT_EQ(library.count("SELECT COUNT(*) FROM staging_batch"), 0);
    expectSearchable(library, kNotes);
  }

  // A search right after the pull finds each of the pulled notes once, by word and by part of
  // a word, and both full-text indexes agree with the search content.
  static void expectSearchable(EngineLibrary& library, std::int64_t notes) {
    EXPECT_EQ(library.count("SELECT COUNT(*) FROM note_fts WHERE note_fts MATCH 'body'"), notes);
    EXPECT_EQ(library.count("SELECT COUNT(*) FROM note_fts_trigram WHERE note_fts_trigram MATCH "
                            "'ody'"),
              notes);
    for (const char* check : {"INSERT INTO note_fts(note_fts) VALUES('integrity-check')",
                              "INSERT INTO note_fts_trigram(note_fts_trigram) "
                              "VALUES('integrity-check')"})
      EXPECT_NO_THROW(library.db.write([&](Connection& c) { c.execute(check); })) << check;
  }

  SyncTestService service_;
  EngineAccount account_;
  TempDir temp_;
  std::vector<std::string> texts_;
};

TEST_F(SyncEngineBatchTest, ARunKilledInsideABatchLosesNothingAndAppliesNothingTwice) {
  struct Case {
    const char* step;
    bool committed;  // whether the whole batch is in the library when the run dies
  };
  const Case cases[] = {{"noteStaged", false}, {"noteCommitted", true}};
  int library = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    const DeviceSpec spec = account_.join(temp_.path() / ("pulling" + std::to_string(library++)));
    std::vector<std::string> args = spec.args();
    args.insert(args.end(), {c.step, "4"});
    killAtItsSignal("batchRunChild", args);
    const auto count = [&](const char* sql) { return countLeftIn(spec.root, sql); };
    EXPECT_EQ(count("SELECT COUNT(*) FROM note"), c.committed ? kNotes : 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_inbox WHERE entityType='note'"),
              c.committed ? 0 : kNotes);
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_shadow WHERE entityType='note'"),
              c.committed ? kNotes : 0);
    EXPECT_EQ(count("SELECT applying FROM sync_control"), 0);
    expectTheNextRunAppliesEveryNoteOnce(spec);
  }
}

// A batch's commit does not wait for the disk; the page it came in did, before the service heard
// it was received. A power cut right after the commit takes the batch back whole, inbox rows and
// all, and the next run applies it once.
TEST_F(SyncEngineBatchTest, APowerCutAfterABatchLeavesItInTheInboxForTheNextRun) {
  const DeviceSpec spec = account_.join(temp_.path() / "pulling");
  const std::filesystem::path cut = temp_.path() / "cut";
  std::vector<std::string> args = spec.args();
  args.push_back(cut.string());
  killAtItsSignal("powerCutChild", args);
  powerCutVfs::restoreDurable(cut, spec.root);
  const auto count = [&](const char* sql) { return countLeftIn(spec.root, sql); };
  EXPECT_EQ(count("SELECT COUNT(*) FROM note"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_inbox WHERE entityType='note'"), kNotes);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_shadow"), 0);
  EXPECT_EQ(count("SELECT applying FROM sync_control"), 0);
  expectTheNextRunAppliesEveryNoteOnce(spec);
}

// The power cut takes the batch back after its first note was typed into: the note is gone
// again, its journal is not. The typed text comes back as a recovered note of its own, once,
// while the pulled note waits behind the journal; once the person keeps the recovered note, the
// pull applies the note as it came, and the recovered note goes out like any new note.
TEST_F(SyncEngineBatchTest, TextTypedIntoANoteAPowerCutTookBackIsKeptOnce) {
  using KeyState = JournalRecoveryCoordinator::KeyState;
  constexpr const char* kPassword = "correct horse";
  // The notes as the person reads them, by id.
  const auto readable = [](EngineLibrary& library,
                           const std::shared_ptr<LockedNoteAccess>& access) {
    std::map<std::string, std::string> texts;
    for (const std::string& id : library.rows("SELECT id FROM note")) {
      const std::optional<Note> note = access ? access->note(id) : library.store.note(id);
      texts[id] = note ? note->text : "<unreadable>";
    }
    return texts;
  };
  const auto sortedTexts = [](const std::map<std::string, std::string>& notes) {
    std::vector<std::string> texts;
    for (const auto& [id, text] : notes) texts.push_back(text);
    std::sort(texts.begin(), texts.end());
    return texts;
  };

  struct Case {
    const char* name;
    // This computer has a notes password: whether the lost note was locked is gone with it, so
    // its text waits for the password and comes back locked.
    bool password;
  };
  for (const Case& c : {Case{"no notes password", false}, Case{"a notes password", true}}) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path folder = temp_.path() / c.name;
    // An account of its own: what one case pushes is not another's to pull.
    EngineAccount account(service_);
    ASSERT_EQ(seed(account, folder / "source"), texts_);
    const DeviceSpec spec = account.join(folder / "pulling");
    if (c.password) {
      EngineLibrary before(service_, spec);
      NotePrivacy(before.store).setPassword(kPassword);
    }
    std::vector<std::string> args = spec.args();
    args.insert(args.end(), {(folder / "cut").string(), "type"});
    killAtItsSignal("powerCutChild", args);
    powerCutVfs::restoreDurable(folder / "cut", spec.root);

    EngineLibrary library(service_, spec);
    ASSERT_EQ(library.count("SELECT COUNT(*) FROM note"), 0);
    ASSERT_EQ(library.count("SELECT COUNT(*) FROM sync_inbox WHERE entityType='note'"), kNotes);
    std::shared_ptr<LockedNoteAccess> access;
    // The launch's journal recovery, as the application runs it before any sync.
    const auto recover = [&] {
      return JournalRecoveryCoordinator::run(library.store, access.get(), {}, {}, false);
    };
    JournalRecoveryCoordinator::Report report = recover();
    if (c.password) {
      // Sync waits for the unlock too.
      EXPECT_TRUE(report.singles.empty());
      EXPECT_EQ(report.keyState, KeyState::unlockRequired);
      EXPECT_TRUE(report.hasUncommittedRecovery);
      access = NotePrivacy(library.store).unlock(kPassword);
      ASSERT_NE(access, nullptr);
      report = recover();
    }
    ASSERT_EQ(report.singles.size(), 1u);
    const JournalRecoveryCoordinator::Single recovered = report.singles.front();
    const std::string typedId = recovered.sourceID;
    EXPECT_NE(recovered.note.id, typedId);
    EXPECT_EQ(recovered.note.isLocked, c.password);
    const auto pulled = std::find_if(texts_.begin(), texts_.end(), [&](const std::string& text) {
      return text + kTyped == recovered.note.text;
    });
    ASSERT_NE(pulled, texts_.end()) << recovered.note.text;
    const std::string pulledText = *pulled;
    // Nothing holds sync back now.
    EXPECT_FALSE(report.keyState.has_value());
    EXPECT_FALSE(report.hasUncommittedRecovery);

    const auto typedOnce = [&] {
      std::vector<std::string> holding;
      for (const auto& [id, text] : readable(library, access))
        if (text.find(kTyped) != std::string::npos) holding.push_back(id);
      EXPECT_EQ(holding, std::vector<std::string>{recovered.note.id});
    };
    // Every other note lands; the typed one waits, and a second launch offers the same
    // recovered note again instead of making another.
    for (int launch = 0; launch < 2; ++launch) {
      SCOPED_TRACE(launch);
      if (launch > 0) {
        report = recover();
        ASSERT_EQ(report.singles.size(), 1u);
        EXPECT_EQ(report.singles.front().note.id, recovered.note.id);
      }
      const SyncRunSummary summary = library.engine->run();
      EXPECT_EQ(summary.pendingDownloads, 1);
      EXPECT_EQ(library.count("SELECT COUNT(*) FROM note"), kNotes);
      EXPECT_EQ(library.rows("SELECT entityId FROM sync_inbox"), std::vector<std::string>{typedId});
      typedOnce();
    }

    // The person keeps the recovered note.
    MissingJournalRecovery::retire(recovered.retirement, access.get());
    EXPECT_TRUE(recover().singles.empty());
    EXPECT_EQ(library.engine->run().pendingDownloads, 0);
    std::vector<std::string> texts = texts_;
    texts.push_back(recovered.note.text);
    std::sort(texts.begin(), texts.end());
    EXPECT_EQ(sortedTexts(readable(library, access)), texts);
    // The pulled note as it came, under its own id.
    EXPECT_EQ(library.rows(("SELECT text, revision FROM note WHERE id='" + typedId + "'").c_str()),
              std::vector<std::string>{pulledText + "|1"});
    typedOnce();
    for (const char* table : {"sync_inbox", "sync_dirty", "sync_outbox"})
      EXPECT_EQ(library.count(("SELECT COUNT(*) FROM " + std::string(table)).c_str()), 0) << table;

    // The service holds both: another computer pulls the note as it came and the typed text.
    EngineLibrary other(service_, account.join(folder / "other"));
    std::shared_ptr<LockedNoteAccess> otherAccess;
    if (c.password) {
      ASSERT_TRUE(other.engine->adoptNoteVault(kPassword));
      otherAccess = NotePrivacy(other.store).unlock(kPassword);
    }
    other.engine->run(otherAccess);
    EXPECT_EQ(sortedTexts(readable(other, otherAccess)), texts);
  }
}

// The session's commit of the typed text waits for the disk, and so carries the batch before it
// there too: the cut takes nothing back, nothing is recovered, and the typed text goes out as an
// edit of the pulled note.
TEST_F(SyncEngineBatchTest, ACommittedEditCarriesItsBatchThroughAPowerCut) {
  const DeviceSpec spec = account_.join(temp_.path() / "pulling");
  const std::filesystem::path cut = temp_.path() / "cut";
  std::vector<std::string> args = spec.args();
  args.insert(args.end(), {cut.string(), "commit"});
  killAtItsSignal("powerCutChild", args);
  powerCutVfs::restoreDurable(cut, spec.root);

  EngineLibrary library(service_, spec);
  EXPECT_EQ(library.count("SELECT COUNT(*) FROM note"), kNotes);
  EXPECT_EQ(library.count("SELECT COUNT(*) FROM sync_inbox"), 0);
  const std::vector<std::string> edited = library.rows("SELECT text FROM note WHERE revision=2");
  ASSERT_EQ(edited.size(), 1u);
  std::vector<std::string> texts = texts_;
  const auto pulled = std::find_if(texts.begin(), texts.end(), [&](const std::string& text) {
    return text + kTyped == edited.front();
  });
  ASSERT_NE(pulled, texts.end()) << edited.front();
  *pulled = edited.front();
  std::sort(texts.begin(), texts.end());
  const JournalRecoveryCoordinator::Report report =
      JournalRecoveryCoordinator::run(library.store, nullptr, {}, {}, false);
  EXPECT_TRUE(report.singles.empty());
  EXPECT_FALSE(report.hasUncommittedRecovery);

  library.engine->run();
  EXPECT_EQ(library.rows("SELECT text FROM note ORDER BY text"), texts);
  EngineLibrary other(service_, account_.join(temp_.path() / "other"));
  other.engine->run();
  EXPECT_EQ(other.rows("SELECT text FROM note ORDER BY text"), texts);
}

TEST_F(SyncEngineBatchTest, ANoteThatCannotBeTakenCostsOnlyItself) {
  struct Case {
    const char* name;
    bool damageFourth;   // the fourth note's sealed box comes damaged, every time
    const char* failAt;  // the step that fails once, at its third call
    int notes;
    std::size_t held;
    int commits;  // writes handed to the application
  };
  const Case cases[] = {
      {"a clean page", false, nullptr, kNotes, 0, 1},
      {"one note does not open", true, nullptr, kNotes - 1, 1, 1},
      // The batch rolls back whole; each note then goes alone.
      {"the batch's write fails", false, "noteStaged", kNotes, 0, 1 + kNotes},
      // The batch is committed; each note, gone alone, is found settled.
      {"the work after the commit fails", false, "noteCommitted", kNotes, 0, 1},
  };
  int library = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EngineLibrary pulling(service_,
                          account_.join(temp_.path() / ("pull" + std::to_string(library++))));
    const auto coordinator = std::make_shared<CountingCoordinator>();
    const auto transport = countingCommits(pulling, coordinator);
    if (c.damageFourth) {
      std::vector<std::int64_t> notes;
      for (const SyncEntity& change : pulling.http->pull(0, {}).changes)
        if (change.mutation.entityType == SyncEntityType::note) notes.push_back(change.sequence);
      ASSERT_EQ(notes.size(), static_cast<std::size_t>(kNotes));
      transport->damage = [damaged = notes[3]](SyncEntity& change) {
        if (change.sequence == damaged)
          change.mutation.ciphertext = flippedCiphertext(*change.mutation.ciphertext);
      };
    }
    stepCalls = 0;
    stopStep = c.failAt ? c.failAt : "";
    stopCall = 3;
    SyncMaterializer::setStepHook(c.failAt ? &failHere : nullptr);
    const SyncRunSummary summary = pulling.engine->run();
    SyncMaterializer::setStepHook(nullptr);

    EXPECT_EQ(pulling.count("SELECT COUNT(*) FROM note"), c.notes);
    EXPECT_EQ(pulling.count("SELECT COUNT(*) FROM note WHERE revision != 1"), 0);
    EXPECT_EQ(summary.held.size(), c.held);
    EXPECT_EQ(pulling.count("SELECT COUNT(*) FROM sync_inbox WHERE entityType='note'"),
              static_cast<std::int64_t>(c.held));
    EXPECT_EQ(coordinator->commits, c.commits);
    expectSearchable(pulling, c.notes);
  }
}

// Another computer that empties a trash of many notes sends a deletion of each: they land
// together in one write instead of one write each, and one that cannot be taken, or meets an edit
// here, costs only itself.
TEST_F(SyncEngineBatchTest, AnotherComputersEmptiedTrashLandsInOneWrite) {
  struct Case {
    const char* name;
    bool damageFourth;  // the fourth deletion's proof comes damaged, every time
    bool editFifth;     // the fifth note is edited here before the pull
    std::size_t held;
    int commits;  // writes handed to the application
    int trashed = 12;
  };
  // Each case's pull also meets what the cases before it left with the account.
  const Case cases[] = {
      // The inbox is read a hundred at a time: the write takes in the parts after the first.
      {"more deletions than one part of the inbox", false, false, 0, 1, 230},
      {"a clean page", false, false, 0, 1},
      {"one deletion does not open", true, false, 1, 1},
      // The edit goes out first, and the service's answer, the deletion, is applied alone.
      {"one note was edited here", false, true, 0, 2},
  };
  int library = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int kTrashed = c.trashed;
    const std::string n = std::to_string(library++);
    EngineLibrary source(service_, account_.join(temp_.path() / ("trashing" + n)));
    std::vector<std::string> ids;
    for (int i = 0; i < kTrashed; ++i)
      ids.push_back(
          source.store
              .createNote("Trashed " + n + " " + std::to_string(i) + "\n\nbody", noteTime(200 + i))
              .id);
    source.store.trash(ids, noteTime(300));
    source.engine->run();
    EngineLibrary pulling(service_, account_.join(temp_.path() / ("emptied" + n)));
    pulling.engine->run();
    ASSERT_EQ(pulling.count("SELECT COUNT(*) FROM note WHERE location='trash'"), kTrashed);
    if (c.editFifth)
      pulling.store.commitText(ids[4], "Trashed and edited here", *pulling.store.revision(ids[4]),
                               noteTime(400), false);

    ASSERT_EQ(source.store.emptyTrash(), static_cast<std::size_t>(kTrashed));
    source.engine->run();
    const auto coordinator = std::make_shared<CountingCoordinator>();
    const auto transport = countingCommits(pulling, coordinator);
    if (c.damageFourth)
      transport->damage = [fourth = ids[3]](SyncEntity& change) {
        if (change.mutation.entityId == fourth && change.mutation.tombstone)
          change.mutation.ciphertext = flippedCiphertext(*change.mutation.ciphertext);
      };
    const SyncRunSummary summary = pulling.engine->run();

    EXPECT_EQ(summary.held.size(), c.held);
    EXPECT_EQ(coordinator->commits, c.commits);
    EXPECT_EQ(pulling.count("SELECT COUNT(*) FROM sync_inbox"), static_cast<std::int64_t>(c.held));
    // What was deleted there stays in the trash here, unchanged since it was pulled.
    const std::string ofThisCase = " AND n.text LIKE 'Trashed " + n + " %'";
    EXPECT_EQ(pulling.count(
                  ("SELECT COUNT(*) FROM note n WHERE location='trash' AND revision=1" + ofThisCase)
                      .c_str()),
              kTrashed - (c.editFifth ? 1 : 0));
    EXPECT_EQ(pulling.count(("SELECT COUNT(*) FROM sync_shadow s JOIN note n ON n.id=s.entityId "
                             "WHERE s.entityType='note' AND "
                             "json_extract(CAST(s.wireEntity AS TEXT), '$.tombstone')" +
                             ofThisCase)
                                .c_str()),
              kTrashed - static_cast<std::int64_t>(c.held) - (c.editFifth ? 1 : 0));
    if (c.editFifth) {
      EXPECT_EQ(pulling.rows("SELECT text FROM note WHERE text LIKE '%edited here'"),
                std::vector<std::string>{"Trashed and edited here"});
    }
  }
}

// The deletions of an emptied trash are read and decided before their write: a note changed
// here in between (edited, locked, restored from the trash) keeps its change, and the rest of the
// deletions still land together, the changed note's deletion alone after them.
TEST_F(SyncEngineBatchTest, ANoteChangedBeforeTheDeletionsWriteKeepsItsChange) {
  constexpr const char* kPassword = "correct horse";
  constexpr int kTrashed = 8;
  constexpr int kChanged = 5;
  using Change = std::function<void(EngineLibrary&, const LockedNoteAccess&, const std::string&)>;
  struct Case {
    const char* name;
    Change change;
    const char* kept;  // the changed note's columns "text|isLocked|location" after the pull
  };
  const Case cases[] = {
      {"edited",
       [](EngineLibrary& library, const LockedNoteAccess&, const std::string& id) {
         library.store.commitText(id, "Edited here", *library.store.revision(id), noteTime(400),
                                  false);
       },
       "Edited here|0|trash"},
      {"locked",
       [](EngineLibrary&, const LockedNoteAccess& access, const std::string& id) {
         access.lockNote(id);
       },
       "|1|trash"},
      {"restored from the trash",
       [](EngineLibrary& library, const LockedNoteAccess&, const std::string& id) {
         library.store.restore({id});
       },
       "Trashed 5|0|notes"},
  };
  int library = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path folder = temp_.path() / ("changed" + std::to_string(library++));
    // An account of its own, with a notes password so that a note can be locked.
    EngineAccount account(service_);
    EngineLibrary source(service_, account.join(folder / "trashing"));
    NotePrivacy(source.store).setPassword(kPassword);
    std::vector<std::string> ids;
    for (int i = 0; i < kTrashed; ++i)
      ids.push_back(source.store.createNote("Trashed " + std::to_string(i), noteTime(200 + i)).id);
    source.store.trash(ids, noteTime(300));
    source.engine->run();
    EngineLibrary pulling(service_, account.join(folder / "emptied"));
    ASSERT_TRUE(pulling.engine->adoptNoteVault(kPassword));
    const std::shared_ptr<LockedNoteAccess> access = NotePrivacy(pulling.store).unlock(kPassword);
    ASSERT_NE(access, nullptr);
    pulling.engine->run(access);
    ASSERT_EQ(pulling.count("SELECT COUNT(*) FROM note WHERE location='trash'"), kTrashed);

    ASSERT_EQ(source.store.emptyTrash(), static_cast<std::size_t>(kTrashed));
    source.engine->run();
    const auto coordinator = std::make_shared<CountingCoordinator>();
    countingCommits(pulling, coordinator);
    const std::string& changed = ids[kChanged];
    coordinator->beforeNextCommit = [&] { c.change(pulling, *access, changed); };
    const SyncRunSummary summary = pulling.engine->run(access);

    EXPECT_EQ(coordinator->beforeNextCommit, nullptr);
    EXPECT_TRUE(summary.held.empty());
    EXPECT_EQ(pulling.count("SELECT COUNT(*) FROM sync_inbox"), 0);
    // The batch, then the changed note's deletion on its own.
    EXPECT_EQ(coordinator->commits, 2);
    const std::string note =
        "SELECT CASE WHEN isLocked THEN '' ELSE text END, isLocked, location "
        "FROM note WHERE id='" +
        changed + "'";
    EXPECT_EQ(pulling.rows(note.c_str()), std::vector<std::string>{c.kept});
    // Every other note is taken as deleted there: unchanged here, its deletion recorded.
    EXPECT_EQ(pulling.count("SELECT COUNT(*) FROM note WHERE location='trash' AND revision=1"),
              kTrashed - 1);
    const std::string deletions =
        "SELECT COUNT(*) FROM sync_shadow WHERE entityType='note' AND entityId!='" + changed +
        "' AND json_extract(CAST(wireEntity AS TEXT), '$.tombstone')";
    EXPECT_EQ(pulling.count(deletions.c_str()), kTrashed - 1);
  }
}

// Changes to notes the library already holds go through the apply passes, which read the inbox a
// part at a time: every part is met, the last one shorter than the rest included.
TEST_F(SyncEngineBatchTest, ChangesToManyHeldNotesAreAllApplied) {
  EngineLibrary source(service_, account_.join(temp_.path() / "editing"));
  constexpr int kMany = 230;
  std::vector<std::string> ids;
  for (int i = 0; i < kMany; ++i)
    ids.push_back(source.store.createNote("Many " + std::to_string(i), noteTime(100 + i)).id);
  source.engine->run();
  EngineLibrary pulling(service_, account_.join(temp_.path() / "holding"));
  pulling.engine->run();
  ASSERT_EQ(pulling.count("SELECT COUNT(*) FROM note WHERE text LIKE 'Many %'"), kMany);

  for (const std::string& id : ids)
    source.store.commitText(id, "Edited " + id, *source.store.revision(id), noteTime(1'000), false);
  source.engine->run();
  const SyncRunSummary summary = pulling.engine->run();
  EXPECT_EQ(summary.pendingDownloads, 0);
  EXPECT_EQ(pulling.count("SELECT COUNT(*) FROM note WHERE text LIKE 'Edited %'"), kMany);
  EXPECT_EQ(pulling.count("SELECT COUNT(*) FROM sync_inbox"), 0);
}

}  // namespace
}  // namespace kivo::test
