#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "cloudapply/cloud_apply_fixture.h"
#include "test_support/error_of.h"

namespace kivo {
namespace {

namespace fs = std::filesystem;
using test::notePayload;

std::string contentsOf(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Note "n-1" with the attachment "a-1" (photo.png) both sides agree on.
class CloudAttachmentApplyTest : public test::CloudApplyTest {
 protected:
  CloudAttachmentApplyTest() {
    SyncNotePayload p = notePayload("n-1", "# Trip\n![](photo.png)\n");
    p.attachmentIds = {"a-1"};
    p.attachmentNames = std::map<std::string, std::string>{{"a-1", "photo.png"}};
    base_ = download("a-1", "n-1", "photo.png", "picture bytes").payload;
    // Supplied by its own version, as a clean attachment both sides agree on.
    CloudApplyInput in = input("n-1", value(p), std::nullopt, 1);
    in.siblings = [this](SyncEntityType, const std::string&) -> std::optional<CloudSibling> {
      CloudSibling s;
      s.value = {base_};
      return s;
    };
    EXPECT_EQ(apply(in), CloudApplyOutcome::applied());
    EXPECT_EQ(dirtyRows("attachment", "a-1"), 0);
  }

  CloudApplyInput attachment(SyncRemoteValue v) {
    return test::entityInput(SyncEntityType::attachment, "a-1", std::move(v),
                             SyncRemoteValue{base_});
  }
  CloudApplyOutcome applyChecked(const CloudApplyInput& in) {
    const CloudApplyOutcome outcome = apply(in);
    EXPECT_EQ(scalar<std::int64_t>("SELECT applying FROM sync_control WHERE id=1"), 0);
    return outcome;
  }
  // The file changed here and is not published yet.
  void changeLocally(const std::string& content) {
    std::ofstream(photo(), std::ios::binary | std::ios::trunc) << content;
    exec("INSERT OR REPLACE INTO sync_dirty(entityType,localId) VALUES('attachment','a-1')");
  }
  fs::path photo() const { return paths_.attachmentsURL() / "n-1" / "photo.png"; }
  std::int64_t conflictNotes() {
    return count("SELECT COUNT(*) FROM note WHERE title='Attachment conflict'");
  }

  SyncAttachmentPayload base_;
};

TEST_F(CloudAttachmentApplyTest, InstalledFromItsOwnVersion) {
  ASSERT_EQ(contentsOf(photo()), "picture bytes");
  const auto changed = download("a-1", "n-1", "photo.png", "sharper picture").payload;
  EXPECT_EQ(applyChecked(attachment({changed})), CloudApplyOutcome::applied());
  EXPECT_EQ(contentsOf(photo()), "sharper picture");
  EXPECT_EQ(scalar<std::string>("SELECT sha256 FROM attachment WHERE id='a-1'"), changed.fileHash);
  EXPECT_EQ(scalar<std::string>("SELECT ocrState FROM attachment WHERE id='a-1'"), "pending");
  EXPECT_EQ(count("SELECT COUNT(*) FROM staging_batch"), 0);
  ASSERT_EQ(coordinator_->scopes.size(), 2u);
  EXPECT_EQ(coordinator_->scopes[1], SyncCommitScope::note("n-1"));
}

TEST_F(CloudAttachmentApplyTest, RemoteDeletionSpareAnUnpublishedChange) {
  for (const bool dirty : {true, false}) {
    SCOPED_TRACE(dirty ? "dirty" : "clean");
    exec("UPDATE attachment SET deletedAt=NULL");
    exec("DELETE FROM sync_dirty");
    if (dirty) changeLocally("edited here");
    EXPECT_EQ(applyChecked(attachment(deleted())), CloudApplyOutcome::applied());
    EXPECT_EQ(scalar<std::string>("SELECT deletedAt FROM attachment WHERE id='a-1'").has_value(),
              !dirty);
    EXPECT_EQ(dirtyRows("attachment", "a-1"), dirty ? 1 : 0);
    EXPECT_EQ(coordinator_->scopes.back(), SyncCommitScope::unknown());
  }
}

TEST_F(CloudAttachmentApplyTest, LocallyChangedFileMeetsRemoteContent) {
  struct Case {
    const char* name;
    const char* remote;
    std::int64_t conflicts;
  };
  for (const Case& k :
       {Case{"same content", "edited here", 0}, Case{"other content", "edited there", 1}}) {
    SCOPED_TRACE(k.name);
    exec("DELETE FROM note WHERE title='Attachment conflict'");
    exec("DELETE FROM sync_dirty");
    changeLocally("edited here");
    const auto remote = download("a-1", "n-1", "photo.png", k.remote).payload;
    for (int pass = 0; pass < 2; ++pass) {
      EXPECT_EQ(applyChecked(attachment({remote})), CloudApplyOutcome::applied());
      EXPECT_EQ(contentsOf(photo()), "edited here");
      EXPECT_EQ(conflictNotes(), k.conflicts);
    }
    EXPECT_EQ(dirtyRows("attachment", "a-1"), 1);
    if (k.conflicts == 0) continue;
    const std::string id =
        *scalar<std::string>("SELECT id FROM note WHERE title='Attachment conflict'");
    EXPECT_TRUE(text(id).starts_with("# Attachment conflict\n\n")) << text(id);
    EXPECT_EQ(dirtyRows("note", id), 1);
    const auto file = scalar<std::string>("SELECT filename FROM attachment WHERE noteId=?", id);
    ASSERT_TRUE(file);
    EXPECT_EQ(contentsOf(paths_.attachmentsURL() / id / *file), "edited there");
  }
}

TEST_F(CloudAttachmentApplyTest, WaitsWhileItsNoteOrNameIsUnsettled) {
  struct Case {
    const char* name;
    std::function<SyncAttachmentPayload()> remote;
  };
  const Case cases[] = {
      {"renamed remotely",
       [&] { return download("a-1", "n-1", "holiday.png", "picture bytes").payload; }},
      {"note not here",
       [&] { return download("a-1", "n-2", "photo.png", "picture bytes").payload; }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(applyChecked(attachment({k.remote()})), CloudApplyOutcome::waitingForDependencies());
    EXPECT_EQ(contentsOf(photo()), "picture bytes");
    EXPECT_EQ(count("SELECT COUNT(*) FROM note"), 1);
  }
}

TEST_F(CloudAttachmentApplyTest, AttachmentOfANoteGoneForGoodLandsInAConflictNote) {
  exec("DELETE FROM attachment WHERE id='a-1'");
  exec("DELETE FROM note WHERE id='n-1'");
  exec(
      "INSERT OR REPLACE INTO sync_dirty(entityType,localId,generation,tombstone) "
      "VALUES('note','n-1',1,1),('attachment','a-1',1,1)");
  const auto remote = download("a-1", "n-1", "photo.png", "kept picture").payload;
  EXPECT_EQ(applyChecked(attachment({remote})), CloudApplyOutcome::applied());
  ASSERT_EQ(conflictNotes(), 1);
  const std::string id = *scalar<std::string>("SELECT id FROM note");
  EXPECT_TRUE(text(id).starts_with("# Attachment conflict\n\n"));
}

TEST_F(CloudAttachmentApplyTest, FileNameThatLeavesTheNoteFolderIsRefused) {
  SyncAttachmentPayload remote = download("a-1", "n-1", "photo.png", "other").payload;
  remote.filename = "../x";
  const auto error = test::errorOf<SyncProtocolError>([&] { apply(attachment({remote})); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind(), SyncProtocolError::Kind::invalidPayload);
  EXPECT_FALSE(fs::exists(paths_.attachmentsURL() / "x"));
  EXPECT_EQ(contentsOf(photo()), "picture bytes");
}

}  // namespace
}  // namespace kivo
