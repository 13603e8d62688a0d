// The project's own client against the real server: two libraries sync through it with the sync
// engine over HTTPSyncTransport, also when the server is killed (kill -9) at random points of
// their pushes and pulls, when a request's answer is lost after the server carried it out, when
// the database's answer to a commit is lost, and when PostgreSQL restarts in the middle of a run.
// Afterwards nothing acknowledged is lost, nothing is applied twice, and the libraries converge.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "crypto/curve25519.h"
#include "crypto/symmetric_key.h"
#include "db/app_database.h"
#include "foundation/app_paths.h"
#include "foundation/uuid_v7.h"
#include "http/https_client.h"
#include "server/routes/sessions.h"
#include "server/storage/pg_connection.h"
#include "server/storage/server_store.h"
#include "server_library.h"
#include "server_test_support.h"
#include "store/note_store.h"
#include "sync/account_keys.h"
#include "sync/http_sync_transport.h"
#include "sync/recovery_key.h"
#include "sync/sync_blob_transfer.h"
#include "sync/sync_queue.h"
#include "sync/sync_test_service.h"
#include "syncengine/sync_engine.h"
#include "syncui/sync_controller.h"
#include "syncui/sync_server_check.h"
#include "syncwire/sync_wire.h"
#include "test_support/db_test_support.h"
#include "test_support/temp_dir.h"

namespace kivo::test {
namespace {

using namespace std::chrono_literals;

Timestamp at(std::int64_t seconds) {
  return Timestamp(std::chrono::seconds(1'765'000'000 + seconds));
}

std::int64_t serverEntities(const ServerFixture& fixture, const std::string& accountId) {
  PgConnection connection(fixture.database());
  return connection
      .exec("SELECT count(*) FROM entity WHERE account_id = $1 AND entity_type = 'note'",
            {accountId})
      .integer(0, 0);
}

// A connection that fails at one request of a run: before the request leaves ("drop"), or once
// the server has carried it out and answered, the answer lost on the way back ("finish"), as a
// server killed between its commit and its answer leaves it.
class FailingConnection : public SyncTransport {
 public:
  FailingConnection(std::shared_ptr<SyncTransport> inner, int failing, bool carriedOut)
      : inner_(std::move(inner)), failing_(failing), carriedOut_(carriedOut) {}
  SyncPushResult push(const std::vector<SyncMutation>& mutations, std::stop_token stop) override {
    return through([&] { return inner_->push(mutations, stop); });
  }
  SyncPullResult pull(std::int64_t after, std::stop_token stop) override {
    return through([&] { return inner_->pull(after, stop); });
  }
  void ack(std::int64_t cursor, std::stop_token stop) override {
    through([&] {
      inner_->ack(cursor, stop);
      return 0;
    });
  }
  int requests() const { return requests_; }

 private:
  template <class Send>
  auto through(Send send) -> decltype(send()) {
    if (++requests_ != failing_) return send();
    if (carriedOut_) (void)send();
    throw HttpsError::failed("the connection was reset");
  }
  std::shared_ptr<SyncTransport> inner_;
  int failing_;
  bool carriedOut_;
  int requests_ = 0;
};

// A relay in front of the database's socket: once armed, it passes the next COMMIT on and then
// drops the database's answer with the connection, as a connection lost between the database's
// commit and its answer leaves the server.
class CommitAnswerDropper {
 public:
  // `database` is a connection string naming the socket's folder as host=.
  CommitAnswerDropper(const std::string& database, const std::filesystem::path& folder) {
    std::istringstream words(database);
    for (std::string word; words >> word;) {
      if (word.starts_with("host=")) {
        upstream_ = std::filesystem::path(word.substr(5)) / ".s.PGSQL.5432";
        word = "host=" + folder.string();
      }
      database_ += (database_.empty() ? "" : " ") + word;
    }
    std::filesystem::create_directories(folder);
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_un address = socketAddress(folder / ".s.PGSQL.5432");
    if (::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 64) != 0)
      throw std::runtime_error("the relay could not listen");
    // A server started as root runs as its data folder's owner, who connects here too.
    ::chmod(folder.c_str(), 0711);
    ::chmod((folder / ".s.PGSQL.5432").c_str(), 0777);
    if (::pipe2(stop_, O_CLOEXEC) != 0) throw std::runtime_error("the relay has no stop pipe");
    acceptor_ = std::thread([this] { accepting(); });
  }
  ~CommitAnswerDropper() {
    (void)!::write(stop_[1], "x", 1);
    acceptor_.join();
    ::close(listener_);
    ::close(stop_[0]);
    ::close(stop_[1]);
  }
  const std::string& database() const { return database_; }
  void arm() { armed_ = true; }
  bool dropped() const { return dropped_; }

 private:
  static sockaddr_un socketAddress(const std::filesystem::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    return address;
  }
  // Whether `stop_` or `fd` can be read, waiting for one of them.
  bool readable(int fd, int other = -1) {
    pollfd polls[3] = {{stop_[0], POLLIN, 0}, {fd, POLLIN, 0}, {other, POLLIN, 0}};
    ::poll(polls, 3, -1);
    return (polls[0].revents & POLLIN) == 0;
  }
  void accepting() {
    std::vector<std::thread> relays;
    while (readable(listener_)) {
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      relays.emplace_back([this, client] { relay(client); });
    }
    for (std::thread& thread : relays) thread.join();
  }
  void relay(int client) {
    const int server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_un address = socketAddress(upstream_);
    bool open = ::connect(server, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    bool dropAnswer = false;
    std::string commitStatement;
    char buffer[65536];
    while (open && readable(client, server)) {
      pollfd polls[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      ::poll(polls, 2, 0);
      if (polls[0].revents != 0) {
        const ssize_t n = ::read(client, buffer, sizeof buffer);
        if (n <= 0) break;
        const std::string_view sent(buffer, static_cast<std::size_t>(n));
        // The server prepares each statement once per connection (Parse: 'P', length, name,
        // text) and then runs it by name (Bind: 'B', length, portal "", name).
        if (const std::size_t text = sent.find(std::string_view("\0COMMIT\0", 8));
            text != std::string_view::npos) {
          std::size_t begin = text;
          while (begin > 0 && std::isalnum(static_cast<unsigned char>(sent[begin - 1]))) --begin;
          commitStatement = std::string(sent.substr(begin, text - begin));
        }
        if (!commitStatement.empty()) {
          const std::string bound = std::string(1, '\0') + commitStatement + std::string(1, '\0');
          const std::size_t at = sent.find(bound);
          if (at != std::string_view::npos && at >= 5 && sent[at - 5] == 'B' &&
              armed_.exchange(false))
            dropAnswer = true;
        }
        open = ::send(server, buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL) == n;
      }
      if (open && polls[1].revents != 0) {
        const ssize_t n = ::read(server, buffer, sizeof buffer);
        if (n <= 0) break;
        if (dropAnswer) {
          dropped_ = true;
          break;
        }
        open = ::send(client, buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL) == n;
      }
    }
    ::close(server);
    ::close(client);
  }

  std::filesystem::path upstream_;
  std::string database_;
  int listener_ = -1;
  int stop_[2] = {-1, -1};
  std::atomic<bool> armed_ = false;
  std::atomic<bool> dropped_ = false;
  std::thread acceptor_;
};

class ServerSyncTest : public ::testing::Test {
 protected:
  // A server of the test's own on `database`, with the fixture's certificate (which the clients
  // trust), so that killing it or cutting its database off disturbs no other test.
  ServerProcess ownServer(const std::string& database) {
    const std::filesystem::path tls =
        std::filesystem::path(fixture_.ready.at("serverDataDir").get<std::string>()) / "tls";
    return ServerProcess(fixture_.ready.at("server"), temp_.path() / "server",
                         {"--database", database, "--certificate", (tls / "server.pem").string(),
                          "--key", (tls / "server-key.pem").string()});
  }

  ServerFixture fixture_;
  TempDir temp_;
};

TEST_F(ServerSyncTest, TwoLibrariesConvergeThroughTheServer) {
  ServerAccount account(fixture_);
  const std::string url = fixture_.ready.at("url");
  ServerLibrary a(fixture_, account, account.join(), url, temp_.path() / "A");
  ServerLibrary b(fixture_, account, account.join(), url, temp_.path() / "B");
  std::vector<Note> notes;
  for (int i = 0; i < 30; ++i)
    notes.push_back(a.store.createNote("Note " + std::to_string(i) + "\n\n#work", at(i)));
  a.engine->run();
  b.engine->run();
  b.store.commitText(notes[3].id, "Edited on B", *b.store.revision(notes[3].id), at(100), false);
  a.store.commitText(notes[4].id, "Edited on A", *a.store.revision(notes[4].id), at(101), false);
  b.engine->run();
  a.engine->run();
  b.engine->run();
  EXPECT_EQ(a.notes(), b.notes());
  EXPECT_EQ(a.count("SELECT COUNT(*) FROM note"), 30);
  EXPECT_EQ(b.count("SELECT COUNT(*) FROM note WHERE text = 'Edited on A'"), 1);
  EXPECT_EQ(a.count("SELECT COUNT(*) FROM sync_outbox"), 0);
}

// Rounds of edits on both libraries, each run with the server killed at a random moment of it;
// the server comes back on the same port and the run is repeated until it goes through.
TEST_F(ServerSyncTest, KilledServerAtRandomPointsLosesNothingAndAppliesNothingTwice) {
  ServerAccount account(fixture_);
  ServerProcess server = ownServer(fixture_.database());
  ServerLibrary a(fixture_, account, account.join(), server.url(), temp_.path() / "A");
  ServerLibrary b(fixture_, account, account.join(), server.url(), temp_.path() / "B");
  const unsigned seed = static_cast<unsigned>(std::random_device{}());
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  // Each library edits only the notes it made: an edit of the other's note made before its
  // latest edit arrived would be a true conflict, and its conflict copy one more note.
  std::vector<std::string> idsOf[2];
  int created = 0;
  for (int round = 0; round < 16; ++round) {
    ServerLibrary& writer = round % 2 == 0 ? a : b;
    std::vector<std::string>& ids = idsOf[round % 2];
    for (int i = 0; i < 4; ++i)
      ids.push_back(writer.store
                        .createNote("Round " + std::to_string(round) + " note " +
                                        std::to_string(i) + "\n\n#kill",
                                    at(++created))
                        .id);
    const std::string& edited = ids[random() % ids.size()];
    if (auto revision = writer.store.revision(edited))
      writer.store.commitText(edited, "Edited in round " + std::to_string(round), *revision,
                              at(1000 + round), false);
    // The other library pulls while the writer pushes; the server dies somewhere in between.
    ServerLibrary& reader = round % 2 == 0 ? b : a;
    std::thread pushing([&] {
      try {
        writer.engine->run();
      } catch (const std::exception&) {
      }
    });
    std::thread pulling([&] {
      try {
        reader.engine->run();
      } catch (const std::exception&) {
      }
    });
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 60'000));
    server.kill9();
    pushing.join();
    pulling.join();
    server.restart();
    writer.runUntilDone();
  }
  a.runUntilDone();
  b.runUntilDone();
  a.runUntilDone();
  EXPECT_EQ(a.notes(), b.notes());
  EXPECT_EQ(a.count("SELECT COUNT(*) FROM note"), created);
  EXPECT_EQ(b.count("SELECT COUNT(*) FROM note"), created);
  EXPECT_EQ(a.count("SELECT COUNT(*) FROM sync_outbox"), 0);
  EXPECT_EQ(b.count("SELECT COUNT(*) FROM sync_outbox"), 0);
  // One note too many would be a conflict copy, or a note applied twice.
  EXPECT_EQ(a.count("SELECT COUNT(*) FROM sync_conflict"), 0);
  EXPECT_EQ(b.count("SELECT COUNT(*) FROM sync_conflict"), 0);
  EXPECT_EQ(serverEntities(fixture_, account.accountId), created);
}

// A run against a killed server fails as one the server did not answer, which the application
// backs off from while asking the server whether it answers again; the server restarted on its
// port answers that question at once, and the run then goes through.
TEST_F(ServerSyncTest, AKilledServerIsToldApartAndItsRestartNoticedByItsQuickPage) {
  ServerAccount account(fixture_);
  ServerProcess server = ownServer(fixture_.database());
  ServerLibrary a(fixture_, account, account.join(), server.url(), temp_.path() / "A");
  a.store.createNote("Before the kill", at(1));
  a.runUntilDone();
  EXPECT_TRUE(syncServerAnswers(server.url(), fixture_.clientOptions()));

  server.kill9();
  a.store.createNote("While it is down", at(2));
  std::exception_ptr failure;
  try {
    a.engine->run();
  } catch (...) {
    failure = std::current_exception();
  }
  ASSERT_TRUE(failure) << "a run against a killed server goes through";
  EXPECT_EQ(SyncController::automaticFailure(failure).outcome, AutomaticSyncOutcome::unanswered());
  EXPECT_FALSE(syncServerAnswers(server.url(), fixture_.clientOptions()));

  server.restart();
  EXPECT_TRUE(syncServerAnswers(server.url(), fixture_.clientOptions()));
  a.engine->run();
  EXPECT_EQ(a.count("SELECT COUNT(*) FROM sync_outbox"), 0);
}

// A's run pulls B's notes and pushes new notes of its own and an edit of one the server holds.
// Whichever of its requests fails, before or after the server carried it out, A's next run sends
// what is left: a mutation already applied is answered as accepted with the revision it made, so
// nothing is applied twice, nothing becomes a conflict copy, and nothing is lost.
TEST_F(ServerSyncTest, ARequestFailingBeforeOrAfterTheServerCarriedItOutLosesAndDoublesNothing) {
  const std::string url = fixture_.ready.at("url");
  const auto scene = [&](const std::string& name, int failing, bool carriedOut) {
    ServerAccount account(fixture_);
    ServerLibrary a(fixture_, account, account.join(), url, temp_.path() / (name + "A"));
    ServerLibrary b(fixture_, account, account.join(), url, temp_.path() / (name + "B"));
    a.store.createNote("Kept\n\n#kill", at(1));
    const Note edited = a.store.createNote("To edit\n\n#kill", at(2));
    a.engine->run();
    for (int i = 0; i < 2; ++i) b.store.createNote("From B " + std::to_string(i), at(10 + i));
    b.engine->run();
    for (int i = 0; i < 3; ++i) a.store.createNote("From A " + std::to_string(i), at(20 + i));
    a.store.commitText(edited.id, "Edited on A", *a.store.revision(edited.id), at(30), false);
    auto unreliable = std::make_shared<FailingConnection>(a.http, failing, carriedOut);
    a.engine.reset();
    a.engine = std::make_unique<SyncEngine>(a.db, a.paths, account.accountId, account.vaultKey,
                                            unreliable, a.blobs);
    try {
      a.engine->run();
    } catch (const HttpsError&) {
    }
    a.engine.reset();
    a.engine = std::make_unique<SyncEngine>(a.db, a.paths, account.accountId, account.vaultKey,
                                            a.http, a.blobs);
    a.engine->run();
    b.engine->run();
    a.engine->run();
    EXPECT_EQ(a.notes(), b.notes());
    EXPECT_EQ(b.count("SELECT COUNT(*) FROM note"), 7);
    EXPECT_EQ(scalar<std::int64_t>(b.db, "SELECT COUNT(*) FROM note WHERE id=? AND text=?",
                                   edited.id, "Edited on A"),
              1);
    for (ServerLibrary* library : {&a, &b}) {
      EXPECT_EQ(library->count("SELECT COUNT(*) FROM sync_conflict"), 0);
      EXPECT_EQ(library->count("SELECT COUNT(*) FROM sync_outbox"), 0);
    }
    // Each note was made once and the edit applied once.
    PgConnection connection(fixture_.database());
    EXPECT_EQ(connection
                  .exec("SELECT count(*) || '/' || sum(revision) FROM entity WHERE "
                        "account_id = $1 AND entity_type = 'note'",
                        {account.accountId})
                  .text(0, 0),
              "7/8");
    return unreliable->requests();
  };
  // A run that fails nowhere tells how many requests a run makes.
  const int requests = scene("whole", 0, false);
  ASSERT_GE(requests, 5) << "pull, ack, push, pull, ack at least";
  for (int failing = 1; failing <= requests; ++failing)
    for (const bool carriedOut : {false, true}) {
      SCOPED_TRACE("request " + std::to_string(failing) +
                   (carriedOut ? " carried out, its answer lost" : " never sent"));
      scene(std::to_string(failing) + (carriedOut ? "finish" : "drop"), failing, carriedOut);
      if (HasFailure()) return;
    }
}

// The database committed a push but its answer was lost with the connection: the server cannot
// tell whether the push was applied, so it asks the device to send it again instead of running it
// again under the signature it already spent; sent again, it is accepted once.
TEST_F(ServerSyncTest, APushWhoseCommitsAnswerWasLostIsSentAgainAndAcceptedOnce) {
  ServerAccount account(fixture_);
  CommitAnswerDropper dropper(fixture_.database(), temp_.path() / "relay");
  ServerProcess server = ownServer(dropper.database());
  ServerLibrary a(fixture_, account, account.join(), server.url(), temp_.path() / "A");
  a.store.createNote("Sent once", at(1));
  const std::optional<SyncMutation> mutation = SyncQueue(a.db).enqueueNext(account.vaultKey);
  ASSERT_TRUE(mutation);

  dropper.arm();
  try {
    a.http->push({*mutation});
    ADD_FAILURE() << "the push was answered as if its outcome were known";
  } catch (const SyncHTTPError& error) {
    EXPECT_EQ(error.status(), 503);
    EXPECT_EQ(error.code(), "service_unavailable");
    EXPECT_EQ(error.retryAfter(), 1.0);
  }
  ASSERT_TRUE(dropper.dropped());
  EXPECT_EQ(serverEntities(fixture_, account.accountId), 1) << "the database did commit it";

  const SyncPushResult again = a.http->push({*mutation});
  ASSERT_EQ(again.results.size(), 1u);
  EXPECT_EQ(again.results[0].status, SyncMutationResult::Status::accepted);
  ASSERT_TRUE(again.results[0].entity);
  EXPECT_EQ(again.results[0].entity->revision, 1);
  a.engine->run();
  EXPECT_EQ(a.count("SELECT COUNT(*) FROM sync_outbox"), 0);
  EXPECT_EQ(a.count("SELECT COUNT(*) FROM note"), 1);
  EXPECT_EQ(serverEntities(fixture_, account.accountId), 1);
}

TEST_F(ServerSyncTest, ARestartedDatabaseIsRetriedAndLosesNothing) {
  ServerAccount account(fixture_);
  const std::string url = fixture_.ready.at("url");
  ServerLibrary a(fixture_, account, account.join(), url, temp_.path() / "A");
  ServerLibrary b(fixture_, account, account.join(), url, temp_.path() / "B");
  for (int i = 0; i < 200; ++i)
    a.store.createNote("Before the restart " + std::to_string(i), at(i));
  std::optional<SyncHTTPError> failure;
  std::thread running([&] {
    try {
      a.engine->run();
    } catch (const SyncHTTPError& error) {
      failure = error;
    } catch (const std::exception&) {
    }
  });
  const std::string user = fixture_.ready.value("pgUser", nlohmann::json()).is_null()
                               ? ""
                               : fixture_.ready.at("pgUser").get<std::string>();
  const std::string pgCtl = fixture_.ready.at("pgBin").get<std::string>() + "/pg_ctl";
  const std::string command =
      (user.empty() ? "" : "/usr/sbin/runuser -u " + user + " -- ") + pgCtl + " restart -D '" +
      fixture_.ready.at("pgData").get<std::string>() + "' -m fast -w -s > /dev/null";
  ASSERT_EQ(std::system(command.c_str()), 0);
  running.join();
  if (failure) {
    EXPECT_EQ(failure->status(), 503);
    EXPECT_EQ(failure->code(), "service_unavailable");
    EXPECT_EQ(failure->retryAfter(), 1.0);
  }
  a.runUntilDone();
  b.runUntilDone();
  EXPECT_EQ(a.notes(), b.notes());
  EXPECT_EQ(b.count("SELECT COUNT(*) FROM note"), 200);
}

}  // namespace
}  // namespace kivo::test

namespace kivo::test {
namespace {

// A device that holds the account's keys and presented its certificate, then a server that lost
// it (its database restored from a dump of before): the transport presents it again when a push
// is refused for it, and the push goes through; a certificate the server refuses passes its
// refusal on, and the change waits here.
TEST_F(ServerSyncTest, ACertificateTheServerLostIsPresentedAgainBeforeThePushIsRepeated) {
  ServerAccount account(fixture_);
  const AccountKeys keys = AccountKeys::generate(account.accountId);
  const auto storeEnvelope = [&](const AccountKeys& by) {
    PgConnection connection(fixture_.database());
    PgTransaction tx(connection);
    ServerStore(tx).storeKeyBundle(account.accountId,
                                   by.makeEnvelope(RecoveryKey::generate(), 0).toJSON().dump(), 1);
    tx.commit();
  };
  const auto forgetCertificates = [&] {
    PgConnection connection(fixture_.database());
    connection.exec("UPDATE device SET certificate = NULL WHERE account_id = $1",
                    {account.accountId});
  };
  storeEnvelope(keys);
  ServerLibrary a(fixture_, account, account.join(), fixture_.ready.at("url"), temp_.path() / "A");
  a.http->certifyDevice(keys);
  a.store.createNote("Before the restore", at(0));
  a.engine->run();

  forgetCertificates();
  a.store.createNote("After the restore", at(1));
  a.engine->run();
  EXPECT_EQ(a.count("SELECT COUNT(*) FROM sync_outbox"), 0);
  EXPECT_EQ(serverEntities(fixture_, account.accountId), 2);

  // An account key that is not this device's: its certificate is refused, and said so.
  storeEnvelope(AccountKeys::generate(account.accountId));
  forgetCertificates();
  a.store.createNote("Refused", at(2));
  try {
    a.engine->run();
    ADD_FAILURE() << "the push went through without a certificate";
  } catch (const SyncHTTPError& e) {
    EXPECT_TRUE(e.answered(403, "account_key_required")) << e.what();
  }
  EXPECT_EQ(serverEntities(fixture_, account.accountId), 2);
  // The change waited here: once the server holds this account key again, it leaves.
  storeEnvelope(keys);
  a.engine->run();
  EXPECT_EQ(serverEntities(fixture_, account.accountId), 3);
}

}  // namespace
}  // namespace kivo::test
