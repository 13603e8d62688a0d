// Joining an account through the local sync service: the sign-in page's flow and its one-time
// code, the checks of every answer and of the callback link before anything is sent or saved,
// the request limits of the authentication routes, and recovery with the 24 words. Each test
// enrolls a device of its own and reads only its entries of the service's request log.
#include "sync/sync_enrollment.h"

#include <gtest/gtest.h>

#include <cctype>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "crypto/digest.h"
#include "sync/account_key_error.h"
#include "sync/http_sync_transport.h"
#include "sync/sync_enrollment_support.h"

namespace kivo {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using test::EnrollingDevice;
using test::SyncTestService;

template <class E, class F>
std::optional<E> thrown(F&& f) {
  try {
    f();
  } catch (const E& e) {
    return e;
  }
  return std::nullopt;
}

template <class F>
std::optional<SyncHTTPError::Kind> httpKind(F&& f) {
  const std::optional<SyncHTTPError> e = thrown<SyncHTTPError>(f);
  return e ? std::optional(e->kind()) : std::nullopt;
}

template <class F>
std::optional<SyncProtocolError::Kind> protocolKind(F&& f) {
  const std::optional<SyncProtocolError> e = thrown<SyncProtocolError>(f);
  return e ? std::optional(e->kind()) : std::nullopt;
}

std::string secret(std::size_t bytes = 32, char fill = 'k') {
  return SyncWire::base64URLEncode(std::string(bytes, fill));
}

class SyncEnrollmentTest : public ::testing::Test {
 protected:
  // A device the service will sign in to a new account of its own.
  std::string signedInAccount(EnrollingDevice& device) {
    const std::string accountId = service_.control("POST", "/test/accounts")["accountId"];
    device.signInAs(accountId);
    return accountId;
  }

  json flowAnswer(const SyncAuthFlow& flow) {
    json body = {{"flowId", flow.flowId}, {"url", flow.url}, {"expiresAt", flow.expiresAt}};
    if (!flow.accountId.empty()) body["accountId"] = flow.accountId;
    return {{"status", 200}, {"body", body}};
  }

  SyncTestService service_;
  EnrollingDevice device_{service_};
};

TEST_F(SyncEnrollmentTest, SignsInThroughTheSignInPage) {
  const std::string accountId = signedInAccount(device_);
  const std::int64_t before = service_.lastRequest();

  const SyncAuthFlow flow = device_.enrollment().begin(SyncEnrollment::Kind::login);
  // The passkey names the account, on the page.
  EXPECT_EQ(flow.accountId, "");
  EXPECT_EQ(flow.url, service_.url() + "/auth?flow=" + flow.flowId);
  const std::string link = device_.continueLink(flow);
  const SyncCredentials credentials = device_.enrollment().complete(link, flow);

  EXPECT_EQ(credentials.accountId, accountId);
  EXPECT_EQ(credentials.deviceId, device_.deviceId());
  EXPECT_EQ(device_.store().stored(), credentials);
  EXPECT_EQ(device_.store().saves(), 1);

  const std::vector<json> logged = device_.loggedSince(before);
  ASSERT_EQ(logged.size(), 2u);
  const json& begin = logged[0];
  EXPECT_EQ(begin["path"], "/v1/auth/begin");
  EXPECT_EQ(begin["status"], 200);
  for (const char* name :
       {"Authorization", "X-Morvelin-Time", "X-Morvelin-Nonce", "X-Morvelin-Signature"})
    EXPECT_EQ(test::loggedHeader(begin, name), std::nullopt) << name;
  // Without a setup code the body has no "provisioningToken" key at all.
  const ordered_json sent = {{"kind", "login"}, {"device", device_.enrollment().device().toJSON()}};
  EXPECT_EQ(begin["bodySha256"], sha256Hex(sent.dump()));

  const json& exchange = logged[1];
  const std::string code = link.substr(link.rfind("code=") + 5);
  EXPECT_EQ(exchange["path"], "/v1/auth/exchange");
  EXPECT_EQ(exchange["status"], 200) << "the service verified the device's signature";
  EXPECT_EQ(test::loggedHeader(exchange, "Authorization"), "Bearer sha256=" + sha256Hex(code));
  const std::int64_t signedAt =
      std::stoll(test::loggedHeader(exchange, "X-Morvelin-Time").value_or("0"));
  EXPECT_LE(signedAt, device_.nowMs());
  EXPECT_GT(signedAt, device_.nowMs() - 60'000);
  EXPECT_TRUE(test::loggedHeader(exchange, "X-Morvelin-Signature"));

  // The device record the service keeps is ours, and the credentials work.
  HTTPSyncTransport transport(service_.url(), device_.signingKey(),
                              std::make_shared<test::MemoryCredentialStore>(credentials),
                              service_.clientOptions());
  bool listed = false;
  for (const SyncDeviceInfo& info : transport.fetchDevices())
    listed = listed || (info.id == device_.deviceId() && info.encryptedName == "AA");
  EXPECT_TRUE(listed);
  transport.close();
}

TEST_F(SyncEnrollmentTest, EndpointsAndDeviceIdsAreCheckedAtCreation) {
  const std::string transferKey(32, 't');
  auto make = [&](const std::string& endpoint, const std::string& deviceId) {
    SyncEnrollment(endpoint, deviceId, Ed25519PrivateKey(SymmetricKey::random()), transferKey,
                   std::make_shared<test::MemoryCredentialStore>());
  };
  for (const char* good :
       {"https://sync.example", "https://sync.example/", "https://sync.example:8443"})
    EXPECT_NO_THROW(make(good, "device-1")) << good;
  for (const char* bad : {"http://sync.example", "https://sync.example/v1",
                          "https://user@sync.example", "https://sync.example?q=1",
                          "https://sync.example#f", "sync.example", "HTTPS://sync.example"})
    EXPECT_EQ(httpKind([&] { make(bad, "device-1"); }), SyncHTTPError::Kind::invalidEndpoint)
        << bad;
  EXPECT_EQ(protocolKind([&] { make("https://sync.example", "device 1"); }),
            SyncProtocolError::Kind::invalidIdentifier);
}

TEST_F(SyncEnrollmentTest, FlowsAreCheckedBeforeTheyAreUsed) {
  // A clock that stands still, and flows the service is scripted to answer with.
  ManualClock clock;
  clock.setWallTime(
      std::chrono::time_point_cast<Timestamp::duration>(std::chrono::system_clock::now()));
  EnrollingDevice still(service_, clock);
  const std::int64_t now = still.nowMs();
  const std::string flowId = secret(32, 'f');
  // A sign-in: the passkey names its account later.
  const SyncAuthFlow real{flowId, "", service_.url() + "/auth?flow=" + flowId, now + 1000};
  const std::string port = service_.url().substr(service_.url().rfind(':') + 1);
  const std::string page = service_.url() + "/auth?flow=" + real.flowId;

  struct Case {
    const char* name;
    std::string url;
    std::int64_t expiresAt;
    std::optional<SyncHTTPError::Kind> refused;
  };
  const std::vector<Case> cases = {
      {"six minutes exactly", page, now + 360'000, std::nullopt},
      {"one millisecond longer", page, now + 360'001, SyncHTTPError::Kind::invalidResponse},
      {"ending now", page, now, SyncHTTPError::Kind::invalidResponse},
      {"path with a final slash", service_.url() + "/auth/?flow=" + real.flowId, now + 1000,
       SyncHTTPError::Kind::invalidResponse},
      {"a second query item", page + "&next=1", now + 1000, SyncHTTPError::Kind::invalidResponse},
      {"another flow", service_.url() + "/auth?flow=" + secret(), now + 1000,
       SyncHTTPError::Kind::invalidResponse},
      {"another host", "https://localhost:" + port + "/auth?flow=" + real.flowId, now + 1000,
       SyncHTTPError::Kind::invalidResponse},
      {"another port", "https://127.0.0.1:1/auth?flow=" + real.flowId, now + 1000,
       SyncHTTPError::Kind::invalidResponse},
      {"no port", "https://127.0.0.1/auth?flow=" + real.flowId, now + 1000,
       SyncHTTPError::Kind::invalidResponse},
      {"over http", "http://127.0.0.1:" + port + "/auth?flow=" + real.flowId, now + 1000,
       SyncHTTPError::Kind::invalidResponse},
      {"with a user", "https://me@127.0.0.1:" + port + "/auth?flow=" + real.flowId, now + 1000,
       SyncHTTPError::Kind::invalidResponse},
      {"with a fragment", page + "#top", now + 1000, SyncHTTPError::Kind::invalidResponse},
      {"path made to look right", service_.url() + "/x/../auth?flow=" + real.flowId, now + 1000,
       SyncHTTPError::Kind::invalidResponse},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SyncAuthFlow flow = real;
    flow.url = c.url;
    flow.expiresAt = c.expiresAt;
    still.script("/v1/auth/begin", flowAnswer(flow));
    EXPECT_EQ(
        httpKind([&] { EXPECT_EQ(still.enrollment().begin(SyncEnrollment::Kind::login), flow); }),
        c.refused);
    // complete checks the flow again before anything is sent.
    EXPECT_EQ(httpKind([&] { still.enrollment().checkFlow(flow); }), c.refused);
  }

  SyncAuthFlow flow = real;
  flow.accountId = "not an id";
  still.script("/v1/auth/begin", flowAnswer(flow));
  EXPECT_EQ(protocolKind([&] { still.enrollment().begin(SyncEnrollment::Kind::register_, ""); }),
            SyncProtocolError::Kind::invalidIdentifier);
  // A registration names its new account; a sign-in names none before the passkey.
  still.script("/v1/auth/begin", flowAnswer(real));
  EXPECT_EQ(httpKind([&] { still.enrollment().begin(SyncEnrollment::Kind::register_, ""); }),
            SyncHTTPError::Kind::invalidResponse);
  flow.accountId = test::newIdentifier();
  still.script("/v1/auth/begin", flowAnswer(flow));
  EXPECT_EQ(httpKind([&] { still.enrollment().begin(SyncEnrollment::Kind::login); }),
            SyncHTTPError::Kind::invalidResponse);
  flow = real;
  flow.flowId = real.flowId + "=";
  still.script("/v1/auth/begin", flowAnswer(flow));
  EXPECT_EQ(protocolKind([&] { still.enrollment().begin(SyncEnrollment::Kind::login); }),
            SyncProtocolError::Kind::invalidEncoding);
  flow.flowId = secret(31);
  flow.url = service_.url() + "/auth?flow=" + flow.flowId;
  still.script("/v1/auth/begin", flowAnswer(flow));
  EXPECT_EQ(httpKind([&] { still.enrollment().begin(SyncEnrollment::Kind::login); }),
            SyncHTTPError::Kind::invalidResponse);
  still.script("/v1/auth/begin", {{"status", 200}, {"body", {{"flowId", real.flowId}}}});
  EXPECT_EQ(httpKind([&] { still.enrollment().begin(SyncEnrollment::Kind::login); }),
            SyncHTTPError::Kind::invalidResponse);
  EXPECT_EQ(still.store().saves(), 0);
}

TEST_F(SyncEnrollmentTest, CallbackLinksAreCheckedBeforeTheExchange) {
  signedInAccount(device_);
  const SyncAuthFlow flow = device_.enrollment().begin(SyncEnrollment::Kind::login);
  const std::string code = device_.freshCode(flow);
  const std::string items = "flow=" + flow.flowId + "&code=" + code;

  struct Case {
    const char* name;
    std::string link;
    std::optional<SyncHTTPError::Kind> http;
    std::optional<SyncProtocolError::Kind> protocol;
  };
  const auto refused = SyncHTTPError::Kind::invalidResponse;
  const std::vector<Case> cases = {
      {"a port", "morvelin://sync-auth:80?" + items, refused, {}},
      {"a fragment", "morvelin://sync-auth?" + items + "#end", refused, {}},
      {"a third item", "morvelin://sync-auth?" + items + "&state=1", refused, {}},
      {"two flow items",
       "morvelin://sync-auth?flow=" + flow.flowId + "&flow=" + flow.flowId,
       refused,
       {}},
      {"no code", "morvelin://sync-auth?flow=" + flow.flowId, refused, {}},
      {"a code without a value", "morvelin://sync-auth?flow=" + flow.flowId + "&code", refused, {}},
      {"a code of 31 bytes",
       "morvelin://sync-auth?flow=" + flow.flowId + "&code=" + secret(31),
       refused,
       {}},
      {"a code of 33 bytes",
       "morvelin://sync-auth?flow=" + flow.flowId + "&code=" + secret(33),
       refused,
       {}},
      {"a code that is no base64url",
       "morvelin://sync-auth?flow=" + flow.flowId + "&code=a+b",
       {},
       SyncProtocolError::Kind::invalidEncoding},
      {"another flow", "morvelin://sync-auth?flow=" + secret() + "&code=" + code, refused, {}},
      {"another host", "morvelin://sync-in?" + items, refused, {}},
      {"the host in capitals", "morvelin://SYNC-AUTH?" + items, refused, {}},
      {"another scheme", "https://sync-auth?" + items, refused, {}},
      {"a user", "morvelin://me@sync-auth?" + items, refused, {}},
      {"a path", "morvelin://sync-auth/done?" + items, refused, {}},
      {"no query", "morvelin://sync-auth", refused, {}},
      {"no link at all", "sync-auth", refused, {}},
  };
  const std::int64_t before = service_.lastRequest();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.http)
      EXPECT_EQ(httpKind([&] { device_.enrollment().complete(c.link, flow); }), c.http);
    else
      EXPECT_EQ(protocolKind([&] { device_.enrollment().complete(c.link, flow); }), c.protocol);
  }
  EXPECT_EQ(device_.requestsSince(before), std::vector<std::string>{});
  EXPECT_EQ(device_.store().saves(), 0);

  const SyncCredentials credentials = device_.enrollment().complete(
      "morvelin://sync-auth/?code=" + code + "&flow=" + flow.flowId, flow);
  EXPECT_EQ(device_.store().stored(), credentials);
  EXPECT_EQ(device_.requestsSince(before), std::vector<std::string>{"POST /v1/auth/exchange 200"});
}

TEST_F(SyncEnrollmentTest, ExchangedCredentialsAreCheckedBeforeTheyAreSaved) {
  const std::string accountId = signedInAccount(device_);
  const SyncAuthFlow flow = device_.enrollment().begin(SyncEnrollment::Kind::login);
  const std::int64_t now = device_.nowMs();
  const SyncCredentials good{accountId,       device_.deviceId(), secret(32, 'a'),
                             secret(32, 'r'), now + 60'000,       now + 120'000};

  struct Case {
    const char* name;
    SyncCredentials answer;
    bool encoding = false;
  };
  std::vector<Case> cases;
  auto add = [&](const char* name, auto change, bool encoding = false) {
    SyncCredentials c = good;
    change(c);
    cases.push_back({name, c, encoding});
  };
  add("another account", [&](SyncCredentials& c) { c.accountId = test::newIdentifier(); });
  add("another device", [&](SyncCredentials& c) { c.deviceId = test::newIdentifier(); });
  add("a short access token", [&](SyncCredentials& c) { c.accessToken = secret(31); });
  add("a long refresh token", [&](SyncCredentials& c) { c.refreshToken = secret(33); });
  add(
      "a refresh token of another encoding",
      [&](SyncCredentials& c) { c.refreshToken = c.refreshToken + "="; }, true);
  add("the access token expiring now", [&](SyncCredentials& c) { c.accessExpiresAt = now; });
  add("both ending together", [&](SyncCredentials& c) { c.refreshExpiresAt = c.accessExpiresAt; });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    device_.script("/v1/auth/exchange",
                   {{"status", 200}, {"body", json::parse(c.answer.toJSON().dump())}});
    const std::string code = device_.freshCode(flow);
    if (c.encoding)
      EXPECT_EQ(protocolKind([&] { device_.enrollment().exchange(code, accountId); }),
                SyncProtocolError::Kind::invalidEncoding);
    else
      EXPECT_EQ(httpKind([&] { device_.enrollment().exchange(code, accountId); }),
                SyncHTTPError::Kind::invalidResponse);
  }
  EXPECT_EQ(device_.store().saves(), 0);

  // A well-formed answer is saved as it came.
  device_.script("/v1/auth/exchange",
                 {{"status", 200}, {"body", json::parse(good.toJSON().dump())}});
  EXPECT_EQ(device_.enrollment().exchange(device_.freshCode(flow), accountId), good);
  EXPECT_EQ(device_.store().stored(), good);
}

TEST_F(SyncEnrollmentTest, RequestsKeepToTheirLimits) {
  SyncEnrollment& enrollment = device_.enrollment();
  const ordered_json device = enrollment.device().toJSON();
  auto bodyOfSize = [&](std::size_t size) {
    ordered_json body = {{"device", device}, {"pad", ""}};
    body["pad"] = std::string(size - body.dump().size(), 'x');
    return body;
  };
  const std::int64_t before = service_.lastRequest();
  EXPECT_EQ(protocolKind([&] { enrollment.send("/v1/auth/begin", bodyOfSize(65'537), {}); }),
            SyncProtocolError::Kind::responseTooLarge);
  EXPECT_EQ(device_.requestsSince(before), std::vector<std::string>{}) << "nothing was sent";
  EXPECT_EQ(
      thrown<SyncHTTPError>([&] { enrollment.send("/v1/auth/begin", bodyOfSize(65'536), {}); }),
      SyncHTTPError::server(400, "invalid_request"));
  const std::vector<json> sent = device_.loggedSince(before);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["bodySize"], 65'536);

  for (const char* path : {"/v1/auth", "/v1/authx/begin", "/v1/sync/push", "v1/auth/begin"})
    EXPECT_EQ(httpKind([&] {
                enrollment.send(path, {{"device", device}}, {});
              }),
              SyncHTTPError::Kind::invalidEndpoint)
        << path;

  struct Case {
    const char* name;
    json answer;
    std::optional<SyncHTTPError> http;
    std::optional<SyncProtocolError::Kind> protocol;
  };
  const std::vector<Case> cases = {
      {"a redirect is the answer",
       {{"status", 302}, {"location", "https://127.0.0.1:1/elsewhere"}},
       SyncHTTPError::server(302, "http_error"),
       {}},
      {"an HTML error page",
       {{"status", 502}, {"html", true}},
       SyncHTTPError::server(502, "http_error"),
       {}},
      {"an error code with a delay",
       {{"status", 429}, {"error", "slow_down"}, {"retryAfter", "30"}},
       SyncHTTPError::server(429, "slow_down", 30.0),
       {}},
      {"262,144 bytes are read",
       {{"status", 200}, {"size", 262'144}},
       SyncHTTPError::invalidResponse(),
       {}},
      {"262,145 bytes announced",
       {{"status", 200}, {"size", 262'145}},
       {},
       SyncProtocolError::Kind::responseTooLarge},
      {"262,145 bytes unannounced",
       {{"status", 200}, {"size", 262'145}, {"contentLength", false}},
       {},
       SyncProtocolError::Kind::responseTooLarge},
      {"a success that is no flow",
       {{"status", 200}, {"html", true}},
       SyncHTTPError::invalidResponse(),
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    device_.script("/v1/auth/begin", c.answer);
    if (c.http)
      EXPECT_EQ(thrown<SyncHTTPError>([&] { enrollment.begin(SyncEnrollment::Kind::login); }),
                c.http);
    else
      EXPECT_EQ(protocolKind([&] { enrollment.begin(SyncEnrollment::Kind::login); }), c.protocol);
  }

  // Closed for good: nothing more is sent.
  enrollment.close();
  const std::int64_t closed = service_.lastRequest();
  EXPECT_EQ(httpKind([&] { enrollment.begin(SyncEnrollment::Kind::login); }),
            SyncHTTPError::Kind::authenticationRequired);
  EXPECT_EQ(httpKind([&] { enrollment.exchange(secret(), test::newIdentifier()); }),
            SyncHTTPError::Kind::authenticationRequired);
  EXPECT_EQ(device_.requestsSince(closed), std::vector<std::string>{});
}

// Saves block until released, then fail.
class BlockingStore final : public SyncCredentialStore {
 public:
  std::optional<SyncCredentials> loadCredentials() override { return std::nullopt; }
  void saveCredentials(const SyncCredentials&) override {
    std::unique_lock lock(mutex_);
    saving_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_; });
    events_.push_back("save ended");
    throw std::runtime_error("the keyring is locked");
  }
  void record(std::string event) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
  }
  std::vector<std::string> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  void waitUntilSaving() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return saving_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool saving_ = false;
  bool released_ = false;
  std::vector<std::string> events_;
};

TEST_F(SyncEnrollmentTest, ClosingStopsRequestsAndWaitsForASaveInFlight) {
  // A request under way ends with the cancelled session.
  const std::string holdId =
      service_.control("POST", "/test/hold",
                       {{"path", "/v1/auth/begin"}, {"deviceId", device_.deviceId()}})["holdId"];
  std::future<void> begun = std::async(std::launch::async, [&] {
    EXPECT_THROW(device_.enrollment().begin(SyncEnrollment::Kind::login), Cancelled);
  });
  ASSERT_TRUE(
      service_.control("POST", "/test/hold/wait", {{"holdId", holdId}, {"timeoutMs", 20'000}})
          .at("held")
          .get<bool>());
  device_.enrollment().close();
  begun.get();
  service_.control("POST", "/test/hold/release", {{"holdId", holdId}, {"action", "drop"}});

  // A save in flight: a second exchange is refused meanwhile, close waits for the save and
  // ignores its failure, and the first exchange reports it.
  const std::string accountId = service_.control("POST", "/test/accounts")["accountId"];
  Ed25519PrivateKey key(SymmetricKey::random());
  auto store = std::make_shared<BlockingStore>();
  const std::string deviceId = test::newIdentifier();
  service_.control("POST", "/test/sign-in-as", {{"deviceId", deviceId}, {"accountId", accountId}});
  SyncEnrollment enrollment(service_.url(), deviceId, key, X25519PrivateKey::generate().publicKey(),
                            store, service_.clientOptions());
  HttpsClient browser(service_.clientOptions());
  auto code = [&](const SyncAuthFlow& flow) {
    const HttpsResponse page = browser.perform({flow.url + "&auto=1", "GET", {}, {}, 1 << 20});
    const std::string location = page.header("Location").value_or("code=");
    return location.substr(location.rfind("code=") + 5);
  };
  const std::string firstCode = code(enrollment.begin(SyncEnrollment::Kind::login));
  const std::string secondCode = code(enrollment.begin(SyncEnrollment::Kind::login));
  std::future<void> first = std::async(std::launch::async, [&] {
    EXPECT_THROW(enrollment.exchange(firstCode, accountId), std::runtime_error);
  });
  store->waitUntilSaving();
  EXPECT_EQ(httpKind([&] { enrollment.exchange(secondCode, accountId); }),
            SyncHTTPError::Kind::authenticationRequired);
  std::thread closing([&] {
    enrollment.close();
    store->record("closed");
  });
  // Once close has begun (a refusal that sends nothing shows it), the save may end.
  while (httpKind([&] { enrollment.send("/not-auth", {}, {}); }) !=
         SyncHTTPError::Kind::authenticationRequired)
    std::this_thread::yield();
  store->release();
  closing.join();
  first.get();
  EXPECT_EQ(store->events(), (std::vector<std::string>{"save ended", "closed"}));
}

// ---- Recovery

class SyncRecoveryTest : public SyncEnrollmentTest {
 protected:
  void SetUp() override {
    const std::string accountId = test::newIdentifier();
    keys_ = AccountKeys::generate(accountId);
    envelope_ = keys_->makeEnvelope(words_);
    service_.control("POST", "/test/accounts",
                     {{"accountId", accountId}, {"envelope", envelope_.toJSON()}});
    device_.signInAs(accountId);
  }

  RecoveryKey words_ = RecoveryKey::generate();
  std::optional<AccountKeys> keys_;
  AccountKeyEnvelope envelope_;
};

TEST_F(SyncRecoveryTest, TheRightWordsGiveCredentialsAndTheAccountKeys) {
  const std::int64_t before = service_.lastRequest();
  // Typed in capitals, with extra spaces.
  std::string typed = words_.words();
  for (char& c : typed) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const SyncRecoveredAccount recovered = device_.enrollment().recover("  " + typed + " ");

  EXPECT_EQ(recovered.keys, *keys_);
  EXPECT_EQ(recovered.envelope, envelope_);
  EXPECT_EQ(recovered.credentials.accountId, keys_->accountID);
  EXPECT_EQ(recovered.credentials.deviceId, device_.deviceId());
  EXPECT_EQ(device_.store().stored(), recovered.credentials);
  // The finish passed only because the service verified both signatures.
  EXPECT_EQ(device_.requestsSince(before),
            (std::vector<std::string>{"POST /v1/auth/recovery/begin 200",
                                      "POST /v1/auth/recovery/finish 200",
                                      "POST /v1/auth/exchange 200"}));
}

TEST_F(SyncRecoveryTest, TheWordsNameTheirAccountOnADeviceTheServiceDoesNotKnow) {
  // Two accounts whose key bundles came with their locators, and a device no test assigned to
  // either: the words alone find theirs.
  std::vector<std::pair<AccountKeys, RecoveryKey>> accounts;
  for (int i = 0; i < 2; ++i) {
    accounts.emplace_back(AccountKeys::generate(test::newIdentifier()), RecoveryKey::generate());
    const auto& [keys, words] = accounts.back();
    service_.control("POST", "/test/accounts",
                     {{"accountId", keys.accountID},
                      {"envelope", keys.makeEnvelope(words).toJSON()},
                      {"recoveryLocator", AccountKeys::recoveryLocator(words)}});
  }
  for (const auto& [keys, words] : accounts) {
    EnrollingDevice stranger(service_);
    const SyncRecoveredAccount recovered = stranger.enrollment().recover(words.words());
    EXPECT_EQ(recovered.keys, keys);
    EXPECT_EQ(recovered.credentials.accountId, keys.accountID);
  }
  // The locator is the words' alone.
  const RecoveryKey& words = accounts[0].second;
  EXPECT_EQ(AccountKeys::recoveryLocator(words),
            AccountKeys::recoveryLocator(RecoveryKey::fromWords(words.words())));
  EXPECT_NE(AccountKeys::recoveryLocator(words), AccountKeys::recoveryLocator(words_));
}

TEST_F(SyncRecoveryTest, WordsOfAnotherAccountGetNothing) {
  // The test service names the device's account whatever the locator: the proof then fails.
  const std::int64_t before = service_.lastRequest();
  const std::string other = RecoveryKey::generate().words();
  EXPECT_EQ(thrown<SyncHTTPError>([&] { device_.enrollment().recover(other); }),
            SyncHTTPError::server(401, "invalid_signature"));
  EXPECT_EQ(device_.requestsSince(before),
            (std::vector<std::string>{"POST /v1/auth/recovery/begin 200",
                                      "POST /v1/auth/recovery/finish 401"}));

  // Words that are no recovery key at all stop before any request.
  const std::int64_t typo = service_.lastRequest();
  std::string words = words_.words();
  words.erase(words.rfind(' '));
  EXPECT_EQ(thrown<AccountKeyError>([&] { device_.enrollment().recover(words); }),
            AccountKeyError(AccountKeyError::Kind::invalidRecoveryKey));
  EXPECT_EQ(device_.requestsSince(typo), std::vector<std::string>{});
  EXPECT_EQ(device_.store().saves(), 0);
}

TEST_F(SyncRecoveryTest, ChallengesAreCheckedBeforeAnythingIsSigned) {
  const SyncEnrollment::Device& device = device_.enrollment().device();
  const std::string flowId = secret(32, 'f');
  const std::string challenge = secret(32, 'c');
  auto answer = [&](auto change) {
    json body = {{"flowId", flowId}, {"accountId", keys_->accountID}, {"challenge", challenge}};
    change(body);
    if (!body.contains("message"))
      body["message"] = SyncEnrollment::recoveryMessage(
          body["accountId"].get<std::string>(), body["flowId"].get<std::string>(),
          body["challenge"].get<std::string>(), device);
    return json{{"status", 200}, {"body", body}};
  };
  const auto refused = SyncHTTPError::Kind::invalidResponse;
  struct Case {
    const char* name;
    json answer;
    std::optional<SyncHTTPError::Kind> http;
    std::optional<SyncProtocolError::Kind> protocol;
  };
  const std::string message =
      SyncEnrollment::recoveryMessage(keys_->accountID, flowId, challenge, device);
  const std::vector<Case> cases = {
      {"a message with a final line feed",
       answer([&](json& b) { b["message"] = message + "\n"; }),
       refused,
       {}},
      {"a message of another device",
       answer([&](json& b) {
         SyncEnrollment::Device other = device;
         other.deviceId = test::newIdentifier();
         b["message"] = SyncEnrollment::recoveryMessage(keys_->accountID, flowId, challenge, other);
       }),
       refused,
       {}},
      {"a flow id of 31 bytes", answer([](json& b) { b["flowId"] = secret(31); }), refused, {}},
      {"a challenge of 33 bytes",
       answer([](json& b) { b["challenge"] = secret(33); }),
       refused,
       {}},
      {"a challenge that is no base64url",
       answer([](json& b) { b["challenge"] = "a+b"; }),
       {},
       SyncProtocolError::Kind::invalidEncoding},
      {"an account id that is none",
       answer([](json& b) { b["accountId"] = "not an id"; }),
       {},
       SyncProtocolError::Kind::invalidIdentifier},
      {"no challenge",
       answer([&](json& b) {
         b["message"] = message;
         b.erase("challenge");
       }),
       refused,
       {}},
  };
  const std::int64_t before = service_.lastRequest();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    device_.script("/v1/auth/recovery/begin", c.answer);
    if (c.http)
      EXPECT_EQ(httpKind([&] { device_.enrollment().recover(words_.words()); }), c.http);
    else
      EXPECT_EQ(protocolKind([&] { device_.enrollment().recover(words_.words()); }), c.protocol);
  }
  for (const std::string& request : device_.requestsSince(before))
    EXPECT_EQ(request, "POST /v1/auth/recovery/begin 200");

  // A right challenge is signed and sent (the service knows no such flow).
  device_.script("/v1/auth/recovery/begin", answer([](json&) {}));
  EXPECT_EQ(thrown<SyncHTTPError>([&] { device_.enrollment().recover(words_.words()); }),
            SyncHTTPError::server(404, "flow_not_found"));
  EXPECT_EQ(device_.store().saves(), 0);
}

TEST_F(SyncRecoveryTest, GrantsAreCheckedBeforeTheCodeIsExchanged) {
  AccountKeyEnvelope otherAccount = envelope_;
  otherAccount.accountId = test::newIdentifier();
  const AccountKeyEnvelope otherKey = keys_->makeEnvelope(RecoveryKey::generate());
  struct Case {
    const char* name;
    std::function<void(json&)> change;
  };
  const std::vector<Case> cases = {
      {"another device", [](json& g) { g["deviceId"] = test::newIdentifier(); }},
      {"another account", [](json& g) { g["accountId"] = test::newIdentifier(); }},
      {"an envelope of another account", [&](json& g) { g["envelope"] = otherAccount.toJSON(); }},
      {"no envelope", [](json& g) { g.erase("envelope"); }},
      {"revision 0", [](json& g) { g["revision"] = 0; }},
      {"revision 2^53", [](json& g) { g["revision"] = 9'007'199'254'740'992; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json grant = {{"code", secret()},
                  {"accountId", keys_->accountID},
                  {"deviceId", device_.deviceId()},
                  {"envelope", envelope_.toJSON()},
                  {"revision", 1}};
    c.change(grant);
    device_.script("/v1/auth/recovery/finish", {{"status", 200}, {"body", grant}});
    const std::int64_t before = service_.lastRequest();
    EXPECT_EQ(httpKind([&] { device_.enrollment().recover(words_.words()); }),
              SyncHTTPError::Kind::invalidResponse);
    EXPECT_EQ(device_.requestsSince(before),
              (std::vector<std::string>{"POST /v1/auth/recovery/begin 200",
                                        "POST /v1/auth/recovery/finish 200"}));
  }
  // An envelope the words do not open: nothing is exchanged either.
  device_.script("/v1/auth/recovery/finish", {{"status", 200},
                                              {"body",
                                               {{"code", secret()},
                                                {"accountId", keys_->accountID},
                                                {"deviceId", device_.deviceId()},
                                                {"envelope", otherKey.toJSON()},
                                                {"revision", 1}}}});
  EXPECT_EQ(thrown<AccountKeyError>([&] { device_.enrollment().recover(words_.words()); }),
            AccountKeyError(AccountKeyError::Kind::invalidRecoveryKey));
  EXPECT_EQ(device_.store().saves(), 0);
}

}  // namespace
}  // namespace kivo
