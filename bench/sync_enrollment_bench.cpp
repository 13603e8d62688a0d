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

void BM_SignInBeginAndExchange(benchmark::State& state) {
  test::OwnSyncService own("kivo-sync-enroll-bench");
  test::SyncTestService service;
  test::EnrollingDevice device(service);
  device.signInAs(service.control("POST", "/test/accounts")["accountId"]);
  SyncEnrollment& enrollment = device.enrollment();
  const std::string echo = service.url() + "/test/echo";
  const std::string ca = *service.clientOptions().extraTrustedCertificatesPEM;
  const std::string token = bench::controlToken();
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
          if (bench::barePost(echo, ca, token, beginBody) != 200 ||
              bench::barePost(echo, ca, token, exchangeBody) != 200)
            state.SkipWithError("bare POST failed");
        }
      }));
    }
  }
  bench::report(state, ours, bare, kSignIns);
}
BENCHMARK(BM_SignInBeginAndExchange)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
