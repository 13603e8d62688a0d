// Applying 100 pulled attachments of 1 MiB each to the notes of a library: each blob fetched
// from object storage (here a folder behind the blob transport), hashed, taken into the
// download cache, decrypted into staging inside one write per attachment with its row, then
// installed; against fetching the same blobs through the same transport and decrypting each with
// the chunked cipher into a file, sampled alternately in one run
// (--benchmark_filter=SyncAttachmentApply). The ratio says what the attachment road costs on
// top of the download and the decryption it cannot avoid.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench_store.h"
#include "crypto/chunked_cipher.h"
#include "crypto/digest.h"
#include "crypto/note_cipher.h"
#include "paired_samples.h"
#include "store/note_rows.h"
#include "sync/sync_blob_transfer.h"
#include "sync/sync_payload_reader.h"
#include "sync/sync_payloads.h"
#include "syncapply/sync_materializer.h"
#include "test_support/temp_dir.h"

namespace {

using namespace kivo;
namespace fs = std::filesystem;

constexpr std::size_t kAttachments = 100;
constexpr std::size_t kFileBytes = 1'048'576;
constexpr const char* kAccount = "bench-account";

// The uploaded blobs, by hash, copied out as a download does.
class FolderBlobs final : public SyncBlobTransport {
 public:
  explicit FolderBlobs(fs::path downloads) : downloads_(std::move(downloads)) {
    fs::create_directories(downloads_);
  }
  void upload(const std::vector<std::string>&, std::stop_token) override {}
  fs::path download(const std::string& hash, std::stop_token) override {
    const fs::path copy = downloads_ / (hash + ".part");
    fs::copy_file(stored.at(hash), copy, fs::copy_options::overwrite_existing);
    return copy;
  }
  std::map<std::string, fs::path> stored;

 private:
  fs::path downloads_;
};

struct Upload {
  std::vector<SyncEntity> entities;
  std::vector<SyncAttachmentPayload> payloads;
};

Upload uploadFiles(const fs::path& folder, FolderBlobs& blobs, const SymmetricKey& key) {
  Upload upload;
  std::mt19937_64 random(7);
  for (std::size_t i = 0; i < kAttachments; ++i) {
    std::string content(kFileBytes, '\0');
    for (char& byte : content) byte = static_cast<char>(random());
    const std::string id = "attachment-" + std::to_string(i);
    const fs::path cipher = folder / (id + ".blob");
    ChunkedCipher::encryptData(content, cipher, key,
                               SyncWire::associatedData(kAccount, SyncEntityType::attachment, id));
    std::ifstream in(cipher, std::ios::binary);
    const std::string sealed((std::istreambuf_iterator<char>(in)), {});
    SyncAttachmentPayload p;
    p.id = id;
    p.noteId = "note-" + std::to_string(i);
    p.filename = "photo.jpg";
    p.blobHash = hexDigest(sha256(sealed));
    p.cipherBytes = static_cast<std::int64_t>(sealed.size());
    p.fileBytes = static_cast<std::int64_t>(content.size());
    p.fileHash = hexDigest(sha256(content));
    p.createdAt = p.updatedAt = 1'700'000'000'000;
    blobs.stored[p.blobHash] = cipher;
    const std::string box =
        NoteCipher::seal(makeSyncJSONEncoder().encode(toJSON(p)), key,
                         SyncWire::associatedData(kAccount, SyncEntityType::attachment, id));
    const auto sequence = static_cast<std::int64_t>(i + 1);
    upload.entities.push_back(
        {SyncMutation::make("m-" + std::to_string(i), SyncEntityType::attachment, id, 0, false,
                            SyncWire::base64URLEncode(box), std::nullopt, {p.blobHash}),
         1, sequence, 1'700'000'000'000});
    upload.payloads.push_back(p);
  }
  return upload;
}

void BM_SyncAttachmentApplyHundredMebibytes(benchmark::State& state) {
  const SymmetricKey key = SymmetricKey::random();
  const test::TempDir uploads;
  auto blobs = std::make_shared<FolderBlobs>(uploads.path() / "downloads");
  const Upload upload = uploadFiles(uploads.path(), *blobs, key);

  std::vector<double> path, limit;
  std::size_t applied = 0;
  bool pathFirst = true;
  for (auto _ : state) {
    for (int sample = 0; sample < bench::sampleCount(); ++sample) {
      const auto apply = [&] {
        bench::BenchStore library("kivo-sync-attachment-apply-bench");
        const AppDatabase& db = library.store().db();
        db.write([&](Connection& c) {
          c.execute("UPDATE sync_control SET accountId=?,applying=1 WHERE id=1", kAccount);
          // Each note links its photo; the pulled attachments make the rows.
          for (const SyncAttachmentPayload& p : upload.payloads)
            NoteRows::insertNote(c, p.noteId, "# Photo\n![](photo.jpg)\n", Timestamp{},
                                 std::nullopt);
          c.execute("DELETE FROM attachment");
          c.execute("UPDATE sync_control SET applying=0 WHERE id=1");
        });
        const SyncMaterializer materializer(db, library.store().paths(),
                                            SyncPayloadReader(kAccount, key, blobs));
        path.push_back(bench::millisecondsOf([&] {
          applied = 0;
          for (const SyncEntity& entity : upload.entities)
            applied += materializer.apply(entity) == SyncApplyResult::applied;
        }));
      };
      const auto decrypt = [&] {
        const test::TempDir out;
        limit.push_back(bench::millisecondsOf([&] {
          for (const SyncAttachmentPayload& p : upload.payloads) {
            const fs::path blob = blobs->download(p.blobHash, {});
            ChunkedCipher::decryptFile(
                blob, key, SyncWire::associatedData(kAccount, SyncEntityType::attachment, p.id),
                out.path() / p.id);
          }
        }));
      };
      bench::alternately(pathFirst, apply, decrypt);
    }
  }
  if (applied != kAttachments) state.SkipWithError("not every attachment was applied");
  bench::report(state, path, limit, applied);
}
BENCHMARK(BM_SyncAttachmentApplyHundredMebibytes)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
