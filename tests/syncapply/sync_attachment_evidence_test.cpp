// Whether a local attachment with a pending change and the server's version really differ: a
// refused push that left the file alone, a note locked on one device and unlocked on the other,
// and the comparable form of a payload.
#include <gtest/gtest.h>

#include <filesystem>

#include "sync/sync_attachment_preparer.h"
#include "syncapply/attachment_fixture.h"
#include "syncapply/sync_locked_note_merge.h"

namespace kivo {
namespace {

namespace fs = std::filesystem;
using test::AttachmentApplyTest;

// Sets a local attachment marked as changed against a server version and checks which file the
// note ends up with and whether conflict notes appear. The first two tests build the local state,
// pass the server's entity to attachments_.apply(), and compare files, rows and the number of
// conflict notes before and after. pushRefused() supplies the outbox row that stands for an
// earlier push, and its mutation id is what ties that row to the later apply(). The remaining
// tests call static functions of SyncMaterializer directly, for the launch sweep and for the
// comparable form of a payload.
class SyncAttachmentEvidenceTest : public AttachmentApplyTest {
 protected:
  SyncAttachmentEvidenceTest() { exec("UPDATE sync_control SET enabled=1 WHERE id=1"); }

  // What the outbox would have pushed for the attachment's dirty generation 1, refused since.
  void pushRefused(const std::string& id, const std::string& mutationId) {
    SyncAttachmentPreparer preparer(db_, paths_, test::kApplyAccount, remote_.vaultKey());
    // Preparation has to come first, since the payload read back next is the cached one for
    // generation 1. The ASSERT macros need a function returning void, and a failure leaves this
    // helper only.
    ASSERT_TRUE(preparer.prepareAttachment(id));
    const auto pushed = db_.read([&](Connection& c) {
      return SyncAttachmentPreparer::cachedPayload(id, c, test::kApplyAccount, remote_.vaultKey(),
                                                   1);
    });
    ASSERT_TRUE(pushed.has_value());
    const std::string sealed = NoteCipher::seal(
        pushed->json, remote_.vaultKey(),
        SyncWire::associatedData(test::kApplyAccount, SyncEntityType::attachment, id));
    // The base revision is 1, matching the server version the test applied before making its local
    // change.
    const SyncMutation mutation =
        SyncMutation::make(mutationId, SyncEntityType::attachment, id, 1, false,
                           SyncWire::base64URLEncode(sealed), std::nullopt, pushed->blobHashes);
    const std::string wireMutation = mutation.toJSON().dump();
    exec(
        "INSERT INTO sync_outbox(mutationId,entityType,localId,generation,wireMutation) "
        "VALUES(?,'attachment',?,1,?)",
        mutationId, id, Bytes(wireMutation.begin(), wireMutation.end()));
  }
  // Counts over the whole database, which the cases of a loop share, so callers compare with a
  // count taken beforehand.
  std::int64_t conflictNotes() {
    return count("SELECT COUNT(*) FROM note WHERE title='Attachment conflict'");
  }
};

TEST_F(SyncAttachmentEvidenceTest, ARefusedPushThatKeptTheFileGivesWayToTheServersVersion) {
  struct Case {
    const char* name;
    const char* editedAfterPush;  // the local file written again after the push, if at all
  };
  const Case cases[] = {{"only new recognised text", nullptr},
                        {"the file changed after the push", "edited photo"}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string noteId = "n-" + std::to_string(++n), id = "a-" + noteId;
    const std::string refused = "m-local-" + std::to_string(n);
    const std::int64_t notesBefore = conflictNotes();
    noteHere(noteId, "# Trip\n![](photo.png)\n");
    ASSERT_EQ(attachments_.apply(
                  attachmentEntity(uploaded(id, noteId, "photo.png", "first photo"), 1, 10 * n)),
              SyncApplyResult::applied);
    // Only the recognised text changes here. The photo on disk is still the one from revision 1,
    // so the push prepared next brings no new file content.
    synced([&] { exec("UPDATE attachment SET ocrText='harbour',ocrState='done' WHERE id=?", id); });
    markAttachmentDirty(id);
    pushRefused(id, refused);
    // Written after the push was prepared, and to the disk only, so the outbox row still describes
    // "first photo". The difference can be found only by looking at the file itself.
    if (c.editedAfterPush)
      writeFile(paths_.attachmentsURL() / noteId / "photo.png", c.editedAfterPush);

    // The last argument keeps rising across cases: 10 then 11 for the first, 20 then 21 for the
    // second.
    const SyncEntity server =
        attachmentEntity(uploaded(id, noteId, "photo.png", "second photo"), 2, 10 * n + 1);
    ASSERT_EQ(attachments_.apply(server, refused), SyncApplyResult::applied);
    // The refused push leaves the outbox in both cases, whichever file wins.
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_outbox"), 0);
    // With the file untouched since the push, the server's photo replaces it, the dirty row goes
    // and no conflict note is made.
    if (!c.editedAfterPush) {
      EXPECT_EQ(noteFile(noteId, "photo.png"), "second photo");
      EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM sync_dirty WHERE localId=?", id), 0);
      EXPECT_EQ(conflictNotes(), notesBefore);
    } else {
      // The edited photo stays in its note and remains dirty, so it is still waiting to be pushed.
      // The server's photo goes to a conflict note whose id is derived from the attachment id, the
      // refused mutation and revision 2.
      EXPECT_EQ(noteFile(noteId, "photo.png"), "edited photo");
      EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM sync_dirty WHERE localId=?", id), 1);
      EXPECT_EQ(noteFile(SyncNoteMerge::conflictID(id, refused, 2), "photo.png"), "second photo");
      EXPECT_EQ(conflictNotes(), notesBefore + 1);
    }
  }
}

TEST_F(SyncAttachmentEvidenceTest, ALockChangeKeepsBothVersionsOnlyWhenTheirPlainContentsDiffer) {
  setNotesPassword();
  struct Case {
    const char* name;
    const char* local;
    int newNotes;
  };
  // Differing contents give two new notes, one for each version, while equal contents give none.
  const Case cases[] = {{"the same photo", "sea photo", 0}, {"another photo", "my photo", 2}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string noteId = "n-" + std::to_string(++n), id = "a-" + noteId;
    const std::int64_t notesBefore = conflictNotes();
    // Unlocked here, locked on the device whose version the service kept.
    noteHere(noteId, "# Trip\n![](photo.png)\n");
    localAttachment(id, noteId, "photo.png", c.local);
    markAttachmentDirty(id);
    // For the first case this is "a-n-1.mch". The same name is used to seal the file and as the
    // payload's filename.
    const std::string stored = id + ".mch";
    const SyncEntity server =
        attachmentEntity(uploaded(id, noteId, stored, lockedFile("sea photo", stored), true), 1, n);

    // Without access to the notes key the locked file cannot be compared with the plain one, so
    // apply() waits. The same entity is applied again below, this time with access_.
    EXPECT_EQ(attachments_.apply(server), SyncApplyResult::waitingForDependencies);
    ASSERT_EQ(attachments_.apply(server, "m-local", access_), SyncApplyResult::applied);
    EXPECT_EQ(conflictNotes() - notesBefore, c.newNotes);
    // The original note keeps its local, unlocked file in both cases, even when conflict notes are
    // made.
    EXPECT_EQ(noteFile(noteId, "photo.png"), c.local);
    // Comparing needs decrypted content, so the working folder must be absent or empty afterwards,
    // with no plain copy left behind.
    const fs::path compare = paths_.root / "PrivacyCompare";
    EXPECT_TRUE(!fs::exists(compare) || fs::is_empty(compare));
    if (c.newNotes == 0) continue;
    // The plain id is the seed for the note with the server's version, and the "local:" prefix for
    // the one with the local version, so the two notes get different ids.
    for (const std::string& seed : {id, "local:" + id}) {
      const std::string conflictId = SyncNoteMerge::conflictID(seed, "m-local", 1);
      SCOPED_TRACE(seed);
      EXPECT_EQ(scalar<std::int64_t>("SELECT isLocked FROM note WHERE id=?", conflictId), 1);
      const std::string copy = SyncLockedNoteMerge::copiedAttachmentID(id, conflictId);
      // Both copies are sealed under the notes key, whatever form each side had.
      const std::optional<std::string> file = noteFile(conflictId, copy + ".mch");
      ASSERT_TRUE(file.has_value());
      // decryptData reads from a path, so the bytes are written out first. The temporary stream
      // closes at the end of its statement, before the file is read.
      const fs::path opened = temp_.path() / "opened";
      std::ofstream(opened, std::ios::binary) << *file;
      EXPECT_EQ(ChunkedCipher::decryptData(opened, *notesKey_, copy + ".mch", 1 << 20),
                seed == id ? "sea photo" : c.local);
    }
  }
}

TEST_F(SyncAttachmentEvidenceTest, TheLaunchSweepRemovesComparisonLeftoversAndFollowsNoLink) {
  // Two files share the folder: one with the comparison prefix, which the sweep must remove, and
  // one with another name, which it must keep.
  const fs::path folder = paths_.root / "PrivacyCompare";
  writeFile(folder / "privacy-compare-A1B2.mch", "decrypted photo");
  writeFile(folder / "unrelated", "kept");
  // A folder swapped for a link to somewhere else is not entered.
  const fs::path elsewhere = temp_.path() / "elsewhere";
  writeFile(elsewhere / "privacy-compare-C3D4.mch", "not ours");
  const AppPaths linked{temp_.path() / "Linked"};
  fs::create_directories(linked.root);
  // The linked file has a name the sweep would remove from a real folder, so its survival shows
  // that the link itself was not followed.
  fs::create_directory_symlink(elsewhere, linked.root / "PrivacyCompare");

  SyncMaterializer::sweepPrivacyCompareLeftovers(paths_);
  SyncMaterializer::sweepPrivacyCompareLeftovers(linked);
  EXPECT_FALSE(fs::exists(folder / "privacy-compare-A1B2.mch"));
  EXPECT_TRUE(fs::exists(folder / "unrelated"));
  EXPECT_TRUE(fs::exists(elsewhere / "privacy-compare-C3D4.mch"));
}

TEST(SyncAttachmentCanonicalForm, BlobFieldsNeverCountAndIdentityIgnoresWhatAKeptFileMayChange) {
  const std::string base =
      R"({"version":1,"id":"a","noteId":"n","filename":"p.png","isLocked":false,)"
      R"("blobHash":"h1","cipherBytes":10,"fileBytes":4,"fileHash":"f1","ocrText":"x",)"
      R"("uti":"public.png","width":2,"height":3,"createdAt":1,"updatedAt":2})";
  // Replaces the first match of `from` in the base payload. The text must occur there exactly,
  // since a failed find would make replace throw out_of_range.
  const auto with = [&](const std::string& from, const std::string& to) {
    std::string json = base;
    json.replace(json.find(from), from.size(), to);
    return json;
  };
  struct Case {
    const char* name;
    std::string other;
    bool sameFull, sameIdentity;
  };
  // The two flags are the expected equality in full form and in identity form. A new blob hash and
  // size change neither, new text, type, dimensions or update time change only the full form, and
  // a new file hash or filename changes both.
  const Case cases[] = {
      {"another blob",
       with(R"("blobHash":"h1","cipherBytes":10)", R"("blobHash":"h2","cipherBytes":11)"), true,
       true},
      {"new text and size",
       with(R"("ocrText":"x","uti":"public.png","width":2,"height":3)",
            R"("ocrText":"y","uti":"public.jpeg","width":5,"height":6)"),
       false, true},
      {"a later update", with(R"("updatedAt":2)", R"("updatedAt":9)"), false, true},
      {"another file", with(R"("fileHash":"f1")", R"("fileHash":"f2")"), false, false},
      {"another name", with(R"("filename":"p.png")", R"("filename":"q.png")"), false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both sides are put in the same form before comparing. For "a later update", updatedAt goes
    // from 2 to 9, so the full forms differ and the identity forms match.
    for (const bool identity : {false, true})
      EXPECT_EQ(SyncMaterializer::canonicalAttachmentPayloadJSON(base, identity) ==
                    SyncMaterializer::canonicalAttachmentPayloadJSON(c.other, identity),
                identity ? c.sameIdentity : c.sameFull);
  }
  // "[1]" is valid JSON but not an object, and it is refused with a protocol error instead of
  // being given a comparable form.
  EXPECT_THROW(SyncMaterializer::canonicalAttachmentPayloadJSON("[1]", false), SyncProtocolError);
}

}  // namespace
}  // namespace kivo
