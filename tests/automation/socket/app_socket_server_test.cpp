// The application's socket server with a test handler on a temporary library, and the client
// against it and against listeners that misbehave.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <thread>

#include "automation/socket/app_socket_client.h"
#include "automation/socket/app_socket_test_server.h"
#include "test_support/temp_dir.h"

namespace kivo {
namespace {

namespace fs = std::filesystem;
using Kind = AppSocketServer::StartError::Kind;
using test::RecordingAppServer;

mode_t modeOf(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

class AppSocketServerTest : public ::testing::Test {
 protected:
  AppSocketServerTest() {
    fs::create_directories(library_);
    fs::permissions(library_, fs::perms(0700));
  }

  fs::path socket() const { return library_ / "app.sock"; }

  AppSocketResponse send(const AppSocketRequest& request,
                         std::chrono::milliseconds io = std::chrono::seconds(5)) const {
    return AppSocketClient::send(request, library_, caches_, std::chrono::seconds(1), io);
  }
  AutomationError sendFailure(const AppSocketRequest& request,
                              std::chrono::milliseconds io = std::chrono::seconds(5)) const {
    try {
      send(request, io);
    } catch (const AutomationError& error) {
      return error;
    }
    ADD_FAILURE() << "the exchange succeeded";
    return AutomationError(ErrorCode::internal, "");
  }
  AppSocketServer::StartError startFailure(AppSocketServer& server) const {
    try {
      server.start();
    } catch (const AppSocketServer::StartError& error) {
      return error;
    }
    ADD_FAILURE() << "the server started";
    return AppSocketServer::StartError(Kind::system, "");
  }
  // A raw connection that writes `bytes` and reads the reply line (nothing when closed).
  std::optional<std::string> rawExchange(const std::string& bytes) const {
    auto connected = AppSocket::connect(socket().native(), std::chrono::seconds(1));
    EXPECT_FALSE(connected.failure);
    if (connected.failure) return std::nullopt;
    AppSocket::writeLine(connected.socket, bytes, std::nullopt);
    auto line = AppSocket::readLine(connected.socket, AppSocket::kMaxReplyBytes,
                                    AppSocket::Clock::now() + std::chrono::seconds(20));
    ::close(connected.socket);
    if (line.status != AppSocket::LineStatus::line) return std::nullopt;
    return line.bytes;
  }

  test::TempDir temp_;
  fs::path library_ = temp_.path() / "Library";
  fs::path caches_ = temp_.path() / "cache";
};

TEST_F(AppSocketServerTest, ServesPingItselfAndHandsOtherRequestsToTheHandler) {
  RecordingAppServer app(library_, caches_);
  app.server().start();
  EXPECT_TRUE(S_ISSOCK(modeOf(socket())));
  EXPECT_EQ(modeOf(socket()) & 07777, 0600u);
  const fs::path lock = library_ / "app.sock.lock";
  EXPECT_TRUE(S_ISREG(modeOf(lock)));
  EXPECT_EQ(modeOf(lock) & 07777, 0600u);
  EXPECT_TRUE(AppSocket::isServed(socket().native()));

  EXPECT_EQ(send({5, "ping", std::nullopt}), AppSocketResponse::success(5));
  EXPECT_TRUE(app.requests().empty());

  app.answerWith([](const AppSocketRequest& request, std::stop_token) {
    if (request.method == "getSelection")
      return AppSocketResponse::success(request.id, {"n1", 2, 3, "abc"});
    return AppSocketResponse::failure(request.id, {"app_locked", "Locked."});
  });
  EXPECT_EQ(send({1, "getSelection", std::nullopt}).result, (SelectionResult{"n1", 2, 3, "abc"}));
  EXPECT_EQ(send({3, "open", std::nullopt}).error, (AppSocketError{"app_locked", "Locked."}));
  ASSERT_EQ(app.requests().size(), 2u);
  EXPECT_EQ(app.requests()[1].id, 3);

  app.server().stop();
  EXPECT_FALSE(fs::exists(socket()));
  EXPECT_TRUE(fs::exists(lock));
  EXPECT_FALSE(AppSocket::isServed(socket().native()));
  EXPECT_EQ(sendFailure({1, "ping", std::nullopt}).message(), AppSocketClient::notRunningMessage);
  app.server().stop();
}

TEST_F(AppSocketServerTest, UnreadableAndOverlongRequestLines) {
  RecordingAppServer app(library_, caches_);
  app.server().start();
  const std::string usage =
      R"({"id":0,"error":{"code":"usage","message":"The request could not be read"}})";
  const std::string unknown =
      R"({"id":4,"error":{"code":"usage","message":"Unknown request: shout"}})";
  app.answerWith([](const AppSocketRequest& request, std::stop_token) {
    return AppSocketResponse::failure(request.id, {"usage", "Unknown request: " + request.method});
  });
  EXPECT_EQ(rawExchange("\n"), usage);
  EXPECT_EQ(rawExchange("hello\n"), usage);
  EXPECT_EQ(rawExchange(R"({"id":3,"method":"open","params":{"noteId":"n"}})"
                        "\n"),
            usage);
  EXPECT_EQ(rawExchange(R"({"id":4,"method":"shout"})"
                        "\n"),
            unknown);
  // A line of exactly the limit is read (and is no request); one byte more gets no reply.
  EXPECT_EQ(rawExchange(std::string(AppSocket::kMaxRequestBytes, ' ') + "\n"), usage);
  EXPECT_EQ(rawExchange(std::string(AppSocket::kMaxRequestBytes + 1, ' ') + "\n"), std::nullopt);
  EXPECT_EQ(send({8, "ping", std::nullopt}), AppSocketResponse::success(8));
}

TEST_F(AppSocketServerTest, AHandlerThatTakesTooLongIsAnsweredForAndStopped) {
  AppSocketServer::Options options;
  options.handlerTimeout = std::chrono::milliseconds(100);
  RecordingAppServer app(library_, caches_, options);
  auto stopped = std::make_shared<std::atomic<bool>>(false);
  app.answerWith([stopped](const AppSocketRequest& request, std::stop_token token) {
    std::mutex lock;
    std::condition_variable_any wake;
    std::unique_lock guard(lock);
    wake.wait(guard, token, [] { return false; });
    stopped->store(token.stop_requested());
    return AppSocketResponse::success(request.id);
  });
  app.server().start();
  EXPECT_EQ(send({6, "getSelection", std::nullopt}).error,
            (AppSocketError{"app_unavailable", "Kivo Notes did not answer in time"}));
  for (int i = 0; i < 500 && !stopped->load(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(stopped->load());
}

TEST_F(AppSocketServerTest, SixteenConnectionsAtOnceAndNoMore) {
  RecordingAppServer app(library_, caches_);
  struct Gate {
    std::mutex lock;
    std::condition_variable changed;
    int waiting = 0;
    bool open = false;
  };
  auto gate = std::make_shared<Gate>();
  app.answerWith([gate](const AppSocketRequest& request, std::stop_token) {
    std::unique_lock guard(gate->lock);
    ++gate->waiting;
    gate->changed.notify_all();
    gate->changed.wait(guard, [&] { return gate->open; });
    return AppSocketResponse::success(request.id);
  });
  app.server().start();

  std::vector<std::thread> clients;
  std::atomic<int> answered = 0;
  for (int i = 0; i < AppSocketServer::kMaxConnections; ++i) {
    clients.emplace_back([&] {
      if (rawExchange(R"({"id":1,"method":"getSelection"})"
                      "\n"))
        ++answered;
    });
  }
  {
    std::unique_lock guard(gate->lock);
    ASSERT_TRUE(gate->changed.wait_for(guard, std::chrono::seconds(30), [&] {
      return gate->waiting == AppSocketServer::kMaxConnections;
    }));
  }
  // The seventeenth is closed without a reply, even for a ping.
  EXPECT_EQ(rawExchange(R"({"id":1,"method":"ping"})"
                        "\n"),
            std::nullopt);
  {
    std::lock_guard guard(gate->lock);
    gate->open = true;
  }
  gate->changed.notify_all();
  for (std::thread& client : clients) client.join();
  EXPECT_EQ(answered.load(), AppSocketServer::kMaxConnections);
  // Every slot comes back.
  std::optional<AppSocketResponse> ping;
  for (int i = 0; i < 500 && !ping; ++i) {
    try {
      ping = send({2, "ping", std::nullopt});
    } catch (const AutomationError&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  EXPECT_EQ(ping, AppSocketResponse::success(2));
}

TEST_F(AppSocketServerTest, ASecondInstanceIsRefusedAndAKilledOneIsReplaced) {
  RecordingAppServer first(library_, caches_);
  first.server().start();
  RecordingAppServer second(library_, caches_);
  const auto refused = startFailure(second.server());
  EXPECT_EQ(refused, AppSocketServer::StartError(Kind::alreadyRunning, socket().native()));
  EXPECT_STREQ(refused.what(), "another instance already serves this library's socket");
  EXPECT_EQ(send({1, "ping", std::nullopt}), AppSocketResponse::success(1));
  first.server().stop();

  // Another process serves the library and is killed: its socket file and lock file stay.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    try {
      RecordingAppServer other(library_, caches_);
      other.server().start();
      const char byte = 1;
      if (::write(ready[1], &byte, 1) != 1) ::_exit(2);
      for (;;) ::pause();
    } catch (...) {
      ::_exit(3);
    }
  }
  ::close(ready[1]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  EXPECT_EQ(startFailure(second.server()).kind(), Kind::alreadyRunning);
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(S_ISSOCK(modeOf(socket())));
  EXPECT_EQ(sendFailure({1, "ping", std::nullopt}).message(), AppSocketClient::notRunningMessage);

  second.server().start();
  EXPECT_EQ(send({1, "ping", std::nullopt}), AppSocketResponse::success(1));
}

TEST_F(AppSocketServerTest, RefusesWhatIsNotItsOwnSafePlace) {
  {
    std::ofstream(socket()) << "keep me";
    RecordingAppServer app(library_, caches_);
    const auto error = startFailure(app.server());
    EXPECT_EQ(error, AppSocketServer::StartError(Kind::occupied, socket().native()));
    EXPECT_STREQ(error.what(), "a file that is not this app's socket is in the way");
    EXPECT_TRUE(fs::is_regular_file(socket()));
    // Nothing of its own is left behind, and the lock is free again.
    EXPECT_FALSE(AppSocket::isServed(socket().native()));
    fs::remove(socket());
  }
  {
    fs::permissions(library_, fs::perms(0770));
    RecordingAppServer app(library_, caches_);
    const auto error = startFailure(app.server());
    EXPECT_EQ(error, AppSocketServer::StartError(Kind::unsafeDirectory, library_.native()));
    EXPECT_STREQ(error.what(),
                 "the socket's folder is a link, belongs to someone else or is writable by others");
    fs::permissions(library_, fs::perms(0700));
  }
  {
    const fs::path link = temp_.path() / "Linked";
    fs::create_directory_symlink(library_, link);
    RecordingAppServer app(link, caches_);
    EXPECT_EQ(startFailure(app.server()),
              AppSocketServer::StartError(Kind::unsafeDirectory, link.native()));
  }
  {
    const fs::path lock = library_ / "app.sock.lock";
    std::ofstream(lock).flush();
    fs::permissions(lock, fs::perms(0644));
    RecordingAppServer app(library_, caches_);
    EXPECT_EQ(startFailure(app.server()),
              AppSocketServer::StartError(Kind::unsafeLockFile, lock.native()));
    fs::remove(lock);
    fs::create_symlink(temp_.path() / "elsewhere", lock);
    const auto linked = startFailure(app.server());
    EXPECT_EQ(linked.kind(), Kind::system);
    EXPECT_EQ(linked.call(), "open lock");
    EXPECT_EQ(linked.what(), "open lock failed (errno " + std::to_string(ELOOP) + ")");
  }
}

TEST_F(AppSocketServerTest, StagingFoldersAndTheExclusiveRename) {
  fs::create_directory(library_ / ".sock-1a2b");
  std::ofstream(library_ / ".sock-1a2b" / "s").flush();
  std::ofstream(library_ / ".sock-file").flush();

  AppSocketServer::Options options;
  options.renameExclusive = [](const std::string&, const std::string&) {
    errno = EINVAL;
    return -1;
  };
  options.stagingSuffix = [] { return 0xbeefu; };
  RecordingAppServer refused(library_, caches_, options);
  EXPECT_EQ(startFailure(refused.server()),
            AppSocketServer::StartError(Kind::unsupportedVolume, socket().native()));
  EXPECT_FALSE(fs::exists(library_ / ".sock-1a2b"));
  EXPECT_FALSE(fs::exists(library_ / ".sock-beef"));
  EXPECT_TRUE(fs::exists(library_ / ".sock-file"));
  EXPECT_FALSE(fs::exists(socket()));

  // Someone else's folder by that name is not taken over: the next suffix is used.
  fs::create_directory(library_ / ".sock-beef");
  std::ofstream(library_ / ".sock-beef" / "keep").flush();
  int draws = 0;
  options.renameExclusive = {};
  options.stagingSuffix = [&draws] { return draws++ == 0 ? 0xbeefu : 0xcafeu; };
  RecordingAppServer app(library_, caches_, options);
  app.server().start();
  EXPECT_EQ(draws, 2);
  EXPECT_TRUE(fs::exists(library_ / ".sock-beef" / "keep"));
  EXPECT_FALSE(fs::exists(library_ / ".sock-cafe"));
  EXPECT_EQ(send({1, "ping", std::nullopt}), AppSocketResponse::success(1));

  // A socket another instance put in place since is not removed by stop.
  fs::remove(socket());
  const auto bound = AppSocket::address(socket().native());
  const int other = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_EQ(::bind(other, reinterpret_cast<const sockaddr*>(&bound->storage), bound->length), 0);
  app.server().stop();
  EXPECT_TRUE(S_ISSOCK(modeOf(socket())));
  ::close(other);
}

TEST_F(AppSocketServerTest, LongLibraryPathsUseAPrivateFolderUnderTheCaches) {
  const fs::path deep = temp_.path() / std::string(60, 'd') / std::string(60, 'e');
  fs::create_directories(deep);
  fs::create_directories(AppSocket::fallbackFolder(caches_));
  fs::permissions(AppSocket::fallbackFolder(caches_), fs::perms(0755));
  RecordingAppServer app(deep, caches_);
  ASSERT_TRUE(AppSocket::isInFallbackFolder(app.server().path(), caches_));
  app.server().start();
  EXPECT_EQ(modeOf(AppSocket::fallbackFolder(caches_)) & 07777, 0700u);
  EXPECT_EQ(AppSocketClient::send({1, "ping", std::nullopt}, deep, caches_, std::chrono::seconds(1),
                                  std::chrono::seconds(5)),
            AppSocketResponse::success(1));

  const fs::path tooDeep = temp_.path() / std::string(200, 'z');
  RecordingAppServer unreachable(tooDeep, temp_.path() / std::string(120, 'c'));
  EXPECT_EQ(startFailure(unreachable.server()).kind(), Kind::pathTooLong);
  try {
    AppSocketClient::send({1, "ping", std::nullopt}, tooDeep, temp_.path() / std::string(120, 'c'),
                          std::chrono::seconds(1), std::chrono::seconds(1));
    ADD_FAILURE() << "sent over a path without an address";
  } catch (const AutomationError& error) {
    EXPECT_STREQ(error.what(), "Could not reach Kivo Notes: the socket path is too long");
  }
}

// A listener that is not the application: accepts and then behaves as told.
class FakeListener {
 public:
  explicit FakeListener(const fs::path& path) {
    const auto address = AppSocket::address(path.native());
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<const sockaddr*>(&address->storage), address->length),
              0);
    EXPECT_EQ(::listen(fd_, 4), 0);
  }
  ~FakeListener() {
    if (peer_.joinable()) peer_.join();
    ::close(fd_);
  }
  // Accepts one connection, reads what comes before `reply` is written (nothing: closes).
  void serveOnce(std::optional<std::string> reply, bool readFirst = true,
                 std::chrono::milliseconds hold = {}) {
    peer_ = std::thread([this, reply, readFirst, hold] {
      const int connection = ::accept(fd_, nullptr, nullptr);
      if (readFirst)
        AppSocket::readLine(connection, 1024, AppSocket::Clock::now() + std::chrono::seconds(5));
      if (reply) AppSocket::writeLine(connection, *reply, std::nullopt);
      std::this_thread::sleep_for(hold);
      ::close(connection);
    });
  }
  void close() {
    ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  std::thread peer_;
};

TEST_F(AppSocketServerTest, TheClientNamesEveryWayAnExchangeFails) {
  const AppSocketRequest ping{1, "ping", std::nullopt};
  EXPECT_EQ(sendFailure(ping), AutomationError(ErrorCode::appUnavailable,
                                               "Kivo Notes is not running with this library"));
  {
    FakeListener listener(socket());
    listener.serveOnce("{\"id\":99,\"result\":{}}\n");
    // The reply's id is not compared with the request's.
    EXPECT_EQ(send(ping), AppSocketResponse::success(99));
  }
  struct Case {
    std::optional<std::string> reply;
    std::chrono::milliseconds hold;
    ErrorCode code;
    const char* message;
  };
  const Case cases[] = {
      {std::nullopt,
       {},
       ErrorCode::appUnavailable,
       "Kivo Notes closed the connection without an answer"},
      {"not json\n", {}, ErrorCode::internal, "Kivo Notes sent a reply that could not be read"},
      {std::nullopt, std::chrono::milliseconds(600), ErrorCode::appUnavailable,
       "Kivo Notes did not answer in time"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    fs::remove(socket());
    FakeListener listener(socket());
    listener.serveOnce(c.reply, true, c.hold);
    EXPECT_EQ(sendFailure(ping, std::chrono::milliseconds(200)),
              AutomationError(c.code, c.message));
  }

  // A socket file nobody listens on: not running, unless someone holds the lock.
  fs::remove(socket());
  {
    FakeListener stale(socket());
    stale.close();
  }
  EXPECT_EQ(sendFailure(ping).message(), "Kivo Notes is not running with this library");
  const int lock = ::open((library_ / "app.sock.lock").c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);
  EXPECT_EQ(sendFailure(ping).message(), "Kivo Notes did not answer in time");
  ::close(lock);
}

}  // namespace
}  // namespace kivo
