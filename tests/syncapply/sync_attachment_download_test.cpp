// Pulled attachments fetched from object storage behind the local sync service: installed once
// the blob is downloaded and verified, and refused, with the old file kept, when the stored
// object was altered.
#include <gtest/gtest.h>

#include <filesystem>

#include "crypto/chunked_cipher.h"
#include "crypto/digest.h"
#include "store/note_rows.h"
#include "sync/sync_blob_fixture.h"
#include "syncapply/apply_fixture.h"
#include "test_support/db_test_support.h"

namespace kivo {
namespace {

namespace fs = std::filesystem;
using test::BlobLibrary;
using test::SyncTestService;

// Sends one attachment from an uploading library to a receiving one through the shared service. A
// test gets a payload from upload(), which leaves the sealed blob on the service, wraps it with
// entity(), and hands the result to materializer_.apply(), which fetches the blob through the
// receiving library's transfer. Both ends use the vault key of remote_ and the same account name,
// so what one seals the other can open. The outcome is then read from the receiving library's
// files and database.
class SyncAttachmentDownloadTest : public ::testing::Test {
 protected:
  SyncAttachmentDownloadTest() {
    clock_.setWallTime(
        std::chrono::time_point_cast<Timestamp::duration>(std::chrono::system_clock::now()));
    library_.db.write([&](Connection& c) {
      c.execute("UPDATE sync_control SET accountId=?,applying=1 WHERE id=1",
                std::string(test::kApplyAccount));
      NoteRows::insertNote(c, "n-1", "# Trip\n![](photo.png)\n", Timestamp{}, std::nullopt);
      // Clears the table after the note is inserted, so the attachment row the tests read later
      // can only come from apply().
      c.execute("DELETE FROM attachment");
      c.execute("UPDATE sync_control SET applying=0 WHERE id=1");
    });
  }

  // The other device's upload of `content` as the file of a-1: its payload.
  SyncAttachmentPayload upload(const std::string& content) {
    const fs::path cipher = uploader_.paths.root / "blob";
    // The associated data ties the ciphertext to the account, the entity type and the id a-1, so
    // the payload below has to carry that same id.
    ChunkedCipher::encryptData(
        content, cipher, remote_.vaultKey(),
        SyncWire::associatedData(test::kApplyAccount, SyncEntityType::attachment, "a-1"));
    const std::string sealed = *fileText(cipher);
    // The sealed bytes are already in memory, and removing the file leaves the path free for the
    // next upload() in the same test.
    fs::remove(cipher);
    const std::string hash = uploader_.addDataBlob(sealed);
    uploader_.transfer->upload({hash});
    SyncAttachmentPayload p;
    p.id = "a-1";
    p.noteId = "n-1";
    p.filename = "photo.png";
    p.blobHash = hash;
    // Two sizes and two hashes travel together: blobHash and cipherBytes describe the sealed blob,
    // fileHash and fileBytes the plain content. For "a photo of the harbour", fileBytes is 22.
    p.cipherBytes = static_cast<std::int64_t>(sealed.size());
    p.fileBytes = static_cast<std::int64_t>(content.size());
    p.fileHash = hexDigest(sha256(content));
    p.createdAt = p.updatedAt = 1'700'000'000'000;
    return p;
  }
  // Seals the payload JSON under the payload's own id and bases the mutation on the revision
  // before, so entity(next, 2) is an edit of revision 1. The blob hash is listed in the mutation
  // as well as inside the sealed payload.
  SyncEntity entity(const SyncAttachmentPayload& p, std::int64_t revision) const {
    const std::string sealed = NoteCipher::seal(
        makeSyncJSONEncoder().encode(toJSON(p)), remote_.vaultKey(),
        SyncWire::associatedData(test::kApplyAccount, SyncEntityType::attachment, p.id));
    return {SyncMutation::make("m-remote", SyncEntityType::attachment, p.id, revision - 1, false,
                               SyncWire::base64URLEncode(sealed), std::nullopt, {p.blobHash}),
            revision, revision, 1'700'000'000'000};
  }
  // A missing file gives nullopt and an empty one gives "", so a comparison with expected text can
  // tell the two apart.
  static std::optional<std::string> fileText(const fs::path& path) {
    if (!fs::is_regular_file(path)) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }
  std::optional<std::string> installed() const {
    return fileText(library_.paths.attachmentsURL() / "n-1" / "photo.png");
  }

  // Members are built in the order declared, and later ones use earlier ones: the libraries need
  // the service, device and clock, and the materializer needs library_ and the key in remote_.
  SyncTestService service_;
  SyncTestService::Device device_ = service_.newDevice();
  ManualClock clock_;
  BlobLibrary uploader_{service_, device_, clock_};
  BlobLibrary library_{service_, device_, clock_};
  test::RemoteDevice remote_{SymmetricKey::random()};
  // library_ keeps ownership of the transfer, so the shared_ptr gets a deleter that does nothing;
  // a normal one would delete the object twice. The materializer is declared last and so is
  // destroyed before the library it points into.
  SyncMaterializer materializer_{
      library_.db, library_.paths,
      SyncPayloadReader(
          test::kApplyAccount, remote_.vaultKey(),
          std::shared_ptr<SyncBlobTransport>(library_.transfer.get(), [](SyncBlobTransport*) {}))};
};

TEST_F(SyncAttachmentDownloadTest, ADownloadedBlobIsVerifiedCachedAndInstalled) {
  const SyncAttachmentPayload p = upload("a photo of the harbour");
  ASSERT_EQ(materializer_.apply(entity(p, 1)), SyncApplyResult::applied);
  EXPECT_EQ(installed(), "a photo of the harbour");
  // The blob stays in the download cache under its hash, recorded as present and uploaded.
  EXPECT_TRUE(fs::is_regular_file(library_.paths.root / "SyncDownloads" / p.blobHash));
  // The recorded path is relative to the library's root.
  EXPECT_EQ(test::scalar<std::string>(
                library_.db, "SELECT localPath FROM sync_blob_state WHERE hash=?", p.blobHash),
            "SyncDownloads/" + p.blobHash);
  // The attachment row holds the hash of the plain content, not the blob hash that names the
  // cached file.
  EXPECT_EQ(test::scalar<std::string>(library_.db, "SELECT sha256 FROM attachment WHERE id='a-1'"),
            p.fileHash);
}

TEST_F(SyncAttachmentDownloadTest, ATamperedBlobIsRefusedAndTheNoteKeepsItsFile) {
  // Installs revision 1 first, so that there is an old file, row and shadow for the refused update
  // to leave alone.
  ASSERT_EQ(materializer_.apply(entity(upload("the first photo"), 1)), SyncApplyResult::applied);
  const SyncAttachmentPayload next = upload("the second photo");
  // The blob has to be altered after its upload and before apply(), because apply() is what
  // downloads it.
  service_.control("POST", "/test/tamper",
                   {{"accountId", device_.accountId}, {"hash", next.blobHash}});

  EXPECT_THROW(materializer_.apply(entity(next, 2)), SyncProtocolError);
  EXPECT_EQ(installed(), "the first photo");
  // The shadow stays at revision 1, so the refused revision 2 is not recorded as applied.
  EXPECT_EQ(test::scalar<std::int64_t>(library_.db,
                                       "SELECT serverRevision FROM sync_shadow WHERE "
                                       "entityId='a-1'"),
            1);
  EXPECT_EQ(test::scalar<std::string>(library_.db, "SELECT sha256 FROM attachment WHERE id='a-1'"),
            hexDigest(sha256("the first photo")));
  // The altered bytes must not stay in the cache under the expected hash, where a later attempt
  // could take them for the finished download.
  EXPECT_FALSE(fs::exists(library_.paths.root / "SyncDownloads" / next.blobHash));
}

}  // namespace
}  // namespace kivo
