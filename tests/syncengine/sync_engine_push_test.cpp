#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/durable_file.h"
#include "foundation/error.h"
#include "store/note_rows.h"
#include "sync/sync_inbox.h"
#include "sync/sync_queue_error.h"
#include "syncapply/note_fixture.h"
#include "syncengine/sync_engine.h"
#include "syncwire/sync_credentials.h"
#include "syncwire/sync_wire.h"
#include "test_support/temp_dir.h"

namespace kivo::test {
namespace {

// A service in memory: empty pages unless told otherwise, every mutation accepted unless told
// otherwise, and a log of the calls in order.
class MemoryService final : public SyncTransport {
 public:
  SyncPushResult push(const std::vector<SyncMutation>& mutations, std::stop_token) override {
    calls.push_back("push " + std::to_string(mutations.size()));
    return onPush ? onPush(mutations) : acceptAll(mutations);
  }
  SyncPullResult pull(std::int64_t after, std::stop_token token) override {
    calls.push_back("pull");
    stop = token;
    return onPull ? onPull(after) : SyncPullResult{{}, after, false};
  }
  void ack(std::int64_t, std::stop_token) override { calls.push_back("ack"); }
  ReadyPush readyPush(const std::vector<SyncMutation>& mutations) override {
    ++readied;
    return SyncTransport::readyPush(mutations);
  }

  SyncMutationResult accepted(const SyncMutation& mutation) {
    const SyncEntity entity{mutation, mutation.parentRevision + 1, ++sequence, 1'765'000'000'000};
    return {mutation.mutationId, SyncMutationResult::Status::accepted, entity, entity};
  }
  SyncPushResult acceptAll(const std::vector<SyncMutation>& mutations) {
    SyncPushResult answer;
    for (const SyncMutation& mutation : mutations) answer.results.push_back(accepted(mutation));
    return answer;
  }

  std::function<SyncPushResult(const std::vector<SyncMutation>&)> onPush;
  std::function<SyncPullResult(std::int64_t)> onPull;
  std::vector<std::string> calls;
  std::int64_t sequence = 0;
  std::stop_token stop;  // the last pull's
  std::atomic<int> readied = 0;  // requests made ready ahead of their push
};

class NoBlobs final : public SyncBlobTransport {
 public:
  void upload(const std::vector<std::string>&, std::stop_token) override {}
  std::filesystem::path download(const std::string&, std::stop_token) override {
    throw std::runtime_error("no blobs here");
  }
};

// A library of the account "acct-1" over the memory service, with `notes` notes waiting to be
// sent when sync is on.
struct MemoryLibrary {
  explicit MemoryLibrary(int notes, bool enabled = true)
      : paths{temp.path() / "Library"},
        db((paths.createDirectories(), AppDatabase(paths.databaseURL()))),
        remote(SymmetricKey::random()),
        service(std::make_shared<MemoryService>()),
        engine(db, paths, kApplyAccount, remote.vaultKey(), service, std::make_shared<NoBlobs>()) {
    db.write([&](Connection& c) {
      for (int i = 0; i < notes; ++i)
        NoteRows::insertNote(c, "n-" + std::to_string(i), "note " + std::to_string(i),
                             Timestamp(std::chrono::seconds(1'765'000'000 + i)), std::nullopt);
    });
    if (enabled)
      SyncQueue(db).enable(kApplyAccount);
    else
      SyncQueue(db).bindAccount(kApplyAccount);
  }
  std::int64_t count(const char* sql) { return scalar<std::int64_t>(db, sql).value_or(-1); }

  TempDir temp;
  AppPaths paths;
  AppDatabase db;
  RemoteDevice remote;
  std::shared_ptr<MemoryService> service;
  SyncEngine engine;
};

std::vector<std::string> repeated(const std::string& call, int times) {
  return std::vector<std::string>(static_cast<std::size_t>(times), call);
}

TEST(SyncEnginePush, APushSendsAtMostTwentyBatchesAndTheSecondPushTakesTheRest) {
  MemoryLibrary library(2'050);
  const SyncRunSummary summary = library.engine.run();

  std::vector<std::string> expected = {"pull", "ack"};
  for (const auto& call : repeated("push 100", 20)) expected.push_back(call);
  for (const char* call : {"pull", "ack", "push 50"}) expected.push_back(call);
  EXPECT_EQ(library.service->calls, expected);
  EXPECT_EQ(summary.uploaded, 2'050);
  EXPECT_EQ(summary.pendingUploads, 0);
}

// While the service takes a batch, the outbox takes the next ones: each push sees the outbox
// come to hold its own batch and the two after it (or all that is left), once the batch before
// is settled.
TEST(SyncEnginePush, TheNextBatchIsBuiltWhileTheServiceTakesOne) {
  MemoryLibrary library(250);
  std::vector<std::int64_t> held;
  const std::vector<std::int64_t> expected = {250, 150, 50};
  library.service->onPush = [&](const std::vector<SyncMutation>& mutations) {
    const std::int64_t want = expected.at(held.size());
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::int64_t outbox = 0;
    while ((outbox = library.count("SELECT COUNT(*) FROM sync_outbox")) != want &&
           std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    held.push_back(outbox);
    return library.service->acceptAll(mutations);
  };
  const SyncRunSummary summary = library.engine.run();

  EXPECT_EQ(held, expected);
  EXPECT_EQ(summary.uploaded, 250);
  EXPECT_EQ(summary.pendingUploads, 0);
  EXPECT_EQ(library.count("SELECT COUNT(*) FROM sync_outbox"), 0);
}

// The answer to a batch is recorded while the service takes the next one: with the library's
// writes held from the end of the first push, the second push still arrives, and the first
// batch's acceptances are recorded once the writes go on.
TEST(SyncEnginePush, TheNextBatchGoesOutWhileTheAnswerBeforeIsRecorded) {
  MemoryLibrary library(250);
  std::mutex mutex;
  std::condition_variable changed;
  bool holding = false;
  bool secondArrived = false;
  bool arrivedWhileHeld = false;
  std::thread holder;
  int pushes = 0;
  library.service->onPush = [&](const std::vector<SyncMutation>& mutations) {
    ++pushes;
    if (pushes == 1) {
      // Once the outbox holds the next batch, nothing more is written until the second push.
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (library.count("SELECT COUNT(*) FROM sync_outbox") < 200 &&
             std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      holder = std::thread([&] {
        library.db.write([&](Connection&) {
          std::unique_lock lock(mutex);
          holding = true;
          changed.notify_all();
          changed.wait_for(lock, std::chrono::seconds(20), [&] { return secondArrived; });
          holding = false;
        });
      });
      std::unique_lock lock(mutex);
      changed.wait(lock, [&] { return holding; });
    } else if (pushes == 2) {
      std::lock_guard lock(mutex);
      secondArrived = true;
      arrivedWhileHeld = holding;
      changed.notify_all();
    }
    return library.service->acceptAll(mutations);
  };
  const SyncRunSummary summary = library.engine.run();
  if (holder.joinable()) holder.join();

  EXPECT_TRUE(arrivedWhileHeld);
  EXPECT_EQ(summary.uploaded, 250);
  EXPECT_EQ(library.count("SELECT COUNT(*) FROM sync_shadow"), 250);
  EXPECT_EQ(library.count("SELECT COUNT(*) FROM sync_outbox"), 0);
}

// The next batch's request is made ready while the service takes the batch before it, so that
// it goes as soon as that answer is in: each push but the last is answered only once the
// request after it is ready.
TEST(SyncEnginePush, TheNextRequestIsReadyBeforeTheAnswerBeforeIt) {
  MemoryLibrary library(250);
  std::vector<int> seen;
  library.service->onPush = [&](const std::vector<SyncMutation>& mutations) {
    const int want = std::min<int>(static_cast<int>(seen.size()) + 1, 2);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (library.service->readied < want && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    seen.push_back(library.service->readied);
    return library.service->acceptAll(mutations);
  };
  const SyncRunSummary summary = library.engine.run();

  EXPECT_EQ(seen, (std::vector<int>{1, 2, 2}));
  EXPECT_EQ(summary.uploaded, 250);
  EXPECT_EQ(library.count("SELECT COUNT(*) FROM sync_shadow"), 250);
}

TEST(SyncEnginePush, AnEstimateOfExactlyTheLimitStillFitsTheBatch) {
  // 100 mutations whose estimate, 32 plus each JSON length and one, comes to the limit or one
  // byte over it.
  struct Case {
    std::int64_t total;
    std::size_t taken;
  };
  for (const Case& c :
       {Case{SyncEngine::kMaxBatchBytes, 100}, Case{SyncEngine::kMaxBatchBytes + 1, 99}}) {
    SCOPED_TRACE(c.total);
    MemoryLibrary library(0);
    auto mutation = [](int i, std::size_t ciphertext) {
      return SyncMutation::make("m-" + std::to_string(i), SyncEntityType::note,
                                "n-" + std::to_string(i), 0, false, std::string(ciphertext, 'A'),
                                std::nullopt, {});
    };
    // Ids of one width, so that only the ciphertext sets a mutation's cost.
    const std::int64_t base = SyncEngine::batchCost(mutation(100, 0));
    const std::int64_t each = (c.total - 32) / 100;
    std::vector<SyncMutation> mutations;
    std::int64_t estimate = 32;
    for (int i = 100; i < 200; ++i) {
      const std::int64_t cost = i < 199 ? each : c.total - estimate;
      mutations.push_back(mutation(i, static_cast<std::size_t>(cost - base)));
      ASSERT_EQ(SyncEngine::batchCost(mutations.back()), cost);
      estimate += cost;
    }
    ASSERT_EQ(estimate, c.total);
    library.db.write([&](Connection& conn) {
      for (const SyncMutation& m : mutations) {
        const std::string wire = m.toJSON().dump();
        conn.execute(
            "INSERT INTO sync_outbox(mutationId,entityType,localId,generation,wireMutation) "
            "VALUES(?,'note',?,1,?)",
            m.mutationId, m.entityId, Bytes(wire.begin(), wire.end()));
      }
    });
    const auto batch = SyncEngine::nextPushBatch(library.db, {});
    EXPECT_EQ(batch.size(), c.taken);
    EXPECT_EQ(SyncEngine::nextPushBatch(library.db, {"m-100"}).front().mutationId, "m-101");
  }
}

// Answers that break the push contract: the run fails, and exactly the acceptances the rules
// let through are recorded.
TEST(SyncEnginePush, AnswersThatBreakTheContractFailTheRunKeepingEarlierAcceptances) {
  using Status = SyncMutationResult::Status;
  struct Case {
    const char* name;
    std::function<SyncPushResult(MemoryService&, const std::vector<SyncMutation>&)> answer;
    std::function<bool(const std::exception_ptr&)> isExpected;
    std::int64_t leftInOutbox;
  };
  const auto invalidResponse = [](const std::exception_ptr& error) {
    try {
      std::rethrow_exception(error);
    } catch (const SyncHTTPError& e) {
      return e.kind() == SyncHTTPError::Kind::invalidResponse;
    } catch (...) {
      return false;
    }
  };
  const auto invalidReceipt = [](const std::exception_ptr& error) {
    try {
      std::rethrow_exception(error);
    } catch (const SyncQueueError& e) {
      return e.kind() == SyncQueueError::Kind::invalidReceipt;
    } catch (...) {
      return false;
    }
  };
  const std::vector<Case> cases = {
      {"one result missing",
       [](MemoryService& s, const std::vector<SyncMutation>& m) {
         return SyncPushResult{{s.accepted(m[0]), s.accepted(m[1])}};
       },
       invalidResponse, 3},
      {"results in another order",
       [](MemoryService& s, const std::vector<SyncMutation>& m) {
         return SyncPushResult{{s.accepted(m[0]), s.accepted(m[2]), s.accepted(m[1])}};
       },
       invalidResponse, 2},
      {"an acceptance without its entity",
       [](MemoryService& s, const std::vector<SyncMutation>& m) {
         SyncMutationResult bare = s.accepted(m[1]);
         bare.entity.reset();
         return SyncPushResult{{s.accepted(m[0]), bare, s.accepted(m[2])}};
       },
       invalidResponse, 2},
      {"a conflict no newer than its parent",
       [](MemoryService& s, const std::vector<SyncMutation>& m) {
         SyncEntity current{m[1], m[1].parentRevision, 99, 1'765'000'000'000};
         return SyncPushResult{{s.accepted(m[0]),
                                {m[1].mutationId, Status::conflict, std::nullopt, current},
                                s.accepted(m[2])}};
       },
       invalidResponse, 1},
      {"a reused mutation id",
       [](MemoryService& s, const std::vector<SyncMutation>& m) {
         return SyncPushResult{
             {s.accepted(m[0]),
              {m[1].mutationId, Status::mutationReused, std::nullopt, std::nullopt},
              s.accepted(m[2])}};
       },
       invalidReceipt, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryLibrary library(3);
    ASSERT_EQ(library.count("SELECT COUNT(*) FROM sync_dirty"), 3);
    library.service->onPush = [&](const std::vector<SyncMutation>& m) {
      return c.answer(*library.service, m);
    };
    std::exception_ptr error;
    try {
      library.engine.run();
    } catch (...) {
      error = std::current_exception();
    }
    ASSERT_TRUE(error);
    EXPECT_TRUE(c.isExpected(error));
    EXPECT_EQ(library.count("SELECT COUNT(*) FROM sync_outbox"), c.leftInOutbox);
    EXPECT_EQ(library.count("SELECT COUNT(*) FROM sync_shadow"), 3 - c.leftInOutbox);
  }
}

TEST(SyncEnginePush, ALibraryWithSyncOffPullsAndAppliesButPushesNothing) {
  MemoryLibrary library(2, /*enabled=*/false);
  const SyncEntity pulled = library.remote.entity(
      SyncEntityType::note, "n-remote", toJSON(notePayload("n-remote", "From elsewhere")), 1, 1);
  library.service->onPull = [&](std::int64_t after) {
    return after == 0 ? SyncPullResult{{pulled}, 1, false} : SyncPullResult{{}, after, false};
  };

  const SyncRunSummary summary = library.engine.run();

  EXPECT_EQ(library.service->calls, (std::vector<std::string>{"pull", "ack", "pull", "ack"}));
  EXPECT_EQ(summary.uploaded, 0);
  EXPECT_EQ(summary.downloaded, 1);
  EXPECT_EQ(summary.applied, 1);
  EXPECT_EQ(scalar<std::string>(library.db, "SELECT text FROM note WHERE id='n-remote'"),
            "From elsewhere");
}

// A service that always claims more: the run stops after its page limit and says more is
// left; the envelope fetch refuses such a history.
TEST(SyncEnginePush, AServiceThatNeverStopsSendingPagesCannotHoldARun) {
  MemoryLibrary library(1);
  library.service->onPull = [&](std::int64_t after) {
    return SyncPullResult{
        {library.remote.tombstone(SyncEntityType::note, "n-" + std::to_string(after + 1), 1,
                                  after + 1)},
        after + 1,
        true};
  };

  const SyncRunSummary summary = library.engine.run();

  EXPECT_EQ(summary.downloaded, SyncEngine::kMaxPullPages);
  EXPECT_TRUE(summary.pullLimitReached);
  EXPECT_TRUE(summary.hasMoreWork());
  EXPECT_TRUE(std::none_of(library.service->calls.begin(), library.service->calls.end(),
                           [](const std::string& call) { return call.starts_with("push"); }));
  EXPECT_EQ(summary.pendingUploads, 1);
  EXPECT_EQ(library.count("SELECT sequence FROM sync_cursor WHERE id=1"),
            SyncEngine::kMaxPullPages);

  try {
    library.engine.fetchRemoteKeyBundle();
    ADD_FAILURE() << "a history without end was read";
  } catch (const SyncInboxError& error) {
    EXPECT_EQ(error.kind(), SyncInboxError::Kind::invalidPage);
  }
}

TEST(SyncEngineRun, CancelStopsTheRunInsideItsRequestAndWaitsForItsEnd) {
  MemoryLibrary library(1);
  std::promise<void> entered;
  std::atomic<bool> leftRequest = false;
  library.service->onPull = [&](std::int64_t) -> SyncPullResult {
    entered.set_value();
    // Stands for a request in flight: only the run's stop token ends it.
    std::mutex mutex;
    std::condition_variable_any stopped;
    std::unique_lock lock(mutex);
    stopped.wait(lock, library.service->stop, [] { return false; });
    leftRequest = true;
    throw Cancelled();
  };
  auto running = std::async(std::launch::async, [&] { library.engine.run(); });
  entered.get_future().wait();

  library.engine.cancel();

  EXPECT_TRUE(leftRequest) << "cancel returned before the run ended";
  EXPECT_THROW(running.get(), Cancelled);
  EXPECT_EQ(library.count("SELECT COUNT(*) FROM sync_dirty"), 1) << "nothing lost";
  // Not closed: the next run goes through.
  library.service->onPull = nullptr;
  EXPECT_EQ(library.engine.run().uploaded, 1);
}

// An attachment row "a-1" of the note n-0, named `filename`, with no file yet.
void addAttachmentRow(MemoryLibrary& library, const std::string& filename) {
  library.db.write([&](Connection& c) {
    c.execute(
        "INSERT INTO attachment(id,noteId,filename,filenameKey,createdAt,updatedAt,uti) "
        "VALUES('a-1','n-0',?,?,?,?,'public.png')",
        filename, filename, Timestamp(std::chrono::seconds(1'765'000'000)),
        Timestamp(std::chrono::seconds(1'765'000'000)));
  });
}

TEST(SyncEngineRun, AnAttachmentWhoseFileIsGoneIsCountedNotAFailure) {
  MemoryLibrary library(1);
  addAttachmentRow(library, "gone.png");

  const SyncRunSummary summary = library.engine.run();

  EXPECT_EQ(summary.unavailableAttachments, 1);
  EXPECT_EQ(summary.uploaded, 1) << "the note went out";
}

// The set-aside files are looked at again once the changes that were waiting have gone out, so
// that an edit does not wait on thousands of them.
TEST(SyncEngineRun, AnAttachmentWhoseFileCameBackGoesOutAfterTheWaitingEdit) {
  MemoryLibrary library(2);
  addAttachmentRow(library, "back.png");
  EXPECT_EQ(library.engine.run().unavailableAttachments, 1);

  std::filesystem::create_directories(library.paths.attachmentsURL() / "n-0");
  writeFileDurably(library.paths.attachmentsURL() / "n-0" / "back.png", "png");
  library.db.write([](Connection& c) {
    NoteRows::writeText(c, "n-1", "note 1 edited", 1,
                        Timestamp(std::chrono::seconds(1'765'000'100)), false);
  });
  std::vector<std::string> pushes;
  library.service->onPush = [&](const std::vector<SyncMutation>& mutations) {
    std::string types;
    for (const SyncMutation& mutation : mutations)
      types +=
          (types.empty() ? "" : " ") + std::string(SyncWire::entityTypeName(mutation.entityType));
    pushes.push_back(types);
    return library.service->acceptAll(mutations);
  };
  const SyncRunSummary summary = library.engine.run();

  EXPECT_EQ(summary.unavailableAttachments, 0);
  ASSERT_FALSE(pushes.empty());
  EXPECT_EQ(pushes.front(), "note") << "the edit went first, alone";
  EXPECT_NE(std::find(pushes.begin(), pushes.end(), "attachment note"), pushes.end())
      << "the attachment went in the same run";
}

// One side waits inside a pull while the other is asked for: runs and the envelope intake
// refuse each other, and the refused call changes nothing.
TEST(SyncEngineRun, RunsAndTheEnvelopeIntakeExcludeEachOther) {
  const auto unavailable = [](const std::function<void()>& call) {
    try {
      call();
    } catch (const SyncQueueError& error) {
      return error.kind() == SyncQueueError::Kind::snapshotUnavailable;
    }
    return false;
  };
  struct Case {
    const char* name;
    std::function<void(SyncEngine&)> waiting;
    std::function<void(SyncEngine&)> refused;
  };
  const std::vector<Case> cases = {
      {"a run during the fetch", [](SyncEngine& e) { e.fetchRemoteKeyBundle(); },
       [](SyncEngine& e) { e.run(); }},
      {"a fetch during a run", [](SyncEngine& e) { e.run(); },
       [](SyncEngine& e) { e.fetchRemoteKeyBundle(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryLibrary library(1);
    std::promise<void> entered, release;
    std::shared_future<void> released = release.get_future().share();
    library.service->onPull = [&](std::int64_t after) {
      entered.set_value();
      released.wait();
      library.service->onPull = nullptr;
      return SyncPullResult{{}, after, false};
    };
    auto waiting = std::async(std::launch::async, [&] { c.waiting(library.engine); });
    entered.get_future().wait();
    const std::size_t callsBefore = library.service->calls.size();

    EXPECT_TRUE(unavailable([&] { c.refused(library.engine); }));
    EXPECT_EQ(library.service->calls.size(), callsBefore) << "the refused call sent nothing";

    release.set_value();
    waiting.get();
    // Both ways free again once the first is done.
    EXPECT_NO_THROW(c.refused(library.engine));
  }
}

}  // namespace
}  // namespace kivo::test
