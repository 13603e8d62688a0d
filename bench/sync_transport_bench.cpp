// 200 signed pulls of an empty page through the sync service client beside 200 bare libcurl
// GETs of the same URL with the same connection settings, against one local sync service,
// sampled alternately in one run (ratio = client / bare GETs). The client's share is signing,
// the credentials read, the answer's decoding and its checks.

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "bare_https.h"
#include "paired_samples.h"
#include "sync/http_sync_transport.h"
#include "sync/own_sync_service.h"
#include "sync/sync_test_service.h"

namespace {

using namespace kivo;

constexpr int kRequests = 200;

// The client's connection settings on a plain GET: nothing signed, nothing checked.
long bareGet(const std::string& url, const std::string& ca) {
  CURL* easy = curl_easy_init();
  curl_blob blob{const_cast<char*>(ca.data()), ca.size(), CURL_BLOB_NOCOPY};
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  bench::setClientConnection(easy, &blob);
  long status = 0;
  if (curl_easy_perform(easy) == CURLE_OK) curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(easy);
  return status;
}

void BM_SignedEmptyPulls(benchmark::State& state) {
  test::OwnSyncService own("kivo-sync-bench");
  test::SyncTestService service;
  test::SyncTestService::Device device = service.newDevice();
  auto store = std::make_shared<test::MemoryCredentialStore>(device.credentials);
  HTTPSyncTransport transport(service.url(), device.signingKey, store, service.clientOptions());
  const std::string url = service.url() + "/v1/sync/pull?after=0";
  const std::string ca = *service.clientOptions().extraTrustedCertificatesPEM;

  std::vector<double> ours, bare;
  for (auto _ : state) {
    for (int i = 0, n = bench::sampleCount(); i < n; ++i) {
      ours.push_back(bench::millisecondsOf([&] {
        for (int r = 0; r < kRequests; ++r)
          if (!transport.pull(0).changes.empty()) state.SkipWithError("the page is not empty");
      }));
      bare.push_back(bench::millisecondsOf([&] {
        for (int r = 0; r < kRequests; ++r)
          if (bareGet(url, ca) == 0) state.SkipWithError("bare GET failed");
      }));
    }
  }
  transport.close();
  bench::report(state, ours, bare, kRequests);
}
BENCHMARK(BM_SignedEmptyPulls)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
