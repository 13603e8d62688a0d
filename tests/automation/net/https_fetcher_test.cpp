#include "automation/net/https_fetcher.h"

#include <gtest/gtest.h>

#include <future>
#include <map>

#include "automation/base/automation_error.h"
#include "test_support/download_test_support.h"
#include "test_support/error_of.h"
#include "test_support/tls_test_server.h"

namespace kivo {
namespace {

using test::ManualTimers;
using test::ScriptedTransport;
using test::TableResolver;
using test::TLSTestServer;

const HostAddress kLoopback{127, 0, 0, 1};
const AutomationError kRefusal(ErrorCode::invalidURL,
                               "Refusing to fetch a local or private network address");

AutomationError fetchFailed(const std::string& reason) {
  return AutomationError(ErrorCode::fetchFailed, "Could not fetch the URL (" + reason + ")");
}

std::string text(const std::vector<std::uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

using Response = TLSTestServer::Response;

Response answer(int status, std::string body = "",
                std::vector<std::pair<std::string, std::string>> headers = {}) {
  Response response;
  response.status = status;
  response.body = std::move(body);
  response.headers = std::move(headers);
  return response;
}

// The local server's answers, by request target.
Response route(const std::string& target, int port) {
  if (target == "/hello")
    return answer(200, "hello, world",
                  {{"Content-Disposition", "attachment; filename=\"greeting.txt\""}});
  if (target == "/docs/Final%20Report.pdf") return answer(200, "%PDF");
  if (target.starts_with("/chain/")) {
    const int left = std::stoi(target.substr(7));
    if (left == 0) return answer(200, "end of the chain");
    // Relative and absolute targets, on two names, alternately.
    const std::string next = "/chain/" + std::to_string(left - 1);
    const std::string location =
        left % 2 ? "https://hop.test:" + std::to_string(port) + next : next;
    return answer(302, "", {{"Location", location}});
  }
  if (target == "/to-private") return answer(302, "", {{"Location", "https://10.0.0.1/x"}});
  if (target == "/to-http")
    return answer(301, "", {{"Location", "http://files.test:" + std::to_string(port) + "/x"}});
  if (target == "/missing") return answer(404, "not here");
  if (target == "/empty") return answer(200);
  Response response = answer(200);
  if (target.starts_with("/undeclared/")) {
    response.extraBytes = std::stoul(target.substr(12));
    response.declareLength = false;
  } else if (target.starts_with("/declared/")) {
    response.extraBytes = std::stoul(target.substr(10));
  } else if (target.starts_with("/promised/")) {
    // A length in the head, then silence: only the head can decide.
    response.headers = {{"Content-Length", target.substr(10)}};
    response.declareLength = false;
    response.silentAfterHead = true;
  } else if (target == "/silent") {
    response.silentHead = true;
  } else {
    response.status = 500;
  }
  return response;
}

FetchTransport::Head okHead() {
  FetchTransport::Head head;
  head.status = 200;
  return head;
}

class HTTPSFetcherTest : public ::testing::Test {
 protected:
  HTTPSFetcherTest() {
    fetcher.transport = std::make_shared<CurlTransport>(server.caPEM());
    fetcher.lookup =
        HostLookup{resolver, std::make_shared<LookupGate>(4), timers.scheduler(), {kLoopback}};
    fetcher.now = timers.nanoseconds();
  }

  std::string url(const std::string& target, const std::string& name = "files.test") {
    return server.url(name, target);
  }
  // Runs a fetch on another thread, so that the test can move time meanwhile.
  std::future<URLFetcher::Result> fetchLater(const std::string& target, std::stop_token stop = {}) {
    return std::async(std::launch::async,
                      [this, u = url(target), stop] { return fetcher.fetch(u, stop); });
  }
  template <class E = AutomationError>
  std::optional<E> failure(std::future<URLFetcher::Result>& pending) {
    return test::errorOf<E>([&] { pending.get(); });
  }

  // Names the system cannot resolve; only the test's resolver knows them.
  std::shared_ptr<TableResolver> resolver =
      std::make_shared<TableResolver>(std::map<std::string, std::vector<HostAddress>>{
          {"files.test", {kLoopback}}, {"hop.test", {kLoopback}}});
  TLSTestServer server{{"files.test", "hop.test"},
                       [this](const std::string& target) { return route(target, server.port()); }};
  ManualTimers timers;
  HTTPSFetcher fetcher;
};

TEST_F(HTTPSFetcherTest, DownloadsFromAPinnedNameTheSystemCannotResolve) {
  const URLFetcher::Result result = fetcher.fetch(url("/hello"));
  EXPECT_EQ(text(result.body), "hello, world");
  EXPECT_EQ(result.suggestedFilename, "greeting.txt");
  // The transport looked nothing up: the guard's one lookup is all there was.
  EXPECT_EQ(resolver->asked(), std::vector<std::string>{"files.test"});
  const std::vector<std::string> requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_NE(requests[0].find("\r\nUser-Agent: Kivo Notes"), std::string::npos) << requests[0];
  EXPECT_NE(requests[0].find("\r\nAccept: */*"), std::string::npos) << requests[0];

  EXPECT_EQ(fetcher.fetch(url("/docs/Final%20Report.pdf")).suggestedFilename, "Final Report.pdf");
}

TEST_F(HTTPSFetcherTest, FollowsFiveCheckedRedirectsAndNoMore) {
  const URLFetcher::Result followed = fetcher.fetch(url("/chain/5"));
  EXPECT_EQ(text(followed.body), "end of the chain");
  // Named after the address the body came from.
  EXPECT_EQ(followed.suggestedFilename, "0");
  EXPECT_EQ(server.requests().size(), 6u);
  // Every hop's host went through the guard.
  EXPECT_EQ(resolver->asked().size(), 6u);

  const std::pair<const char*, AutomationError> refused[] = {
      {"/chain/6", fetchFailed("too many redirects")},
      {"/to-private", kRefusal},
      {"/to-http", fetchFailed("redirected to an unsupported address")},
  };
  for (const auto& [target, error] : refused) {
    const std::size_t before = server.requests().size();
    EXPECT_EQ(test::errorOf<AutomationError>([&, &target = target] { fetcher.fetch(url(target)); }),
              error)
        << target;
    // The refused target was never asked for.
    const std::size_t hops = std::string(target) == "/chain/6" ? 6u : 1u;
    EXPECT_EQ(server.requests().size() - before, hops) << target;
  }
}

TEST_F(HTTPSFetcherTest, RefusesFailedStatusesAndEmptyBodies) {
  const std::pair<const char*, AutomationError> cases[] = {
      {"/missing", fetchFailed("HTTP 404")},
      {"/empty", fetchFailed("empty response")},
  };
  for (const auto& [target, error] : cases)
    EXPECT_EQ(test::errorOf<AutomationError>([&, &target = target] { fetcher.fetch(url(target)); }),
              error)
        << target;
}

TEST_F(HTTPSFetcherTest, KeepsTheSizeCapDeclaredOrStreamed) {
  fetcher.maxBytes = 1 << 20;
  EXPECT_EQ(fetcher.fetch(url("/undeclared/1048576")).body.size(), 1048576u);
  EXPECT_EQ(fetcher.fetch(url("/declared/1048576")).body.size(), 1048576u);
  const AutomationError tooLarge = fetchFailed("larger than 1 MB");
  // The server stays silent after promising too much: the head alone ends the fetch.
  for (const char* target : {"/undeclared/1048577", "/promised/1048577"})
    EXPECT_EQ(test::errorOf<AutomationError>([&, &target = target] { fetcher.fetch(url(target)); }),
              tooLarge)
        << target;
  EXPECT_TRUE(server.waitUntilQuiet());
}

TEST_F(HTTPSFetcherTest, SilenceEndsAtTheIdleLimitAndTheBudgetEndsTheWhole) {
  struct Case {
    const char* target;
    double idle, total, advance;
  };
  const Case cases[] = {
      {"/silent", 1, 30, 1},
      {"/silent", 100, 2, 2},
  };
  for (const Case& c : cases) {
    fetcher.requestTimeout = c.idle;
    fetcher.totalTimeout = c.total;
    const std::size_t before = server.requests().size();
    auto pending = fetchLater(c.target);
    ASSERT_TRUE(server.waitForRequests(before + 1));
    timers.advance(std::chrono::milliseconds(static_cast<int>(c.advance * 1000)));
    EXPECT_EQ(failure(pending), fetchFailed("timed out")) << c.target;
    // The transfer was stopped, not left running.
    EXPECT_TRUE(server.waitUntilQuiet()) << c.target;
  }
}

TEST_F(HTTPSFetcherTest, CancellingStopsTheTransferOrSendsNothing) {
  // GCC 12 at -Og takes the constructor's passing of the source to its own state for a read
  // of it before it is made (libstdc++'s <stop_token>).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
  std::stop_source early;
#pragma GCC diagnostic pop
  early.request_stop();
  auto before = fetchLater("/hello", early.get_token());
  EXPECT_TRUE(failure<Cancelled>(before));
  EXPECT_EQ(server.connections(), 0);

  std::stop_source stop;
  auto during = fetchLater("/silent", stop.get_token());
  ASSERT_TRUE(server.waitForRequests(1));
  stop.request_stop();
  EXPECT_TRUE(failure<Cancelled>(during));
  EXPECT_TRUE(server.waitUntilQuiet());
}

TEST_F(HTTPSFetcherTest, LookupsBeyondTheGateFailAtOnce) {
  fetcher.lookup.gate = std::make_shared<LookupGate>(0);
  EXPECT_EQ(test::errorOf<AutomationError>([&] { fetcher.fetch(url("/hello")); }),
            fetchFailed("busy"));
  EXPECT_EQ(server.connections(), 0);
}

TEST_F(HTTPSFetcherTest, ProductionRefusesTheLocalServer) {
  // The same fetch without the test's accepted address: loopback is never a destination.
  fetcher.lookup.acceptedAddresses.clear();
  EXPECT_EQ(test::errorOf<AutomationError>([&] { fetcher.fetch(url("/hello")); }), kRefusal);
  EXPECT_EQ(server.connections(), 0);
}

// Records what a transport delivers.
struct RecordingReceiver final : FetchTransport::Receiver {
  std::vector<FetchTransport::Head> heads;
  std::string body;
  bool head(const FetchTransport::Head& h) override {
    heads.push_back(h);
    return true;
  }
  bool data(std::string_view chunk) override {
    body += chunk;
    return true;
  }
};

TEST_F(HTTPSFetcherTest, TheTransportConnectsOnlyToTheGivenAddresses) {
  CurlTransport transport(server.caPEM());
  using Kind = FetchTransport::Outcome::Kind;

  RecordingReceiver pinned;
  const FetchTransport::Outcome reached =
      transport.exchange({*DownloadURL::parse(url("/hello")), {kLoopback}, 30}, pinned, {});
  EXPECT_EQ(reached.kind, Kind::completed) << reached.description;
  EXPECT_EQ(reached.peerAddress, "127.0.0.1");
  EXPECT_EQ(pinned.body, "hello, world");

  // An address the guard did not accept: the connection is refused before it is made.
  RecordingReceiver refused;
  const FetchTransport::Outcome outcome = transport.exchange(
      {*DownloadURL::parse("https://127.0.0.1:" + std::to_string(server.port()) + "/hello"),
       {{127, 0, 0, 2}},
       30},
      refused, {});
  EXPECT_EQ(outcome.kind, Kind::refusedAddress) << outcome.description;
  EXPECT_TRUE(refused.heads.empty());
  EXPECT_EQ(server.connections(), 1);
}

TEST(CurlTransport, PinsEverySpellingOfTheHost) {
  const std::vector<HostAddress> addresses{
      {93, 184, 216, 34}, {0x26, 0x06, 0x47, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}};
  EXPECT_EQ(
      CurlTransport::resolveEntries(*DownloadURL::parse("https://Files.Example.com./a"), addresses),
      (std::vector<std::string>{
          "Files.Example.com:443:93.184.216.34,[2606:4700::1]",
          "Files.Example.com.:443:93.184.216.34,[2606:4700::1]",
          "files.example.com:443:93.184.216.34,[2606:4700::1]",
          "files.example.com.:443:93.184.216.34,[2606:4700::1]",
      }));
  // Literals are connected to as they stand.
  for (const char* literal : {"https://[2606:4700::1]:8443/", "https://93.184.216.34/"})
    EXPECT_TRUE(CurlTransport::resolveEntries(*DownloadURL::parse(literal), addresses).empty())
        << literal;
}

HTTPSFetcher scriptedFetcher(ScriptedTransport::Script script, ManualTimers& timers) {
  HTTPSFetcher fetcher;
  fetcher.transport = std::make_shared<ScriptedTransport>(std::move(script));
  fetcher.lookup =
      HostLookup{std::make_shared<TableResolver>(std::map<std::string, std::vector<HostAddress>>{
                     {"files.example.com", {{93, 184, 216, 34}}}}),
                 std::make_shared<LookupGate>(4),
                 timers.scheduler(),
                 {}};
  fetcher.now = timers.nanoseconds();
  return fetcher;
}

TEST(HTTPSFetcherScripted, WhatTheConnectionReachedDecidesAfterTheTransfer) {
  using Kind = FetchTransport::Outcome::Kind;
  struct Case {
    Kind kind;
    std::string description;
    std::optional<std::string> peer;
    std::optional<AutomationError> error;
  };
  const Case cases[] = {
      {Kind::completed, "", "93.184.216.34", std::nullopt},
      {Kind::completed, "", std::nullopt, kRefusal},
      {Kind::completed, "", "10.0.0.5", kRefusal},
      {Kind::completed, "", "fe80::1%", kRefusal},
      {Kind::refusedAddress, "", std::nullopt, kRefusal},
      {Kind::timedOut, "", "93.184.216.34", fetchFailed("timed out")},
      {Kind::failed, "SSL certificate problem", "93.184.216.34",
       fetchFailed("SSL certificate problem")},
  };
  ManualTimers timers;
  for (const Case& c : cases) {
    HTTPSFetcher fetcher = scriptedFetcher(
        [c](const FetchTransport::Request& request, FetchTransport::Receiver& receiver) {
          EXPECT_EQ(request.addresses, (std::vector<HostAddress>{{93, 184, 216, 34}}));
          receiver.head(okHead());
          receiver.data("body");
          return FetchTransport::Outcome{c.kind, c.description, c.peer};
        },
        timers);
    if (c.error) {
      EXPECT_EQ(
          test::errorOf<AutomationError>([&] { fetcher.fetch("https://files.example.com/x.bin"); }),
          c.error)
          << c.peer.value_or("(none)");
    } else {
      const URLFetcher::Result result = fetcher.fetch("https://files.example.com/x.bin");
      EXPECT_EQ(text(result.body), "body");
      EXPECT_EQ(result.suggestedFilename, "x.bin");
    }
  }
}

TEST(HTTPSFetcherScripted, AFailedFetchTakesNoMoreAndHandsNothingOver) {
  ManualTimers timers;
  // The caller hears of the failure while the exchange still runs: the script reports its end.
  auto accepted = std::make_shared<std::promise<std::vector<bool>>>();
  HTTPSFetcher fetcher = scriptedFetcher(
      [accepted](const FetchTransport::Request&, FetchTransport::Receiver& receiver) {
        std::vector<bool> answers;
        answers.push_back(receiver.head(okHead()));
        answers.push_back(receiver.data(std::string(6, 'x')));
        answers.push_back(receiver.data("y"));  // one byte over
        answers.push_back(receiver.data("z"));  // after the failure
        accepted->set_value(answers);
        return FetchTransport::Outcome{FetchTransport::Outcome::Kind::completed, "",
                                       "93.184.216.34"};
      },
      timers);
  fetcher.maxBytes = 6;
  EXPECT_EQ(test::errorOf<AutomationError>([&] { fetcher.fetch("https://files.example.com/x"); }),
            fetchFailed("larger than 6 bytes"));
  EXPECT_EQ(accepted->get_future().get(), (std::vector<bool>{true, true, false, false}));
}

}  // namespace
}  // namespace kivo
