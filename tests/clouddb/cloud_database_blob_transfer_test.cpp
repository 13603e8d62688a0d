#include "clouddb/cloud_database_blob_transfer.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "cloud_blob_fixture.h"
#include "clouddb/cloud_error_policy.h"
#include "clouddb/cloud_record_codec.h"
#include "clouddb/cloud_sync_state.h"
#include "crypto/digest.h"
#include "foundation/error.h"
#include "scripted_cloud_gateway.h"
#include "syncwire/sync_wire.h"
#include "test_support/child_process.h"
#include "test_support/temp_dir.h"

namespace kivo {

inline void PrintTo(const CloudBlobError& error, std::ostream* out) { *out << error.what(); }

namespace {

using test::TempDir;

namespace fs = std::filesystem;
using test::cloud::BlobLibrary;
using test::cloud::kMiB;

std::vector<std::string> partNames(const std::string& hash, std::int64_t partMiB, int count) {
  std::vector<std::string> names;
  for (int i = 0; i < count; ++i)
    names.push_back("b." + hash + "." + std::to_string(partMiB) + "." + std::to_string(i));
  return names;
}

// The blob-zone records of one blob in the cloud folder, by name.
std::map<std::string, test::cloud::ListedRecord> blobRecords(const fs::path& cloud,
                                                             const std::string& hash) {
  std::map<std::string, test::cloud::ListedRecord> found;
  for (const auto& record : test::cloud::listedRecords(cloud))
    if (record.zone == "KivoNotesBlobs" && record.name.starts_with("b." + hash + "."))
      found.emplace(record.name, record);
  return found;
}

template <class E, class F>
E errorOf(F&& work) {
  try {
    work();
  } catch (const E& error) {
    return error;
  }
  throw std::runtime_error("the expected error did not come");
}

struct BlobWorld : ::testing::Test {
  TempDir dir;
  fs::path cloud = dir.path() / "Cloud";
  fs::path rootA = dir.path() / "A";
  fs::path rootB = dir.path() / "B";
};

TEST(CloudDatabaseBlobTransferSizes, PartSizesAreWholeMebibytesOfAtLeastOne) {
  struct Case {
    std::int64_t setting;
    std::int64_t used;
  } cases[] = {{0, kMiB},
               {-5, kMiB},
               {1'048'575, kMiB},
               {kMiB + kMiB / 2, kMiB},
               {33'554'437, 33'554'432},
               {4 * kMiB, 4 * kMiB}};
  for (const auto& c : cases)
    EXPECT_EQ(CloudDatabaseBlobTransfer::effectivePartBytes(c.setting), c.used) << c.setting;
}

TEST_F(BlobWorld, BlobSizesOutsideTheLimitsAreRefusedBeforeAnyFileIsRead) {
  BlobLibrary a(rootA, cloud, 32 * kMiB);
  const std::string largest(64, 'c');
  const std::string tooLarge(64, 'd');
  a.db.write([&](Connection& c) {
    c.execute("INSERT INTO sync_blob_state(hash,localPath,byteSize) VALUES(?,?,?)", largest,
              "SyncBlobs/none.mch", std::int64_t{263'192'576});
    c.execute("INSERT INTO sync_blob_state(hash,localPath,byteSize) VALUES(?,?,?)", tooLarge,
              "SyncBlobs/none.mch", std::int64_t{263'192'577});
  });
  // The largest blob cuts into 8 parts of 32 MiB: proven parts make its upload done at once.
  std::vector<CloudBlobPartRow> rows;
  for (int i = 0; i < 8; ++i)
    rows.push_back({largest, i, 8, 32 * kMiB, 263'192'576, std::string(64, '0'),
                    CloudBlobPartRow::State::verified, Timestamp::clock::now()});
  a.transfer->worker().parts.replace(largest, rows, a.generation);
  a.transfer->upload({largest});

  EXPECT_EQ(errorOf<CloudBlobError>([&] { a.transfer->upload({tooLarge}); }),
            CloudBlobError::sizeOutOfRange(263'192'577));
  EXPECT_EQ(errorOf<CloudBlobError>([&] { a.transfer->download(tooLarge); }),
            CloudBlobError::sizeOutOfRange(263'192'577));

  // With 1 MiB parts, 8 MiB and one byte needs nine.
  auto small = a.makeTransfer(kMiB);
  a.db.write([&](Connection& c) {
    c.execute("UPDATE sync_blob_state SET byteSize=8388609 WHERE hash=?", tooLarge);
  });
  EXPECT_EQ(errorOf<CloudBlobError>([&] { small->upload({tooLarge}); }),
            CloudBlobError::tooManyParts(9));
  // A malformed hash starts nothing.
  EXPECT_THROW(small->upload({largest, "ABC"}), SyncProtocolError);
}

TEST_F(BlobWorld, AnAttachmentTravelsInVerifiedPartsAndArrivesByteIdentical) {
  BlobLibrary a(rootA, cloud);
  const std::string bytes = test::cloud::randomBytes(5 * kMiB, 7);
  const std::string hash = a.addBlob(bytes);
  a.transfer->upload({hash, hash});

  std::vector<std::string> names;
  for (const auto& [name, record] : blobRecords(cloud, hash)) names.push_back(name);
  EXPECT_EQ(names, partNames(hash, 1, 5));
  const auto rows = a.transfer->worker().parts.parts(hash);
  ASSERT_EQ(rows.size(), 5u);
  for (const auto& row : rows) {
    EXPECT_EQ(row.state, CloudBlobPartRow::State::verified);
    EXPECT_TRUE(row.verifiedAt);
    EXPECT_EQ(row.partSha256, sha256Hex(bytes.substr(row.part * kMiB, kMiB)));
  }
  EXPECT_EQ(test::cloud::entriesOf(a.blobs()), std::vector<std::string>{"CACHEDIR.TAG"});

  // Proven parts make a second upload ask nothing of the cloud.
  const auto before = blobRecords(cloud, hash);
  a.transfer->upload({hash});
  EXPECT_EQ(a.transfer->diagnostics()->uploaded().size(), 5u);

  BlobLibrary b(rootB, cloud);
  const fs::path downloaded = b.transfer->download(hash);
  EXPECT_EQ(downloaded, rootB / "SyncDownloads" / hash);
  EXPECT_EQ(test::cloud::fileBytes(downloaded), bytes);
  EXPECT_EQ(std::system(("cmp -s '" + downloaded.string() + "' '" + (rootA / "SyncBlobs").string() +
                         "'/*.mch")
                            .c_str()),
            0);
  EXPECT_EQ(test::cloud::entriesOf(b.blobs()), std::vector<std::string>{"CACHEDIR.TAG"});
  // The finished download is found on disk: no part is fetched again.
  EXPECT_EQ(b.transfer->download(hash), downloaded);
  EXPECT_EQ(b.transfer->diagnostics()->downloaded().size(), 5u);
}

TEST_F(BlobWorld, TooLittleFreeSpaceSendsNothing) {
  BlobLibrary a(rootA, cloud, kMiB, nullptr, [] { return 2 * kMiB - 1; });
  const std::string hash = a.addBlob(test::cloud::randomBytes(3 * kMiB, 3));
  EXPECT_EQ(errorOf<CloudBlobError>([&] { a.transfer->upload({hash}); }),
            CloudBlobError::insufficientDiskSpace(2 * kMiB, 2 * kMiB - 1));
  EXPECT_TRUE(blobRecords(cloud, hash).empty());
}

// Uploads the blob `args[2]` of the library at `args[0]` over the cloud `args[1]`, killed at the
// third part saved.
KIVO_CHILD_ROUTINE(blobUploadUntilKilled) {
  auto crash = std::make_shared<CrashPoint>();
  crash->arm("blob.afterPartSaved", 2, CrashPoint::Mode::kill);
  BlobLibrary library(args.at(0), args.at(1), kMiB, crash);
  library.transfer->upload({args.at(2)});
  return 0;
}

TEST_F(BlobWorld, AnUploadKilledAfterAPartResumesWithOnlyTheMissingParts) {
  std::string hash;
  const std::string bytes = test::cloud::randomBytes(5 * kMiB, 11);
  {
    BlobLibrary a(rootA, cloud);
    hash = a.addBlob(bytes);
  }
  auto child =
      test::ChildProcess::start("blobUploadUntilKilled", {rootA.string(), cloud.string(), hash});
  const int status = child.wait();
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  ASSERT_EQ(WTERMSIG(status), SIGKILL);

  const auto before = blobRecords(cloud, hash);
  ASSERT_EQ(before.size(), 3u);
  std::int64_t last = 0;
  for (const auto& record : test::cloud::listedRecords(cloud))
    last = std::max(last, record.sequence);

  BlobLibrary a(rootA, cloud);
  a.transfer->upload({hash});
  const auto after = blobRecords(cloud, hash);
  int added = 0;
  for (const auto& [name, record] : after) added += record.sequence > last ? 1 : 0;
  EXPECT_EQ(added, 2);
  EXPECT_EQ(after.size(), 5u);
  for (const auto& [name, record] : before) EXPECT_EQ(after.at(name).tag, record.tag) << name;
  EXPECT_EQ(a.transfer->diagnostics()->uploaded(),
            (std::vector<std::string>{partNames(hash, 1, 5)[3], partNames(hash, 1, 5)[4]}));
  // The slice the killed run left behind goes with the prune of the next day.
  a.transfer->prune(Timestamp::clock::now() + std::chrono::hours(25), 86'400);
  EXPECT_EQ(test::cloud::entriesOf(a.blobs()), std::vector<std::string>{"CACHEDIR.TAG"});

  BlobLibrary b(rootB, cloud);
  EXPECT_EQ(test::cloud::fileBytes(b.transfer->download(hash)), bytes);
}

// A part replaced together with the hash its record gives for it passes the part's own check:
// only the whole blob's hash tells it is not the blob asked for.
TEST_F(BlobWorld, APartRewrittenWithItsOwnHashIsRefusedByTheWholeBlobsHash) {
  BlobLibrary a(rootA, cloud);
  const std::string hash = a.addBlob(test::cloud::randomBytes(3 * kMiB, 13));
  a.transfer->upload({hash});
  const std::string name = partNames(hash, 1, 3)[1];
  auto found = a.gateway->fetchRecords({name}, std::nullopt);
  ASSERT_EQ(found.size(), 1u);
  CloudRecord record = found.at(name);
  const std::string other = test::cloud::randomBytes(kMiB, 14);
  const fs::path file = dir.path() / "other-part";
  test::cloud::writeBytes(file, other);
  record.fields["asset"] = CloudValue::asset(file);
  record.fields["partSha256"] = CloudValue::string(sha256Hex(other));
  a.gateway->save({CloudSave{"rewrite-part", a.generation, record}});

  BlobLibrary b(rootB, cloud);
  const auto error = errorOf<CloudPolicyError>([&] { b.transfer->download(hash); });
  EXPECT_EQ(error, CloudPolicyError::of(CloudPolicyError::Kind::corruptAttachment));
  const auto fetched = b.transfer->diagnostics()->downloaded();
  EXPECT_EQ(std::count(fetched.begin(), fetched.end(), name), 2) << "both attempts took it";
  EXPECT_EQ(test::cloud::entriesOf(b.blobs()), std::vector<std::string>{"CACHEDIR.TAG"});
  EXPECT_EQ(test::cloud::entriesOf(rootB / "SyncDownloads"),
            std::vector<std::string>{"CACHEDIR.TAG"});
}

TEST_F(BlobWorld, ATamperedPartIsRefusedTwiceAndTheAttachmentReportedUnreadable) {
  BlobLibrary a(rootA, cloud);
  const std::string hash = a.addBlob(test::cloud::randomBytes(5 * kMiB, 5));
  a.transfer->upload({hash});
  ASSERT_EQ(test::cloud::runTool(cloud, "tamper " + partNames(hash, 1, 5)[2] + " asset"), 0);

  BlobLibrary b(rootB, cloud);
  b.transfer->worker().parts.record({hash, 0, 5, kMiB, 5 * kMiB, std::string(64, '0'),
                                     CloudBlobPartRow::State::uploaded, std::nullopt},
                                    b.generation);
  const auto error = errorOf<CloudPolicyError>([&] { b.transfer->download(hash); });
  EXPECT_EQ(error, CloudPolicyError::of(CloudPolicyError::Kind::corruptAttachment));
  // Two attempts, each reaching the tampered part.
  const auto fetched = b.transfer->diagnostics()->downloaded();
  EXPECT_EQ(std::count(fetched.begin(), fetched.end(), partNames(hash, 1, 5)[2]), 2);
  EXPECT_EQ(test::cloud::entriesOf(b.blobs()), std::vector<std::string>{"CACHEDIR.TAG"});
  EXPECT_EQ(test::cloud::entriesOf(rootB / "SyncDownloads"),
            std::vector<std::string>{"CACHEDIR.TAG"});
  EXPECT_TRUE(test::cloud::entriesOf(rootB / "Attachments").empty());
  EXPECT_TRUE(b.transfer->worker().parts.parts(hash).empty());
  CloudErrorPolicy policy;
  EXPECT_EQ(policy.decide(error).state, CloudSyncState::itemsUnreadable(1));
  // The blob stays unreadable for the session until a download of it verifies.
  EXPECT_EQ(b.transfer->diagnostics()->unreadable(), std::vector<std::string>{hash});
  ASSERT_EQ(test::cloud::runTool(cloud, "tamper " + partNames(hash, 1, 5)[2] + " asset"), 0);
  b.transfer->download(hash);
  EXPECT_TRUE(b.transfer->diagnostics()->unreadable().empty());
}

TEST_F(BlobWorld, ACorruptPartMetByAnUploadIsNeverOverwritten) {
  BlobLibrary a(rootA, cloud);
  const std::string bytes = test::cloud::randomBytes(5 * kMiB, 9);
  const std::string hash = a.addBlob(bytes);
  a.transfer->upload({hash});
  const std::string damaged = partNames(hash, 1, 5)[2];
  ASSERT_EQ(test::cloud::runTool(cloud, "tamper " + damaged + " partSha256"), 0);
  const auto tampered = blobRecords(cloud, hash).at(damaged);

  // A new session without the proof looks the parts up and falls back to 2 MiB parts.
  a.transfer->worker().parts.remove(hash, a.generation);
  auto again = a.makeTransfer(kMiB);
  again->upload({hash});
  EXPECT_EQ(again->diagnostics()->corrupt(), std::vector<std::string>{damaged});
  EXPECT_EQ(again->diagnostics()->uploaded(), partNames(hash, 2, 3));
  EXPECT_EQ(blobRecords(cloud, hash).at(damaged).tag, tampered.tag);
  for (const auto& row : a.transfer->worker().parts.parts(hash)) EXPECT_EQ(row.partBytes, 2 * kMiB);

  // A download finds the 1 MiB copy incomplete in its headers and uses the 2 MiB one.
  BlobLibrary b(rootB, cloud);
  EXPECT_EQ(test::cloud::fileBytes(b.transfer->download(hash)), bytes);
}

TEST_F(BlobWorld, ADownloadCutOffMidPartResumesWithTheFirstPartNotWhole) {
  BlobLibrary a(rootA, cloud);
  const std::string bytes = test::cloud::randomBytes(5 * kMiB, 13);
  const std::string hash = a.addBlob(bytes);
  a.transfer->upload({hash});

  BlobLibrary b(rootB, cloud);
  b.crash->arm("blob.afterDownloadedPart", 2);
  EXPECT_THROW(b.transfer->download(hash), CrashInjected);
  const fs::path assembly = b.transfer->worker().cache.blobURL(hash, kMiB);
  ASSERT_EQ(fs::file_size(assembly), static_cast<std::uintmax_t>(3 * kMiB));
  fs::resize_file(assembly, 2 * kMiB + kMiB / 2);

  auto resumed = b.makeTransfer(kMiB);
  EXPECT_EQ(test::cloud::fileBytes(resumed->download(hash)), bytes);
  const auto names = partNames(hash, 1, 5);
  EXPECT_EQ(resumed->diagnostics()->downloaded(),
            (std::vector<std::string>{names[2], names[3], names[4]}));
  EXPECT_FALSE(fs::exists(assembly));
}

TEST(CloudDatabaseBlobTransferAssets, OnlyAPinnedCopyOfTheGatewayIsEverMoved) {
  TempDir dir;
  BlobLibrary library(dir.path() / "L", dir.path() / "Cloud");
  test::ScriptedCloudGateway gateway(CloudAccountState::of(CloudAccountState::Kind::available));
  auto transfer = std::make_unique<CloudDatabaseBlobTransfer>(CloudDatabaseBlobTransfer::Options{
      .database = library.db,
      .paths = library.paths,
      .gateway = gateway,
      .store = library.store,
      .fence = *library.fence,
      .keyReadiness = {},
      .partBytes = 32 * kMiB,
      .timing = {},
      .crash = nullptr,
      .clock = {},
      .freeBytes = {},
      .diagnostics = nullptr,
      .assetFolder = {},
  });
  const std::string bytes = "one small part";
  const std::string hash = sha256Hex(bytes);
  const fs::path victim = dir.path() / "victim";
  test::cloud::writeBytes(victim, bytes);
  CloudBlobPartHeader header{hash, 0, 1, 32 * kMiB, 14, hash, victim};
  gateway.putRecord(CloudRecordCodec::encodeBlobPart(header));

  struct Case {
    const char* what;
    std::optional<fs::path> asset;
  } cases[] = {{"outside the pins", victim}, {"no asset at all", std::nullopt}};
  for (const auto& c : cases) {
    CloudRecord record = CloudRecordCodec::encodeBlobPart(header);
    if (c.asset) {
      record.fields["asset"] = CloudValue::asset(*c.asset);
    } else {
      record.fields.erase("asset");
    }
    gateway.putRecord(record);
    EXPECT_EQ(errorOf<CloudSyncError>([&] { transfer->download(hash); }),
              CloudSyncError::failed("assetNotAvailable"))
        << c.what;
    EXPECT_EQ(test::cloud::fileBytes(victim), bytes) << c.what;
  }
}

TEST_F(BlobWorld, ThreeUploadsShareTwoSlotsAndStopCancelsTheOneWaiting) {
  std::mutex mutex;
  std::condition_variable changed;
  int entered = 0;
  bool released = false;
  BlobLibrary a(rootA, cloud, kMiB, nullptr, {}, [&] {
    std::unique_lock lock(mutex);
    ++entered;
    changed.notify_all();
    changed.wait(lock, [&] { return released; });
  });
  std::vector<std::string> hashes;
  for (unsigned i = 0; i < 3; ++i)
    hashes.push_back(a.addBlob(test::cloud::randomBytes(kMiB, 20 + i)));

  std::vector<std::future<void>> uploads;
  for (const auto& hash : hashes)
    uploads.push_back(std::async(std::launch::async, [&, hash] { a.transfer->upload({hash}); }));
  ASSERT_TRUE(test::cloud::waitFor([&] {
    std::lock_guard lock(mutex);
    return entered == 2 && a.transfer->waitingForSlot() == 1;
  }));

  auto stopping = std::async(std::launch::async, [&] { a.transfer->stop(); });
  // Closed: a new call fails at once.
  ASSERT_TRUE(test::cloud::waitFor([&] {
    try {
      a.transfer->upload({});
      return false;
    } catch (const Cancelled&) {
      return true;
    }
  }));
  {
    std::lock_guard lock(mutex);
    released = true;
    changed.notify_all();
  }
  stopping.get();
  for (auto& upload : uploads) EXPECT_THROW(upload.get(), Cancelled);
  EXPECT_THROW(a.transfer->download(hashes[0]), Cancelled);
  a.transfer->prune(Timestamp::clock::now() + std::chrono::hours(25), 86'400);
  EXPECT_EQ(test::cloud::entriesOf(a.blobs()), std::vector<std::string>{"CACHEDIR.TAG"});
}

}  // namespace
}  // namespace kivo
