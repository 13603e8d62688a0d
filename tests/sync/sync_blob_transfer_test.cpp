// Blob uploads and downloads against the local sync service and its s3rver, which checks the
// signature of every presigned request: parts and their resumption after the uploading process
// is killed, the checks of presigned answers that send nothing to object storage, and downloads
// that trust only verified regular files.
#include "sync/sync_blob_transfer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "crypto/digest.h"
#include "sync/sync_blob_fixture.h"
#include "sync/sync_queue_error.h"
#include "test_support/child_process.h"
#include "test_support/file_bytes.h"

namespace kivo {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using test::BlobLibrary;
using test::SyncTestService;

constexpr std::int64_t kPart = SyncBlobTransfer::kPartSize;

std::string readBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string quotedMD5(std::string_view bytes) { return "\"" + hexDigest(md5(bytes)) + "\""; }

class SyncBlobTransferTest : public ::testing::Test {
 protected:
  SyncBlobTransferTest() {
    clock_.setWallTime(
        std::chrono::time_point_cast<Timestamp::duration>(std::chrono::system_clock::now()));
  }

  std::int64_t nowMs() const { return millisecondsSinceEpoch(clock_.now()); }

  std::vector<json> requestsTo(std::int64_t since, std::string_view path,
                               const SyncTestService::Device& device) {
    std::vector<json> out;
    for (const json& entry : service_.requestsSince(since, device))
      if (entry["path"] == path) out.push_back(entry);
    return out;
  }

  SyncTestService service_;
  SyncTestService::Device device_ = service_.newDevice();
  ManualClock clock_;
  BlobLibrary library_{service_, device_, clock_};
};

template <class F>
SyncHTTPError httpError(F&& body) {
  try {
    body();
  } catch (const SyncHTTPError& error) {
    return error;
  } catch (const std::exception& error) {
    ADD_FAILURE() << "unexpected error: " << error.what();
    return SyncHTTPError::invalidEndpoint();
  }
  ADD_FAILURE() << "no error";
  return SyncHTTPError::invalidEndpoint();
}

template <class F>
std::optional<SyncProtocolError::Kind> protocolError(F&& body) {
  try {
    body();
  } catch (const SyncProtocolError& error) {
    return error.kind();
  } catch (const std::exception& error) {
    ADD_FAILURE() << "unexpected error: " << error.what();
    return std::nullopt;
  }
  ADD_FAILURE() << "no error";
  return std::nullopt;
}

// The case of the error `body` throws, for the three kinds a download refuses with.
template <class F>
std::string errorName(F&& body) {
  try {
    body();
  } catch (const SyncHTTPError& error) {
    if (error.kind() == SyncHTTPError::Kind::server)
      return error.code() + " " + std::to_string(error.status());
    return error.kind() == SyncHTTPError::Kind::invalidResponse ? "invalidResponse" : error.what();
  } catch (const HttpsError& error) {
    return error.kind() == HttpsError::Kind::responseTooLarge ? "responseTooLarge" : error.what();
  } catch (const SyncProtocolError& error) {
    return error.kind() == SyncProtocolError::Kind::invalidPayload ? "invalidPayload"
                                                                   : error.what();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "no error";
}

// A presigned URL goes to the service's own origin, exactly as the device reaches it, or to a
// host that ends with the object store's suffix without naming a port.
TEST(SyncBlobSignedTest, AcceptsTheServiceOriginExactlyAndOtherwiseOnlySuffixHostsWithoutPort) {
  constexpr std::int64_t now = 1'800'000'000'000;
  constexpr std::string_view suffix = ".objects.kivo.test";
  struct Case {
    const char* name;
    std::string url;
    std::string_view serviceOrigin;
    bool accepted;
    std::int64_t expiresAt = now + 1;
  };
  const std::string path = "/objects/acct/obj?expires=1&signature=ab";
  const Case cases[] = {
      {"own origin with its port", "https://localhost:8443" + path, "https://localhost:8443", true},
      {"own origin without a path", "https://localhost:8443?signature=ab", "https://localhost:8443",
       true},
      {"own origin of port 443", "https://sync.example.org" + path, "https://sync.example.org",
       true},
      {"own host, another port", "https://localhost:8444" + path, "https://localhost:8443", false},
      {"own host without its port", "https://localhost" + path, "https://localhost:8443", false},
      {"own host with port 443 named", "https://sync.example.org:443" + path,
       "https://sync.example.org", false},
      {"own origin in another case", "https://LOCALHOST:8443" + path, "https://localhost:8443",
       false},
      {"another host with the own port", "https://blobs.example.org:8443" + path,
       "https://localhost:8443", false},
      {"suffix host with a port", "https://blobs.objects.kivo.test:8443" + path,
       "https://localhost:8443", false},
      {"suffix host with port 443", "https://blobs.objects.kivo.test:443" + path,
       "https://localhost:8443", false},
      {"own origin over http", "http://localhost:8443" + path, "https://localhost:8443", false},
      {"user at the own origin", "https://user@localhost:8443" + path, "https://localhost:8443",
       false},
      {"user and password at the own origin", "https://user:pw@localhost:8443" + path,
       "https://localhost:8443", false},
      {"own origin as the user of another host", "https://localhost:8443@blobs.example.org" + path,
       "https://localhost:8443", false},
      {"fragment at the own origin", "https://localhost:8443" + path + "#x",
       "https://localhost:8443", false},
      {"own origin expired", "https://localhost:8443" + path, "https://localhost:8443", false, now},
      {"suffix host without a port", "https://blobs.objects.kivo.test" + path,
       "https://localhost:8443", true},
      {"suffix host expired", "https://blobs.objects.kivo.test" + path, "https://localhost:8443",
       false, now},
      {"suffix host, no service origin", "https://blobs.objects.kivo.test" + path, "", true},
      {"no service origin", "https://localhost:8443" + path, "", false},
  };
  for (const Case& c : cases) {
    SyncBlobTransfer::Signed request;
    request.url = c.url;
    request.expiresAt = c.expiresAt;
    bool accepted = true;
    try {
      SyncBlobTransfer::Signed::validate(request, suffix, c.serviceOrigin, now);
    } catch (const SyncHTTPError& error) {
      EXPECT_EQ(error, SyncHTTPError::invalidResponse()) << c.name;
      accepted = false;
    }
    EXPECT_EQ(accepted, c.accepted) << c.name;
  }
}

TEST_F(SyncBlobTransferTest, UploadsOneByteOverAPartInTwoPartsAndAnotherLibraryGetsTheBytes) {
  const std::string bytes = test::randomBytes(kPart + 1, 1);
  const std::string hash = library_.addDataBlob(bytes);
  const std::int64_t since = service_.lastRequest();

  library_.transfer->upload({hash, hash});

  EXPECT_EQ(requestsTo(since, "/v1/blobs/prepare", device_).size(), 1u);
  EXPECT_EQ(requestsTo(since, "/v1/blobs/part", device_).size(), 2u);
  const std::vector<std::string> puts = test::objectRequests(device_.accountId);
  ASSERT_EQ(puts.size(), 2u);
  EXPECT_NE(puts[0].find("partNumber=1&"), std::string::npos) << puts[0];
  EXPECT_NE(puts[1].find("partNumber=2&"), std::string::npos) << puts[1];
  const SyncBlobTransfer::Blob row = *library_.transfer->blob(hash);
  EXPECT_TRUE(row.uploaded);
  EXPECT_EQ(row.multipartId, std::nullopt);
  EXPECT_EQ(row.parts, std::nullopt);

  // An uploaded row is not sent again.
  const std::int64_t again = service_.lastRequest();
  library_.transfer->upload({hash});
  EXPECT_TRUE(service_.requestsSince(again, device_).empty());

  // The parts staged for sending are gone.
  for (const auto& entry : std::filesystem::directory_iterator(library_.paths.root / "SyncBlobs"))
    EXPECT_FALSE(entry.path().filename().string().starts_with("part-")) << entry.path();

  BlobLibrary other(service_, device_, clock_);
  const std::filesystem::path file = other.transfer->download(hash);
  EXPECT_EQ(file, other.paths.root / "SyncDownloads" / hash);
  EXPECT_EQ(readBytes(file), bytes);
}

TEST_F(SyncBlobTransferTest, TwoConcurrentDownloadsOfOneHashShareOnePresignedGet) {
  const std::string bytes = test::randomBytes(1000, 2);
  const std::string hash = library_.addDataBlob(bytes);
  library_.transfer->upload({hash});
  EXPECT_EQ(test::objectRequests(device_.accountId).size(), 1u);  // one single PUT

  BlobLibrary other(service_, device_, clock_);
  const std::int64_t since = service_.lastRequest();
  const std::string holdId =
      service_.control("POST", "/test/hold",
                       {{"path", "/v1/blobs/download"}, {"deviceId", device_.deviceId}})["holdId"];
  auto first = std::async(std::launch::async, [&] { return other.transfer->download(hash); });
  ASSERT_TRUE(service_.control("POST", "/test/hold/wait", {{"holdId", holdId}})["held"]);
  auto second = std::async(std::launch::async, [&] { return other.transfer->download(hash); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  service_.control("POST", "/test/hold/release", {{"holdId", holdId}, {"action", "finish"}});

  const std::filesystem::path firstFile = first.get();
  EXPECT_EQ(second.get(), firstFile);
  EXPECT_EQ(readBytes(firstFile), bytes);
  EXPECT_EQ(requestsTo(since, "/v1/blobs/download", device_).size(), 1u);
  const std::vector<std::string> objects = test::objectRequests(device_.accountId);
  ASSERT_EQ(objects.size(), 2u);
  EXPECT_TRUE(objects[1].starts_with("GET ")) << objects[1];
}

TEST_F(SyncBlobTransferTest, TrustsOnlyAVerifiedRegularCopyInDownloads) {
  const std::string bytes = test::randomBytes(5000, 3);
  const std::string hash = library_.addDataBlob(bytes);
  library_.transfer->upload({hash});
  BlobLibrary other(service_, device_, clock_);
  const std::filesystem::path file = other.transfer->download(hash);

  // A verified copy is used without any request.
  std::int64_t since = service_.lastRequest();
  EXPECT_EQ(other.transfer->download(hash), file);
  EXPECT_TRUE(service_.requestsSince(since, device_).empty());

  // A link to a good copy, and a copy with one byte changed, are fetched again.
  const std::filesystem::path good = other.temp.path() / "good-copy";
  std::filesystem::copy_file(file, good);
  struct Case {
    const char* name;
    std::function<void()> spoil;
  };
  const Case cases[] = {
      {"link",
       [&] {
         std::filesystem::remove(file);
         std::filesystem::create_symlink(good, file);
       }},
      {"changed byte",
       [&] {
         std::string changed = bytes;
         changed[10] ^= 1;
         std::filesystem::remove(file);
         std::ofstream(file, std::ios::binary) << changed;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.spoil();
    since = service_.lastRequest();
    EXPECT_EQ(other.transfer->download(hash), file);
    EXPECT_EQ(requestsTo(since, "/v1/blobs/download", device_).size(), 1u);
    EXPECT_FALSE(std::filesystem::is_symlink(file));
    EXPECT_EQ(readBytes(file), bytes);
  }
  EXPECT_EQ(readBytes(good), bytes);
}

TEST_F(SyncBlobTransferTest, ATamperedObjectIsRefusedAndLeavesNothingInDownloads) {
  const std::string hash = library_.addDataBlob(test::randomBytes(3000, 4));
  library_.transfer->upload({hash});
  service_.control("POST", "/test/tamper", {{"accountId", device_.accountId}, {"hash", hash}});

  BlobLibrary other(service_, device_, clock_);
  EXPECT_EQ(protocolError([&] { other.transfer->download(hash); }),
            SyncProtocolError::Kind::invalidPayload);
  const std::filesystem::path folder = other.paths.root / "SyncDownloads";
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    EXPECT_EQ(entry.path().filename(), "CACHEDIR.TAG");
}

TEST_F(SyncBlobTransferTest, RefusesPresignedPutsThatBreakTheRulesBeforeAnyObjectRequest) {
  const std::string bytes = test::randomBytes(100, 5);
  const std::string hash = library_.addDataBlob(bytes);
  const std::string object = "blobs.objects.kivo.test/" + device_.accountId + "/" + hash;
  const json goodHeaders = {{"Content-Type", "application/octet-stream"},
                            {"Content-Length", "100"}};
  struct Case {
    const char* name;
    std::string url;
    json headers;
    std::int64_t expiresAt;
  };
  const std::int64_t later = nowMs() + 600'000;
  const Case cases[] = {
      {"port 443", "https://blobs.objects.kivo.test:443/" + device_.accountId + "/" + hash,
       goodHeaders, later},
      {"http", "http://" + object, goodHeaders, later},
      {"user", "https://user@" + object, goodHeaders, later},
      {"fragment", "https://" + object + "?Signature=x#part", goodHeaders, later},
      {"foreign host", "https://blobs.example.org/" + device_.accountId + "/" + hash, goodHeaders,
       later},
      {"suffix not at the end",
       "https://blobs.objects.kivo.test.example.org/" + device_.accountId + "/" + hash, goodHeaders,
       later},
      {"expires now", "https://" + object, goodHeaders, nowMs()},
      {"third header",
       "https://" + object,
       {{"Content-Type", "application/octet-stream"},
        {"Content-Length", "100"},
        {"X-Amz-Meta", "1"}},
       later},
      {"a condition other than no object there",
       "https://" + object,
       {{"Content-Type", "application/octet-stream"},
        {"Content-Length", "100"},
        {"If-None-Match", "\"0123\""}},
       later},
      {"leading zero",
       "https://" + object,
       {{"Content-Type", "application/octet-stream"}, {"Content-Length", "0100"}},
       later},
      {"lower-case name",
       "https://" + object,
       {{"content-type", "application/octet-stream"}, {"Content-Length", "100"}},
       later},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service_.script(device_, "/v1/blobs/prepare",
                    {{"status", 200},
                     {"body",
                      {{"hash", hash},
                       {"ready", false},
                       {"mode", "single"},
                       {"url", c.url},
                       {"headers", c.headers},
                       {"expiresAt", c.expiresAt}}}});
    EXPECT_EQ(httpError([&] { library_.transfer->upload({hash}); }),
              SyncHTTPError::invalidResponse());
  }
  EXPECT_TRUE(test::objectRequests(device_.accountId).empty());
  EXPECT_FALSE(library_.transfer->blob(hash)->uploaded);
}

TEST_F(SyncBlobTransferTest, AnIncompleteMultipartCommitRestartsTheUploadOnce) {
  const std::string bytes = test::randomBytes(kPart + 10, 7);
  const std::string hash = library_.addDataBlob(bytes);
  const json incomplete = {{"status", 409}, {"error", "multipart_incomplete"}};

  service_.script(device_, "/v1/blobs/commit", incomplete);
  std::int64_t since = service_.lastRequest();
  library_.transfer->upload({hash});
  EXPECT_EQ(requestsTo(since, "/v1/blobs/restart", device_).size(), 1u);
  EXPECT_EQ(requestsTo(since, "/v1/blobs/prepare", device_).size(), 2u);
  EXPECT_EQ(requestsTo(since, "/v1/blobs/part", device_).size(), 4u);
  EXPECT_TRUE(library_.transfer->blob(hash)->uploaded);

  // In the second run it is the outcome.
  const std::string other = library_.addDataBlob(test::randomBytes(kPart + 10, 8));
  service_.script(device_, "/v1/blobs/commit", incomplete, 2);
  since = service_.lastRequest();
  EXPECT_EQ(httpError([&] { library_.transfer->upload({other}); }),
            SyncHTTPError::server(409, "multipart_incomplete"));
  EXPECT_EQ(requestsTo(since, "/v1/blobs/restart", device_).size(), 1u);
  EXPECT_FALSE(library_.transfer->blob(other)->uploaded);
}

TEST_F(SyncBlobTransferTest, ClosingDuringAMultipartUploadKeepsItsProgressForTheNextTransfer) {
  const std::string bytes = test::randomBytes(2 * kPart + 1, 9);
  const std::string hash = library_.addDataBlob(bytes);
  const std::string holdId = service_.control(
      "POST", "/test/hold",
      {{"path", "/v1/blobs/part"}, {"nth", 2}, {"deviceId", device_.deviceId}})["holdId"];
  auto running = std::async(std::launch::async, [&] { library_.transfer->upload({hash}); });
  ASSERT_TRUE(service_.control("POST", "/test/hold/wait", {{"holdId", holdId}})["held"]);
  library_.transfer->close();
  EXPECT_THROW(running.get(), Cancelled);
  service_.control("POST", "/test/hold/release", {{"holdId", holdId}, {"action", "drop"}});
  EXPECT_THROW(library_.transfer->upload({hash}), Cancelled);
  EXPECT_THROW(library_.transfer->download(hash), Cancelled);

  const SyncBlobTransfer::Blob kept = *library_.transfer->blob(hash);
  ASSERT_TRUE(kept.multipartId);
  EXPECT_NE(kept.parts->find("\"partNumber\":1"), std::string::npos) << *kept.parts;

  SyncBlobTransfer next(library_.db, library_.paths, library_.transport, test::kObjectHostSuffix,
                        test::objectStoreOptions(service_), nullptr, clock_);
  const std::int64_t since = service_.lastRequest();
  next.upload({hash});
  EXPECT_EQ(requestsTo(since, "/v1/blobs/part", device_).size(), 2u);
  EXPECT_TRUE(next.blob(hash)->uploaded);
}

TEST_F(SyncBlobTransferTest, RefusesDownloadAnswersThatBreakTheRulesAndKeepsNothing) {
  const std::string bytes = test::randomBytes(2000, 10);
  const std::string hash = library_.addDataBlob(bytes);
  library_.transfer->upload({hash});
  // A real presigned answer, to be handed out again with one thing changed.
  const json real =
      library_.transport->send("/v1/blobs/download", "POST", ordered_json{{"hash", hash}}.dump());
  const auto changed = [&](const char* key, json value) {
    json answer = real;
    answer[key] = std::move(value);
    return answer;
  };
  json badSignature = changed("size", 10);
  std::string url = real["url"];
  url.insert(url.find("Signature=") + 10, "0");
  badSignature["url"] = url;
  // The real answer's address on another host.
  const auto onHost = [&](const std::function<std::string(const std::string&)>& host) {
    std::string address = real["url"];
    const std::size_t start = address.find("://") + 3;
    const std::size_t end = address.find('/', start);
    address.replace(start, end - start, host(address.substr(start, end - start)));
    return changed("url", address);
  };
  std::string upper = hash;
  const std::size_t letter = upper.find_first_of("abcdef");
  ASSERT_NE(letter, std::string::npos);
  upper[letter] = static_cast<char>(std::toupper(upper[letter]));
  struct Case {
    const char* name;
    json answer;
    const char* error;
    bool reachesStore;
  };
  const std::vector<Case> cases = {
      {"hash in another case", changed("hash", upper), "invalidResponse", false},
      {"size 0", changed("size", 0), "invalidResponse", false},
      {"size too large", changed("size", 263'192'577), "invalidResponse", false},
      {"headers", changed("headers", {{"Range", "bytes=0-"}}), "invalidResponse", false},
      {"expired", changed("expiresAt", nowMs()), "invalidResponse", false},
      {"foreign host", onHost([](const std::string&) { return "blobs.example.org"; }),
       "invalidResponse", false},
      {"suffix not at the end",
       onHost([](const std::string& host) { return host + ".example.org"; }), "invalidResponse",
       false},
      {"suffix in another case",
       onHost([](const std::string& host) {
         std::string shouted = host;
         for (char& c : shouted) c = static_cast<char>(std::toupper(c));
         return shouted;
       }),
       "invalidResponse", false},
      // The cap stops a body longer than announced; a shorter one fails its check.
      {"a byte short of the body", changed("size", 1999), "responseTooLarge", true},
      {"a byte more than the body", changed("size", 2001), "invalidPayload", true},
      // The store's refusal, whose body is longer than the blob, is its status.
      {"refused by the store", badSignature, "blob_download_failed 403", true},
  };
  BlobLibrary other(service_, device_, clock_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = test::objectRequests(device_.accountId).size();
    service_.script(device_, "/v1/blobs/download", {{"status", 200}, {"body", c.answer}});
    EXPECT_EQ(errorName([&] { other.transfer->download(hash); }), c.error);
    EXPECT_EQ(test::objectRequests(device_.accountId).size(), before + (c.reachesStore ? 1 : 0));
    for (const auto& entry :
         std::filesystem::directory_iterator(other.paths.root / "SyncDownloads"))
      EXPECT_EQ(entry.path().filename(), "CACHEDIR.TAG");
  }
  EXPECT_EQ(protocolError([&] { other.transfer->download(upper); }),
            SyncProtocolError::Kind::invalidHash);
}

// The uploading process, killed by the parent while the service holds its request for part 2.
KIVO_CHILD_ROUTINE(uploadBlobInChild) {
  SyncTestService service;
  test::SyncTestService::Device device{
      args[1], args[2], Ed25519PrivateKey(SymmetricKey(SyncWire::base64URLDecode(args[3]))),
      SyncCredentials::fromJSON(json::parse(args[4]))};
  AppPaths paths{args[0]};
  AppDatabase db(paths.databaseURL());
  auto transport = std::make_shared<HTTPSyncTransport>(
      service.url(), device.signingKey,
      std::make_shared<test::MemoryCredentialStore>(device.credentials), service.clientOptions());
  SyncBlobTransfer transfer(db, paths, transport, test::kObjectHostSuffix,
                            test::objectStoreOptions(service));
  transfer.upload({args[5]});
  return 0;
}

TEST_F(SyncBlobTransferTest, AnUploadKilledDuringItsSecondPartSendsOnlyThatPartWhenRunAgain) {
  const SymmetricKey seed = SymmetricKey::random();
  const SyncTestService::Device device = test::deviceWithSeed(service_, seed);
  BlobLibrary library(service_, device, clock_);
  const std::string bytes = test::randomBytes(kPart + 1, 6);
  // A blob cached as a downloaded file, the other kind of row.
  const std::string hash = SyncWire::contentHash(bytes);
  library.transfer->transferDirectory("SyncDownloads");
  std::ofstream(library.paths.root / "SyncDownloads" / hash, std::ios::binary) << bytes;
  library.db.write([&](Connection& c) {
    c.execute("INSERT INTO sync_blob_state(hash,localPath,byteSize) VALUES(?,?,?)", hash,
              "SyncDownloads/" + hash, static_cast<std::int64_t>(bytes.size()));
  });

  const std::string holdId = service_.control(
      "POST", "/test/hold",
      {{"path", "/v1/blobs/part"}, {"nth", 2}, {"deviceId", device.deviceId}})["holdId"];
  test::ChildProcess child = test::ChildProcess::start(
      "uploadBlobInChild",
      {library.paths.root.string(), device.accountId, device.deviceId,
       SyncWire::base64URLEncode(seed.bytes()), device.credentials.toJSON().dump(), hash});
  ASSERT_TRUE(service_.control("POST", "/test/hold/wait", {{"holdId", holdId}})["held"]);
  child.kill();
  child.wait();
  service_.control("POST", "/test/hold/release", {{"holdId", holdId}, {"action", "drop"}});

  const std::string firstETag = quotedMD5(std::string_view(bytes).substr(0, kPart));
  const SyncBlobTransfer::Blob stopped = *library.transfer->blob(hash);
  EXPECT_FALSE(stopped.uploaded);
  ASSERT_TRUE(stopped.multipartId);
  ordered_json firstPart = ordered_json::array();
  firstPart.push_back(ordered_json{{"partNumber", 1}, {"etag", firstETag}});
  EXPECT_EQ(stopped.parts, firstPart.dump());
  ASSERT_EQ(test::objectRequests(device.accountId).size(), 1u);

  const std::int64_t since = service_.lastRequest();
  library.transfer->upload({hash});

  const std::vector<json> parts = requestsTo(since, "/v1/blobs/part", device);
  ASSERT_EQ(parts.size(), 1u);
  const std::string secondPart = ordered_json{{"hash", hash}, {"partNumber", 2}}.dump();
  EXPECT_EQ(parts[0]["bodySha256"], SyncWire::contentHash(secondPart));
  const std::vector<std::string> puts = test::objectRequests(device.accountId);
  ASSERT_EQ(puts.size(), 2u);
  EXPECT_NE(puts[1].find("partNumber=2&"), std::string::npos) << puts[1];

  const std::vector<json> commits = requestsTo(since, "/v1/blobs/commit", device);
  ASSERT_EQ(commits.size(), 1u);
  ordered_json commit;
  commit["hash"] = hash;
  commit["parts"] = ordered_json::array();
  commit["parts"].push_back(ordered_json{{"partNumber", 1}, {"etag", firstETag}});
  commit["parts"].push_back(
      ordered_json{{"partNumber", 2}, {"etag", quotedMD5(std::string_view(bytes).substr(kPart))}});
  const std::string expectedCommit = commit.dump();
  EXPECT_EQ(commits[0]["bodySha256"], SyncWire::contentHash(expectedCommit));
  EXPECT_EQ(commits[0]["status"], 200);
  EXPECT_TRUE(library.transfer->blob(hash)->uploaded);
}

}  // namespace
}  // namespace kivo
