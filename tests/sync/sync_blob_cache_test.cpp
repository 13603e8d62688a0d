#include <gtest/gtest.h>
#include <sys/stat.h>

#include "attachments/attachment_files.h"
#include "crypto/digest.h"
#include "foundation/base64.h"
#include "sync/sync_attachment_preparer.h"
#include "sync/sync_blob_files.h"
#include "sync/sync_outbox_fixture.h"
#include "sync/sync_payloads.h"
#include "sync/sync_queue_error.h"
#include "test_support/file_bytes.h"
#include "test_support/temp_dir.h"

namespace kivo {
namespace {

namespace fs = std::filesystem;
using test::kindOf;
using PE = SyncProtocolError::Kind;
using QE = SyncQueueError::Kind;

constexpr const char* kUUID = "0190f1e2-aaaa-7bbb-8ccc-0123456789ab";
const std::string kHash(64, 'a');

TEST(SyncBlobPathTest, AcceptsTheTwoCacheFoldersInOneNormalForm) {
  const std::string made = std::string("SyncBlobs/") + kUUID + ".mch";
  for (const std::string& path :
       {made, "/" + made, "/home/x/Library/" + made,
        std::string("SyncBlobs/0190F1E2-AAAA-7BBB-8CCC-0123456789AB.mch")})
    EXPECT_EQ(syncBlobFileURL(path).size(), made.size()) << path;
  EXPECT_EQ(syncBlobFileURL("/a/b/" + made), made);
  EXPECT_EQ(syncBlobFileURL("SyncDownloads/" + kHash), "SyncDownloads/" + kHash);

  const std::vector<std::pair<std::string, PE>> refused{
      {"/" + std::string("SyncBlobs"), PE::invalidPayload},
      {"SyncBlobs//" + std::string(kUUID) + ".mch", PE::invalidPayload},
      {made + "/", PE::invalidPayload},
      {"SyncBlobs/../" + std::string(kUUID) + ".mch", PE::invalidPayload},
      {"./" + made, PE::invalidPayload},
      {"SyncBlobs/" + std::string(kUUID) + ".MCH", PE::invalidPayload},
      {"SyncBlobs/photo.mch", PE::invalidPayload},
      {"Attachments/" + std::string(kUUID) + ".mch", PE::invalidPayload},
      {"SyncBlobs\\" + std::string(kUUID) + ".mch", PE::invalidPayload},
      {"SyncDownloads/" + kHash + ".bin", PE::invalidHash},
      {"SyncDownloads/" + std::string(64, 'A'), PE::invalidHash},
  };
  for (const auto& [path, kind] : refused)
    EXPECT_EQ(kindOf<SyncProtocolError>([&] { syncBlobFileURL(path); }), kind) << path;
}

class SyncBlobFileTest : public ::testing::Test {
 protected:
  SyncBlobFileTest() : root_(temp_.path() / "Library") {
    fs::create_directories(root_ / "SyncDownloads");
    content_ = std::string(70'000, 'b');
    hash_ = sha256Hex(content_);
    test::putBytes(root_ / "SyncDownloads" / hash_, content_);
    path_ = "SyncDownloads/" + hash_;
  }
  std::int64_t size() const { return static_cast<std::int64_t>(content_.size()); }

  test::TempDir temp_;
  fs::path root_;
  std::string content_, hash_, path_;
};

TEST_F(SyncBlobFileTest, VerifiesOnlyTheFileThatIsThere) {
  const SyncVerifiedBlob blob = openVerifiedBlobFile(root_, path_, hash_, size());
  EXPECT_EQ(blob.relativePath, path_);
  EXPECT_EQ(blob.url, fs::canonical(root_) / path_);
  EXPECT_TRUE(blobFileIsPresent(path_, root_, hash_, size()));

  // One byte short is refused before a byte is hashed: a stopped token would be seen at the
  // first piece.
  std::stop_source stopped;
  stopped.request_stop();
  EXPECT_EQ(kindOf<SyncProtocolError>([&] {
              openVerifiedBlobFile(root_, path_, hash_, size() - 1, stopped.get_token());
            }),
            PE::invalidPayload);
  EXPECT_THROW(openVerifiedBlobFile(root_, path_, hash_, size(), stopped.get_token()), Cancelled);
  EXPECT_EQ(kindOf<SyncProtocolError>(
                [&] { openVerifiedBlobFile(root_, "SyncDownloads/" + kHash, hash_, size()); }),
            PE::invalidPayload);

  // The presence check does not read: a damaged file of the right size is present.
  test::putBytes(root_ / "SyncDownloads" / hash_, std::string(content_.size(), 'c'));
  EXPECT_TRUE(blobFileIsPresent(path_, root_, hash_, size()));
  EXPECT_FALSE(blobFileIsPresent(path_, root_, hash_, size() + 1));
  EXPECT_FALSE(blobFileIsPresent(path_, root_, "nothex", size()));
  EXPECT_EQ(kindOf<SyncProtocolError>([&] { openVerifiedBlobFile(root_, path_, hash_, size()); }),
            PE::invalidPayload);

  // A link in place of the file, or of the folder, is never followed.
  test::putBytes(temp_.path() / "outside", content_);
  fs::remove(root_ / "SyncDownloads" / hash_);
  fs::create_symlink(temp_.path() / "outside", root_ / "SyncDownloads" / hash_);
  EXPECT_EQ(kindOf<SyncQueueError>([&] { openVerifiedBlobFile(root_, path_, hash_, size()); }),
            QE::snapshotUnavailable);
  EXPECT_FALSE(blobFileIsPresent(path_, root_, hash_, size()));
  fs::remove_all(root_ / "SyncDownloads");
  fs::create_directories(temp_.path() / "elsewhere");
  test::putBytes(temp_.path() / "elsewhere" / hash_, content_);
  fs::create_directory_symlink(temp_.path() / "elsewhere", root_ / "SyncDownloads");
  EXPECT_EQ(kindOf<SyncQueueError>([&] { openVerifiedBlobFile(root_, path_, hash_, size()); }),
            QE::snapshotUnavailable);
  EXPECT_EQ(kindOf<SyncProtocolError>([&] {
              SyncAttachmentPreparer::cacheBlobFile(temp_.path() / "outside", root_, hash_, size());
            }),
            PE::invalidPayload);
}

TEST_F(SyncBlobFileTest, TakesADownloadInUnderItsHashAndKeepsADamagedOne) {
  fs::remove_all(root_ / "SyncDownloads");
  const fs::path source = temp_.path() / "download";
  test::putBytes(source, content_);

  const SyncVerifiedBlob blob = SyncAttachmentPreparer::cacheBlobFile(source, root_, hash_, size());
  EXPECT_EQ(blob.relativePath, path_);
  EXPECT_EQ(test::bytesOf(root_ / path_), content_);
  EXPECT_TRUE(fs::exists(root_ / "SyncDownloads" / "CACHEDIR.TAG"));

  // A copy that does not match leaves nothing behind.
  const std::string other = sha256Hex("other");
  EXPECT_EQ(kindOf<SyncProtocolError>(
                [&] { SyncAttachmentPreparer::cacheBlobFile(source, root_, other, size()); }),
            PE::invalidPayload);
  for (const auto& entry : fs::directory_iterator(root_ / "SyncDownloads"))
    EXPECT_NE(entry.path().extension(), ".partial");
  EXPECT_FALSE(fs::exists(root_ / "SyncDownloads" / other));
  EXPECT_EQ(kindOf<SyncProtocolError>(
                [&] { SyncAttachmentPreparer::cacheBlobFile(source, root_, "ABC", size()); }),
            PE::invalidHash);

  // A damaged file already there fails and is not replaced.
  test::putBytes(root_ / path_, std::string(content_.size(), 'z'));
  EXPECT_EQ(kindOf<SyncProtocolError>(
                [&] { SyncAttachmentPreparer::cacheBlobFile(source, root_, hash_, size()); }),
            PE::invalidPayload);
  EXPECT_EQ(test::bytesOf(root_ / path_), std::string(content_.size(), 'z'));
}

TEST(SyncAttachmentFileTest, OpensOnlyARegularFileInTheNotesFolder) {
  test::TempDir temp;
  const AppPaths paths{temp.path()};
  fs::create_directories(paths.attachmentsURL() / "n1");
  test::putBytes(paths.attachmentsURL() / "n1" / "a.png", "png");
  EXPECT_GE(openAttachmentFile(paths, "n1", "a.png").get(), 0);
  EXPECT_EQ(kindOf<SyncProtocolError>([&] { openAttachmentFile(paths, "n.1", "a.png"); }),
            PE::invalidIdentifier);
  EXPECT_THROW(openAttachmentFile(paths, "n1", ".."), AttachmentFiles::FileError);
  fs::create_symlink(paths.attachmentsURL() / "n1" / "a.png", paths.attachmentsURL() / "n1" / "l");
  fs::create_directory(paths.attachmentsURL() / "n1" / "d");
  fs::create_directory_symlink(paths.attachmentsURL() / "n1", paths.attachmentsURL() / "n2");
  for (const auto& [note, name] : std::vector<std::pair<std::string, std::string>>{
           {"n1", "l"}, {"n1", "d"}, {"n1", "missing"}, {"n2", "a.png"}, {"n3", "a.png"}})
    EXPECT_EQ(kindOf<SyncQueueError>([&] { openAttachmentFile(paths, note, name); }),
              QE::snapshotUnavailable)
        << note << "/" << name;
}

SyncAttachmentPayload validAttachment() {
  SyncAttachmentPayload p;
  p.id = "a1";
  p.noteId = "n1";
  p.filename = "photo.png";
  p.blobHash = std::string(64, 'b');
  p.fileHash = std::string(64, 'f');
  p.cipherBytes = SyncWire::maxBlobBytes;
  p.fileBytes = SyncWire::maxBlobBytes - 1;
  p.uti = "public.png";
  return p;
}

TEST(SyncAttachmentPayloadTest, ValidationFollowsTheRulesInOrder) {
  EXPECT_NO_THROW(SyncAttachmentPayload::validate(validAttachment()));
  SyncAttachmentPayload locked = validAttachment();
  locked.isLocked = true;
  locked.filename = "a1.mch";
  locked.uti.reset();
  EXPECT_NO_THROW(SyncAttachmentPayload::validate(locked));

  struct Case {
    const char* name;
    std::function<void(SyncAttachmentPayload&)> change;
    PE kind;
  };
  const std::vector<Case> cases{
      {"version",
       [](auto& p) {
         p.version = 2;
         p.id = "a.1";
       },
       PE::unsupportedVersion},
      {"id", [](auto& p) { p.id = "a.1"; }, PE::invalidIdentifier},
      {"note", [](auto& p) { p.noteId = ""; }, PE::invalidIdentifier},
      {"hidden name", [](auto& p) { p.filename = ".photo"; }, PE::invalidPayload},
      {"empty blob",
       [](auto& p) {
         p.cipherBytes = 0;
         p.fileBytes = -1;
       },
       PE::invalidPayload},
      {"huge blob", [](auto& p) { p.cipherBytes = SyncWire::maxBlobBytes + 1; },
       PE::invalidPayload},
      {"file as large as blob", [](auto& p) { p.fileBytes = p.cipherBytes; }, PE::invalidPayload},
      {"negative file", [](auto& p) { p.fileBytes = -1; }, PE::invalidPayload},
      {"upper-case hash", [](auto& p) { p.blobHash[3] = 'B'; }, PE::invalidPayload},
      {"short hash", [](auto& p) { p.fileHash.pop_back(); }, PE::invalidPayload},
      {"locked with details",
       [](auto& p) {
         p.isLocked = true;
         p.filename = "a1.mch";
       },
       PE::invalidPayload},
      {"locked readable name",
       [](auto& p) {
         p.isLocked = true;
         p.uti.reset();
       },
       PE::invalidPayload},
  };
  for (const Case& c : cases) {
    SyncAttachmentPayload p = validAttachment();
    c.change(p);
    EXPECT_EQ(kindOf<SyncProtocolError>([&] { SyncAttachmentPayload::validate(p); }), c.kind)
        << c.name;
  }
  SyncAttachmentPayload badName = validAttachment();
  badName.filename = "a/b";
  EXPECT_THROW(SyncAttachmentPayload::validate(badName), AttachmentFiles::FileError);

  // Absent details are left out: eleven keys.
  SyncAttachmentPayload bare = validAttachment();
  bare.uti.reset();
  EXPECT_EQ(toJSON(bare).size(), 11u);
  nlohmann::json extra = toJSON(bare);
  extra["later"] = true;
  EXPECT_EQ(syncPayloadFromJSON<SyncAttachmentPayload>(extra), bare);
  extra.erase("createdAt");
  EXPECT_THROW(syncPayloadFromJSON<SyncAttachmentPayload>(extra), SyncDecodingError);
}

SyncNotePayload validNote() {
  SyncNotePayload p;
  p.id = "n1";
  p.title = "T";
  p.location = "notes";
  p.attachmentIds = {"a1", "a2"};
  p.attachmentNames = std::map<std::string, std::string>{{"a1", "photo.png"}, {"a2", "b.pdf"}};
  return p;
}

TEST(SyncNotePayloadRulesTest, NamesSnapshotsAndConflictsAreChecked) {
  EXPECT_NO_THROW(SyncNotePayload::validate(validNote()));
  SyncAttachmentPayload snapshot = validAttachment();
  struct Case {
    const char* name;
    std::function<void(SyncNotePayload&)> change;
    std::optional<PE> kind;  // nullopt: valid
  };
  const std::vector<Case> cases{
      {"version first",
       [](auto& p) {
         p.version = 2;
         p.id = "x.y";
       },
       PE::unsupportedVersion},
      {"500,000 units", [](auto& p) { p.text = std::string(500'000, 'x'); }, std::nullopt},
      {"two units each",
       [](auto& p) {
         p.text = "";
         for (int i = 0; i < 250'001; ++i) p.text += "\xF0\x9F\x98\x80";
       },
       PE::invalidPayload},
      {"10,000 tags", [](auto& p) { p.directTags.assign(10'000, "t"); }, std::nullopt},
      {"10,001 pins", [](auto& p) { p.pinnedTags.assign(10'001, "t"); }, PE::invalidPayload},
      {"largest date", [](auto& p) { p.createdAt = SyncWire::maxSafeInteger; }, std::nullopt},
      {"smallest date", [](auto& p) { p.trashedAt = -SyncWire::maxSafeInteger; }, std::nullopt},
      {"date beyond", [](auto& p) { p.createdAt = SyncWire::maxSafeInteger + 1; },
       PE::invalidPayload},
      {"attachment id",
       [](auto& p) {
         p.attachmentIds = {"a.1"};
         p.attachmentNames.reset();
       },
       PE::invalidIdentifier},
      {"missing name", [](auto& p) { p.attachmentNames->erase("a2"); }, PE::invalidPayload},
      {"extra name", [](auto& p) { (*p.attachmentNames)["a3"] = "c"; }, PE::invalidPayload},
      {"names by case", [](auto& p) { (*p.attachmentNames)["a2"] = "PHOTO.png"; },
       PE::invalidPayload},
      {"names by composition",
       [](auto& p) {
         (*p.attachmentNames)["a1"] = "caf\xC3\xA9";
         (*p.attachmentNames)["a2"] = "cafe\xCC\x81";
       },
       PE::invalidPayload},
      {"no names", [](auto& p) { p.attachmentNames.reset(); }, std::nullopt},
      {"none at all",
       [](auto& p) {
         p.attachmentIds.clear();
         p.attachmentNames->clear();
       },
       std::nullopt},
      {"locked readable name", [](auto& p) { p.isLocked = true; }, PE::invalidPayload},
      {"locked names",
       [](auto& p) {
         p.isLocked = true;
         p.attachmentNames = std::map<std::string, std::string>{{"a1", "a1.mch"}, {"a2", "a2.mch"}};
       },
       std::nullopt},
      {"snapshot",
       [=](auto& p) {
         p.attachmentSnapshots = {{{"a1", snapshot}}};
       },
       std::nullopt},
      {"snapshot of no attachment",
       [=](auto& p) {
         SyncAttachmentPayload s = snapshot;
         s.id = "a9";
         p.attachmentSnapshots = {{{"a9", s}}};
       },
       PE::invalidPayload},
      {"snapshot under another name",
       [=](auto& p) {
         SyncAttachmentPayload s = snapshot;
         s.filename = "other.png";
         p.attachmentSnapshots = {{{"a1", s}}};
       },
       PE::invalidPayload},
      {"snapshot without names",
       [=](auto& p) {
         p.attachmentNames.reset();
         p.attachmentSnapshots = {{{"a1", snapshot}}};
       },
       PE::invalidPayload},
      {"snapshot of another note",
       [=](auto& p) {
         SyncAttachmentPayload s = snapshot;
         s.noteId = "n2";
         p.attachmentSnapshots = {{{"a1", s}}};
       },
       PE::invalidPayload},
      {"conflict",
       [](auto& p) {
         p.conflict = SyncConflictInfo{"n0", "m-1", 3};
       },
       std::nullopt},
      {"conflict ids",
       [](auto& p) {
         p.conflict = SyncConflictInfo{"n0", "m 1", 3};
       },
       PE::invalidIdentifier},
  };
  for (const Case& c : cases) {
    SyncNotePayload p = validNote();
    c.change(p);
    if (c.kind)
      EXPECT_EQ(kindOf<SyncProtocolError>([&] { SyncNotePayload::validate(p); }), *c.kind)
          << c.name;
    else
      EXPECT_NO_THROW(SyncNotePayload::validate(p)) << c.name;
  }
}

TEST(SyncNotePayloadRulesTest, FromNoteSortsItsListsAndHidesALockedText) {
  Note note;
  note.id = "n1";
  note.text = "secret";
  note.title = "T";
  note.createdAt = Timestamp(std::chrono::microseconds(1'500));  // 1.5 ms rounds away from zero
  note.modifiedAt = Timestamp(std::chrono::milliseconds(7));
  note.isLocked = true;
  note.encryptedPayload = Bytes{'M', 'N', 'C', '1'};
  // "é" spelled decomposed sorts as the composed letter, after "f" and before "z".
  const SyncNotePayload p = SyncNotePayload::fromNote(
      note, {"z", "e\xCC\x81", "f", "B"}, {"b", "a"}, {"a2", "a10", "a1"}, std::nullopt);
  EXPECT_EQ(p.text, "");
  EXPECT_EQ(p.encryptedPayload, "MNC1");
  EXPECT_EQ(p.createdAt, 2);
  EXPECT_EQ(p.modifiedAt, 7);
  EXPECT_EQ(p.directTags, (std::vector<std::string>{"B", "f", "z", "e\xCC\x81"}));
  EXPECT_EQ(p.pinnedTags, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(p.attachmentIds, (std::vector<std::string>{"a1", "a10", "a2"}));
  EXPECT_FALSE(p.attachmentNames);
  EXPECT_FALSE(p.trashedAt);

  nlohmann::json withNull = toJSON(p);
  withNull["trashedAt"] = nullptr;
  EXPECT_EQ(syncPayloadFromJSON<SyncNotePayload>(withNull), p);
  EXPECT_FALSE(toJSON(syncPayloadFromJSON<SyncNotePayload>(withNull)).contains("trashedAt"));
  withNull["location"] = "elsewhere";
  EXPECT_THROW(syncPayloadFromJSON<SyncNotePayload>(withNull), SyncDecodingError);
}

TEST(SyncEntityPayloadTest, ReadersRulesAndVersions) {
  EXPECT_EQ(kindOf<SyncProtocolError>([] {
              SyncSettingPayload::validate({2, "hideMarkdown", "true"});
            }),
            PE::invalidPayload);
  EXPECT_EQ(kindOf<SyncProtocolError>([] {
              SyncTagPreferencePayload::validate({2, "work", {}, false, {}});
            }),
            PE::unsupportedVersion);
  EXPECT_NO_THROW(SyncSettingPayload::validate({1, "startNoteTemplate", "\"\""}));
  EXPECT_EQ(kindOf<SyncProtocolError>([] {
              SyncSettingPayload::validate({1, "startNoteTemplate", "\"a b\""});
            }),
            PE::invalidIdentifier);

  const std::vector<std::pair<SyncExternalRefPayload, bool>> refs{
      {{1, std::string(1'024, 's'), "x", {}, {}, {}, {}, {}, {}}, true},
      {{1, std::string(1'025, 's'), "x", {}, {}, {}, {}, {}, {}}, false},
      {{1, "bear", std::string(4'096, 'x'), {}, {}, {}, {}, {}, {}}, true},
      {{1, "bear", "", {}, {}, {}, {}, {}, {}}, false},
      {{2, "bear", "x", {}, {}, {}, {}, {}, {}}, false},
  };
  for (const auto& [ref, valid] : refs) {
    if (valid)
      EXPECT_NO_THROW(SyncExternalRefPayload::validate(ref));
    else
      EXPECT_EQ(kindOf<SyncProtocolError>([&] { SyncExternalRefPayload::validate(ref); }),
                PE::invalidPayload);
  }
  SyncExternalRefPayload badNote{1, "bear", "x", "n 1", {}, {}, {}, {}, {}};
  EXPECT_EQ(kindOf<SyncProtocolError>([&] { SyncExternalRefPayload::validate(badNote); }),
            PE::invalidIdentifier);

  auto envelope = [](std::int64_t iterations, std::size_t salt, std::size_t wrapped,
                     const char* kdf) {
    nlohmann::json e{{"version", 1},
                     {"kdf", kdf},
                     {"salt", base64Encode(std::string(salt, 's'))},
                     {"iterations", iterations},
                     {"wrappedVaultKey", base64Encode(std::string(wrapped, 'w'))}};
    return SyncLockEnvelopePayload{1, e.dump()};
  };
  EXPECT_NO_THROW(SyncLockEnvelopePayload::validate(envelope(100'000, 16, 60, "pbkdf2-sha256")));
  EXPECT_NO_THROW(SyncLockEnvelopePayload::validate(envelope(10'000'000, 16, 60, "pbkdf2-sha256")));
  for (const auto& bad :
       {envelope(99'999, 16, 60, "pbkdf2-sha256"), envelope(100'000, 15, 60, "pbkdf2-sha256"),
        envelope(100'000, 16, 59, "pbkdf2-sha256"), envelope(100'000, 16, 60, "scrypt")})
    EXPECT_EQ(kindOf<SyncProtocolError>([&] { SyncLockEnvelopePayload::validate(bad); }),
              PE::invalidPayload);
  SyncLockEnvelopePayload lock = envelope(100'000, 16, 60, "pbkdf2-sha256");
  EXPECT_EQ(syncPayloadFromJSON<SyncLockEnvelopePayload>(toJSON(lock)), lock);
}

}  // namespace
}  // namespace kivo
