// 50 sign-ins through the enrollment client (each a begin and the exchange of the flow's code)
// beside 100 bare libcurl POSTs of the same bodies to the local sync service's echo route, with
// the client's connection settings, sampled alternately in one run (ratio = client / bare
// POSTs). The client's share is the answer checks, the exchange's signature and the
// credentials' save; the service's own work on begin and exchange counts on its side. Fetching
// each flow's code from the sign-in page is not timed.

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bare_https.h"
#include "paired_samples.h"
#include "sync/own_sync_service.h"
#include "sync/sync_enrollment_support.h"

namespace {

using namespace kivo;

constexpr int kSignIns = 50;

// A POST with the client's connection settings: nothing signed, nothing checked.
long barePost(const std::string& url, const std::string& ca, const std::string& controlToken,
              const std::string& body) {
  CURL* easy = curl_easy_init();
  curl_blob blob{const_cast<char*>(ca.data()), ca.size(), CURL_BLOB_NOCOPY};
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  headers = curl_slist_append(headers, ("X-Kivo-Control-Token: " + controlToken).c_str());
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  bench::setClientConnection(easy, &blob);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  long status = 0;
  if (curl_easy_perform(easy) == CURLE_OK) curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(easy);
  return status;
}

std::string controlToken() {
  std::ifstream in(std::string(std::getenv("KIVO_SYNC_SERVICE_DIR")) + "/service.json");
  std::stringstream text;
  text << in.rdbuf();
  return nlohmann::json::parse(text.str()).at("controlToken").get<std::string>();
}

void BM_SignInBeginAndExchange(benchmark::State& state) {
  test::OwnSyncService own("kivo-sync-enroll-bench");
  test::SyncTestService service;
  test::EnrollingDevice device(service);
  device.signInAs(service.control("POST", "/test/accounts")["accountId"]);
  SyncEnrollment& enrollment = device.enrollment();
  const std::string echo = service.url() + "/test/echo";
  const std::string ca = *service.clientOptions().extraTrustedCertificatesPEM;
  const std::string token = controlToken();
  const std::string beginBody =
      nlohmann::ordered_json{{"kind", "login"}, {"device", enrollment.device().toJSON()}}.dump();

  std::vector<double> ours, bare;
  std::vector<std::string> codes;
  for (auto _ : state) {
    for (int i = 0, n = bench::sampleCount(); i < n; ++i) {
      std::chrono::steady_clock::duration spent{};
      codes.clear();
      for (int r = 0; r < kSignIns; ++r) {
        auto start = std::chrono::steady_clock::now();
        const SyncAuthFlow flow = enrollment.begin(SyncEnrollment::Kind::login);
        spent += std::chrono::steady_clock::now() - start;
        const std::string code = device.freshCode(flow);
        start = std::chrono::steady_clock::now();
        enrollment.exchange(code, flow.accountId);
        spent += std::chrono::steady_clock::now() - start;
        codes.push_back(code);
      }
      ours.push_back(std::chrono::duration<double, std::milli>(spent).count());
      bare.push_back(bench::millisecondsOf([&] {
        for (const std::string& code : codes) {
          const std::string exchangeBody = nlohmann::ordered_json{{"code", code}}.dump();
          if (barePost(echo, ca, token, beginBody) != 200 ||
              barePost(echo, ca, token, exchangeBody) != 200)
            state.SkipWithError("bare POST failed");
        }
      }));
    }
  }
  bench::report(state, ours, bare, kSignIns);
}
BENCHMARK(BM_SignInBeginAndExchange)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
