// One update check against the loopback release feed beside a bare libcurl GET of the same URL
// with the same options, sampled alternately in one run (ratio = check / bare GET). The check's
// share is its address checks, the name lookup it asks for, the body cap and the decoding.

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <string>

#include "paired_samples.h"
#include "test_support/tls_test_server.h"
#include "updates/update_checker.h"
#include "updates/update_fetcher.h"

namespace {

using namespace kivo;

// Shared by the check and the bare GET, so both ask for the same host and path.
constexpr const char* kFeed = "https://updates.kivonotes.test/latest.json";

// libcurl takes any return value other than the size it offered as a write error and aborts the
// transfer.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* body) {
  static_cast<std::string*>(body)->append(data, size * count);
  return size * count;
}

// The fetcher's own libcurl options, nothing around them.
std::size_t bareGet(const std::string& route, const std::string& ca) {
  // A fresh handle for each call keeps no connection from the last one, so every sample pays for
  // its own connect and TLS handshake.
  CURL* easy = curl_easy_init();
  curl_slist* connectTo = curl_slist_append(nullptr, route.c_str());
  std::string body;
  // NOCOPY makes libcurl read the caller's bytes in place, so `ca` has to outlive the transfer.
  curl_blob blob{const_cast<char*>(ca.data()), ca.size(), CURL_BLOB_NOCOPY};
  curl_easy_setopt(easy, CURLOPT_URL, kFeed);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_PROXY, "");
  curl_easy_setopt(easy, CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED));
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_USERAGENT, "Kivo Notes");
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, 10000L);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, 10000L);
  curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(65536));
  // Changes only where the connection goes: the TLS name and the certificate check still use the
  // URL's host.
  curl_easy_setopt(easy, CURLOPT_CONNECT_TO, connectTo);
  curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &blob);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
  // A failed transfer counts as 0 bytes, even if part of the body arrived, so the caller's size
  // comparison catches it.
  if (curl_easy_perform(easy) != CURLE_OK) body.clear();
  // The handle only points at this list, so it is freed after the transfer, not before.
  curl_slist_free_all(connectTo);
  curl_easy_cleanup(easy);
  return body.size();
}

void BM_UpdateCheck(benchmark::State& state) {
  const std::string feed =
      R"({"version":"1.2.1","build":346,"url":"https://kivonotes.test/download",)"
      R"("notes":"Faster search and a calmer sidebar."})";
  test::TLSTestServer server({"updates.kivonotes.test"}, [&](const std::string&) {
    test::TLSTestServer::Response response;
    response.body = feed;
    return response;
  });
  auto fetcher = std::make_shared<CurlUpdateFetcher>();
  // Answers any name with the loopback address, so no DNS server takes part in the figures.
  fetcher->resolver = std::make_shared<SystemResolver>([](const std::string&) {
    return std::vector<HostAddress>{{127, 0, 0, 1}};
  });
  fetcher->loopback = CurlUpdateFetcher::LoopbackRoute{server.port(), server.caPEM()};
  const UpdateChecker checker{fetcher, kFeed, "kivonotes.test"};
  const std::string route = "updates.kivonotes.test:443:127.0.0.1:" + std::to_string(server.port());

  std::vector<double> ours, bare;
  for (auto _ : state) {
    for (int i = 0, n = bench::sampleCount(); i < n; ++i) {
      ours.push_back(bench::millisecondsOf([&] {
        // The feed offers 1.2.1 against the 1.2 given here, so any other outcome means the check
        // did not run through.
        if (checker.check("1.2").kind != UpdateOutcome::Kind::updateAvailable)
          state.SkipWithError("the check failed");
      }));
      bare.push_back(bench::millisecondsOf([&] {
        if (bareGet(route, server.caPEM()) != feed.size()) state.SkipWithError("bare GET failed");
      }));
    }
  }
  bench::report(state, ours, bare, feed.size());
}
// One iteration is enough, since the loop inside it takes all the samples.
BENCHMARK(BM_UpdateCheck)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
