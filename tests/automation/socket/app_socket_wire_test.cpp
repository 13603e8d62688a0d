// The app socket's shared rules: the path rule, addresses, the messages and the line framing.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "automation/socket/app_socket_messages.h"
#include "foundation/app_socket.h"

namespace kivo {
namespace {

namespace fs = std::filesystem;

TEST(AppSocketPath, MovesToAHashedNameWhenTheFolderPathIsTooLong) {
  const std::string caches = "/cache";
  const std::string sockets = "/cache/com.saltfernstudio.morvelin/sockets";
  // "/" + 93 letters + "/app.sock" is 103 bytes; one more letter makes it 104.
  const std::string fits = "/" + std::string(93, 'b');
  EXPECT_EQ(AppSocket::socketPath(fits, caches), fs::path(fits + "/app.sock"));
  const fs::path hashed = AppSocket::socketPath(fits + "b", caches);
  EXPECT_EQ(hashed.parent_path(), sockets);
  EXPECT_EQ(hashed.filename().native().size(), 16u + 5u);
  EXPECT_TRUE(hashed.filename().native().ends_with(".sock"));
  EXPECT_EQ(hashed.filename().native().find_first_not_of("0123456789abcdef"), 16u);
  EXPECT_TRUE(AppSocket::isInFallbackFolder(hashed, caches));
  EXPECT_FALSE(AppSocket::isInFallbackFolder(fits + "/app.sock", caches));
  EXPECT_EQ(AppSocket::lockPath(hashed).filename(), hashed.filename().native() + ".lock");

  // The short form is taken as given; the hash is over the standardized path.
  EXPECT_EQ(AppSocket::socketPath("/data/./Kivo Notes/", caches), "/data/./Kivo Notes/app.sock");
  const std::string longFolder = "/data/" + std::string(100, 'n');
  EXPECT_EQ(AppSocket::socketPath("/data/x/../" + std::string(100, 'n') + "/", caches),
            AppSocket::socketPath(longFolder, caches));
  EXPECT_NE(AppSocket::socketPath(longFolder + "é", caches),
            AppSocket::socketPath(longFolder + "e", caches));
}

TEST(AppSocketAddress, HoldsOneToOneHundredThreeBytes) {
  EXPECT_FALSE(AppSocket::address(""));
  EXPECT_FALSE(AppSocket::address(std::string(104, 'a')));
  const auto longest = AppSocket::address(std::string(103, 'a'));
  ASSERT_TRUE(longest);
  EXPECT_EQ(longest->storage.sun_family, AF_UNIX);
  EXPECT_EQ(longest->length, offsetof(sockaddr_un, sun_path) + 104);
  EXPECT_EQ(longest->storage.sun_path[103], '\0');
}

TEST(AppSocketMessages, RequestsAreWrittenInKeyOrderAndReadLeniently) {
  OpenParams params;
  params.noteId = "n1";
  params.header = "Moons";
  params.selectionOffset = 4;
  const AppSocketRequest open{2, "open", params};
  EXPECT_EQ(appSocketLine(open.jsonValue()),
            R"({"id":2,"method":"open","params":{"noteId":"n1","header":"Moons","edit":false,)"
            R"("newWindow":false,"float":false,"selectionOffset":4}})"
            "\n");
  EXPECT_EQ(AppSocketRequest::decode(open.jsonValue().compactText(true)), open);
  EXPECT_EQ(appSocketLine(AppSocketRequest{1, "ping", std::nullopt}.jsonValue()),
            "{\"id\":1,\"method\":\"ping\"}\n");

  const std::string flags = R"("edit":true,"newWindow":false,"float":true)";
  struct Case {
    std::string line;
    bool readable;
  };
  const Case cases[] = {
      {R"({"method":"ping","id":7,"extra":[1,2]})", true},
      {R"({"id":7,"method":"ping","params":null})", true},
      {"{\"id\":7,\"method\":\"ping\"}\r", true},
      {R"({"id":7,"method":"open","params":{"noteId":"n",)" + flags + R"(,"header":null}})", true},
      {R"({"id":"7","method":"ping"})", false},
      {R"({"id":7})", false},
      {R"({"id":null,"method":"ping"})", false},
      {R"({"id":7,"method":"open","params":{"noteId":"n","edit":true,"float":true}})", false},
      {R"({"id":7,"method":"open","params":{"noteId":"n",)" + flags + R"(,"header":5}})", false},
      {R"({"id":7,"method":"open","params":[]})", false},
      {R"({"id":7.5,"method":"ping"})", false},
      {R"([{"id":7,"method":"ping"}])", false},
      {"", false},
      {"not json", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(AppSocketRequest::decode(c.line).has_value(), c.readable);
  }
  const auto read =
      AppSocketRequest::decode(R"({"id":7,"method":"open","params":{"noteId":"n",)" + flags + "}}");
  ASSERT_TRUE(read && read->params);
  EXPECT_TRUE(read->params->edit && read->params->floating && !read->params->newWindow);
  EXPECT_FALSE(read->params->header);
}

TEST(AppSocketMessages, RepliesWithAnErrorFailWhateverTheResultHolds) {
  EXPECT_EQ(appSocketLine(AppSocketResponse::unreadableRequest().jsonValue()),
            R"({"id":0,"error":{"code":"usage","message":"The request could not be read"}})"
            "\n");
  SelectionResult selection{"n1", 3, 0, std::nullopt};
  EXPECT_EQ(AppSocketResponse::success(4, selection).jsonValue().compactText(false),
            R"({"id":4,"result":{"noteId":"n1","selectionOffset":3,"selectionLength":0}})");

  const auto both = AppSocketResponse::decode(
      R"({"id":1,"result":{"noteId":"n"},"error":{"code":"app_locked","message":"Locked."}})");
  ASSERT_TRUE(both);
  try {
    both->resultOrThrow();
    ADD_FAILURE() << "an error reply was taken for a result";
  } catch (const AutomationError& error) {
    EXPECT_EQ(error.code(), ErrorCode::appLocked);
    EXPECT_STREQ(error.what(), "Locked.");
  }
  const auto neither = AppSocketResponse::decode(R"({"id":9})");
  ASSERT_TRUE(neither);
  EXPECT_EQ(neither->resultOrThrow(), SelectionResult{});
  const auto unknown =
      AppSocketResponse::decode(R"({"id":1,"error":{"code":"gremlins","message":"Odd."}})");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->error->automationError(), AutomationError(ErrorCode::internal, "Odd."));

  for (const char* line : {R"({"id":1,"error":{"code":"usage"}})", R"({"result":{}})",
                           R"({"id":1,"result":{"selectionOffset":"3"}})"}) {
    EXPECT_FALSE(AppSocketResponse::decode(line)) << line;
  }
}

// Both ends of a connected stream pair; closed at the end of the test.
struct Pair {
  Pair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0); }
  ~Pair() {
    closeWriter();
    ::close(ends[0]);
  }
  void closeWriter() {
    if (ends[1] >= 0) ::close(ends[1]);
    ends[1] = -1;
  }
  int ends[2] = {-1, -1};
};

TEST(AppSocketLines, ReadsOneLineWithinItsLimit) {
  struct Case {
    std::string sent;
    bool closeAfter;
    std::size_t limit;
    AppSocket::LineStatus status;
    std::string line;
  };
  const std::string big(200'000, 'x');
  const Case cases[] = {
      {"{\"a\":1}\nleft over", false, 100, AppSocket::LineStatus::line, "{\"a\":1}"},
      {"{\"a\":1}", true, 100, AppSocket::LineStatus::line, "{\"a\":1}"},
      {"", true, 100, AppSocket::LineStatus::closed, ""},
      {"abc\r\n", false, 100, AppSocket::LineStatus::line, "abc\r"},
      // Several chunks: exactly the limit is a line, one byte more is not.
      {big + "\n", false, big.size(), AppSocket::LineStatus::line, big},
      {big + "\n", false, big.size() - 1, AppSocket::LineStatus::tooLong, ""},
      {big, false, big.size() - 1, AppSocket::LineStatus::tooLong, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sent.substr(0, 20) + " limit " + std::to_string(c.limit));
    Pair pair;
    std::thread writer([&] {
      AppSocket::writeLine(pair.ends[1], c.sent, std::nullopt);
      if (c.closeAfter) pair.closeWriter();
    });
    const auto result = AppSocket::readLine(pair.ends[0], c.limit,
                                            AppSocket::Clock::now() + std::chrono::seconds(20));
    writer.join();
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.bytes, c.line);
  }

  Pair silent;
  EXPECT_EQ(AppSocket::readLine(silent.ends[0], 10,
                                AppSocket::Clock::now() + std::chrono::milliseconds(20))
                .status,
            AppSocket::LineStatus::timeout);
}

TEST(AppSocketLines, WritingToAClosedPeerFailsWithoutASignal) {
  int ends[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
  ::close(ends[0]);
  const auto written = AppSocket::writeLine(ends[1], "hello\n", std::nullopt);
  ::close(ends[1]);
  EXPECT_FALSE(written.ok);
  EXPECT_EQ(written.error, EPIPE);
}

TEST(AppSocketLines, TimeLeftCountsAStartedMillisecond) {
  const auto now = AppSocket::Clock::now();
  EXPECT_EQ(AppSocket::millisecondsLeft(now - std::chrono::seconds(1)), 0);
  EXPECT_GE(AppSocket::millisecondsLeft(now + std::chrono::microseconds(1'000'500)), 1000);
  EXPECT_EQ(AppSocket::millisecondsLeft(now + std::chrono::hours(24 * 365 * 100)), INT32_MAX);
}

}  // namespace
}  // namespace kivo
