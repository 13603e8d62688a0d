// Our HTTPS client against the local sync service: answers refused by their size before or at
// the first byte past the limit, a redirect that is the answer, trust only with the extra CA,
// transfers stopped by their caller or by invalidating the client, and connections kept.
#include "http/https_client.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "sync/sync_test_service.h"

namespace kivo {
namespace {

using test::SyncTestService;

class HttpsClientTest : public ::testing::Test {
 protected:
  // A request the service takes as the device's, so that scripts and holds meant for it apply.
  HttpsRequest deviceRequest(std::size_t limit = 4'194'304) const {
    HttpsRequest request;
    request.url = service_.url() + "/v1/sync/pull?after=0";
    request.method = "GET";
    request.headers = {"Authorization: Bearer " + device_.credentials.accessToken};
    request.maxResponseBytes = limit;
    return request;
  }

  SyncTestService service_;
  SyncTestService::Device device_ = service_.newDevice();
  HttpsClient client_{service_.clientOptions()};
};

TEST_F(HttpsClientTest, RefusesAnAnswerPastItsLimitBeforeOrAtTheFirstByteOver) {
  struct Case {
    const char* name;
    nlohmann::json answer;
    std::optional<std::size_t> refusedAfter;  // body bytes taken; nullopt: read whole
  };
  const std::vector<Case> cases = {
      {"announced 5 MiB", {{"status", 200}, {"size", 5'242'880}}, 0},
      {"announced limit + 1", {{"status", 200}, {"size", 4'194'305}}, 0},
      {"unannounced 5 MiB",
       {{"status", 200}, {"size", 5'242'880}, {"contentLength", false}},
       4'194'304},
      {"unannounced limit + 1",
       {{"status", 200}, {"size", 4'194'305}, {"contentLength", false}},
       4'194'304},
      {"unannounced at the limit",
       {{"status", 200}, {"size", 4'194'304}, {"contentLength", false}},
       std::nullopt},
      {"failure page past the limit", {{"status", 500}, {"html", true}, {"size", 4'194'305}}, 0},
  };
  for (const Case& c : cases) {
    service_.script(device_, "/v1/sync/pull", c.answer);
    if (!c.refusedAfter) {
      const HttpsResponse response = client_.perform(deviceRequest());
      EXPECT_EQ(response.body.size(), 4'194'304u) << c.name;
      continue;
    }
    try {
      client_.perform(deviceRequest());
      ADD_FAILURE() << c.name << ": read";
    } catch (const HttpsError& e) {
      EXPECT_EQ(e.kind(), HttpsError::Kind::responseTooLarge) << c.name;
      EXPECT_EQ(e.bodyBytesRead(), *c.refusedAfter) << c.name;
    }
  }
}

TEST_F(HttpsClientTest, ARedirectIsTheAnswer) {
  const std::string target = "/test/echo?from=" + device_.deviceId;
  const std::int64_t before = service_.lastRequest();
  service_.script(device_, "/v1/sync/pull",
                  {{"status", 302}, {"location", service_.url() + target}});
  const HttpsResponse response = client_.perform(deviceRequest());
  EXPECT_EQ(response.status, 302);
  EXPECT_EQ(response.header("location"), service_.url() + target);
  EXPECT_TRUE(service_.requestsTo(before, target).empty());
}

TEST_F(HttpsClientTest, TrustsTheServiceOnlyWithItsCertificate) {
  HttpsClient plain;
  try {
    plain.perform(deviceRequest());
    ADD_FAILURE() << "answered without the test CA";
  } catch (const HttpsError& e) {
    // Told apart from a server that cannot be reached, so that the person is asked for the
    // server's certificate.
    EXPECT_EQ(e.kind(), HttpsError::Kind::untrustedCertificate);
  }
  HttpsRequest insecure = deviceRequest();
  insecure.url = "http" + insecure.url.substr(5);
  EXPECT_THROW(client_.perform(insecure), HttpsError) << "plain HTTP is never spoken";
}

TEST_F(HttpsClientTest, StopsARunningTransferForItsCallerOrForTheClient) {
  for (const bool invalidate : {false, true}) {
    const std::string hold =
        service_.control("POST", "/test/hold",
                         {{"path", "/v1/sync/pull"}, {"deviceId", device_.deviceId}})["holdId"];
    std::stop_source caller;
    auto running = std::async(std::launch::async,
                              [&] { return client_.perform(deviceRequest(), caller.get_token()); });
    ASSERT_TRUE(service_.control("POST", "/test/hold/wait", {{"holdId", hold}})["held"]);
    if (invalidate)
      client_.invalidateAndCancel();
    else
      caller.request_stop();
    EXPECT_THROW(running.get(), Cancelled) << (invalidate ? "invalidated" : "caller");
    service_.control("POST", "/test/hold/release", {{"holdId", hold}, {"action", "drop"}});
  }
  const std::int64_t before = service_.lastRequest();
  EXPECT_THROW(client_.perform(deviceRequest()), Cancelled);
  EXPECT_TRUE(service_.requestsSince(before, device_).empty());
}

// Requests one after another travel on one kept connection; a request sent while another is
// still running gets a connection of its own.
TEST_F(HttpsClientTest, KeepsItsConnectionFromRequestToRequest) {
  const std::int64_t before = service_.lastRequest();
  // Unsigned, each is refused; the answer's status does not matter here.
  for (int i = 0; i < 3; ++i) client_.perform(deviceRequest());
  const std::string hold =
      service_.control("POST", "/test/hold",
                       {{"path", "/v1/sync/pull"}, {"deviceId", device_.deviceId}})["holdId"];
  auto held = std::async(std::launch::async, [&] { return client_.perform(deviceRequest()); });
  ASSERT_TRUE(service_.control("POST", "/test/hold/wait", {{"holdId", hold}})["held"]);
  client_.perform(deviceRequest());
  service_.control("POST", "/test/hold/release", {{"holdId", hold}, {"action", "finish"}});
  EXPECT_EQ(held.get().status, 401);

  std::vector<std::int64_t> ports;
  for (const nlohmann::json& request : service_.requestsSince(before, device_))
    ports.push_back(request.at("clientPort").get<std::int64_t>());
  ASSERT_EQ(ports.size(), 5u);
  EXPECT_EQ(ports[1], ports[0]);
  EXPECT_EQ(ports[2], ports[0]);
  EXPECT_EQ(ports[3], ports[0]);  // the held request, on the idle connection
  EXPECT_NE(ports[4], ports[0]);
}

}  // namespace
}  // namespace kivo
