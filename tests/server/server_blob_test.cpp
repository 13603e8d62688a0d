// Attachments through the real server, with blobs in its own folder (at a blob host of their
// own, or as the server keeps them by default, at its own address) and in an S3-compatible
// store (s3rver, which checks only version 2 signatures): the client's blob transfer and sync
// engine against it, uploads cut short by the client or by a killed server, tampered objects,
// the routes' refusals, the sweep of what is left behind and the account quota.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <map>
#include <random>

#include "attachments/attachment_store.h"
#include "crypto/digest.h"
#include "foundation/durable_file.h"
#include "http/https_client.h"
#include "server/blobs/blob_rows.h"
#include "server/blobs/folder_blob_store.h"
#include "server/blobs/s3_blob_store.h"
#include "blob_server.h"
#include "server_library.h"
#include "test_support/child_process.h"
#include "test_support/temp_dir.h"

namespace kivo::test {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kPart = SyncBlobTransfer::kPartSize;

std::string randomText(std::size_t count, unsigned seed) {
  std::mt19937_64 generator(seed);
  std::string bytes(count, '\0');
  for (char& byte : bytes) byte = static_cast<char>(generator());
  return bytes;
}

// The object id the server gave a blob, or "" when it has no row.
std::string objectIdOf(const ServerFixture& fixture, const std::string& accountId,
                       const std::string& hash) {
  PgConnection connection(fixture.database());
  PgResult r = connection.exec("SELECT object_id FROM blob WHERE account_id = $1 AND hash = $2",
                               {accountId, hash});
  return r.empty() ? "" : r.text(0, 0);
}

// The file holding an object's bytes under `folder`.
fs::path objectFile(const fs::path& folder, const std::string& objectId) {
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (entry.is_regular_file() && name.starts_with(objectId) && !name.ends_with(".json"))
      return entry.path();
  }
  return {};
}

// Every file below `folder` that holds `marker`.
std::vector<std::string> filesHolding(const fs::path& folder, const std::string& marker) {
  std::vector<std::string> found;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(
           folder, fs::directory_options::skip_permission_denied, error);
       it != fs::recursive_directory_iterator(); it.increment(error)) {
    if (error || !it->is_regular_file(error)) continue;
    std::ifstream in(it->path(), std::ios::binary);
    std::string carry, chunk(1 << 20, '\0');
    while (in.read(chunk.data(), chunk.size()) || in.gcount() > 0) {
      const std::string window = carry + chunk.substr(0, static_cast<std::size_t>(in.gcount()));
      if (window.find(marker) != std::string::npos) {
        found.push_back(it->path().string());
        break;
      }
      carry = window.substr(window.size() - std::min(window.size(), marker.size()));
    }
  }
  return found;
}

// Presigned requests performed as the transfer would, with a hook before each.
class HookedFiles final : public SyncBlobFileTransfer {
 public:
  explicit HookedFiles(HttpsClientOptions options) : client_(std::move(options)) {}
  std::function<void(const std::string& label)> beforeUpload;
  std::function<void(const std::string& label)> afterUpload;
  std::vector<std::string> labels;
  // The headers of each PUT as sent.
  std::vector<std::vector<std::string>> headers;

  HttpsResponse upload(const HttpsRequest& request, const fs::path& file,
                       const std::string& label, std::stop_token stop) override {
    labels.push_back(label);
    headers.push_back(request.headers);
    if (beforeUpload) beforeUpload(label);
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    HttpsRequest sent = request;
    sent.uploadFd = fd.get();
    HttpsResponse response = client_.perform(sent, stop);
    if (afterUpload) afterUpload(label);
    return response;
  }
  std::pair<fs::path, HttpsResponse> download(const HttpsRequest&, std::int64_t,
                                              const std::string&, std::stop_token) override {
    throw std::logic_error("no downloads through this seam");
  }

 private:
  HttpsClient client_;
};

// The uploading process: it tells the parent when part 2 is about to go and waits there to be
// killed. Arguments: library, server URL, device seed, credentials, hash, blob host suffix,
// service CA file, blob CA file, connect-to entries.
KIVO_CHILD_ROUTINE(uploadToServerInChild) {
  AppPaths paths{args.at(0)};
  AppDatabase db(paths.databaseURL());
  HttpsClientOptions serviceOptions;
  serviceOptions.extraTrustedCertificatesPEM = readTextFile(args.at(6));
  HttpsClientOptions blobOptions;
  blobOptions.extraTrustedCertificatesPEM = readTextFile(args.at(7));
  blobOptions.connectTo.assign(args.begin() + 8, args.end());
  auto transport = std::make_shared<HTTPSyncTransport>(
      args.at(1), Ed25519PrivateKey(SymmetricKey(SyncWire::base64URLDecode(args.at(2)))),
      std::make_shared<MemoryCredentialStore>(
          SyncCredentials::fromJSON(nlohmann::json::parse(args.at(3)))),
      serviceOptions);
  auto files = std::make_shared<HookedFiles>(blobOptions);
  files->beforeUpload = [reportFd](const std::string& label) {
    if (!label.ends_with(":2")) return;
    const char ready = 'p';
    if (::write(reportFd, &ready, 1) != 1) std::abort();
    std::this_thread::sleep_for(std::chrono::seconds(120));
  };
  SyncBlobTransfer(db, paths, transport, args.at(5), blobOptions, files).upload({args.at(4)});
  return 0;
}

class ServerBlobTest : public ::testing::TestWithParam<Backend> {
 protected:
  ServerLibrary library(BlobServer& server, const ServerAccount::Device& device,
                        const std::string& name) {
    return ServerLibrary(*accounts_.front(), device, server.url(), temp_.path() / name,
                         server.serviceOptions(), server.blobHostSuffix(), server.blobOptions());
  }
  ServerAccount& account() { return *accounts_.front(); }
  // A blob row of `bytes` in the library, as the outbox keeps sealed payloads.
  static std::string addBlob(ServerLibrary& library, const std::string& bytes) {
    const std::string hash = SyncWire::contentHash(bytes);
    library.db.write([&](Connection& c) {
      c.execute("INSERT INTO sync_blob_state(hash,data,byteSize) VALUES(?,?,?)", hash,
                Bytes(bytes.begin(), bytes.end()), static_cast<std::int64_t>(bytes.size()));
    });
    return hash;
  }
  // A transfer of the library's own rows through `files`.
  static std::unique_ptr<SyncBlobTransfer> transferThrough(ServerLibrary& library,
                                                           BlobServer& server,
                                                           std::shared_ptr<HookedFiles> files) {
    return std::make_unique<SyncBlobTransfer>(library.db, library.paths, library.http,
                                              server.blobHostSuffix(), server.blobOptions(),
                                              std::move(files));
  }
  static std::string downloaded(ServerLibrary& library, const std::string& hash) {
    return readTextFile(library.blobs->download(hash));
  }

  ServerFixture fixture_;
  TempDir temp_;
  std::vector<std::unique_ptr<ServerAccount>> accounts_ = [this] {
    std::vector<std::unique_ptr<ServerAccount>> out;
    out.push_back(std::make_unique<ServerAccount>(fixture_));
    return out;
  }();
};

TEST_P(ServerBlobTest, TwoLibrariesExchangeA20MBAttachmentAndNoPlainTextIsStored) {
  BlobServer server(fixture_, GetParam(), temp_.path());
  ServerLibrary a = library(server, account().join(), "A");
  ServerLibrary b = library(server, account().join(), "B");
  const std::string marker = "kivo-plain-marker-" + newUUIDv7(std::chrono::system_clock::now());
  std::string content = randomText(20'000'000, 7);
  for (std::size_t at = 0; at + marker.size() < content.size(); at += 1'000'000)
    content.replace(at, marker.size(), marker);

  const Note note = a.store.createNote("Carries " + marker, Timestamp(std::chrono::seconds(1)));
  const std::string name = AttachmentStore(a.paths, a.db).addData(content, marker + ".bin", note.id);
  a.store.commitText(note.id, "Carries " + marker + "\n\n![](" + name + ")",
                     *a.store.revision(note.id), Timestamp(std::chrono::seconds(2)), false);
  a.runUntilDone();
  b.runUntilDone();

  EXPECT_EQ(b.count("SELECT COUNT(*) FROM attachment WHERE deletedAt IS NULL"), 1);
  const std::string received = readTextFile(b.paths.attachmentsURL() / note.id / name);
  EXPECT_EQ(sha256Hex(received), sha256Hex(content));
  EXPECT_EQ(filesHolding(server.dataDir(), marker), std::vector<std::string>{});
  EXPECT_EQ(filesHolding(server.objectsFolder(), marker), std::vector<std::string>{});
  EXPECT_EQ(filesHolding(fixture_.ready.at("pgData").get<std::string>(), marker),
            std::vector<std::string>{});
}

// What /v1/server tells devices (the host suffix of blobs kept elsewhere than at the service's
// own address) and the origin of the URLs the server then signs.
TEST_P(ServerBlobTest, TheServerNamesWhereItsBlobURLsAre) {
  BlobServer server(fixture_, GetParam(), temp_.path());
  HttpsRequest request;
  request.url = server.url() + "/v1/server";
  request.method = "GET";
  request.maxResponseBytes = 65'536;
  const HttpsResponse info = HttpsClient(server.serviceOptions()).perform(request);
  ASSERT_EQ(info.status, 200);
  const std::map<Backend, nlohmann::json> suffixes = {
      {Backend::folder, ".kivo.test"},
      {Backend::ownAddress, nullptr},
      {Backend::s3Path, ".objects.kivo.test"},
      {Backend::s3VirtualHost, ".s3.objects.kivo.test"}};
  EXPECT_EQ(nlohmann::json::parse(info.body).at("objectStorageHostSuffix"),
            suffixes.at(GetParam()));

  ServerLibrary a = library(server, account().join(), "A");
  const std::string bytes = randomText(100, 31);
  const nlohmann::json prepared =
      a.http->send("/v1/blobs/prepare", "POST",
                   nlohmann::json{{"hash", SyncWire::contentHash(bytes)}, {"size", 100}}.dump());
  EXPECT_TRUE(prepared.at("url").get<std::string>().starts_with(server.blobOrigin() + "/"))
      << prepared.at("url");
}

// The uploading process is killed as it sends the second of three parts; the next one goes on
// with the second, and another library gets the bytes.
TEST_P(ServerBlobTest, AnUploadKilledMidwayGoesOnWithTheNextPart) {
  BlobServer server(fixture_, GetParam(), temp_.path());
  const ServerAccount::Device uploader = account().join();
  ServerLibrary a = library(server, uploader, "A");
  ServerLibrary b = library(server, account().join(), "B");
  const std::string bytes = randomText(2 * kPart + 1000, 3);
  const std::string hash = addBlob(a, bytes);

  std::vector<std::string> args = {a.paths.root.string(),
                                   server.url(),
                                   SyncWire::base64URLEncode(uploader.seed.bytes()),
                                   uploader.credentials.toJSON().dump(),
                                   hash,
                                   server.blobHostSuffix(),
                                   server.serviceCaFile().string(),
                                   server.blobCaFile().string()};
  for (const std::string& entry : server.blobConnectTo()) args.push_back(entry);
  ChildProcess child = ChildProcess::start("uploadToServerInChild", args);
  char ready = 0;
  ASSERT_TRUE(child.read(&ready, 1));
  child.kill();
  child.wait();
  auto second = std::make_shared<HookedFiles>(server.blobOptions());
  transferThrough(a, server, second)->upload({hash});

  ASSERT_EQ(second->labels.size(), 2u);
  EXPECT_TRUE(second->labels[0].ends_with(":2"));
  EXPECT_TRUE(second->labels[1].ends_with(":3"));
  EXPECT_EQ(downloaded(b, hash), bytes);
}

TEST_P(ServerBlobTest, ATamperedObjectIsRefused) {
  BlobServer server(fixture_, GetParam(), temp_.path());
  ServerLibrary a = library(server, account().join(), "A");
  ServerLibrary b = library(server, account().join(), "B");
  const std::string bytes = randomText(5000, 5);
  const std::string hash = addBlob(a, bytes);
  a.blobs->upload({hash});

  const fs::path stored = objectFile(server.objectsFolder(), objectIdOf(fixture_, account().accountId, hash));
  ASSERT_FALSE(stored.empty());
  {
    std::fstream file(stored, std::ios::in | std::ios::out | std::ios::binary);
    file.put(static_cast<char>(bytes[0] ^ 0x5a));
  }
  EXPECT_ANY_THROW(b.blobs->download(hash));
  EXPECT_FALSE(fs::exists(b.paths.root / std::string(kSyncDownloadsFolder) / hash));
}

// What a call threw: the service's status and code, or the message of anything else; "" when it
// threw nothing.
std::string thrownBy(const std::function<void()>& call) {
  try {
    call();
  } catch (const SyncHTTPError& error) {
    return std::to_string(error.status()) + " " + error.code();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "";
}

// The last lines of the log of a test's own server.
std::string logTail(const BlobServer& server, std::size_t lines = 40) {
  const std::string log = readTextFile(server.dataDir().parent_path() / "server.log");
  std::size_t start = log.size();
  for (std::size_t seen = 0; start > 0 && seen <= lines;)
    if (log[--start] == '\n') ++seen;
  return log.substr(start);
}

// The server is killed while a part is on its way, then while a commit runs, at random moments;
// it comes back and the upload goes on until it is done: what was committed reads back whole.
TEST_P(ServerBlobTest, AServerKilledMidPartOrMidCommitLosesNothing) {
  BlobServer server(fixture_, GetParam(), temp_.path());
  ServerLibrary a = library(server, account().join(), "A");
  ServerLibrary b = library(server, account().join(), "B");
  const unsigned seed = static_cast<unsigned>(std::random_device{}());
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);

  std::vector<std::pair<std::string, std::string>> blobs;
  for (int round = 0; round < 4; ++round) {
    const std::string bytes = randomText(2 * kPart + 1 + round, 100 + round);
    const std::string hash = addBlob(a, bytes);
    blobs.emplace_back(hash, bytes);
    // Even rounds die during part 2, odd ones after the last part, in the commit.
    std::thread killer;
    auto files = std::make_shared<HookedFiles>(server.blobOptions());
    const auto killSoon = [&] {
      const auto delay = std::chrono::microseconds(random() % 40'000);
      killer = std::thread([&server, delay] {
        std::this_thread::sleep_for(delay);
        server.process().kill9();
      });
    };
    if (round % 2 == 0) {
      files->beforeUpload = [&](const std::string& label) {
        if (label.ends_with(":2") && !killer.joinable()) killSoon();
      };
    } else {
      files->afterUpload = [&](const std::string& label) {
        if (label.ends_with(":3") && !killer.joinable()) killSoon();
      };
    }
    try {
      transferThrough(a, server, files)->upload({hash});
    } catch (const std::exception&) {
    }
    if (killer.joinable()) {
      killer.join();
    } else {
      // The attempt ended before its kill was due (a busy server answers 503): it is cut there.
      server.process().kill9();
    }
    server.process().restart();
    // A retry that throws is reported with the seed and where the kill landed.
    SCOPED_TRACE("round " + std::to_string(round) + ", the cut attempt began " +
                 std::to_string(files->labels.size()) + " PUTs");
    ASSERT_EQ(thrownBy([&] {
                transferThrough(a, server, std::make_shared<HookedFiles>(server.blobOptions()))
                    ->upload({hash});
              }),
              "")
        << logTail(server);
  }
  for (const auto& [hash, bytes] : blobs) {
    std::string got;
    EXPECT_EQ(thrownBy([&] { got = downloaded(b, hash); }), "") << hash << "\n" << logTail(server);
    EXPECT_EQ(got, bytes) << hash;
  }
}

// A PUT to a presigned URL the server handed out, with the headers it named.
HttpsResponse putPresigned(const BlobServer& server, const nlohmann::json& presigned,
                           const std::string& bytes) {
  const fs::path file = server.dataDir().parent_path() / "put";
  writeFileDurably(file, bytes);
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  HttpsRequest request;
  request.url = presigned.at("url");
  request.method = "PUT";
  for (const auto& [name, value] : presigned.at("headers").items())
    request.headers.push_back(name + ": " + value.get<std::string>());
  request.uploadFd = fd.get();
  request.uploadBytes = bytes.size();
  request.maxResponseBytes = 65536;
  return HttpsClient(server.blobOptions()).perform(request);
}

std::string refusal(const std::function<void()>& request) {
  const std::string thrown = thrownBy(request);
  return thrown.empty() ? "accepted" : thrown;
}

TEST_P(ServerBlobTest, TheRoutesRefuseWhatTheyMust) {
  BlobServer server(fixture_, GetParam(), temp_.path());
  ServerLibrary a = library(server, account().join(), "A");
  const auto send = [&](const char* path, const nlohmann::json& body) {
    return a.http->send(path, "POST", body.dump());
  };
  const auto put = [&](const nlohmann::json& presigned, const std::string& bytes) {
    return putPresigned(server, presigned, bytes);
  };
  const std::string small = randomText(100, 1);
  const std::string smallHash = SyncWire::contentHash(small);
  const std::string large = randomText(kPart + 1, 2);
  const std::string largeHash = SyncWire::contentHash(large);

  struct Case {
    const char* what;
    std::function<void()> request;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"no bytes", [&] { send("/v1/blobs/prepare", {{"hash", smallHash}, {"size", 0}}); },
       "400 invalid_size"},
      {"more than a blob may hold",
       [&] { send("/v1/blobs/prepare", {{"hash", smallHash}, {"size", SyncWire::maxBlobBytes + 1}}); },
       "400 invalid_size"},
      {"not a hash", [&] { send("/v1/blobs/prepare", {{"hash", "abc"}, {"size", 1}}); },
       "400 invalid_hash"},
      {"a part of a blob never prepared",
       [&] { send("/v1/blobs/part", {{"hash", largeHash}, {"partNumber", 1}}); },
       "404 blob_not_found"},
      {"a commit before any bytes",
       [&] {
         send("/v1/blobs/prepare", {{"hash", smallHash}, {"size", 100}});
         send("/v1/blobs/commit", {{"hash", smallHash}});
       },
       "409 blob_not_uploaded"},
      {"other bytes than prepared",
       [&] {
         const nlohmann::json prepared =
             send("/v1/blobs/prepare", {{"hash", smallHash}, {"size", 100}});
         EXPECT_EQ(put(prepared, randomText(100, 9)).status, 200);
         send("/v1/blobs/commit", {{"hash", smallHash}});
       },
       "409 blob_mismatch"},
      {"a part past the last",
       [&] {
         send("/v1/blobs/prepare", {{"hash", largeHash}, {"size", kPart + 1}});
         send("/v1/blobs/part", {{"hash", largeHash}, {"partNumber", 3}});
       },
       "400 invalid_part"},
      {"a commit naming a part that never arrived",
       [&] {
         const nlohmann::json one =
             send("/v1/blobs/part", {{"hash", largeHash}, {"partNumber", 1}});
         const HttpsResponse sent = put(one, large.substr(0, kPart));
         EXPECT_EQ(sent.status, 200);
         send("/v1/blobs/commit",
              {{"hash", largeHash},
               {"parts", {{{"partNumber", 1}, {"etag", *sent.header("ETag")}},
                          {{"partNumber", 2}, {"etag", "\"0123456789abcdef0123456789abcdef\""}}}}});
       },
       "409 multipart_incomplete"},
      {"a commit with fewer parts than the blob has",
       [&] { send("/v1/blobs/commit", {{"hash", largeHash}, {"parts", nlohmann::json::array()}}); },
       "409 multipart_incomplete"},
  };
  for (const Case& c : cases) EXPECT_EQ(refusal(c.request), c.expected) << c.what;
  if (keptInFolder(GetParam())) {
    // The server's own URLs take only the length they were signed for.
    const std::string bytes = randomText(50, 8);
    nlohmann::json prepared =
        send("/v1/blobs/prepare", {{"hash", SyncWire::contentHash(bytes)}, {"size", 50}});
    prepared["headers"]["Content-Length"] = "51";
    EXPECT_EQ(putPresigned(server, prepared, bytes + "x").status, 403);
  }

  // A device of another account does not get the blob.
  const std::string hash = addBlob(a, randomText(3000, 4));
  a.blobs->upload({hash});
  accounts_.push_back(std::make_unique<ServerAccount>(fixture_));
  ServerLibrary other(*accounts_.back(), accounts_.back()->join(), server.url(),
                      temp_.path() / "Other", server.serviceOptions(), server.blobHostSuffix(),
                      server.blobOptions());
  EXPECT_EQ(refusal([&] { other.http->send("/v1/blobs/download", "POST",
                                           nlohmann::json{{"hash", hash}}.dump()); }),
            "404 blob_not_found");
  EXPECT_EQ(downloaded(a, hash).size(), 3000u);
  if (!keptInFolder(GetParam())) {
    // The store's secret is in no output of the server.
    const std::string log = readTextFile(server.dataDir().parent_path() / "server.log");
    EXPECT_FALSE(log.empty());
    EXPECT_EQ(log.find(ObjectStoreFixture().ready.at("secretAccessKey").get<std::string>()),
              std::string::npos);
  }
}

// A URL handed out for a blob stays valid after its commit; a PUT of other bytes through it is
// refused by storage, and another device still gets the committed blob.
TEST_P(ServerBlobTest, ACommittedObjectIsNotReplacedThroughItsURL) {
  BlobServer server(fixture_, GetParam(), temp_.path());
  ServerLibrary a = library(server, account().join(), "A");
  ServerLibrary b = library(server, account().join(), "B");
  const std::string bytes = randomText(100, 21);
  const std::string hash = SyncWire::contentHash(bytes);
  const nlohmann::json prepared = a.http->send(
      "/v1/blobs/prepare", "POST", nlohmann::json{{"hash", hash}, {"size", 100}}.dump());
  ASSERT_EQ(putPresigned(server, prepared, bytes).status, 200);
  a.http->send("/v1/blobs/commit", "POST", nlohmann::json{{"hash", hash}}.dump());

  EXPECT_EQ(putPresigned(server, prepared, randomText(100, 22)).status, 412);
  EXPECT_EQ(downloaded(b, hash), bytes);

  // An object put before its answer was lost: the device's own PUT is refused by storage, and
  // its commit finds the bytes there.
  const std::string again = randomText(200, 23);
  const std::string againHash = addBlob(a, again);
  ASSERT_EQ(putPresigned(server,
                         a.http->send("/v1/blobs/prepare", "POST",
                                      nlohmann::json{{"hash", againHash}, {"size", 200}}.dump()),
                         again)
                .status,
            200);
  auto files = std::make_shared<HookedFiles>(server.blobOptions());
  transferThrough(a, server, files)->upload({againHash});
  ASSERT_EQ(files->headers.size(), 1u);
  if (!keptInFolder(GetParam())) {
    EXPECT_NE(std::find(files->headers[0].begin(), files->headers[0].end(), "If-None-Match: *"),
              files->headers[0].end());
  }
  EXPECT_EQ(downloaded(b, againHash), again);
}

// A commit cut short (the server killed) after the store joined the parts, before the row was
// committed: the store no longer knows the upload, and the commit sent again finds the object
// whole and commits it.
TEST_P(ServerBlobTest, ACommitCutShortAfterTheStoreJoinedThePartsGoesThroughAgain) {
  // The folder keeps an upload's parts until the sweep drops them: a second join is a join.
  if (keptInFolder(GetParam())) GTEST_SKIP();
  BlobServer server(fixture_, GetParam(), temp_.path());
  ServerLibrary a = library(server, account().join(), "A");
  ServerLibrary b = library(server, account().join(), "B");
  const std::string bytes = randomText(kPart + 1, 31);
  const std::string hash = SyncWire::contentHash(bytes);
  const nlohmann::json prepared = a.http->send(
      "/v1/blobs/prepare", "POST", nlohmann::json{{"hash", hash}, {"size", kPart + 1}}.dump());
  nlohmann::json parts = nlohmann::json::array();
  for (int number = 1; number <= 2; ++number) {
    const nlohmann::json part = a.http->send(
        "/v1/blobs/part", "POST", nlohmann::json{{"hash", hash}, {"partNumber", number}}.dump());
    const HttpsResponse sent =
        putPresigned(server, part, bytes.substr((number - 1) * kPart, kPart));
    ASSERT_EQ(sent.status, 200);
    parts.push_back({{"partNumber", number}, {"etag", *sent.header("ETag")}});
  }
  std::vector<std::string> etags;
  for (const nlohmann::json& part : parts) etags.push_back(part.at("etag"));
  ASSERT_TRUE(server.store()->completeUpload(
      blobObjectKey(account().accountId, objectIdOf(fixture_, account().accountId, hash)),
      prepared.at("uploadId"), etags));

  EXPECT_EQ(refusal([&] {
              a.http->send("/v1/blobs/commit", "POST",
                           nlohmann::json{{"hash", hash}, {"parts", parts}}.dump());
            }),
            "accepted");
  EXPECT_EQ(downloaded(b, hash), bytes);
}

TEST_P(ServerBlobTest, TheSweepRemovesWhatIsLeftBehindButNeverANamedBlob) {
  BlobServer server(fixture_, GetParam(), temp_.path(), {"--blob-grace-seconds", "1"});
  ServerLibrary a = library(server, account().join(), "A");
  const std::string& accountId = account().accountId;
  // Named: an attachment of a note that went to the server.
  const Note note = a.store.createNote("Named", Timestamp(std::chrono::seconds(1)));
  const std::string name =
      AttachmentStore(a.paths, a.db).addData(randomText(4000, 11), "named.bin", note.id);
  a.store.commitText(note.id, "Named\n\n![](" + name + ")", *a.store.revision(note.id),
                     Timestamp(std::chrono::seconds(2)), false);
  a.runUntilDone();
  // Committed but named by nothing.
  const std::string unnamed = addBlob(a, randomText(3000, 12));
  a.blobs->upload({unnamed});
  // Prepared in parts, one part sent, never committed.
  const std::string large = randomText(kPart + 1, 13);
  const std::string abandoned = SyncWire::contentHash(large);
  const nlohmann::json prepared = a.http->send(
      "/v1/blobs/prepare", "POST", nlohmann::json{{"hash", abandoned}, {"size", kPart + 1}}.dump());
  const nlohmann::json part = a.http->send(
      "/v1/blobs/part", "POST", nlohmann::json{{"hash", abandoned}, {"partNumber", 1}}.dump());
  EXPECT_EQ(putPresigned(server, part, large.substr(0, kPart)).status, 200);
  const fs::path parts =
      server.dataDir() / "blobs" / "uploads" / prepared.at("uploadId").get<std::string>();
  if (keptInFolder(GetParam())) {
    ASSERT_TRUE(fs::exists(parts / "1"));
  }

  PgConnection connection(fixture_.database());
  const auto hashes = [&] {
    std::vector<std::string> out;
    PgResult r = connection.exec(
        "SELECT hash FROM blob WHERE account_id = $1 ORDER BY hash", {accountId});
    for (int i = 0; i < r.rows(); ++i) out.push_back(r.text(i, 0));
    return out;
  };
  std::vector<std::string> named;
  for (const std::string& hash : hashes())
    if (hash != unnamed && hash != abandoned) named.push_back(hash);
  ASSERT_FALSE(named.empty());
  const std::string unnamedKey = blobObjectKey(accountId, objectIdOf(fixture_, accountId, unnamed));

  // What a write cut short by a killed server left in the folder, and one under way now.
  const fs::path objects = server.dataDir() / "blobs" / "objects" / accountId;
  if (keptInFolder(GetParam())) writeFileDurably(objects / ".cut-short.tmp-1", "partial");
  std::this_thread::sleep_for(1500ms);
  if (keptInFolder(GetParam())) writeFileDurably(objects / ".under-way.tmp-2", "partial");
  std::unique_ptr<BlobStore> store = server.store();
  BlobService service{*store, 1000, std::nullopt};
  PgPool pool(fixture_.database(), 1);
  sweepBlobs(pool, service, nowMilliseconds());

  EXPECT_EQ(hashes(), named);
  for (const std::string& hash : named) {
    const std::optional<StoredObject> kept =
        store->read(blobObjectKey(accountId, objectIdOf(fixture_, accountId, hash)));
    ASSERT_TRUE(kept.has_value()) << hash;
    EXPECT_EQ(kept->sha256, hash);
  }
  EXPECT_FALSE(store->read(unnamedKey).has_value());
  if (keptInFolder(GetParam())) {
    EXPECT_FALSE(fs::exists(parts));
    EXPECT_FALSE(fs::exists(objects / ".cut-short.tmp-1"));
    EXPECT_TRUE(fs::exists(objects / ".under-way.tmp-2"));
  }
  EXPECT_EQ(connection
                .exec("SELECT count(*) FROM blob_garbage WHERE object_key LIKE $1",
                      {accountId + "/%"})
                .integer(0, 0),
            0);
  // The named attachment still reaches another library.
  ServerLibrary b = library(server, account().join(), "B");
  b.runUntilDone();
  EXPECT_EQ(b.count("SELECT COUNT(*) FROM attachment WHERE deletedAt IS NULL"), 1);
}

TEST_P(ServerBlobTest, AnAccountsQuotaRefusesWhatWouldPassIt) {
  BlobServer server(fixture_, GetParam(), temp_.path(), {"--account-quota-bytes", "10000"});
  ServerLibrary a = library(server, account().join(), "A");
  const std::string first = addBlob(a, randomText(6000, 21));
  a.blobs->upload({first});
  const std::string second = addBlob(a, randomText(6000, 22));
  EXPECT_EQ(refusal([&] { a.blobs->upload({second}); }), "507 quota_exceeded");
  // What the account keeps already is not counted twice, and what fits still goes.
  EXPECT_EQ(a.http->send("/v1/blobs/prepare", "POST",
                         nlohmann::json{{"hash", first}, {"size", 6000}}.dump())["ready"],
            true);
  const std::string third = addBlob(a, randomText(4000, 23));
  EXPECT_NO_THROW(a.blobs->upload({third}));
}

INSTANTIATE_TEST_SUITE_P(Backends, ServerBlobTest,
                         ::testing::Values(Backend::folder, Backend::ownAddress, Backend::s3Path,
                                           Backend::s3VirtualHost),
                         backendName);

}  // namespace
}  // namespace kivo::test
