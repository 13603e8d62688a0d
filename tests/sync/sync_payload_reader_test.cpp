// The reader of pulled entities over a blob transport that hands out files of a test's making:
// tombstones, the checks of each payload after it opens, out-of-line payloads refused from
// their file before a byte is read, and attachment blobs decrypted to a destination that does
// not survive a failed check.
#include "sync/sync_payload_reader.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "crypto/chunked_cipher.h"
#include "crypto/crypto_error.h"
#include "crypto/note_cipher.h"
#include "db/store_error.h"
#include "syncwire/sync_deletion_proof.h"
#include "test_support/error_of.h"
#include "test_support/temp_dir.h"

namespace kivo {
namespace {

namespace fs = std::filesystem;
using test::kindOf;
constexpr const char* kAccount = "acct-1";

// Files by hash, as a transfer would have put them in "SyncDownloads".
class FileBlobs final : public SyncBlobTransport {
 public:
  void upload(const std::vector<std::string>&, std::stop_token) override {}
  fs::path download(const std::string& hash, std::stop_token) override {
    ++downloads;
    return files.at(hash);
  }
  std::map<std::string, fs::path> files;
  int downloads = 0;
};

void writeBytes(const fs::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

class SyncPayloadReaderTest : public ::testing::Test {
 protected:
  SyncPayloadReaderTest()
      : key_(std::string(32, '\x2a')),
        blobs_(std::make_shared<FileBlobs>()),
        reader_(kAccount, key_, blobs_) {}

  static SyncNotePayload note(const std::string& id) {
    SyncNotePayload p;
    p.id = id;
    p.title = "T";
    p.location = "notes";
    p.directTags = {"work/plans"};
    return p;
  }

  std::string seal(SyncEntityType type, const std::string& id, const std::string& plaintext) {
    return NoteCipher::seal(plaintext, key_, SyncWire::associatedData(kAccount, type, id));
  }

  SyncEntity inlineEntity(SyncEntityType type, const std::string& id, const nlohmann::json& payload,
                          std::vector<std::string> blobRefs = {}) {
    const std::string sealed = seal(type, id, makeSyncJSONEncoder().encode(payload));
    return {SyncMutation::make("m-1", type, id, 0, false, SyncWire::base64URLEncode(sealed),
                               std::nullopt, std::move(blobRefs)),
            1, 1, 0};
  }

  // An entity whose sealed payload is the blob `bytes`, kept as a file (or as `file` itself).
  SyncEntity blobEntity(const std::string& id, const std::string& bytes,
                        std::optional<fs::path> file = std::nullopt) {
    const std::string hash = SyncWire::contentHash(bytes);
    const fs::path path = temp_.path() / hash;
    writeBytes(path, bytes);
    blobs_->files[hash] = file.value_or(path);
    return {
        SyncMutation::make("m-2", SyncEntityType::note, id, 0, false, std::nullopt, hash, {hash}),
        1, 1, 0};
  }

  SymmetricKey key_;
  std::shared_ptr<FileBlobs> blobs_;
  SyncPayloadReader reader_;
  test::TempDir temp_;
};

// A tombstone is deleted only when its proof opens for its entity and names its revision; no
// blob is downloaded either way.
TEST_F(SyncPayloadReaderTest, ATombstoneIsDeletedOnlyWithItsProof) {
  const auto proof = [&](SyncEntityType type, const std::string& id, std::int64_t parent,
                         const SymmetricKey& key) {
    return SyncDeletionProof::seal(kAccount, type, id, parent, key);
  };
  const auto tombstone = [](SyncEntityType type, std::optional<std::string> ciphertext) {
    return SyncEntity{
        SyncMutation::make("m-1", type, "e1", 4, true, std::move(ciphertext), std::nullopt, {}),
        5, 1, 0};
  };
  const SymmetricKey otherKey(std::string(32, '\x2b'));
  for (const SyncEntityType type :
       {SyncEntityType::note, SyncEntityType::attachment, SyncEntityType::keyBundle}) {
    SCOPED_TRACE(SyncWire::entityTypeName(type));
    EXPECT_EQ(reader_.read(tombstone(type, proof(type, "e1", 4, key_))),
              SyncRemoteValue{SyncRemoteValue::Deleted{}});
    // One that says the version it deletes was locked tells a note so.
    EXPECT_EQ(reader_.read(tombstone(
                  type, SyncDeletionProof::seal(kAccount, type, "e1", 4, key_, true))),
              SyncRemoteValue{SyncRemoteValue::Deleted{type == SyncEntityType::note}});
    EXPECT_EQ(test::kindOf<SyncProtocolError>([&] { reader_.read(tombstone(type, std::nullopt)); }),
              SyncProtocolError::Kind::invalidPayload);
    for (const std::string& moved :
         {proof(type, "e2", 4, key_), proof(SyncEntityType::setting, "e1", 4, key_),
          proof(type, "e1", 4, otherKey)})
      EXPECT_EQ(test::kindOf<CryptoError>([&] { reader_.read(tombstone(type, moved)); }),
                CryptoError::Kind::tampered);
    EXPECT_EQ(test::kindOf<SyncProtocolError>(
                  [&] { reader_.read(tombstone(type, proof(type, "e1", 3, key_))); }),
              SyncProtocolError::Kind::staleRevision);
    // A payload of the entity is no proof of its deletion.
    const std::string payload = SyncWire::base64URLEncode(seal(type, "e1", "{\"deleted\":true}"));
    EXPECT_EQ(test::kindOf<SyncProtocolError>([&] { reader_.read(tombstone(type, payload)); }),
              SyncProtocolError::Kind::invalidPayload);
    // Sealed for the entity and naming its revision, but not saying that it is deleted.
    for (const char* text : {R"({"deleted":false,"parentRevision":4})",
                             R"({"deleted":1,"parentRevision":4})",
                             R"({"kept":true,"parentRevision":4})",
                             R"({"deleted":true,"locked":false,"parentRevision":4})",
                             R"({"deleted":true,"locked":1,"parentRevision":4})",
                             R"({"deleted":true,"kept":true,"parentRevision":4})",
                             R"({"deleted":false,"locked":true,"parentRevision":4})"}) {
      const std::string notProof = SyncWire::base64URLEncode(seal(type, "e1", text));
      EXPECT_EQ(test::kindOf<SyncProtocolError>([&] { reader_.read(tombstone(type, notProof)); }),
                SyncProtocolError::Kind::invalidPayload)
          << text;
    }
    // A version this device already took is what it was when taken.
    EXPECT_EQ(reader_.readTaken(tombstone(type, std::nullopt)),
              SyncRemoteValue{SyncRemoteValue::Deleted{}});
  }
  EXPECT_EQ(blobs_->downloads, 0);
}

TEST_F(SyncPayloadReaderTest, ANoteIsCheckedAfterItOpens) {
  EXPECT_EQ(reader_.read(inlineEntity(SyncEntityType::note, "n1", toJSON(note("n1")))),
            SyncRemoteValue{note("n1")});

  SyncNotePayload withSnapshot = note("n1");
  SyncAttachmentPayload snapshot;
  snapshot.id = "a1";
  snapshot.noteId = "n1";
  snapshot.filename = "photo.png";
  snapshot.blobHash = std::string(64, 'b');
  snapshot.fileHash = std::string(64, 'f');
  snapshot.cipherBytes = 100;
  snapshot.fileBytes = 10;
  withSnapshot.attachmentIds = {"a1"};
  withSnapshot.attachmentNames = std::map<std::string, std::string>{{"a1", "photo.png"}};
  withSnapshot.attachmentSnapshots = std::map<std::string, SyncAttachmentPayload>{{"a1", snapshot}};
  EXPECT_NO_THROW(reader_.read(
      inlineEntity(SyncEntityType::note, "n1", toJSON(withSnapshot), {std::string(64, 'b')})));

  EXPECT_EQ(kindOf<SyncProtocolError>([&] {
              reader_.read(inlineEntity(SyncEntityType::note, "n2", toJSON(note("n1"))));
            }),
            SyncProtocolError::Kind::invalidPayload);
  EXPECT_EQ(kindOf<SyncProtocolError>([&] {
              reader_.read(inlineEntity(SyncEntityType::note, "n1", toJSON(withSnapshot),
                                        {std::string(64, 'c')}));
            }),
            SyncProtocolError::Kind::invalidPayload);
  SyncNotePayload badTag = note("n1");
  badTag.pinnedTags = {"   "};
  EXPECT_EQ(kindOf<StoreError>(
                [&] { reader_.read(inlineEntity(SyncEntityType::note, "n1", toJSON(badTag))); }),
            StoreError::Kind::invalidTag);
  // Sealed for another entity: the box does not open.
  const std::string sealed =
      seal(SyncEntityType::note, "n9", makeSyncJSONEncoder().encode(toJSON(note("n1"))));
  const SyncEntity foreign{SyncMutation::make("m-1", SyncEntityType::note, "n1", 0, false,
                                              SyncWire::base64URLEncode(sealed), std::nullopt, {}),
                           1, 1, 0};
  EXPECT_EQ(kindOf<CryptoError>([&] { reader_.read(foreign); }), CryptoError::Kind::tampered);
}

TEST_F(SyncPayloadReaderTest, AnOutOfLinePayloadIsRefusedFromItsFileBeforeAnyByteIsRead) {
  const std::string good =
      seal(SyncEntityType::note, "n1", makeSyncJSONEncoder().encode(toJSON(note("n1"))));
  EXPECT_EQ(reader_.read(blobEntity("n1", good)), SyncRemoteValue{note("n1")});

  // Bytes that would fail their hash if they were read: only the file's kind and size refuse.
  const fs::path smallFile = temp_.path() / "small";
  writeBytes(smallFile, "tiny");
  const fs::path link = temp_.path() / "link";
  fs::create_symlink(smallFile, link);
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<fs::path> file;
  };
  const Case cases[] = {
      {"one byte over 4 MiB", std::string(4'194'305, 'x'), std::nullopt},
      {"a link to a small file", "tiny-too", link},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(kindOf<SyncProtocolError>([&] { reader_.read(blobEntity("n1", c.bytes, c.file)); }),
              SyncProtocolError::Kind::responseTooLarge);
  }

  // A file whose digest is not the reference is never opened.
  SyncEntity swapped = blobEntity("n1", good);
  blobs_->files[*swapped.mutation.payloadRef] = smallFile;
  EXPECT_EQ(kindOf<SyncProtocolError>([&] { reader_.read(swapped); }),
            SyncProtocolError::Kind::invalidPayload);
}

class SyncAttachmentBlobTest : public SyncPayloadReaderTest {
 protected:
  // A cipher file of `plaintext` sealed for attachment "a1", and its payload.
  SyncAttachmentPayload sealedAttachment(const std::string& plaintext, bool locked) {
    const fs::path cipher = temp_.path() / ("cipher-" + std::to_string(++made_));
    ChunkedCipher::encryptData(
        plaintext, cipher, key_,
        SyncWire::associatedData(kAccount, SyncEntityType::attachment, "a1"));
    std::ifstream in(cipher, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    SyncAttachmentPayload p;
    p.id = "a1";
    p.noteId = "n1";
    p.filename = locked ? "a1.mch" : "photo.png";
    p.isLocked = locked;
    p.blobHash = SyncWire::contentHash(bytes);
    p.cipherBytes = static_cast<std::int64_t>(bytes.size());
    p.fileHash = SyncWire::contentHash(plaintext);
    p.fileBytes = static_cast<std::int64_t>(plaintext.size());
    blobs_->files[p.blobHash] = cipher;
    return p;
  }
  fs::path source(const SyncAttachmentPayload& payload) {
    return blobs_->files.at(payload.blobHash);
  }
  int made_ = 0;
  fs::path destination_ = temp_.path() / "plain";
};

TEST_F(SyncAttachmentBlobTest, ADownloadedBlobMustHaveTheDescribedHashAndSize) {
  SyncAttachmentPayload payload = sealedAttachment("picture bytes", false);
  EXPECT_EQ(reader_.downloadAttachmentBlob(payload), source(payload));
  payload.cipherBytes += 1;
  EXPECT_EQ(kindOf<SyncProtocolError>([&] { reader_.downloadAttachmentBlob(payload); }),
            SyncProtocolError::Kind::invalidPayload);
  EXPECT_TRUE(fs::exists(source(payload)));
}

TEST_F(SyncAttachmentBlobTest, AFailedOpenLeavesNoDestination) {
  const SyncAttachmentPayload plain = sealedAttachment("picture bytes", false);
  reader_.openAttachmentBlob(plain, source(plain), destination_);
  std::ifstream in(destination_, std::ios::binary);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), "picture bytes");
  fs::remove(destination_);

  // A locked attachment's plaintext must itself be a chunked file of the notes key.
  const std::string innerChunked = std::string(ChunkedCipher::magic) + std::string(100, 'z');
  const SyncAttachmentPayload locked = sealedAttachment(innerChunked, true);
  EXPECT_NO_THROW(reader_.openAttachmentBlob(locked, source(locked), destination_));
  fs::remove(destination_);

  struct Case {
    const char* name;
    SyncAttachmentPayload payload;
  };
  SyncAttachmentPayload wrongHash = sealedAttachment("picture bytes", false);
  wrongHash.fileHash = std::string(64, 'e');
  const Case cases[] = {
      {"locked without the magic", sealedAttachment("MCH0 and more", true)},
      {"locked and shorter than the magic", sealedAttachment("MCH", true)},
      {"another digest", wrongHash},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(kindOf<SyncProtocolError>(
                  [&] { reader_.openAttachmentBlob(c.payload, source(c.payload), destination_); }),
              SyncProtocolError::Kind::invalidPayload);
    EXPECT_FALSE(fs::exists(destination_));
  }
}

}  // namespace
}  // namespace kivo
