/*
 * Drives whole libraries through their sync engine against a test service and checks three things
 * after a run: its summary, the requests the service logged and the rows left in the local
 * database. A test joins one or two libraries to an account, writes notes or attachments through
 * the store, then calls run, which pulls and acknowledges before it pushes. To stop a run at a
 * known point, a test sets a hold before starting the run on another thread, waits until the
 * request is held, and then releases it. Request logs are read from a number taken just before the
 * run under test.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "attachments/attachment_store.h"
#include "db/note_privacy.h"
#include "engine_fixture.h"
#include "foundation/error.h"
#include "privacy/locked_note_access.h"
#include "sync/sync_attachment_preparer.h"
#include "sync/sync_queue_error.h"
#include "db/sqlite_heap_bound.h"
#include "syncwire/sync_credentials.h"
#include "test_support/temp_dir.h"

namespace kivo::test {
namespace {

// Times are offsets from one fixed base rather than the clock, so the order of edits is set by the
// test: at(1) is one second later than at(0) on every run.
Timestamp at(std::int64_t seconds) {
  return Timestamp(std::chrono::seconds(1'765'000'000 + seconds));
}

// The account is built from the service, so service_ has to be declared before account_. Libraries
// are locals of the test body and are destroyed before these members, while the service and the
// temporary directory still exist.
class SyncEngineTest : public ::testing::Test {
 protected:
  SyncEngineTest() : account_(service_) {}

  std::unique_ptr<EngineLibrary> library(const std::string& name) {
    return library(account_, name);
  }
  // For tests that need an account with no history from an earlier case. The name becomes a
  // directory under the one temporary directory, so two libraries of a test need different names,
  // whatever account they join.
  std::unique_ptr<EngineLibrary> library(EngineAccount& account, const std::string& name) {
    return std::make_unique<EngineLibrary>(service_, account.join(temp_.path() / name));
  }
  // Note i is created at at(i), so the notes have rising times. A second call adds new notes with
  // the same texts instead of replacing the first ones.
  static void createNotes(EngineLibrary& library, int count) {
    for (int i = 0; i < count; ++i)
      library.store.createNote("note " + std::to_string(i) + "\n\nbody", at(i));
  }
  // The paths of the device's requests to the service since `seq`, in order.
  std::vector<std::string> requestPaths(std::int64_t seq, const EngineLibrary& library) {
    // Requests are filtered by device, so another library on the same service does not disturb the
    // counts. Each entry is the method, a space and the path with its query, as in "GET
    // /v1/sync/pull?after=0"; a count for an exact string therefore misses a path that carries a
    // query.
    std::vector<std::string> paths;
    for (const auto& request : service_.requestsSince(seq, device(library)))
      paths.push_back(request["method"].get<std::string>() + " " +
                      request["path"].get<std::string>());
    return paths;
  }
  // Builds the identity the service knows this library by from the library's own spec, so that
  // scripted answers and log queries apply to the device that the engine signs as. The signing
  // seed is kept as base64url text and has to be decoded to bytes first.
  static SyncTestService::Device device(const EngineLibrary& library) {
    return {library.spec.accountId, library.spec.deviceId,
            Ed25519PrivateKey(SymmetricKey(SyncWire::base64URLDecode(library.spec.signingSeed))),
            SyncCredentials::fromJSON(nlohmann::json::parse(library.spec.credentials))};
  }
  // Holds the nth request of `path` from the library's device until released.
  std::string hold(const EngineLibrary& library, const std::string& path, int nth = 1) {
    // The returned id names this one hold and is what waitHeld and release take. With nth = 2 the
    // first matching request passes and the second is stopped.
    return service_.control(
        "POST", "/test/hold",
        {{"path", path}, {"nth", nth}, {"deviceId", library.spec.deviceId}})["holdId"];
  }
  void waitHeld(const std::string& holdId) {
    // Blocks for up to two minutes. A failed fatal assertion returns from this helper and not from
    // the calling test, and it compiles only because the helper returns void.
    ASSERT_TRUE(service_
                    .control("POST", "/test/hold/wait",
                             {{"holdId", holdId}, {"timeoutMs", 120'000}})["held"]
                    .get<bool>());
  }
  void release(const std::string& holdId, const char* action = "finish") {
    service_.control("POST", "/test/hold/release", {{"holdId", holdId}, {"action", action}});
  }

  SyncTestService service_;
  EngineAccount account_;
  TempDir temp_;
};

TEST_F(SyncEngineTest, PushesTwoHundredFiftyNotesInBatchesAndAcknowledgesEveryPage) {
  auto a = library("A");
  createNotes(*a, 250);
  const std::int64_t before = service_.lastRequest();

  const SyncRunSummary summary = a->engine->run();

  EXPECT_EQ(a->transport->pushSizes(), (std::vector<std::size_t>{100, 100, 50}));
  const auto paths = requestPaths(before, *a);
  EXPECT_EQ(std::count(paths.begin(), paths.end(), "POST /v1/sync/push"), 3);
  // The first page of an empty account is empty, and acknowledged all the same; the second
  // pull brings back what this device pushed.
  ASSERT_GE(paths.size(), 2u);
  EXPECT_EQ(paths[0], "GET /v1/sync/pull?after=0");
  EXPECT_EQ(paths[1], "POST /v1/sync/ack");
  // The empty first page leaves the position at 0. The 250 accepted notes then move the account to
  // sequence 250, which the second pull reaches and acknowledges.
  EXPECT_EQ(a->transport->acks(), (std::vector<std::int64_t>{0, 250}));
  EXPECT_EQ(summary.uploaded, 250);
  EXPECT_EQ(summary.downloaded, 250);
  EXPECT_EQ(summary.pendingUploads, 0);
  EXPECT_EQ(summary.pendingDownloads, 0);
  EXPECT_FALSE(summary.hasMoreWork());
  EXPECT_EQ(a->count("SELECT COUNT(*) FROM sync_outbox"), 0);
  EXPECT_EQ(a->count("SELECT COUNT(*) FROM sync_entity_state WHERE entityType='note'"), 250);
}

TEST_F(SyncEngineTest, ConcurrentRunsShareOneRunAndItsSummary) {
  auto a = library("A");
  createNotes(*a, 3);
  const std::int64_t before = service_.lastRequest();
  const std::string held = hold(*a, "/v1/sync/pull");

  auto first = std::async(std::launch::async, [&] { return a->engine->run(); });
  waitHeld(held);
  // The run is stuck at the service, so the second call can only join it.
  std::promise<pid_t> joiner;
  auto second = std::async(std::launch::async, [&] {
    // The entries of /proc/self/task are named by kernel thread ids, which std::thread::id does
    // not give. The id is handed over before run is called, so the test can watch the thread while
    // it blocks.
    joiner.set_value(static_cast<pid_t>(::syscall(SYS_gettid)));
    return a->engine->run();
  });
  const pid_t tid = joiner.get_future().get();
  // Released only once the second caller waits inside the engine.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    // The first word of this file is the system call number while the thread is blocked, and
    // "running" while it is not. If the file cannot be read, the word stays empty and the loop
    // tries again until the deadline.
    std::ifstream syscallFile("/proc/self/task/" + std::to_string(tid) + "/syscall");
    std::string number;
    syscallFile >> number;
    if (number == "202") break;  // futex: blocked on the run's outcome
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::yield();
  }
  release(held);

  const SyncRunSummary one = first.get();
  const SyncRunSummary two = second.get();
  EXPECT_EQ(one, two);
  EXPECT_EQ(one.uploaded, 3);
  const auto paths = requestPaths(before, *a);
  // One push carried all three notes, and the two acknowledgements belong to the pull before it
  // and the pull after it. A second run of its own would have added more.
  EXPECT_EQ(std::count(paths.begin(), paths.end(), "POST /v1/sync/push"), 1);
  EXPECT_EQ(std::count(paths.begin(), paths.end(), "POST /v1/sync/ack"), 2);
}

TEST_F(SyncEngineTest, AMissingBlobMarksItNotUploadedAndFailsTheRun) {
  auto a = library("A");
  const Note note = a->store.createNote("picture\n\n![](shot.png)", at(0));
  AttachmentStore(a->paths, a->db).addData("\x89PNG not really", "shot.png", note.id);
  // Prepared and queued, then claimed uploaded although the service never got it.
  SyncAttachmentPreparer(a->db, a->paths, a->spec.accountId,
                         SymmetricKey(SyncWire::base64URLDecode(a->spec.vaultKey)))
      .prepareAll(1000);
  SyncQueue queue(a->db);
  // Each call queues one waiting change and the loop ends when none is left, so the mutation is
  // already in the outbox when the upload flag is falsified below.
  while (queue.enqueueNext(SymmetricKey(SyncWire::base64URLDecode(a->spec.vaultKey)))) {
  }
  // With the flag set, the engine takes the blob as delivered and pushes a mutation that refers to
  // it. The count of 1 also proves there is a single blob row, which the lookup of its hash relies
  // on.
  ASSERT_EQ(a->exec("UPDATE sync_blob_state SET uploaded=1"), 1);
  const std::string hash = a->rows("SELECT hash FROM sync_blob_state").at(0);

  const auto error = errorOf<SyncProtocolError>([&] { a->engine->run(); });

  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->kind(), SyncProtocolError::Kind::invalidPayload);
  // Clearing the flag is what lets the next run recover: left at 1, the blob would be skipped
  // again and the same push would fail each time.
  EXPECT_EQ(scalar<std::int64_t>(a->db, "SELECT uploaded FROM sync_blob_state WHERE hash=?", hash),
            0);
  // The next run uploads it again and the mutation goes through.
  const SyncRunSummary summary = a->engine->run();
  EXPECT_EQ(summary.pendingUploads, 0);
  EXPECT_EQ(a->count("SELECT COUNT(*) FROM sync_outbox"), 0);
}

// The service refuses the nth push of a run: the run ends with its refusal, what was not
// accepted stays queued, and the next run sends it.
TEST_F(SyncEngineTest, AServiceRefusalMidPushLosesNothing) {
  struct Case {
    const char* name;
    int notes;
    int refusedPush;
    nlohmann::json answer;
    SyncHTTPError expected;
    // Notes still in the outbox after the refusal. With 150 notes and the second push refused, the
    // first batch of 100 is settled and 50 are left; with 30 notes and the first push refused, all
    // 30 are left.
    std::int64_t left;
  };
  const std::vector<Case> cases = {
      {"rate limited",
       30,
       1,
       {{"status", 429}, {"error", "rate_limited"}, {"retryAfter", "30"}},
       SyncHTTPError::server(429, "rate_limited", 30.0),
       30},
      {"server failure after a batch",
       150,
       2,
       {{"status", 503}, {"error", "unavailable"}},
       SyncHTTPError::server(503, "unavailable"),
       50},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh account per case keeps the notes of the case before out of this library's pulls and
    // counts.
    EngineAccount account(service_);
    auto a = library(account, std::string("A-") + std::to_string(c.notes));
    createNotes(*a, c.notes);
    const std::string held = hold(*a, "/v1/sync/push", c.refusedPush);
    auto running = std::async(std::launch::async,
                              [&] { return errorOf<SyncHTTPError>([&] { a->engine->run(); }); });
    waitHeld(held);
    // The answer is scripted while the chosen push is held, so that it meets that push and not an
    // earlier one of the same run. Scripted before the run, it could hit the first batch in the
    // second case.
    service_.script(device(*a), "/v1/sync/push", c.answer);
    release(held);

    const auto error = running.get();
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(*error, c.expected);
    EXPECT_EQ(a->count("SELECT COUNT(*) FROM sync_outbox"), c.left);
    EXPECT_EQ(a->count("SELECT COUNT(*) FROM sync_entity_state WHERE entityType='note' AND "
                       "serverRevision>0"),
              c.notes - c.left);

    const SyncRunSummary summary = a->engine->run();
    EXPECT_EQ(summary.uploaded, c.left);
    EXPECT_EQ(a->count("SELECT COUNT(*) FROM sync_entity_state WHERE entityType='note' AND "
                       "serverRevision>0"),
              c.notes);
  }
}

TEST_F(SyncEngineTest, ATamperedBlobLeavesThePreviousAttachmentAndHoldsItsNote) {
  auto a = library("A");
  auto b = library("B");
  const std::string first = "\x89PNG first picture";
  const Note note = a->store.createNote("Picture\n\n![](one.png)", at(0));
  AttachmentStore(a->paths, a->db).addData(first, "one.png", note.id);
  a->engine->run();
  b->engine->run();
  ASSERT_EQ(b->rows("SELECT filename FROM attachment"), (std::vector<std::string>{"one.png"}));
  // Taken before the second picture exists, so that the difference afterwards gives just the new
  // blobs and the first picture's stay intact at the service.
  const auto earlierBlobs = a->rows("SELECT hash FROM sync_blob_state");

  AttachmentStore(a->paths, a->db).addData("\x89PNG second picture", "two.png", note.id);
  a->store.commitText(note.id, "Picture\n\n![](two.png)", *a->store.revision(note.id), at(1),
                      false);
  AttachmentStore(a->paths, a->db).deleteFile("one.png", note.id);
  a->engine->run();
  std::vector<std::string> newBlobs;
  for (const std::string& hash : a->rows("SELECT hash FROM sync_blob_state"))
    if (std::find(earlierBlobs.begin(), earlierBlobs.end(), hash) == earlierBlobs.end())
      newBlobs.push_back(hash);
  ASSERT_FALSE(newBlobs.empty());
  for (const std::string& hash : newBlobs) {
    try {
      service_.control("POST", "/test/tamper", {{"accountId", account_.accountId}, {"hash", hash}});
    } catch (const std::runtime_error&) {
      // An inline descriptor's row has no object to tamper with.
    }
  }

  // The note and its new attachment wait; the run itself goes on.
  const SyncRunSummary summary = b->engine->run();
  // The damaged blob belongs to the attachment, yet the note is reported too: its new text refers
  // to two.png, and applying it alone would leave a link without a picture.
  EXPECT_NE(std::find(summary.held.begin(), summary.held.end(),
                      SyncHeldEntity{SyncEntityType::note, note.id,
                                     SyncHeldEntity::Reason::unreadable, "Picture"}),
            summary.held.end());

  EXPECT_EQ(b->rows("SELECT text FROM note"),
            (std::vector<std::string>{"Picture\n\n![](one.png)"}));
  EXPECT_EQ(b->rows("SELECT filename FROM attachment"), (std::vector<std::string>{"one.png"}));
  // Compares the bytes and not just the name, since a half-applied attachment could leave the old
  // row over a changed file.
  EXPECT_EQ(sha256OfFile(b->paths.attachmentsURL() / note.id / "one.png").first,
            SyncWire::contentHash(first));
  EXPECT_GT(b->count("SELECT COUNT(*) FROM sync_inbox"), 0) << "kept for a later run";
}

// Both devices edit one locked note; B runs before its owner typed the notes password. The
// service's answer to B's edit cannot be merged without the notes key: B keeps its edit, sends
// it once per push and counts it once, and the run with the password settles it.
TEST_F(SyncEngineTest, AConflictWaitingForTheNotesPasswordIsDeferredAndSettledOnceUnlocked) {
  constexpr const char* password = "correct horse";
  auto a = library("A");
  auto b = library("B");
  auto accessA = NotePrivacy(a->store).setPassword(password);
  const std::string id = a->store.createNote("Plan\n\nfirst line", at(0)).id;
  accessA->lockNote(id);
  a->engine->run();
  // The vault is adopted before B's first run and unlocked after it, so that accessB can open the
  // locked note which that run brought in.
  ASSERT_TRUE(b->engine->adoptNoteVault(password));
  b->engine->run();
  auto accessB = NotePrivacy(b->store).unlock(password);
  ASSERT_EQ(accessB->note(id)->text, "Plan\n\nfirst line");

  accessA->commitText(id, "Plan\n\nfirst line\nfrom A", *a->store.revision(id), at(1));
  a->engine->run();
  // B has not run since A's edit, so this text builds on the version both devices shared. A adds
  // its line after "first line" and B before it, which leaves two edits of one parent.
  const std::string textB = "Plan\n\nfrom B\nfirst line";
  accessB->commitText(id, textB, *b->store.revision(id), at(2));
  const std::size_t pushesBefore = b->transport->pushSizes().size();

  // The unlocked accessB stays with the test and is not passed in, so this run has no notes key to
  // merge with.
  const SyncRunSummary waiting = b->engine->run();

  const std::vector<std::size_t> pushes = b->transport->pushSizes();
  EXPECT_EQ(std::vector<std::size_t>(pushes.begin() + static_cast<std::ptrdiff_t>(pushesBefore),
                                     pushes.end()),
            (std::vector<std::size_t>{1, 1}))
      << "left out of the rest of its push, sent again by the second";
  EXPECT_EQ(waiting.deferredConflicts, 1) << "deferred by both pushes, counted once";
  EXPECT_EQ(waiting.uploaded, 0);
  EXPECT_GE(waiting.waitingForUnlock, 1);
  EXPECT_EQ(b->count("SELECT COUNT(*) FROM sync_outbox"), 1);
  EXPECT_EQ(accessB->note(id)->text, textB) << "B's edit kept";
  EXPECT_EQ(b->count("SELECT COUNT(*) FROM note"), 1) << "no conflict copy without the key";

  const SyncRunSummary settled = b->engine->run(accessB, password);

  EXPECT_EQ(settled.deferredConflicts, 0);
  EXPECT_EQ(settled.waitingForUnlock, 0);
  EXPECT_EQ(settled.pendingUploads, 0);
  EXPECT_EQ(b->count("SELECT COUNT(*) FROM sync_outbox"), 0);
  a->engine->run();
  // Both edits reach both libraries, as one merged text or as a conflict copy.
  const auto texts = [](EngineLibrary& library, LockedNoteAccess& access) {
    std::string all;
    for (const std::string& note : library.rows("SELECT id FROM note ORDER BY id"))
      all += access.note(note)->text + "\n---\n";
    return all;
  };
  const std::string left = texts(*a, *accessA);
  EXPECT_EQ(left, texts(*b, *accessB));
  EXPECT_NE(left.find("from A"), std::string::npos) << left;
  EXPECT_NE(left.find("from B"), std::string::npos) << left;
}

TEST_F(SyncEngineTest, ARunAfterCloseIsCancelledWithoutTouchingTheService) {
  auto a = library("A");
  createNotes(*a, 1);
  const std::int64_t before = service_.lastRequest();
  a->engine->close();
  EXPECT_TRUE(errorOf<Cancelled>([&] { a->engine->run(); }).has_value());
  EXPECT_TRUE(requestPaths(before, *a).empty());
  // The note was created but not even queued: the closed engine gave up before it built a batch.
  EXPECT_EQ(a->count("SELECT COUNT(*) FROM sync_outbox"), 0);
}

// A run moves a library's worth of pages through the connections: while it pulls and pushes,
// SQLite's caches of the whole process are held under the run's bound (a lower limit set before
// stays), and the limit there was before comes back once it ends, also when it fails.
TEST_F(SyncEngineTest, ARunBoundsSQLitesCachesWhileItGoesAndGivesTheLimitBack) {
  auto a = library("A");
  auto transport = interpose(*a);
  std::vector<std::int64_t> seen;
  // The limit is sampled from inside the acknowledgement and the push, because by the time run
  // returns it has already been put back.
  const auto look = [&] { seen.push_back(SqliteHeapBound::currentLimit()); };
  transport->atAck = [&](std::int64_t, const SyncPullResult&) { look(); };
  bool failPush = false;
  transport->atPush = [&](const std::vector<SyncMutation>&) {
    look();
    if (failPush) throw std::runtime_error("the network went away");
  };
  const std::int64_t bound = SyncEngine::kRunSqliteHeapBytes;
  struct Case {
    std::int64_t before, during;
    bool fails;
  };
  // While a run goes on, the lower of the two limits holds, and 0 means no limit in SQLite. So 0
  // and four times the bound both become the bound, while half the bound stays as it is. The last
  // case checks that the limit is given back when an exception leaves the run.
  for (const Case& c : {Case{0, bound, false}, Case{bound * 4, bound, false},
                        Case{bound / 2, bound / 2, false}, Case{0, bound, true}}) {
    SCOPED_TRACE(std::to_string(c.before) + (c.fails ? " failing" : ""));
    sqlite3_soft_heap_limit64(c.before);
    // Each case needs a new note: without one there would be nothing to push, and the failing case
    // would have no push to throw from.
    createNotes(*a, 1);
    seen.clear();
    failPush = c.fails;
    if (c.fails)
      EXPECT_THROW(a->engine->run(), std::runtime_error);
    else
      a->engine->run();
    ASSERT_GE(seen.size(), 2u);  // a pull's acknowledgement and a push at least
    for (const std::int64_t limit : seen) EXPECT_EQ(limit, c.during);
    EXPECT_EQ(SqliteHeapBound::currentLimit(), c.before);
  }
  // The limit belongs to the process and not to a connection, so it is taken off here for the
  // tests that follow.
  sqlite3_soft_heap_limit64(0);
}

}  // namespace
}  // namespace kivo::test
