// A 64 MiB blob uploaded through the blob transfer (prepare, eight presigned parts staged and
// PUT from files, progress stored after each, commit) beside bare libcurl PUTs of the same eight
// 8 MiB parts from memory to the same s3rver, with URLs the service signed beforehand, in one
// run (ratio = transfer / bare PUTs). The transfer's share is hashing the source, staging the
// parts, the signed service requests and the commit's check of the object.

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bare_https.h"
#include "paired_samples.h"
#include "sync/own_sync_service.h"
#include "sync/sync_blob_fixture.h"
#include "sync/sync_blob_transfer.h"

namespace {

using namespace kivo;
using nlohmann::json;

constexpr std::size_t kBlobBytes = 64u << 20;
constexpr std::size_t kPart = SyncBlobTransfer::kPartSize;

struct Body {
  std::string_view bytes;
  std::size_t sent = 0;
};

std::size_t readBody(char* buffer, std::size_t size, std::size_t count, void* user) {
  Body& body = *static_cast<Body*>(user);
  const std::size_t n = std::min(size * count, body.bytes.size() - body.sent);
  std::memcpy(buffer, body.bytes.data() + body.sent, n);
  body.sent += n;
  return n;
}

// One PUT with the client's connection settings and the signed headers, nothing checked.
long barePut(const SyncBlobTransfer::Signed& signedPut, std::string_view bytes,
             const HttpsClientOptions& options) {
  CURL* easy = curl_easy_init();
  curl_blob ca{const_cast<char*>(options.extraTrustedCertificatesPEM->data()),
               options.extraTrustedCertificatesPEM->size(), CURL_BLOB_NOCOPY};
  curl_slist* connectTo = curl_slist_append(nullptr, options.connectTo.at(0).c_str());
  curl_slist* headers = curl_slist_append(nullptr, "Expect:");
  for (const auto& [name, value] : signedPut.headers)
    headers = curl_slist_append(headers, (name + ": " + value).c_str());
  Body body{bytes};
  curl_easy_setopt(easy, CURLOPT_URL, signedPut.url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(easy, CURLOPT_PROXY, "");
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &ca);
  curl_easy_setopt(easy, CURLOPT_CONNECT_TO, connectTo);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(easy, CURLOPT_READFUNCTION, readBody);
  curl_easy_setopt(easy, CURLOPT_READDATA, &body);
  curl_easy_setopt(easy, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(bytes.size()));
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, bench::discardBody);
  long status = 0;
  if (curl_easy_perform(easy) == CURLE_OK) curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_slist_free_all(connectTo);
  curl_easy_cleanup(easy);
  return status;
}

void BM_MultipartBlobUpload(benchmark::State& state) {
  test::OwnSyncService own("kivo-sync-bench");
  test::SyncTestService service;
  const test::SyncTestService::Device device = service.newDevice();
  SystemClock& clock = SystemClock::shared();
  test::BlobLibrary library(service, device, clock);
  const HttpsClientOptions options = test::objectStoreOptions(service);

  std::vector<double> ours, bare;
  unsigned seed = 1;
  for (auto _ : state) {
    // Each upload needs a blob the service does not hold yet.
    const std::string ourBlob = test::randomBytes(kBlobBytes, seed++);
    const std::string bareBlob = test::randomBytes(kBlobBytes, seed++);
    const std::string hash = SyncWire::contentHash(ourBlob);
    library.transfer->transferDirectory("SyncDownloads");
    std::ofstream(library.paths.root / "SyncDownloads" / hash, std::ios::binary) << ourBlob;
    library.db.write([&](Connection& c) {
      c.execute("INSERT INTO sync_blob_state(hash,localPath,byteSize) VALUES(?,?,?)", hash,
                "SyncDownloads/" + hash, static_cast<std::int64_t>(kBlobBytes));
    });

    const std::string bareHash = SyncWire::contentHash(bareBlob);
    library.transport->send("/v1/blobs/prepare", "POST",
                            json{{"hash", bareHash}, {"size", kBlobBytes}}.dump());
    std::vector<SyncBlobTransfer::Signed> parts;
    for (std::size_t n = 1; n <= kBlobBytes / kPart; ++n)
      parts.push_back(SyncBlobTransfer::Signed::fromJSON(library.transport->send(
          "/v1/blobs/part", "POST", json{{"hash", bareHash}, {"partNumber", n}}.dump())));

    ours.push_back(bench::millisecondsOf([&] { library.transfer->upload({hash}); }));
    bare.push_back(bench::millisecondsOf([&] {
      for (std::size_t i = 0; i < parts.size(); ++i)
        if (barePut(parts[i], std::string_view(bareBlob).substr(i * kPart, kPart), options) != 200)
          state.SkipWithError("bare PUT failed");
    }));
    if (!library.transfer->blob(hash)->uploaded) state.SkipWithError("the blob is not uploaded");
  }
  library.transfer->close();
  bench::report(state, ours, bare, kBlobBytes / kPart);
}
BENCHMARK(BM_MultipartBlobUpload)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
