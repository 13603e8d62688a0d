// The sync service client against the local sync service: signed requests the service
// verifies, scripted failure answers, answer limits, token renewal shared by concurrent
// requests, the one repeat after an expired session, refusals that send nothing, the answer
// checks, and closing during a refresh. Each test has a device of its own, and reads only its
// device's entries of the service's request log.
#include "sync/http_sync_transport.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <vector>

#include "crypto/curve25519.h"
#include "crypto/digest.h"
#include "crypto/protocol_labels.h"
#include "foundation/clock.h"
#include "sync/sync_test_service.h"

namespace kivo {
namespace {

using nlohmann::json;
using test::MemoryCredentialStore;
using test::SyncTestService;

// This is 2^53 - 1, the largest value up to which a double holds each whole number exactly. The
// tests take it as the highest cursor `pull` accepts: this value is sent, and one more is refused
// before sending.
constexpr std::int64_t kMaxSafe = 9'007'199'254'740'991;

// The payload is only base64url-encoded, not encrypted, so "one" travels as "b25l". That keeps
// ciphertext lengths computable, which the batch size test relies on.
SyncMutation mutation(std::string id, std::string entity, std::string_view payload) {
  return SyncMutation::make(std::move(id), SyncEntityType::note, std::move(entity), 0, false,
                            SyncWire::base64URLEncode(payload), std::nullopt, {});
}

// Builds an entity as a scripted page would carry it. The id also names the entity, so two ids
// give two distinct notes and a page can be refused for its sequences alone. Going through text
// yields a plain `json` that tests can alter field by field.
json entityJSON(const std::string& id, std::int64_t sequence) {
  const SyncEntity entity{mutation(id, "note-" + id, "sealed"), 1, sequence, 1'700'000'000'000};
  return json::parse(entity.toJSON().dump());
}

// GoogleTest builds a new fixture object for each test, so the service handle, device, clock,
// store and transport start afresh. Tests usually note `lastRequest()`, drive the transport, then
// read the log entries after that mark. Some replace `store_` and `transport_` together to begin
// from other credentials.
class HTTPSyncTransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The clock is set to real time once and no test moves it again. Expiry limits can therefore
    // be tested to the millisecond, and `nowMs()` read after a request still equals the time that
    // request carried.
    clock_.setWallTime(
        std::chrono::time_point_cast<Timestamp::duration>(std::chrono::system_clock::now()));
    // The test keeps a share of the store so that it can count saves and read the credentials the
    // transport wrote.
    store_ = std::make_shared<MemoryCredentialStore>(device_.credentials);
    transport_ = makeTransport(service_.url());
  }

  // Takes whatever `store_` points to at the moment of the call, so a test that wants other
  // credentials must replace `store_` first. A second transport made without replacing it shares
  // the session with `transport_`.
  std::unique_ptr<HTTPSyncTransport> makeTransport(const std::string& url) {
    return std::make_unique<HTTPSyncTransport>(url, device_.signingKey, store_,
                                               service_.clientOptions(), clock_);
  }

  std::int64_t nowMs() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock_.now().time_since_epoch())
        .count();
  }

  // The stored credentials with the access token taken to expire `ms` from now.
  void accessLeft(std::int64_t ms) {
    // Works on a copy, so `device_.credentials` keeps the token the service issued and tests can
    // compare renewed tokens with it. The new store also starts its save count again.
    SyncCredentials c = device_.credentials;
    c.accessExpiresAt = nowMs() + ms;
    store_ = std::make_shared<MemoryCredentialStore>(c);
    transport_ = makeTransport(service_.url());
  }

  // Puts the device's entries after `since` into one comparable form, such as "GET
  // /v1/sync/pull?after=0 200". Comparing the whole list checks order, number and status at once,
  // so an unexpected extra request fails the test.
  std::vector<std::string> paths(std::int64_t since) {
    std::vector<std::string> out;
    for (const json& entry : service_.requestsSince(since, device_))
      out.push_back(entry["method"].get<std::string>() + " " + entry["path"].get<std::string>() +
                    " " + std::to_string(entry["status"].get<int>()));
    return out;
  }

  // Returns the error so that status, code and retry delay can be compared in one expectation. An
  // exception of another type is not caught here and fails the test by itself.
  template <class F>
  SyncHTTPError httpError(F&& f) {
    try {
      f();
    } catch (const SyncHTTPError& e) {
      return e;
    }
    ADD_FAILURE() << "no SyncHTTPError";
    // Reached when `f` threw nothing. The function must return something, and the failure recorded
    // above fails the test even where the caller expected this very value.
    return SyncHTTPError::invalidEndpoint();
  }

  // The counterpart of `httpError` for errors the protocol layer raises, such as an invalid
  // identifier or an answer that is too large. Only the kind is kept, as the tests compare nothing
  // else.
  template <class F>
  SyncProtocolError::Kind protocolError(F&& f) {
    try {
      f();
    } catch (const SyncProtocolError& e) {
      return e.kind();
    }
    ADD_FAILURE() << "no SyncProtocolError";
    return SyncProtocolError::Kind::invalidIdentifier;
  }

  SyncTestService service_;
  // Members are initialized in declaration order, so `service_` must stay above this line: the
  // device is registered through it.
  SyncTestService::Device device_ = service_.newDevice();
  ManualClock clock_;
  std::shared_ptr<MemoryCredentialStore> store_;
  // Declared last and so destroyed first, while the store, clock, device and service it was built
  // from still exist.
  std::unique_ptr<HTTPSyncTransport> transport_;
};

TEST_F(HTTPSyncTransportTest, SignedRequestsTheServiceVerifies) {
  const std::int64_t before = service_.lastRequest();
  const SyncPullResult empty = transport_->pull(0);
  // A new device has no changes, and the cursor comes back as the position that was asked for.
  EXPECT_EQ(empty, (SyncPullResult{{}, 0, false}));

  const std::vector<json> requests = service_.requestsSince(before, device_);
  ASSERT_EQ(requests.size(), 1u);
  const json& pull = requests[0];
  EXPECT_EQ(pull["path"], "/v1/sync/pull?after=0");
  EXPECT_EQ(pull["status"], 200) << "the service verified the signature";
  EXPECT_EQ(pull["bodySize"], 0);
  // The log shows a SHA-256 digest in place of the token, so the expected value is hashed here in
  // the same way.
  EXPECT_EQ(test::loggedHeader(pull, "Authorization"),
            "Bearer sha256=" + sha256Hex(device_.credentials.accessToken));
  const std::string signature = test::loggedHeader(pull, "X-Morvelin-Signature").value_or("");
  // An Ed25519 signature has 64 bytes, or 512 bits. At 6 bits a character that makes 86 characters
  // without padding.
  EXPECT_EQ(signature.size(), 86u);
  // These three characters belong to standard base64 and its padding; finding none of them shows
  // the URL alphabet is used.
  EXPECT_EQ(signature.find_first_of("+/="), std::string::npos);
  // 36 characters is the length of a UUID written with its hyphens.
  EXPECT_EQ(test::loggedHeader(pull, "X-Morvelin-Nonce").value_or("").size(), 36u);
  EXPECT_EQ(test::loggedHeader(pull, "X-Morvelin-Time"), std::to_string(nowMs()));
  EXPECT_EQ(test::loggedHeader(pull, "Accept"), "application/json");
  // A pull has no body, so it declares no content type. The push further down does declare one.
  EXPECT_EQ(test::loggedHeader(pull, "Content-Type"), std::nullopt);
  std::vector<std::string> order;
  for (const json& header : pull["headers"]) order.push_back(header[0]);
  // The app's protocol is declared beside the signed headers, so that a service that no longer
  // serves this build can say so.
  EXPECT_EQ(test::loggedHeader(pull, "X-Morvelin-Protocol"),
            std::to_string(SyncWire::serverProtocol));
  const std::vector<std::string> signedOrder = {"Authorization",       "X-Morvelin-Time",
                                                "X-Morvelin-Nonce",    "X-Morvelin-Signature",
                                                "X-Morvelin-Protocol", "Accept"};
  // Compares six consecutive names starting at Authorization, so headers the HTTP layer puts
  // before or after this block do not affect the result.
  auto at = std::find(order.begin(), order.end(), signedOrder[0]);
  ASSERT_NE(at, order.end());
  EXPECT_EQ(std::vector<std::string>(at, at + static_cast<std::ptrdiff_t>(signedOrder.size())),
            signedOrder);

  // The same request twice is two requests the service takes: new time, nonce and signature.
  const SyncPushResult pushed =
      transport_->push({mutation("m-1", "note-1", "one"), mutation("m-2", "note-2", "two")});
  ASSERT_EQ(pushed.results.size(), 2u);
  EXPECT_EQ(pushed.results[0].status, SyncMutationResult::Status::accepted);
  const SyncPullResult page = transport_->pull(0);
  ASSERT_EQ(page.changes.size(), 2u);
  // The cursor of a page with changes is the sequence of its last change, which makes it the right
  // value to acknowledge and to pull from next.
  EXPECT_EQ(page.cursor, page.changes[1].sequence);
  transport_->ack(page.cursor);
  EXPECT_EQ(transport_->pull(page.cursor), (SyncPullResult{{}, page.cursor, false}));
  const std::vector<json> all = service_.requestsSince(before, device_);
  // The five are pull, push, pull, ack and pull, in that order, so `all[1]` is the push.
  ASSERT_EQ(all.size(), 5u);
  EXPECT_EQ(test::loggedHeader(all[1], "Content-Type"), "application/json");
  for (const json& entry : all) EXPECT_EQ(entry["status"], 200) << entry["path"];
}

// The signature covers exactly the seven lines of what went on the wire, as the service's log
// shows each request, not merely something the service happens to accept.
TEST_F(HTTPSyncTransportTest, EachSignatureCoversTheSevenLinesOfTheRequestSent) {
  const std::int64_t before = service_.lastRequest();
  (void)transport_->pull(0);
  (void)transport_->push({mutation("m-1", "note-1", "one")});
  const std::vector<json> requests = service_.requestsSince(before, device_);
  ASSERT_EQ(requests.size(), 2u);
  for (const json& request : requests) {
    SCOPED_TRACE(request["path"].get<std::string>());
    // The lines are the label, method, path with query, time, nonce, token digest and body digest,
    // joined by newlines with none after the last. Apart from the label and the token digest they
    // are taken from the log, so a difference between what was signed and what was sent makes
    // verification fail. A missing header becomes an empty line and fails there too.
    const std::string lines = std::string(ProtocolLabels::request) + "\n" +
                              request["method"].get<std::string>() + "\n" +
                              request["path"].get<std::string>() + "\n" +
                              test::loggedHeader(request, "X-Morvelin-Time").value_or("") + "\n" +
                              test::loggedHeader(request, "X-Morvelin-Nonce").value_or("") + "\n" +
                              sha256Hex(device_.credentials.accessToken) + "\n" +
                              request["bodySha256"].get<std::string>();
    const std::string signature =
        SyncWire::base64URLDecode(test::loggedHeader(request, "X-Morvelin-Signature").value_or(""));
    // Verified here with the device's public key, independently of the service's own check.
    EXPECT_TRUE(ed25519Verify(device_.signingKey.publicKey(), lines, signature));
  }
  EXPECT_EQ(requests[0]["path"], "/v1/sync/pull?after=0") << "the query is signed with the path";
  EXPECT_EQ(requests[1]["method"], "POST");
}

TEST_F(HTTPSyncTransportTest, FailureAnswersBecomeServerErrors) {
  struct Case {
    const char* name;
    json answer;
    SyncHTTPError expected;
  };
  // An answer without an error code gets "http_error". The retry delay is kept when it is a plain
  // finite number that is not negative: "1.5" gives 1.5, while a date, a leading space, "inf" and
  // "-5" give none. The 401 and 403 rows show that a renewal needs both the 401 status and the
  // code session_expired; either one alone goes straight to the caller.
  const std::vector<Case> cases = {
      {"html 503 with 1.5",
       {{"status", 503}, {"html", true}, {"retryAfter", "1.5"}},
       SyncHTTPError::server(503, "http_error", 1.5)},
      {"code and 30",
       {{"status", 500}, {"error", "busy"}, {"retryAfter", "30"}},
       SyncHTTPError::server(500, "busy", 30.0)},
      {"a date",
       {{"status", 503}, {"retryAfter", "Wed, 21 Oct 2015 07:28:00 GMT"}},
       SyncHTTPError::server(503, "http_error")},
      {"space before",
       {{"status", 503}, {"retryAfter", " 30"}},
       SyncHTTPError::server(503, "http_error")},
      {"infinite",
       {{"status", 429}, {"error", "slow_down"}, {"retryAfter", "inf"}},
       SyncHTTPError::server(429, "slow_down")},
      {"negative",
       {{"status", 429}, {"retryAfter", "-5"}},
       SyncHTTPError::server(429, "http_error")},
      {"401 other code",
       {{"status", 401}, {"error", "invalid_token"}},
       SyncHTTPError::server(401, "invalid_token")},
      {"403 session_expired",
       {{"status", 403}, {"error", "session_expired"}},
       SyncHTTPError::server(403, "session_expired")},
      {"302",
       {{"status", 302}, {"location", service_.url() + "/test/echo?from=" + device_.deviceId}},
       SyncHTTPError::server(302, "http_error")},
  };
  for (const Case& c : cases) {
    const std::int64_t before = service_.lastRequest();
    service_.script(device_, "/v1/sync/pull", c.answer);
    EXPECT_EQ(httpError([&] { transport_->pull(0); }), c.expected) << c.name;
    // Exactly one logged request means that no refresh was tried and nothing was repeated, even
    // where a retry delay was given.
    EXPECT_EQ(service_.requestsSince(before, device_).size(), 1u) << c.name << ": repeated";
  }
  // Searches the log from its beginning. The device id in the redirect target keeps a request from
  // another test from matching.
  EXPECT_TRUE(service_.requestsTo(0, "/test/echo?from=" + device_.deviceId).empty())
      << "the redirect was followed";
  // A success whose body is no page.
  service_.script(device_, "/v1/sync/pull", {{"status", 200}, {"body", {{"changes", "none"}}}});
  // The status is 200 and the JSON is well formed, but `changes` is a string instead of a list, so
  // the decoding has to fail.
  EXPECT_EQ(httpError([&] { transport_->pull(0); }), SyncHTTPError::invalidResponse());
  service_.script(device_, "/v1/sync/pull", {{"status", 200}, {"html", true}});
  EXPECT_EQ(httpError([&] { transport_->pull(0); }), SyncHTTPError::invalidResponse());
}

TEST_F(HTTPSyncTransportTest, AnswersAreReadUpToFourMebibytes) {
  // With the length announced, the size is known from the header. Without it, the client has to
  // count while reading. Both ways must end in the same error for 5 MiB.
  for (const bool announced : {true, false}) {
    service_.script(device_, "/v1/sync/pull",
                    {{"status", 200}, {"size", 5'242'880}, {"contentLength", announced}});
    EXPECT_EQ(protocolError([&] { transport_->pull(0); }),
              SyncProtocolError::Kind::responseTooLarge);
  }
  // 4,194,304 bytes is exactly 4 MiB. An answer at the limit is still read whole and decoded, so
  // the limit is inclusive.
  service_.script(device_, "/v1/sync/pull",
                  {{"status", 200},
                   {"body", {{"changes", json::array()}, {"cursor", 0}, {"hasMore", false}}},
                   {"size", 4'194'304},
                   {"contentLength", false}});
  EXPECT_EQ(transport_->pull(0), (SyncPullResult{{}, 0, false}));
}

TEST_F(HTTPSyncTransportTest, RenewsTheTokenWithThirtySecondsLeftAndNotBefore) {
  // One millisecond above the margin: the token is used as it is and nothing is saved.
  accessLeft(30'001);
  std::int64_t before = service_.lastRequest();
  transport_->pull(0);
  EXPECT_EQ(paths(before), std::vector<std::string>{"GET /v1/sync/pull?after=0 200"});
  EXPECT_EQ(store_->saves(), 0);

  // Exactly 30 seconds left already counts as due, so the refresh goes out before the pull.
  accessLeft(30'000);
  before = service_.lastRequest();
  transport_->pull(0);
  EXPECT_EQ(paths(before), (std::vector<std::string>{"POST /v1/auth/refresh 200",
                                                     "GET /v1/sync/pull?after=0 200"}));
  // `accessLeft` made a new store, so this count covers the second half of the test alone.
  ASSERT_EQ(store_->saves(), 1);
  const SyncCredentials renewed = *store_->stored();
  EXPECT_EQ(renewed.accountId, device_.accountId);
  EXPECT_EQ(renewed.deviceId, device_.deviceId);
  EXPECT_NE(renewed.accessToken, device_.credentials.accessToken);
  const std::vector<json> requests = service_.requestsSince(before, device_);
  // The refresh authenticates with the refresh token, and the pull that follows already uses the
  // renewed access token.
  EXPECT_EQ(test::loggedHeader(requests[0], "Authorization"),
            "Bearer sha256=" + sha256Hex(device_.credentials.refreshToken));
  EXPECT_EQ(test::loggedHeader(requests[1], "Authorization"),
            "Bearer sha256=" + sha256Hex(renewed.accessToken));
}

TEST_F(HTTPSyncTransportTest, ConcurrentRequestsShareOneRefresh) {
  // With no time left on the access token, a pull cannot go out before a refresh has finished.
  accessLeft(0);
  const std::int64_t before = service_.lastRequest();
  const std::string hold =
      service_.control("POST", "/test/hold",
                       {{"path", "/v1/auth/refresh"}, {"deviceId", device_.deviceId}})["holdId"];
  std::vector<std::future<SyncPullResult>> pulls;
  pulls.push_back(std::async(std::launch::async, [&] { return transport_->pull(0); }));
  // Waits until the service holds the first pull's refresh, so the nine others start while a
  // refresh is certainly under way.
  ASSERT_TRUE(service_.control("POST", "/test/hold/wait", {{"holdId", hold}})["held"]);
  for (int i = 0; i < 9; ++i)
    pulls.push_back(std::async(std::launch::async, [&] { return transport_->pull(0); }));
  // The store must have been read ten times before the refresh may finish. Released earlier, a
  // late pull could simply find the renewed token in the store and would show nothing about
  // sharing.
  ASSERT_TRUE(store_->waitForLoads(10));
  service_.control("POST", "/test/hold/release", {{"holdId", hold}, {"action", "finish"}});
  for (auto& pull : pulls) EXPECT_EQ(pull.get(), (SyncPullResult{{}, 0, false}));

  const std::string renewed = "Bearer sha256=" + sha256Hex(store_->stored()->accessToken);
  int refreshes = 0, renewedPulls = 0;
  for (const json& entry : service_.requestsSince(before, device_)) {
    if (entry["path"] == "/v1/auth/refresh") ++refreshes;
    // A pull counts only if it succeeded with the renewed token, so one sent with the old token
    // would leave the total below ten.
    if (entry["path"] == "/v1/sync/pull?after=0" && entry["status"] == 200 &&
        test::loggedHeader(entry, "Authorization") == renewed)
      ++renewedPulls;
  }
  EXPECT_EQ(refreshes, 1);
  EXPECT_EQ(renewedPulls, 10);
  EXPECT_EQ(store_->saves(), 1);
}

TEST_F(HTTPSyncTransportTest, AnExpiredSessionIsRenewedAndRepeatedOnce) {
  // The stored token still has time left, so it is the answer, not the clock, that causes this
  // refresh.
  service_.script(device_, "/v1/sync/pull", {{"status", 401}, {"error", "session_expired"}});
  std::int64_t before = service_.lastRequest();
  EXPECT_EQ(transport_->pull(0), (SyncPullResult{{}, 0, false}));
  EXPECT_EQ(paths(before),
            (std::vector<std::string>{"GET /v1/sync/pull?after=0 401", "POST /v1/auth/refresh 200",
                                      "GET /v1/sync/pull?after=0 200"}));

  // The last argument makes the scripted answer serve two requests, so the repeat is refused as
  // well. The second refusal reaches the caller instead of starting another refresh.
  service_.script(device_, "/v1/sync/pull", {{"status", 401}, {"error", "session_expired"}}, 2);
  before = service_.lastRequest();
  EXPECT_EQ(httpError([&] { transport_->pull(0); }), SyncHTTPError::server(401, "session_expired"));
  EXPECT_EQ(paths(before),
            (std::vector<std::string>{"GET /v1/sync/pull?after=0 401", "POST /v1/auth/refresh 200",
                                      "GET /v1/sync/pull?after=0 401"}));

  // A refresh refused reaches the caller, without a repeat of its own.
  service_.script(device_, "/v1/sync/pull", {{"status", 401}, {"error", "session_expired"}});
  service_.script(device_, "/v1/auth/refresh", {{"status", 401}, {"error", "invalid_token"}});
  before = service_.lastRequest();
  EXPECT_EQ(httpError([&] { transport_->pull(0); }), SyncHTTPError::server(401, "invalid_token"));
  EXPECT_EQ(paths(before), (std::vector<std::string>{"GET /v1/sync/pull?after=0 401",
                                                     "POST /v1/auth/refresh 401"}));
}

TEST_F(HTTPSyncTransportTest, ANewerTokenInTheStoreIsUsedWithoutRefreshing) {
  // Another transport of the same store renews the session after this one read it.
  service_.script(device_, "/v1/sync/pull", {{"status", 401}, {"error", "session_expired"}});
  // The pull is held at the service, which leaves time to change the store between its sending and
  // its 401.
  const std::string hold = service_.control(
      "POST", "/test/hold", {{"path", "/v1/sync/pull"}, {"deviceId", device_.deviceId}})["holdId"];
  auto first = std::async(std::launch::async, [&] { return transport_->pull(0); });
  ASSERT_TRUE(service_.control("POST", "/test/hold/wait", {{"holdId", hold}})["held"]);
  // This call returns after the renewed credentials are in the shared store, so the release below
  // is sure to come later.
  makeTransport(service_.url())->refresh(*store_->stored());
  // The mark is set after the other transport's refresh. What follows it must be the repeated pull
  // alone, which shows that `transport_` took the newer token from the store and sent no refresh
  // itself.
  const std::int64_t before = service_.lastRequest();
  service_.control("POST", "/test/hold/release", {{"holdId", hold}, {"action", "finish"}});
  EXPECT_EQ(first.get(), (SyncPullResult{{}, 0, false}));
  EXPECT_EQ(paths(before), std::vector<std::string>{"GET /v1/sync/pull?after=0 200"});
}

// The service handled a request and its answer was lost on a kept connection: the request is
// signed afresh (a repeat of the same nonce would be refused) and sent once more, and a second
// loss reaches the caller rather than a third sending.
TEST_F(HTTPSyncTransportTest, ALostAnswerIsSignedAfreshAndSentOnceMore) {
  // Keeps only the pushes, as the number of sendings and their nonces are what this test compares.
  auto pushes = [&](std::int64_t since) {
    std::vector<json> out;
    for (const json& entry : service_.requestsSince(since, device_))
      if (entry["path"] == "/v1/sync/push") out.push_back(entry);
    return out;
  };
  // Each hold catches one push, so a test places as many as it wants answers lost.
  auto holdPush = [&] {
    return service_
        .control("POST", "/test/hold", {{"path", "/v1/sync/push"}, {"deviceId", device_.deviceId}})
        .at("holdId")
        .get<std::string>();
  };
  // Waits until a push has arrived, then lets the service handle it while its answer is lost. The
  // log therefore shows 200 for a request the client saw fail. A failed ASSERT leaves only this
  // lambda, not the test.
  auto lose = [&](const std::string& hold) {
    ASSERT_TRUE(service_.control("POST", "/test/hold/wait", {{"holdId", hold}})["held"]);
    service_.control("POST", "/test/hold/release", {{"holdId", hold}, {"action", "lose"}});
  };

  for (int losses : {1, 2}) {
    SCOPED_TRACE(losses);
    transport_->pull(0);  // the connection is kept for the push
    const std::int64_t before = service_.lastRequest();
    std::vector<std::string> holds;
    // All holds are placed before the push starts. With two, the second catches the repeat, which
    // the client sends by itself as soon as the first answer is lost.
    for (int i = 0; i < losses; ++i) holds.push_back(holdPush());
    // The id differs between rounds, so the second round pushes a new mutation. Within a round
    // both sendings carry the same id, and the repeat is still answered as accepted.
    const std::string id = "m-lost-" + std::to_string(losses);
    auto pushed = std::async(std::launch::async,
                             [&] { return transport_->push({mutation(id, "note-" + id, "x")}); });
    for (const std::string& hold : holds) lose(hold);
    if (losses == 1) {
      const SyncPushResult result = pushed.get();
      ASSERT_EQ(result.results.size(), 1u);
      EXPECT_EQ(result.results[0].status, SyncMutationResult::Status::accepted);
    } else {
      // The second loss surfaces as the connection error itself, not as a `SyncHTTPError`, since
      // no answer with a status ever arrived.
      EXPECT_THROW(pushed.get(), HttpsError);
    }
    const std::vector<json> sent = pushes(before);
    // Two sendings in both rounds: one loss is made good by the repeat, and after two losses there
    // is no third.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0]["status"], 200);
    EXPECT_EQ(sent[1]["status"], 200) << "the repeat went out with a nonce of its own";
    EXPECT_NE(test::loggedHeader(sent[0], "X-Morvelin-Nonce"),
              test::loggedHeader(sent[1], "X-Morvelin-Nonce"));
  }
}

// The answer to a refresh the service handled is lost: the repeat carries the refresh token
// the service has just spent, and is answered all the same, so that the device stays signed in.
TEST_F(HTTPSyncTransportTest, ALostRefreshAnswerKeepsTheSession) {
  transport_->pull(0);  // the connection is kept for the refresh
  const std::int64_t before = service_.lastRequest();
  const std::string hold =
      service_.control("POST", "/test/hold",
                       {{"path", "/v1/auth/refresh"}, {"deviceId", device_.deviceId}})["holdId"];
  auto renewing =
      std::async(std::launch::async, [&] { return transport_->refresh(*store_->stored()); });
  ASSERT_TRUE(service_.control("POST", "/test/hold/wait", {{"holdId", hold}})["held"]);
  service_.control("POST", "/test/hold/release", {{"holdId", hold}, {"action", "lose"}});
  const SyncCredentials renewed = renewing.get();
  // The service answered twice, but only the answer that arrived was saved, and the caller
  // received the same credentials as the store.
  EXPECT_EQ(store_->saves(), 1);
  EXPECT_EQ(*store_->stored(), renewed);
  transport_->pull(0);
  transport_->refresh(renewed);  // its refresh token renews in turn
  // The first two entries are the lost refresh and its repeat. The pull then proves the new access
  // token works, and the last refresh proves the same of the new refresh token.
  EXPECT_EQ(paths(before), (std::vector<std::string>{
                               "POST /v1/auth/refresh 200", "POST /v1/auth/refresh 200",
                               "GET /v1/sync/pull?after=0 200", "POST /v1/auth/refresh 200"}));
}

TEST_F(HTTPSyncTransportTest, WithTheRefreshTokenExpiredNothingIsSent) {
  SyncCredentials c = device_.credentials;
  // Both tokens expire at this very moment, and a refresh token with no time left already counts
  // as expired.
  c.accessExpiresAt = nowMs();
  c.refreshExpiresAt = nowMs();
  store_ = std::make_shared<MemoryCredentialStore>(c);
  transport_ = makeTransport(service_.url());
  const std::int64_t before = service_.lastRequest();
  EXPECT_EQ(httpError([&] { transport_->pull(0); }), SyncHTTPError::authenticationRequired());
  // An empty store, as on a device that never signed in, ends in the same error as an expired
  // session.
  store_ = std::make_shared<MemoryCredentialStore>();
  transport_ = makeTransport(service_.url());
  EXPECT_EQ(httpError([&] { transport_->pull(0); }), SyncHTTPError::authenticationRequired());
  EXPECT_TRUE(service_.requestsSince(before, device_).empty());
}

TEST_F(HTTPSyncTransportTest, LocalRefusalsSendNothing) {
  // Three inline mutations whose batch is exactly `size` bytes.
  auto batchOf = [](std::size_t size) {
    // Each of the first two payloads is 262,144 bytes, which encodes to 349,526 characters.
    // Together they fill about two thirds of a mebibyte, and the third mutation is stretched to
    // make up the rest.
    std::vector<SyncMutation> batch = {mutation("a", "e-a", std::string(262'144, 'a')),
                                       mutation("b", "e-b", std::string(262'144, 'b')),
                                       mutation("c", "e-c", "c")};
    auto encodedSize = [&] {
      nlohmann::ordered_json list = nlohmann::ordered_json::array();
      for (const SyncMutation& m : batch) list.push_back(m.toJSON());
      return nlohmann::ordered_json{{"mutations", list}}.dump().size();
    };
    // The number of characters the third ciphertext must have: the target size less all the rest
    // of the encoded batch.
    std::size_t need = size - (encodedSize() - batch[2].ciphertext->size());
    // Unpadded base64 never has a length of 4n + 1. In that case one character moves into the
    // entity id, so 9 wanted characters become 8 and the total stays the same.
    if (need % 4 == 1) {
      batch[2].entityId += "x";
      need -= 1;
    }
    // Turns a length in characters back into bytes: four characters hold three bytes, and a rest
    // of 2 or 3 holds one or two. For 10 characters that is 2 * 3 + 1 = 7 bytes, which encode to
    // 10 again.
    batch[2].ciphertext = SyncWire::base64URLEncode(
        std::string(need / 4 * 3 + (need % 4 == 0 ? 0 : need % 4 - 1), 'c'));
    EXPECT_EQ(encodedSize(), size);
    return batch;
  };
  std::vector<SyncMutation> many;
  // 101 mutations are one more than a push may carry; the same list without its last entry is sent
  // further down.
  for (int i = 0; i < 101; ++i)
    many.push_back(mutation("m" + std::to_string(i), "e" + std::to_string(i), "x"));
  // The entities differ but the mutation id is the same, and that alone makes the batch invalid.
  std::vector<SyncMutation> twice = {mutation("m", "e1", "x"), mutation("m", "e2", "x")};

  const std::int64_t before = service_.lastRequest();
  EXPECT_EQ(protocolError([&] { transport_->push({}); }), SyncProtocolError::Kind::invalidPayload);
  EXPECT_EQ(protocolError([&] { transport_->push(many); }),
            SyncProtocolError::Kind::invalidPayload);
  EXPECT_EQ(protocolError([&] { transport_->push(twice); }),
            SyncProtocolError::Kind::invalidPayload);
  EXPECT_EQ(protocolError([&] { transport_->push({mutation("m", "bad id", "x")}); }),
            SyncProtocolError::Kind::invalidIdentifier);
  // One byte over 1 MiB. A request that is too large is reported with the same kind as an answer
  // that is too large.
  EXPECT_EQ(protocolError([&] { transport_->push(batchOf(1'048'577)); }),
            SyncProtocolError::Kind::responseTooLarge);
  EXPECT_EQ(protocolError([&] { transport_->pull(-1); }), SyncProtocolError::Kind::invalidRevision);
  EXPECT_EQ(protocolError([&] { transport_->pull(kMaxSafe + 1); }),
            SyncProtocolError::Kind::invalidRevision);
  EXPECT_EQ(protocolError([&] { transport_->ack(-1); }), SyncProtocolError::Kind::invalidRevision);
  // Plain http to this host, a path and a query are each refused while the transport is being
  // built.
  for (const char* url : {"http://h", "https://h/x", "https://h/?q"})
    EXPECT_EQ(httpError([&] { makeTransport(url); }), SyncHTTPError::invalidEndpoint()) << url;
  // `send` checks the path itself: it refuses one without a leading slash, one of another version
  // and one that differs only in case.
  for (const char* path : {"v1/sync/pull", "/v2/sync/pull", "/V1/sync/pull"})
    EXPECT_EQ(httpError([&] { transport_->send(path, "GET", ""); }),
              SyncHTTPError::invalidEndpoint())
        << path;
  EXPECT_TRUE(service_.requestsSince(before, device_).empty());

  // The limits themselves are sent.
  EXPECT_EQ(transport_->push(batchOf(1'048'576)).results.size(), 3u);
  EXPECT_EQ(
      transport_->push(std::vector<SyncMutation>(many.begin(), many.end() - 1)).results.size(),
      100u);
  transport_->pull(kMaxSafe);
  const std::vector<json> sent = service_.requestsSince(before, device_);
  ASSERT_EQ(sent.size(), 3u);
  // The size on the wire equals the size `batchOf` measured, so the limit is tested against the
  // bytes really sent.
  EXPECT_EQ(sent[0]["bodySize"], 1'048'576);
  EXPECT_EQ(sent[2]["path"], "/v1/sync/pull?after=9007199254740991");
}

TEST_F(HTTPSyncTransportTest, AnswersAreCheckedBeforeAnyoneTrustsThem) {
  // Builds a scripted success answer, so that each case below differs from a valid page in one
  // respect.
  auto page = [](std::vector<json> changes, std::int64_t cursor, bool hasMore) {
    return json{{"status", 200},
                {"body", {{"changes", changes}, {"cursor", cursor}, {"hasMore", hasMore}}}};
  };
  // The control case: sequences 3 and 7 rise, lie after the requested 2 and end at the cursor.
  // Gaps between them are allowed.
  service_.script(device_, "/v1/sync/pull",
                  page({entityJSON("a", 3), entityJSON("b", 7)}, 7, false));
  EXPECT_EQ(transport_->pull(2).changes.size(), 2u);
  // Two changes with the same sequence are refused, although the cursor matches the last one.
  service_.script(device_, "/v1/sync/pull",
                  page({entityJSON("a", 5), entityJSON("b", 5)}, 5, false));
  EXPECT_EQ(httpError([&] { transport_->pull(2); }), SyncHTTPError::invalidResponse());
  // An empty page that leaves the cursor at 2 yet promises more would keep a caller that pulls
  // until the end asking for the same page forever.
  service_.script(device_, "/v1/sync/pull", page({}, 2, true));
  EXPECT_EQ(httpError([&] { transport_->pull(2); }), SyncHTTPError::invalidResponse());
  json broken = entityJSON("a", 3);
  // Only the revision is altered. The sequence and cursor of 3 would otherwise pass, so the
  // refusal comes from the entity's own check.
  broken["revision"] = 3;
  service_.script(device_, "/v1/sync/pull", page({broken}, 3, false));
  EXPECT_EQ(httpError([&] { transport_->pull(2); }), SyncHTTPError::invalidResponse());

  const SyncMutation sent = mutation("m-1", "note-1", "one");
  json differing = json::parse(SyncEntity{sent, 1, 1, 0}.toJSON().dump());
  // The service claims to have accepted m-1 but returns other content for it. The client compares
  // the entity with what it sent, so the id and status alone are not enough.
  differing["ciphertext"] = SyncWire::base64URLEncode("other");
  service_.script(
      device_, "/v1/sync/push",
      {{"status", 200},
       {"body",
        {{"results", {{{"mutationId", "m-1"}, {"status", "accepted"}, {"entity", differing}}}}}}});
  EXPECT_EQ(httpError([&] { transport_->push({sent}); }), SyncHTTPError::invalidResponse());
  service_.script(device_, "/v1/sync/ack", {{"status", 200}, {"body", {{"ok", false}}}});
  EXPECT_EQ(httpError([&] { transport_->ack(0); }), SyncHTTPError::invalidResponse());
  // The text "true" is not the boolean true, so it does not count as a confirmation.
  service_.script(device_, "/v1/sync/ack", {{"status", 200}, {"body", {{"ok", "true"}}}});
  EXPECT_EQ(httpError([&] { transport_->ack(0); }), SyncHTTPError::invalidResponse());
}

TEST_F(HTTPSyncTransportTest, ClosingDuringARefreshWaitsForItAndSavesNothing) {
  accessLeft(0);
  const std::string hold =
      service_.control("POST", "/test/hold",
                       {{"path", "/v1/auth/refresh"}, {"deviceId", device_.deviceId}})["holdId"];
  auto pull = std::async(std::launch::async, [&] { return transport_->pull(0); });
  ASSERT_TRUE(service_.control("POST", "/test/hold/wait", {{"holdId", hold}})["held"]);
  // Closes while the service still holds the refresh, so the pull is waiting for an answer at this
  // moment.
  transport_->close();
  // The pull must end before the hold is released below, so it is the closing that ends it and not
  // an answer from the service.
  EXPECT_THROW(pull.get(), Cancelled);
  service_.control("POST", "/test/hold/release", {{"holdId", hold}, {"action", "drop"}});
  EXPECT_EQ(store_->saves(), 0);
  // After closing, the transport gives out no credentials, although the store still holds the old
  // ones.
  EXPECT_EQ(httpError([&] { transport_->validCredentials(); }),
            SyncHTTPError::authenticationRequired());
}

}  // namespace
}  // namespace kivo
