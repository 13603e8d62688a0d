// Everyday conflicts of two computers through the real server settle: after both are back
// online and have synced a few times, nothing is held or waits, and both hold the same note.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "attachments/attachment_store.h"
#include "blob_server.h"
#include "db/note_privacy.h"
#include "foundation/log.h"
#include "privacy/locked_note_access.h"
#include "server_library.h"
#include "sync/sync_attachment_preparer.h"
#include "test_support/temp_dir.h"

namespace kivo::test {
namespace {

class ServerEverydayTest : public ::testing::Test {
 protected:
  ServerEverydayTest() : server_(fixture_, Backend::ownAddress, temp_.path()), account_(fixture_) {}

  std::unique_ptr<ServerLibrary> library(const std::string& name) {
    return std::make_unique<ServerLibrary>(account_, account_.join(), server_.url(),
                                           temp_.path() / name, server_.serviceOptions(),
                                           server_.blobHostSuffix(), server_.blobOptions());
  }
  // The pictures a note has here, each with whether its file is there.
  static std::string picturesOf(ServerLibrary& library, const std::string& noteId) {
    return library.db.read([&](Connection& c) {
      std::string out;
      auto rows = c.prepare(
          "SELECT filename FROM attachment WHERE noteId=? AND deletedAt IS NULL ORDER BY filename");
      rows.bind(1, noteId);
      while (rows.step()) {
        const std::string name = rows.columnText(0);
        const bool there = std::filesystem::exists(library.paths.attachmentsURL() / noteId / name);
        out += name + (there ? " " : " (no file) ");
      }
      return out;
    });
  }
  // A note of A's with a 300 KB picture, synced to B.
  struct Pictured {
    std::string noteId;
    std::string name;    // of the picture
    std::string linked;  // the note's text
  };
  static Pictured picturedNote(ServerLibrary& a, ServerLibrary& b) {
    Pictured p;
    p.noteId = a.store.createNote(kText, Timestamp::clock::now()).id;
    p.name =
        AttachmentStore(a.paths, a.db).addData(std::string(300 * 1024, 'p'), "f.bin", p.noteId);
    p.linked = std::string(kText) + "\n![](" + p.name + ")";
    a.store.commitText(p.noteId, p.linked, *a.store.revision(p.noteId), Timestamp::clock::now(),
                       false);
    a.engine->run();
    b.engine->run();
    EXPECT_EQ(picturesOf(b, p.noteId), p.name + " ");
    return p;
  }
  // The picture goes with its link, as `kivonotes attachments delete` takes it: its file at once.
  static void removePicture(ServerLibrary& a, const Pictured& p) {
    a.store.commitText(p.noteId, kText, *a.store.revision(p.noteId), Timestamp::clock::now(),
                       false);
    AttachmentStore(a.paths, a.db).deleteFile(p.name, p.noteId);
  }
  static constexpr const char* kText = "Trip\n\nfirst line";

  // What is left waiting on a computer after its run.
  static std::string leftOn(ServerLibrary& library, const SyncRunSummary& summary) {
    std::string out;
    if (!summary.held.empty()) out += std::to_string(summary.held.size()) + " held; ";
    for (const char* table : {"sync_outbox", "sync_inbox", "sync_dirty"})
      if (const std::int64_t n =
              library.count((std::string("SELECT COUNT(*) FROM ") + table).c_str()))
        out += std::to_string(n) + " in " + table + "; ";
    return out;
  }

  ServerFixture fixture_;
  TempDir temp_;
  BlobServer server_;
  ServerAccount account_;
};

// A picture removed on one computer while the other, apart, edits its note.
TEST_F(ServerEverydayTest, APictureRemovedWhileTheOtherComputerEditsItsNoteConverges) {
  struct Case {
    const char* name;
    bool editsTheLinkLine;
    bool editorSyncsFirst;
  };
  const Case cases[] = {{"a line added, the remover first", false, false},
                        {"a line added, the editor first", false, true},
                        {"the link's line edited, the remover first", true, false},
                        {"the link's line edited, the editor first", true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = library(std::string("a-") + (c.editsTheLinkLine ? "l" : "a") +
                     (c.editorSyncsFirst ? "e" : "r"));
    auto b = library(std::string("b-") + (c.editsTheLinkLine ? "l" : "a") +
                     (c.editorSyncsFirst ? "e" : "r"));
    const Pictured p = picturedNote(*a, *b);
    // Apart: A removes the picture, B edits the note.
    removePicture(*a, p);
    const std::string edited = c.editsTheLinkLine
                                   ? std::string(kText) + "\n![](" + p.name + ") seen"
                                   : p.linked + "\nsecond line";
    b->store.commitText(p.noteId, edited, *b->store.revision(p.noteId), Timestamp::clock::now(),
                        false);

    ServerLibrary* order[] = {a.get(), b.get()};
    if (c.editorSyncsFirst) std::swap(order[0], order[1]);
    SyncRunSummary last[2];
    for (int round = 0; round < 4; ++round)
      for (int d = 0; d < 2; ++d) last[d] = order[d]->engine->run();
    EXPECT_EQ(leftOn(*order[0], last[0]), "");
    EXPECT_EQ(leftOn(*order[1], last[1]), "");
    const std::string kept = a->store.note(p.noteId)->text;
    EXPECT_EQ(kept, b->store.note(p.noteId)->text);
    // What the kept text links is there with its file, on both; nothing else is.
    const bool links = kept.find("](" + p.name + ")") != std::string::npos;
    EXPECT_EQ(picturesOf(*a, p.noteId), links ? p.name + " " : "");
    EXPECT_EQ(picturesOf(*b, p.noteId), links ? p.name + " " : "");
  }
}

// A picture deleted with its link while the app is closed (as the command-line tool does: the
// text stops linking it and its file goes at once) reaches the other computer as a deletion.
TEST_F(ServerEverydayTest, APictureDeletedWhileTheAppIsClosedIsSentAsADeletion) {
  auto a = library("a");
  auto b = library("b");
  const Pictured p = picturedNote(*a, *b);
  removePicture(*a, p);
  const SyncRunSummary sent = a->engine->run();
  EXPECT_EQ(leftOn(*a, sent), "");
  EXPECT_EQ(sent.unavailableAttachments, 0);
  const SyncRunSummary taken = b->engine->run();
  EXPECT_EQ(leftOn(*b, taken), "");
  EXPECT_EQ(b->store.note(p.noteId)->text, kText);
  EXPECT_EQ(b->count("SELECT COUNT(*) FROM attachment WHERE deletedAt IS NULL"), 0);
}

// A note edited on both computers whose picture, changed here, lost its file: the note of the
// other computer waits for that picture's upload, which cannot come, and this computer's own
// edit of the note is turned down at every run. Such a run says it moved nothing, and from the
// second time round it tells the change that does not move, logged once with its entity.
TEST_F(ServerEverydayTest, AChangeThatGoesRoundWithoutMovingIsToldAndLoggedOnce) {
  auto a = library("a");
  auto b = library("b");
  const Pictured p = picturedNote(*a, *b);
  // Its text read by OCR, then its file removed by hand.
  test::exec(a->db, "UPDATE attachment SET ocrText='seen', ocrState='done' WHERE noteId=?",
             p.noteId);
  std::filesystem::remove(a->paths.attachmentsURL() / p.noteId / p.name);
  b->store.commitText(p.noteId, p.linked + "\nfrom b", *b->store.revision(p.noteId),
                      Timestamp::clock::now(), false);
  b->engine->run();
  a->store.commitText(p.noteId, p.linked + "\nfrom a", *a->store.revision(p.noteId),
                      Timestamp::clock::now(), false);

  const ScopedLogCapture log;
  const SyncRunSummary first = a->engine->run();
  EXPECT_FALSE(first.movedNothing) << "it took in the other computer's version";
  EXPECT_TRUE(first.unmoved.empty());
  const SyncHeldEntity unmoved{SyncEntityType::note, p.noteId, SyncHeldEntity::Reason::unmoved,
                               std::nullopt};
  for (int run = 1; run <= 3; ++run) {
    SCOPED_TRACE(run);
    const SyncRunSummary again = a->engine->run();
    EXPECT_TRUE(again.movedNothing);
    EXPECT_EQ(again.unmoved, std::vector<SyncHeldEntity>{unmoved});
    EXPECT_GT(again.pendingUploads, 0);
  }
  EXPECT_EQ(log.count(LogLevel::notice, "note " + p.noteId + " does not move"), 1u);
}

// A note with its picture made on one computer, which goes offline after the picture left it
// and before the note did: the other computer, pulling everything run after run, lets the
// picture wait without holding it or offering a way out, and takes both once the note comes.
TEST_F(ServerEverydayTest, APictureWhoseNoteTheOtherComputerHasNotSentWaitsUntilItComes) {
  auto a = library("a");
  auto b = library("b");
  a->engine->run();
  b->engine->run();
  const std::string noteId = a->store.createNote(kText, Timestamp::clock::now()).id;
  const std::string name =
      AttachmentStore(a->paths, a->db).addData(std::string(300 * 1024, 'p'), "f.bin", noteId);
  a->store.commitText(noteId, std::string(kText) + "\n![](" + name + ")",
                      *a->store.revision(noteId), Timestamp::clock::now(), false);
  // The picture, prepared first, marks its note changed again; the note stays unsent.
  SyncAttachmentPreparer(a->db, a->paths, account_.accountId, account_.vaultKey).prepareAll(10);
  test::exec(a->db, "DELETE FROM sync_dirty WHERE entityType='note' AND localId=?", noteId);
  EXPECT_EQ(leftOn(*a, a->engine->run()), "");

  for (int run = 0; run < 4; ++run) {
    SCOPED_TRACE(run);
    const SyncRunSummary waits = b->engine->run();
    EXPECT_EQ(leftOn(*b, waits), "1 in sync_inbox; ");
  }

  test::exec(a->db, "INSERT INTO sync_dirty(entityType,localId) VALUES('note',?)", noteId);
  EXPECT_EQ(leftOn(*a, a->engine->run()), "");
  EXPECT_EQ(leftOn(*b, b->engine->run()), "");
  EXPECT_EQ(b->store.note(noteId)->text, a->store.note(noteId)->text);
  EXPECT_EQ(picturesOf(*b, noteId), name + " ");
}

// A note whose picture B took and then let go with its row and file, locked since on A, which
// sends the lock without a new version of that picture: no computer sends it again. B, pulling
// everything run after run, holds the note with that cause, told once, and setting it aside
// settles B, which keeps its own version.
TEST_F(ServerEverydayTest, ANoteNeedingAPictureThisComputerLetGoIsHeldUntilSetAside) {
  auto a = library("a");
  auto b = library("b");
  const std::string password = "words";
  const auto accessA = NotePrivacy(a->store).setPassword(password);
  a->engine->run(accessA, password);
  b->engine->run();
  const auto accessB = NotePrivacy(b->store).unlock(password);
  ASSERT_TRUE(accessB);
  const Pictured p = picturedNote(*a, *b);
  b->db.write([&](Connection& c) {
    c.execute("DELETE FROM attachment WHERE noteId=?", p.noteId);
    c.execute("DELETE FROM sync_dirty");
  });
  std::filesystem::remove_all(b->paths.attachmentsURL() / p.noteId);
  accessA->lockNote(p.noteId);
  test::exec(a->db, "DELETE FROM sync_dirty WHERE entityType='attachment'");
  EXPECT_EQ(leftOn(*a, a->engine->run(accessA, password)), "");

  const ScopedLogCapture log;
  SyncRunSummary last;
  for (int run = 0; run < 4; ++run) last = b->engine->run(accessB, password);
  EXPECT_EQ(last.held, (std::vector<SyncHeldEntity>{{SyncEntityType::note, p.noteId,
                                                     SyncHeldEntity::Reason::waitsForPictureGone,
                                                     std::nullopt}}));
  EXPECT_EQ(
      log.count(LogLevel::notice, "is held: it needs a picture this computer took and let go"), 1u);

  b->engine->setAsideHeld(SyncEntityType::note, p.noteId);
  EXPECT_EQ(leftOn(*b, b->engine->run(accessB, password)), "");
  EXPECT_EQ(b->store.note(p.noteId)->text, p.linked);
}

}  // namespace
}  // namespace kivo::test
