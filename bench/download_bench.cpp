// A 100 MB download through the HTTPS fetcher beside a bare libcurl GET of the same body from
// the same local TLS server, sampled alternately in one run (ratio = fetcher / bare GET). The
// fetcher's share is its guard, its checks and keeping the body in memory.

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <map>
#include <string>

#include "automation/net/https_fetcher.h"
#include "paired_samples.h"
#include "test_support/download_test_support.h"
#include "test_support/tls_test_server.h"

namespace {

using namespace kivo;

constexpr std::size_t kBodyBytes = 100'000'000;

std::size_t discard(char*, std::size_t size, std::size_t count, void* total) {
  *static_cast<std::size_t*>(total) += size * count;
  return size * count;
}

// The plainest libcurl GET of the URL: pinned to the server, trusting its authority.
std::size_t bareGet(const std::string& url, const std::string& pin, const std::string& ca) {
  CURL* easy = curl_easy_init();
  curl_slist* resolve = curl_slist_append(nullptr, pin.c_str());
  std::size_t total = 0;
  curl_blob blob{const_cast<char*>(ca.data()), ca.size(), CURL_BLOB_NOCOPY};
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_RESOLVE, resolve);
  curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &blob);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, discard);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &total);
  if (curl_easy_perform(easy) != CURLE_OK) total = 0;
  curl_slist_free_all(resolve);
  curl_easy_cleanup(easy);
  return total;
}

void BM_Download100MB(benchmark::State& state) {
  test::TLSTestServer server({"files.test"}, [](const std::string&) {
    test::TLSTestServer::Response response;
    response.body = "0123456789abcdef";
    response.extraBytes = kBodyBytes - response.body.size();
    return response;
  });
  HTTPSFetcher fetcher;
  fetcher.transport = std::make_shared<CurlTransport>(server.caPEM());
  fetcher.lookup.resolver = std::make_shared<test::TableResolver>(
      std::map<std::string, std::vector<HostAddress>>{{"files.test", {{127, 0, 0, 1}}}});
  fetcher.lookup.acceptedAddresses = {{127, 0, 0, 1}};
  const std::string url = server.url("files.test", "/body.bin");
  const std::string pin = "files.test:" + std::to_string(server.port()) + ":127.0.0.1";

  std::vector<double> ours, bare;
  std::size_t bytes = 0;
  for (auto _ : state) {
    for (int i = 0, n = bench::sampleCount(); i < n; ++i) {
      ours.push_back(bench::millisecondsOf([&] {
        const URLFetcher::Result result = fetcher.fetch(url);
        bytes = result.body.size();
        benchmark::DoNotOptimize(result.body.data());
      }));
      bare.push_back(bench::millisecondsOf([&] {
        if (bareGet(url, pin, server.caPEM()) != kBodyBytes) state.SkipWithError("bare GET failed");
      }));
    }
  }
  if (bytes != kBodyBytes) state.SkipWithError("fetch returned a short body");
  bench::report(state, ours, bare, bytes);
}
BENCHMARK(BM_Download100MB)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
