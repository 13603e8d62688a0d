// The Sync tab in the application itself, off screen, against the local sync service: the
// changes it holds and why, the note passwords and the notes keys they wait for, the window's
// height, and the tab of a library chosen at launch.

#include "app/syncpane/sync_pane_fixture.h"
#include "crypto/note_cipher.h"
#include "privacy/locked_note_payload.h"
#include "privacy/locked_note_access.h"
#include "sync/sync_attachment_preparer.h"
#include "sync/sync_payloads.h"
#include "test_support/unsigned_envelope.h"

namespace kivo::test {
namespace {

// A note another program writes while the application runs goes out within the scheduler's
// own delay, not at the next periodic pass, and meanwhile the tab does not say all is up to date.
TEST_F(SyncPaneTest, AnotherProgramsNoteGoesOutAtOnceAndNeverShowsAsUpToDate) {
  const fs::path library = temp_.path() / "library";
  const SyncTestService::Device device = readyAccount(library);
  SyncController& sync = launch(library);
  (void)openPane();
  ASSERT_TRUE(pumpUntil([&] {
    return sync.ready() && !sync.busy() && sync.status() == sync_settings_texts::kUpToDate;
  })) << describe(sync);
  const std::int64_t before = service_.lastRequest();
  // Each status the tab is given from now on, and whether a pass was running then.
  std::vector<std::pair<std::string, bool>> statuses;
  auto token = sync.observe([&](SyncController::Property property) {
    if (property == SyncController::Property::status)
      statuses.emplace_back(sync.status(), sync.busy());
  });
  {
    // The command-line tool's way: a connection pool of its own, then the change notice.
    const AppPaths paths{library};
    const AppDatabase other = AppDatabase::openExisting(paths.databaseURL());
    NoteStore(other, nullptr, paths).createNote("# From another program", Timestamp::clock::now());
  }
  delegate_->app()->environment().notifier().post();

  // Well before the periodic pass, a minute after the last one.
  ASSERT_TRUE(pumpUntil([&] { return sync.status() != sync_settings_texts::kUpToDate; },
                        std::chrono::seconds(20)))
      << describe(sync);
  ASSERT_TRUE(pumpUntil(
      [&] {
        for (const json& r : service_.requestsSince(before, device))
          if (r["path"] == "/v1/sync/push") return true;
        return false;
      },
      std::chrono::seconds(20)))
      << describe(sync);
  ASSERT_TRUE(pumpUntil([&] {
    return !sync.busy() && sync.status() == sync_settings_texts::kUpToDate;
  })) << describe(sync);
  ASSERT_FALSE(statuses.empty());
  EXPECT_EQ(statuses.front(), std::pair(std::string("1 uploads and 0 downloads waiting"), false))
      << "said before the pass starts";
}

// A note whose attachment the service hands out altered waits on its own: the rest of the
// library arrives, and the tab names the note and says why it waits.
TEST_F(SyncPaneTest, AChangeThatCannotBeReadWaitsAloneAndTheTabSaysWhichAndWhy) {
  const fs::path library = temp_.path() / "library";
  readyAccount(library);
  auto other = otherDevice("other");
  const Note note =
      other->store.createNote("Holiday picture\n\n![](one.png)", Timestamp::clock::now());
  AttachmentStore(other->paths, other->db).addData("\x89PNG picture", "one.png", note.id);
  other->store.createNote("Shopping list\n\nmilk", Timestamp::clock::now());
  other->engine->run();
  for (const std::string& hash : other->rows("SELECT hash FROM sync_blob_state")) {
    try {
      service_.control("POST", "/test/tamper", {{"accountId", keys_->accountID}, {"hash", hash}});
    } catch (const std::runtime_error&) {
      // An inline descriptor has no object to alter.
    }
  }

  SyncController& sync = launch(library);
  SyncSettingsPane& pane = openPane();
  ASSERT_TRUE(pumpUntil([&] { return !sync.busy() && !sync.heldChanges().empty(); }))
      << describe(sync);
  const AppDatabase db = delegate_->app()->environment().database();
  EXPECT_EQ(scalar<std::int64_t>(db, "SELECT COUNT(*) FROM note WHERE title='Shopping list'"), 1);
  EXPECT_EQ(scalar<std::int64_t>(db, "SELECT COUNT(*) FROM note WHERE title='Holiday picture'"), 0);
  QWidget& root = *pane.content();
  auto* held = root.findChild<QLabel*>("sync-held-changes");
  ASSERT_TRUE(held && held->isVisibleTo(&root));
  EXPECT_NE(held->text().toStdString().find("\u201CHoliday picture\u201D" +
                                            std::string(sync_settings_texts::kHeldUnreadable)),
            std::string::npos)
      << held->text().toStdString();
  EXPECT_EQ(sync.errorMessage(), std::nullopt) << "the pass itself succeeded";
  EXPECT_NE(sync.status(), "All notes are up to date");
  // This computer has no version of the note: the held one can be discarded.
  ASSERT_EQ(sync.heldItems().size(), 1u);
  QPushButton* setAside = nullptr;
  for (QWidget* row : root.findChildren<QWidget*>("sync-held-item"))
    for (QPushButton* button : row->findChildren<QPushButton*>())
      if (button->text().toStdString() == "Set the Other Version Aside") setAside = button;
  ASSERT_TRUE(setAside && setAside->isVisibleTo(&root));
  screenshot(pane, "sync-held-change");
  setAside->click();
  ASSERT_TRUE(pumpUntil([&] { return !sync.busy() && sync.heldItems().empty(); }))
      << describe(sync);
  EXPECT_TRUE(sync.heldChanges().empty());
  EXPECT_EQ(scalar<std::int64_t>(db, "SELECT COUNT(*) FROM sync_inbox"), 0)
      << "its attachment, waiting for it, goes with it";
  EXPECT_EQ(sync.status(), sync_settings_texts::kUpToDate);
  EXPECT_EQ(sync.errorMessage(), std::nullopt);
}

// A lock here that a plain file of its note keeps from finishing: the passes go on without the
// note, and once it has waited past a pass the tab says so, with what a person can do.
TEST_F(SyncPaneTest, ALockThatStaysUnfinishedIsToldAmongTheHeldChanges) {
  const fs::path library = temp_.path() / "library";
  readyAccount(library);
  SyncController& sync = launch(library);
  SyncSettingsPane& pane = openPane();
  ASSERT_TRUE(pumpUntil([&] {
    return !sync.busy() && sync.status() == sync_settings_texts::kUpToDate;
  })) << describe(sync);
  const AppDatabase db = writeNote("n-waiting", "Passport scans\n\n![](scan.png)");
  const fs::path folder = delegate_->app()->environment().paths().attachmentsURL() / "n-waiting";
  fs::create_directories(folder);
  test::putBytes(folder / "scan.png", "plain picture");
  test::exec(db,
             "INSERT INTO privacy_transition(noteId,targetLocked,filenames) "
             "VALUES('n-waiting',1,'[\"scan.png\"]')");
  auto other = otherDevice("other");
  other->store.createNote("Recipes\n\nbread", Timestamp::clock::now());
  other->engine->run();

  const std::string line = "\u201CPassport scans\u201D" +
                           std::string(sync_settings_texts::kLockWaits) +
                           sync_settings_texts::kWaitsForWork;
  const auto told = [&] {
    const std::vector<std::string>& held = sync.heldChanges();
    return std::find(held.begin(), held.end(), line) != held.end();
  };
  // Told once it outlasted a pass: the automatic passes may have run one already.
  for (int pass = 0; pass < 3 && !told(); ++pass) {
    sync.syncNow();
    ASSERT_TRUE(pumpUntil([&] { return !sync.busy(); })) << describe(sync);
    EXPECT_EQ(sync.errorMessage(), std::nullopt) << "the pass itself succeeded";
  }
  ASSERT_TRUE(told()) << describe(sync);
  EXPECT_EQ(scalar<std::int64_t>(db, "SELECT COUNT(*) FROM note WHERE title='Recipes'"), 1);
  other->engine->run();
  EXPECT_EQ(other->count("SELECT COUNT(*) FROM note WHERE id='n-waiting'"), 0)
      << "nothing of the waiting note left";
  auto* held = pane.content()->findChild<QLabel*>("sync-held-changes");
  ASSERT_TRUE(held && held->isVisibleTo(pane.content()));
  screenshot(pane, "sync-held-unfinished-lock");
}

// Random bytes stored as the newest version of a note this computer has: the tab names the note
// with its two ways out. "Send This Computer's Version" sends it over that version and says so;
// "Keep as a Separate Note" keeps this computer's text as a new note.
TEST_F(SyncPaneTest, AnUnreadableVersionOfANoteHereOffersItsTwoWaysOut) {
  const fs::path library = temp_.path() / "library";
  readyAccount(library);
  auto other = otherDevice("other");
  auto intruder = otherDevice("intruder");
  const Note first = other->store.createNote("Garden plan\n\nroses", Timestamp::clock::now());
  const Note second = other->store.createNote("Reading list\n\nnovels", Timestamp::clock::now());
  other->engine->run();
  const auto spoil = [&](const Note& note) {
    const std::int64_t revision = *scalar<std::int64_t>(
        other->db, "SELECT serverRevision FROM sync_shadow WHERE entityId=?", note.id);
    intruder->http->push(
        {SyncMutation::make(newUUIDv7(std::chrono::system_clock::now()), SyncEntityType::note,
                            note.id, revision, false,
                            SyncWire::base64URLEncode(std::string(SymmetricKey::random().bytes())),
                            std::nullopt, {})},
        {});
  };

  SyncController& sync = launch(library);
  SyncSettingsPane& pane = openPane();
  const AppDatabase db = delegate_->app()->environment().database();
  ASSERT_TRUE(pumpUntil([&] {
    return !sync.busy() &&
           scalar<std::int64_t>(db,
                                "SELECT COUNT(*) FROM note WHERE title IN ('Garden plan', "
                                "'Reading list')") == 2;
  })) << describe(sync);
  spoil(first);
  spoil(second);
  sync.syncNow();
  ASSERT_TRUE(pumpUntil([&] { return !sync.busy() && sync.heldItems().size() == 2; }))
      << describe(sync);
  QWidget& root = *pane.content();
  const auto rowOf = [&](const std::string& name) -> QWidget* {
    for (QWidget* row : root.findChildren<QWidget*>("sync-held-item"))
      for (QLabel* label : row->findChildren<QLabel*>())
        if (label->text().toStdString() == name) return row;
    return nullptr;
  };
  const auto buttonIn = [](QWidget* row, const char* text) -> QPushButton* {
    if (!row) return nullptr;
    for (QPushButton* b : row->findChildren<QPushButton*>())
      if (b->text().toStdString() == text) return b;
    return nullptr;
  };
  QWidget* garden = rowOf("Garden plan");
  ASSERT_TRUE(garden && garden->isVisibleTo(&root));
  ASSERT_NE(buttonIn(garden, "Keep as a Separate Note"), nullptr);
  screenshot(pane, "sync-held-unreadable");

  buttonIn(garden, "Send This Computer's Version")->click();
  ASSERT_TRUE(pumpUntil([&] { return !sync.busy() && sync.heldItems().size() == 1; }))
      << describe(sync);
  auto* held = root.findChild<QLabel*>("sync-held-changes");
  ASSERT_TRUE(held);
  EXPECT_NE(held->text().toStdString().find("\u201CGarden plan\u201D" +
                                            std::string(sync_settings_texts::kSentOverUnreadable)),
            std::string::npos)
      << held->text().toStdString();
  other->engine->run();
  EXPECT_EQ(other->count("SELECT COUNT(*) FROM note WHERE text='Garden plan\n\nroses'"), 1)
      << "the other computer takes this computer's version";
  for (const SyncHeldEntity& entity : other->engine->run().held)
    EXPECT_NE(entity.entityId, first.id) << "the unreadable version gave way there too";

  QWidget* reading = rowOf("Reading list");
  ASSERT_NE(buttonIn(reading, "Keep as a Separate Note"), nullptr);
  buttonIn(reading, "Keep as a Separate Note")->click();
  ASSERT_TRUE(pumpUntil([&] { return !sync.busy() && sync.heldItems().empty(); }))
      << describe(sync);
  EXPECT_EQ(
      scalar<std::int64_t>(db, "SELECT COUNT(*) FROM note WHERE text='Reading list\n\nnovels'"), 2);
  other->engine->run();
  EXPECT_EQ(other->count("SELECT COUNT(*) FROM note WHERE text='Reading list\n\nnovels'"), 2)
      << "the separate note arrives; the original stays as it was";
  EXPECT_EQ(sync.errorMessage(), std::nullopt);
}

// An attachment here whose newest version the service hands out unreadable offers this
// computer's version, which then goes over it for the other computer too.
TEST_F(SyncPaneTest, AnUnreadableVersionOfAnAttachmentHereIsSentOverFromThisComputer) {
  const fs::path library = temp_.path() / "library";
  readyAccount(library);
  auto other = otherDevice("other");
  auto intruder = otherDevice("intruder");
  const Note note = other->store.createNote("Holiday\n\n![](sea.png)", Timestamp::clock::now());
  AttachmentStore(other->paths, other->db).addData("\x89PNG the sea", "sea.png", note.id);
  other->engine->run();
  const std::string attachment =
      *scalar<std::string>(other->db, "SELECT id FROM attachment WHERE noteId=?", note.id);

  SyncController& sync = launch(library);
  SyncSettingsPane& pane = openPane();
  const AppDatabase db = delegate_->app()->environment().database();
  ASSERT_TRUE(pumpUntil([&] {
    return !sync.busy() &&
           scalar<std::int64_t>(db, "SELECT COUNT(*) FROM attachment WHERE id=?", attachment) == 1;
  })) << describe(sync);
  const std::int64_t revision = *scalar<std::int64_t>(
      other->db, "SELECT serverRevision FROM sync_shadow WHERE entityId=?", attachment);
  intruder->http->push(
      {SyncMutation::make(newUUIDv7(std::chrono::system_clock::now()), SyncEntityType::attachment,
                          attachment, revision, false,
                          SyncWire::base64URLEncode(std::string(SymmetricKey::random().bytes())),
                          std::nullopt, {})},
      {});
  sync.syncNow();
  ASSERT_TRUE(pumpUntil([&] { return !sync.busy() && sync.heldItems().size() == 1; }))
      << describe(sync);
  QWidget& root = *pane.content();
  QPushButton* send = nullptr;
  for (QWidget* row : root.findChildren<QWidget*>("sync-held-item"))
    for (QLabel* label : row->findChildren<QLabel*>())
      if (label->text().toStdString() == "sea.png in Holiday")
        for (QPushButton* button : row->findChildren<QPushButton*>())
          if (button->text().toStdString() == "Send This Computer's Version") send = button;
  ASSERT_TRUE(send && send->isVisibleTo(&root)) << describe(sync);
  screenshot(pane, "sync-held-attachment");

  send->click();
  ASSERT_TRUE(pumpUntil([&] { return !sync.busy() && sync.heldItems().empty(); }))
      << describe(sync);
  for (const SyncHeldEntity& entity : other->engine->run().held)
    EXPECT_NE(entity.entityId, attachment) << "the unreadable version gave way there too";
  EXPECT_EQ(other->count("SELECT COUNT(*) FROM attachment WHERE deletedAt IS NULL"), 1);
  EXPECT_EQ(sync.errorMessage(), std::nullopt);
}

// A note and its picture that wait for each other for good: another computer locked the note,
// and a version of it sent open over that lock lists the picture as this computer has it open,
// while the picture's version is locked. Both are held with their cause, and this computer's
// version of each, sent over what waits, settles them on both computers.
TEST_F(SyncPaneTest, ANoteAndItsPictureWaitingForEachOtherAreHeldWithAWayOut) {
  SharedPicture shared;
  ASSERT_NO_FATAL_FAILURE(sharePicture("words", shared));
  SyncController& sync = *shared.sync;
  SyncSettingsPane& pane = *shared.pane;
  QWidget& root = *pane.content();
  std::unique_ptr<EngineLibrary>& other = shared.other;
  const std::shared_ptr<LockedNoteAccess>& access = shared.access;
  const Note& note = shared.note;
  const AppDatabase db = delegate_->app()->environment().database();

  const std::optional<SyncNotePayload> open =
      other->db.read([&](Connection& c) { return SyncNotePayload::load(note.id, true, c); });
  ASSERT_TRUE(open);
  access->lockNote(note.id);
  other->engine->run(access, std::string("words"));
  const std::int64_t revision = *scalar<std::int64_t>(
      other->db, "SELECT serverRevision FROM sync_shadow WHERE entityId=?", note.id);
  SyncNotePayload edited = *open;
  edited.text += "\n\nopen again elsewhere";
  const std::string sealed = NoteCipher::seal(
      SyncSealedRevision::bind(toJSON(edited).dump(), revision),
      SymmetricKey(SyncWire::base64URLDecode(other->spec.vaultKey)),
      SyncWire::associatedData(other->spec.accountId, SyncEntityType::note, note.id));
  other->http->push({SyncMutation::make(newUUIDv7(std::chrono::system_clock::now()),
                                        SyncEntityType::note, note.id, revision, false,
                                        SyncWire::base64URLEncode(sealed), std::nullopt, {})},
                    {});
  // Two runs: one wait alone may still be settled by the next.
  for (int run = 0; run < 2; ++run) {
    ASSERT_TRUE(pumpUntil([&] { return !sync.busy(); }));
    sync.syncNow();
  }
  ASSERT_TRUE(pumpUntil([&] { return !sync.busy() && sync.heldItems().size() == 2; }))
      << describe(sync);
  const auto sendIn = [&](const std::string& name) -> QPushButton* {
    for (QWidget* row : root.findChildren<QWidget*>("sync-held-item"))
      for (QLabel* label : row->findChildren<QLabel*>())
        if (label->text().toStdString() == name)
          for (QPushButton* button : row->findChildren<QPushButton*>())
            if (button->text().toStdString() == "Send This Computer's Version") return button;
    return nullptr;
  };
  QPushButton* sendNote = sendIn("Holiday");
  ASSERT_TRUE(sendNote && sendNote->isVisibleTo(&root)) << describe(sync);
  ASSERT_TRUE(sendIn("sea.png in Holiday")) << describe(sync);
  auto* held = root.findChild<QLabel*>("sync-held-changes");
  ASSERT_TRUE(held);
  EXPECT_NE(held->text().toStdString().find("\u201CHoliday\u201D" +
                                            std::string(sync_settings_texts::kHeldWaitsForAnother)),
            std::string::npos)
      << held->text().toStdString();
  screenshot(pane, "sync-held-waiting-for-each-other");

  sendNote->click();
  ASSERT_TRUE(pumpUntil([&] { return !sync.busy() && sync.heldItems().size() < 2; }))
      << describe(sync);
  if (QPushButton* sendPicture = sendIn("sea.png in Holiday")) {
    sendPicture->click();
    ASSERT_TRUE(pumpUntil([&] { return !sync.busy() && sync.heldItems().empty(); }))
        << describe(sync);
  }
  // The picture's locked version, turned down, is kept sealed: that asks the notes password.
  if (sync.waitingForNotePassword()) firstSyncWithPassword(sync, pane, "words");
  ASSERT_TRUE(pumpUntil([&] {
    return !sync.busy() && sync.heldItems().empty() &&
           scalar<std::int64_t>(db, "SELECT COUNT(*) FROM sync_inbox") == 0;
  })) << describe(sync);
  other->engine->run(access, std::string("words"));
  EXPECT_EQ(other->count("SELECT COUNT(*) FROM note WHERE text='Holiday\n\n![](sea.png)' AND "
                         "isLocked=0"),
            1)
      << "the other computer takes this computer's version";
  EXPECT_EQ(other->count("SELECT COUNT(*) FROM attachment WHERE deletedAt IS NULL"), 1);
  EXPECT_EQ(other->count("SELECT COUNT(*) FROM sync_inbox"), 0);
  EXPECT_EQ(sync.errorMessage(), std::nullopt);
}

// A picture another computer sent before the note that names it, which that computer still has
// to send: however often this computer syncs, the tab says it waits to be downloaded, holds
// nothing and offers no button, for that computer's next push settles it; then both land.
TEST_F(SyncPaneTest, APictureWhoseNoteTheOtherComputerHasNotSentWaitsWithoutAWayOut) {
  const fs::path library = temp_.path() / "library";
  readyAccount(library);
  SyncController& sync = launch(library);
  SyncSettingsPane& pane = openPane();
  QWidget& root = *pane.content();
  ASSERT_TRUE(pumpUntil([&] {
    return sync.ready() && !sync.busy() && sync.status() == sync_settings_texts::kUpToDate;
  })) << describe(sync);
  auto other = otherDevice("other");
  other->engine->run();
  const Note note = other->store.createNote("Holiday\n\n![](sea.png)", Timestamp::clock::now());
  AttachmentStore(other->paths, other->db).addData("\x89PNG the sea", "sea.png", note.id);
  // The picture, prepared first, marks its note changed again; the note stays unsent.
  SyncAttachmentPreparer(other->db, other->paths, other->spec.accountId,
                         SymmetricKey(SyncWire::base64URLDecode(other->spec.vaultKey)))
      .prepareAll(10);
  other->exec("DELETE FROM sync_dirty WHERE entityType='note' AND localId=?", note.id);
  other->engine->run();

  int passes = 0;
  auto token = sync.observe([&](SyncController::Property property) {
    if (property == SyncController::Property::lastSync) ++passes;
  });
  // Past the second pass that pulls everything, a wait for good would be held.
  for (int pass = 1; pass <= 3; ++pass) {
    ASSERT_TRUE(pumpUntil([&] { return !sync.busy(); }));
    sync.syncNow();
    ASSERT_TRUE(pumpUntil([&] { return !sync.busy() && passes >= pass; })) << describe(sync);
  }
  const AppDatabase db = delegate_->app()->environment().database();
  EXPECT_EQ(scalar<std::int64_t>(db, "SELECT COUNT(*) FROM sync_inbox"), 1);
  EXPECT_EQ(sync.status(), "0 uploads and 1 downloads waiting");
  EXPECT_TRUE(sync.heldItems().empty());
  EXPECT_TRUE(root.findChildren<QWidget*>("sync-held-item").empty());
  EXPECT_EQ(shown<QPushButton>(root, "Send This Computer's Version"), nullptr);
  screenshot(pane, "sync-picture-waiting-for-its-note");

  other->exec("INSERT INTO sync_dirty(entityType,localId) VALUES('note',?)", note.id);
  other->engine->run();
  sync.syncNow();
  ASSERT_TRUE(pumpUntil([&] {
    return !sync.busy() && sync.status() == sync_settings_texts::kUpToDate &&
           scalar<std::int64_t>(db, "SELECT COUNT(*) FROM attachment WHERE noteId=?", note.id) ==
               1;
  })) << describe(sync);
  EXPECT_EQ(scalar<std::int64_t>(db, "SELECT COUNT(*) FROM sync_inbox"), 0);
}

// A note whose picture this computer took and then let go with its row and file, locked since
// on another computer, which sends the lock without a new version of that picture: no computer
// sends it again. The tab holds the note with that cause and offers to set the other version
// aside, never to send this computer's open version over the lock; that settles it.
TEST_F(SyncPaneTest, ANoteNeedingAPictureThisComputerLetGoIsHeldWithAWayOut) {
  SharedPicture shared;
  ASSERT_NO_FATAL_FAILURE(sharePicture("words", shared));
  const std::string& id = shared.note.id;
  const AppDatabase db = delegate_->app()->environment().database();
  db.write([&](Connection& c) {
    c.execute("DELETE FROM attachment WHERE noteId=?", id);
    c.execute("DELETE FROM sync_dirty");
  });
  fs::remove_all(delegate_->app()->environment().paths().attachmentsURL() / id);
  shared.access->lockNote(id);
  shared.other->exec("DELETE FROM sync_dirty WHERE entityType='attachment'");
  shared.other->engine->run(shared.access, std::string("words"));
  SyncController& sync = *shared.sync;
  QWidget& root = *shared.pane->content();

  // Past the second pass that pulls everything, a wait for good is held.
  for (int run = 0; run < 3; ++run) {
    ASSERT_TRUE(pumpUntil([&] { return !sync.busy(); }));
    sync.syncNow();
  }
  ASSERT_TRUE(pumpUntil([&] { return !sync.busy() && sync.heldItems().size() == 1; }))
      << describe(sync);
  EXPECT_EQ(sync.heldItems().front().way, SyncController::HeldItem::Way::setAside);
  auto* held = root.findChild<QLabel*>("sync-held-changes");
  ASSERT_TRUE(held);
  EXPECT_EQ(held->text().toStdString(),
            "\u201CHoliday\u201D" + std::string(sync_settings_texts::kHeldWaitsForPictureGone));
  EXPECT_EQ(shown<QPushButton>(root, "Send This Computer's Version"), nullptr);
  QPushButton* aside = shown<QPushButton>(root, sync_settings_texts::kSetAsideHeld);
  ASSERT_TRUE(aside) << describe(sync);
  screenshot(*shared.pane, "sync-held-picture-let-go");

  aside->click();
  ASSERT_TRUE(pumpUntil([&] {
    return !sync.busy() && sync.heldItems().empty() &&
           sync.status() == sync_settings_texts::kUpToDate;
  })) << describe(sync);
  EXPECT_EQ(scalar<std::int64_t>(db, "SELECT COUNT(*) FROM sync_inbox"), 0);
  EXPECT_EQ(held->isVisibleTo(&root), false);
}

// A note edited here that another computer locked meanwhile with a notes password this
// computer's does not open: once the password is typed, the tab says so and keeps Protected
// Note Changes, where the changed password goes, and never offers this computer's open edit over
// the lock; once a version that opens comes and the password is typed, the lock holds the edit
// and nothing waits any more.
TEST_F(SyncPaneTest, ANoteLockedWithAnotherNotesPasswordOffersProtectedNoteChanges) {
  const auto [synced, opened] = syncedProtectedLibrary("words");
  ASSERT_FALSE(HasFatalFailure());
  SyncController& sync = *synced;
  SyncSettingsPane& pane = *opened;
  QWidget& root = *pane.content();
  auto other = otherDevice("other");
  other->engine->run();
  const std::shared_ptr<LockedNoteAccess> access = NotePrivacy(other->store).unlock("words");
  ASSERT_TRUE(access);
  const Note diary = other->store.createNote("Diary\n\nday one", Timestamp::clock::now());
  other->engine->run(access, std::string("words"));
  const AppDatabase db = delegate_->app()->environment().database();
  clickWhenEnabled(root, t::kSyncNow);
  ASSERT_TRUE(pumpUntil([&] {
    return !sync.busy() &&
           scalar<std::int64_t>(db, "SELECT COUNT(*) FROM note WHERE title='Diary'") == 1;
  })) << describe(sync);
  const NoteStore& store = delegate_->app()->environment().store();
  store.commitText(diary.id, "Diary\n\nday one\n\nday two", store.note(diary.id)->revision,
                   Timestamp::clock::now(), false);

  access->lockNote(diary.id);
  const LockedNotePayload body =
      LockedNotePayload::open(*other->store.note(diary.id), access->requireKey());
  const SymmetricKey elsewhere = CryptoEnvelope::create("other words", 100'000).second;
  other->exec("UPDATE note SET encryptedPayload=? WHERE id=?", body.sealed(elsewhere, diary.id),
              diary.id);
  other->engine->run(access, std::string("words"));
  clickWhenEnabled(root, t::kSyncNow);
  ASSERT_TRUE(pumpUntil([&] { return !sync.busy() && sync.waitingForNotePassword(); }))
      << describe(sync);
  resolve(pane, "words");
  ASSERT_TRUE(pumpUntil([&] {
    return !sync.busy() && !pane.model().busy() && !sync.heldChanges().empty();
  })) << describe(sync);
  auto* held = root.findChild<QLabel*>("sync-held-changes");
  ASSERT_TRUE(held && held->isVisibleTo(&root));
  EXPECT_EQ(held->text().toStdString(),
            "\u201CDiary\u201D" + std::string(t::kHeldOtherNotesPassword));
  EXPECT_TRUE(showsSection(pane, t::kProtectedHeader)) << "the line sends the person there";
  EXPECT_TRUE(sync.heldItems().empty());
  EXPECT_EQ(shown<QPushButton>(root, t::kSendLocalVersion), nullptr);
  EXPECT_EQ(shown<QPushButton>(root, t::kKeepSeparate), nullptr);
  screenshot(pane, "sync-held-other-notes-password");
  EXPECT_EQ(*scalar<std::int64_t>(db, "SELECT isLocked FROM note WHERE id=?", diary.id), 0)
      << "nothing of the held version is written";

  other->exec("UPDATE note SET encryptedPayload=?, revision=revision+1 WHERE id=?",
              body.sealed(access->requireKey(), diary.id), diary.id);
  other->exec("INSERT OR REPLACE INTO sync_dirty(entityType,localId) VALUES('note',?)", diary.id);
  other->engine->run(access, std::string("words"));
  resolve(pane, "words");
  ASSERT_TRUE(pumpUntil([&] {
    return !sync.busy() && !pane.model().busy() && sync.heldChanges().empty();
  })) << held->text().toStdString();
  EXPECT_FALSE(showsSection(pane, t::kProtectedHeader));
  EXPECT_EQ(*scalar<std::int64_t>(db, "SELECT isLocked FROM note WHERE id=?", diary.id), 1);
  const std::optional<std::string> kept = lockedText("words", diary.id);
  ASSERT_TRUE(kept);
  EXPECT_NE(kept->find("day two"), std::string::npos) << *kept;
}

// ---- decisions the account waits for

// The notes password is asked before a protected library first syncs and again when another
// device changed it; a wrong one changes nothing and leaves the question open.
TEST_F(SyncPaneTest, ProtectedChangesApplyWithTheRightPasswordsAndWrongOnesLoseNothing) {
  const fs::path library = temp_.path() / "library";
  readyAccount(library);
  const std::string id = protectedLibrary(library, "first words", "# Plan\n\nkept locked");
  SyncController& sync = launch(library);
  SyncSettingsPane& pane = openPane();
  ASSERT_TRUE(pumpUntil([&] { return sync.waitingForNotePassword() && !sync.busy(); }))
      << describe(sync);
  EXPECT_EQ(sync.status(), "Enter your note password before syncing this protected library");
  EXPECT_TRUE(showsSection(pane, t::kProtectedHeader));
  // Before the first sync the section asks for the password to sync, not to merge changes.
  EXPECT_TRUE(showsText(*pane.content(), t::kProtectedFirstText));
  EXPECT_FALSE(showsText(*pane.content(), t::kProtectedText));
  EXPECT_TRUE(shown<QPushButton>(*pane.content(), t::kSyncProtected));
  for (auto* field : pane.content()->findChildren<PasswordTextField*>()) {
    if (field->placeholderText().toStdString() == t::kNewPassword) {
      EXPECT_FALSE(field->isVisibleTo(pane.content())) << "no password changed elsewhere yet";
    }
  }
  screenshot(pane, "sync-protected-first-sync");

  struct Step {
    const char* what;
    std::string current, replacement;
    bool settles;
  };
  const auto answer = [&](const Step& step) {
    SCOPED_TRACE(step.what);
    resolve(pane, step.current, step.replacement);
    ASSERT_TRUE(pumpUntil([&] { return !sync.busy() && !pane.model().busy(); })) << describe(sync);
    if (step.settles) {
      EXPECT_FALSE(sync.waitingForNotePassword()) << describe(sync);
      EXPECT_FALSE(sync.errorMessage()) << describe(sync);
      EXPECT_FALSE(showsSection(pane, t::kProtectedHeader));
    } else {
      const std::string wrong =
          "That note password did not unlock the protected notes. Please try again.";
      EXPECT_EQ(sync.errorMessage(), wrong);
      EXPECT_TRUE(sync.waitingForNotePassword());
      EXPECT_TRUE(showsSection(pane, t::kProtectedHeader)) << "asked again";
      // An automatic run meanwhile waits for the password as well and keeps the explanation.
      ranAutomatically(sync);
      EXPECT_EQ(sync.errorMessage(), wrong);
      EXPECT_EQ(pane.content()->findChild<QLabel*>("sync-error")->text().toStdString(), wrong);
    }
  };
  answer({"a wrong password before the first sync", "not the words", "", false});
  screenshot(pane, "sync-protected-changes-wrong-password");
  EXPECT_EQ(lockedText("first words", id), "# Plan\n\nkept locked");
  answer({"the password before the first sync", "first words", "", true});

  // Another device takes the note and changes the password.
  auto other = otherDevice("other");
  other->engine->run();
  NotePrivacy(other->store).changePassword("first words", "second words");
  other->engine->run();
  const std::string changed = *other->rows("SELECT envelope FROM crypto_envelope").begin();
  const std::string before = *scalar<std::string>(delegate_->app()->environment().database(),
                                                  "SELECT envelope FROM crypto_envelope");

  clickWhenEnabled(*pane.content(), t::kSyncNow);
  ASSERT_TRUE(pumpUntil([&] { return sync.waitingForNotePassword() && !sync.busy(); }))
      << describe(sync);
  EXPECT_TRUE(showsSection(pane, t::kProtectedHeader));
  answer({"the old password wrong", "first wordz", "second words", false});
  EXPECT_EQ(scalar<std::string>(delegate_->app()->environment().database(),
                                "SELECT envelope FROM crypto_envelope"),
            before);
  EXPECT_EQ(lockedText("first words", id), "# Plan\n\nkept locked");

  answer({"both passwords", "first words", "second words", true});
  EXPECT_EQ(scalar<std::string>(delegate_->app()->environment().database(),
                                "SELECT envelope FROM crypto_envelope"),
            changed);
  EXPECT_EQ(lockedText("second words", id), "# Plan\n\nkept locked");
  EXPECT_EQ(lockedText("first words", id), std::nullopt);
}

// A change that waits for the notes password costs itself alone: the automatic runs go on
// without the password, bring what else the account wrote, and the tab says what waits. They
// used to make no request at all until the password was typed.
TEST_F(SyncPaneTest, AChangeWaitingForTheNotesPasswordHoldsUpNothingElseAndIsNamed) {
  const fs::path library = temp_.path() / "library";
  readyAccount(library);
  protectedLibrary(library, "first words", "# Plan\n\nkept locked");
  SyncController& sync = launch(library);
  SyncSettingsPane& pane = openPane();
  firstSyncWithPassword(sync, pane, "first words");

  auto other = otherDevice("other");
  other->engine->run();
  NotePrivacy(other->store).changePassword("first words", "second words");
  other->engine->run();
  ranAutomatically(sync);
  ASSERT_TRUE(sync.waitingForNotePassword()) << describe(sync);

  other->store.createNote("Shopping list\n\nmilk", Timestamp::clock::now());
  other->engine->run();
  ranAutomatically(sync);
  const AppDatabase db = delegate_->app()->environment().database();
  EXPECT_EQ(scalar<std::int64_t>(db, "SELECT COUNT(*) FROM note WHERE title='Shopping list'"), 1)
      << "a note of the account arrives while the password change waits";
  EXPECT_TRUE(sync.waitingForNotePassword()) << describe(sync);
  EXPECT_NE(sync.status().find("encrypted change"), std::string::npos) << describe(sync);
  QWidget& root = *pane.content();
  auto* held = root.findChild<QLabel*>("sync-held-changes");
  ASSERT_TRUE(held && held->isVisibleTo(&root));
  EXPECT_NE(held->text().toStdString().find(std::string(sync_settings_texts::kPasswordChangeWaits) +
                                            sync_settings_texts::kWaitsForNotePassword),
            std::string::npos)
      << held->text().toStdString();
  EXPECT_TRUE(showsSection(pane, t::kProtectedHeader));
  screenshot(pane, "sync-waiting-for-notes-password");

  resolve(pane, "first words", "second words");
  ASSERT_TRUE(pumpUntil([&] { return !sync.busy() && !pane.model().busy(); })) << describe(sync);
  EXPECT_FALSE(sync.waitingForNotePassword()) << describe(sync);
  EXPECT_TRUE(sync.heldChanges().empty());
}

// The settings window is as tall as the Sync tab's sections, up to the most the tab asks for, and
// follows them as they grow: a short state used to stand in a window of the tab's whole height
// with its lower part empty.
TEST_F(SyncPaneTest, TheWindowIsAsTallAsTheSyncTabsSectionsUpToItsMost) {
  // What the pane's window leaves below its last section, once it has followed them.
  const auto emptyBelow = [](SyncSettingsPane& pane) {
    int bottom = 0;
    QLayout* layout = pane.content()->layout();
    for (int i = 0; i < layout->count(); ++i)
      if (QWidget* w = layout->itemAt(i)->widget(); w && w->isVisibleTo(pane.content()))
        bottom = std::max(bottom, w->geometry().bottom() + 1);
    return pane.geometry().height() - bottom;
  };
  // Waits until the window has followed its sections, and `also` holds of that layout: a section
  // that grows lays out after the events that grew it, so the old layout fits meanwhile.
  const auto fits = [&](SyncSettingsPane& pane, const std::function<bool()>& also) {
    return pumpUntil([&] {
      QCoreApplication::processEvents();
      const int below = emptyBelow(pane);
      return below >= 0 && below <= 16 && also();
    });
  };
  // Sections taller than the most it asks for scroll within it.
  const fs::path library = temp_.path() / "ready";
  readyAccount(library, 3);
  SyncController& ready = launch(library);
  SyncSettingsPane& tall = openPane();
  ASSERT_TRUE(pumpUntil([&] { return !ready.busy() && ready.devices().size() == 4; }))
      << describe(ready);
  // The devices' rows lay out after the list that shows them.
  EXPECT_TRUE(pumpUntil([&] {
    QCoreApplication::processEvents();
    return emptyBelow(tall) < 0;
  })) << "the rest is scrolled to";
  EXPECT_LE(tall.geometry().height(), SyncSettingsPane::height);
  screenshot(tall, "sync-window-follows-tall");
  const int most = tall.geometry().height();
  quit();

  UserDefaults::standard().remove("SyncServiceURL");
  const json server = realSyncServer();
  SyncController& sync = launch(temp_.path() / "library");
  SyncSettingsPane& pane = openPane();
  ASSERT_TRUE(pumpUntil([&] { return !sync.busy(); })) << describe(sync);
  ASSERT_EQ(headers(pane), (std::vector<std::string>{t::kServerHeader}));
  EXPECT_TRUE(fits(pane, [] { return true; }))
      << emptyBelow(pane) << " px empty below the server's section";
  const int before = pane.geometry().height();
  EXPECT_LT(before, most);
  screenshot(pane, "sync-window-follows-short");

  // The section grows by the certificate's lines: the window with it.
  ASSERT_TRUE(pane.content()->findChild<SyncServerSection*>()->chooseCertificateFile(
      QString::fromStdString(server.at("caFile"))));
  EXPECT_TRUE(fits(pane, [&] { return pane.geometry().height() > before; }))
      << emptyBelow(pane) << " px empty below the server's section, "
      << pane.geometry().height() << " px tall, " << before << " before";
}

// A computer whose notes password came by sync, as a recovered one's does, never claims the
// password "on this device", after a relaunch too; once the password was typed here it does.
TEST_F(SyncPaneTest, APasswordThatCameBySyncIsNotCalledThePasswordOnThisDevice) {
  const fs::path library = temp_.path() / "library";
  readyAccount(library);
  auto other = otherDevice("other");
  {
    const auto access = NotePrivacy(other->store).setPassword("first words");
    access->lockNote(other->store.createNote("# Plan\n\nkept locked", Timestamp::clock::now()).id);
  }
  other->engine->run();
  // The field of the current password, as its placeholder and its accessible name say it.
  const auto currentField = [&] {
    std::vector<std::string> labels;
    QWidget& root = *openPane().content();
    for (auto* field : root.findChildren<PasswordTextField*>())
      if (field->isVisibleTo(&root) && field->placeholderText() != t::kNewPassword)
        labels.push_back(field->placeholderText().toStdString() + " | " +
                         field->accessibleName().toStdString());
    return labels;
  };
  const auto labelled = [](const char* text) {
    return std::vector<std::string>{std::string(text) + " | " + text};
  };
  const auto changedElsewhere = [&](const std::string& from, const std::string& to) {
    NotePrivacy(other->store).changePassword(from, to);
    other->engine->run();
    auto& sync = dynamic_cast<SyncController&>(*delegate_->app()->environment().sync());
    clickWhenEnabled(*openPane().content(), t::kSyncNow);
    ASSERT_TRUE(pumpUntil([&] { return sync.waitingForNotePassword() && !sync.busy(); }))
        << describe(sync);
  };

  SyncController& first = launch(library);
  ASSERT_TRUE(pumpUntil([&] {
    return !first.busy() && first.lastSync() &&
           scalar<std::int64_t>(delegate_->app()->environment().database(),
                                "SELECT COUNT(*) FROM note WHERE isLocked=1") == 1;
  })) << describe(first);
  quit();
  SyncController& sync = launch(library);
  changedElsewhere("first words", "second words");
  EXPECT_EQ(currentField(), labelled(t::kCurrentReceivedPassword));
  screenshot(openPane(), "sync-protected-changes-received-password");
  // A wrong password typed here makes nothing this computer's own.
  resolve(openPane(), "first wordz", "second words");
  ASSERT_TRUE(pumpUntil([&] { return !sync.busy() && sync.errorMessage().has_value(); }));
  EXPECT_EQ(currentField(), labelled(t::kCurrentReceivedPassword));

  resolve(openPane(), "first words", "second words");
  ASSERT_TRUE(pumpUntil([&] { return !sync.busy() && !sync.waitingForNotePassword(); }))
      << describe(sync);
  changedElsewhere("second words", "third words");
  EXPECT_EQ(currentField(), labelled(t::kCurrentPassword));
}

// Another device's notes password under a key of its own reaches this synced library, whose
// locked note left under its own key: once the person types both passwords, the library takes
// the account's key and its locked note opens with the account's password, with no separate
// library to make.
TEST_F(SyncPaneTest, ANotesKeyOfAnotherDeviceIsTakenOnceBothPasswordsAreTyped) {
  const fs::path library = temp_.path() / "library";
  readyAccount(library);
  const std::string id = protectedLibrary(library, "first words", "# Plan\n\nkept locked");
  SyncController& sync = launch(library);
  SyncSettingsPane& pane = openPane();
  QWidget& root = *pane.content();
  firstSyncWithPassword(sync, pane, "first words");

  auto other = otherDevice("other");
  other->engine->run();
  const CryptoEnvelope envelope =
      CryptoEnvelope::create("other words", CryptoEnvelope::minimumIterations).first;
  other->exec("UPDATE crypto_envelope SET envelope=? WHERE id=1", envelope.encode());
  other->engine->run();
  clickWhenEnabled(root, t::kSyncNow);
  ASSERT_TRUE(pumpUntil([&] { return sync.waitingForNotePassword() && !sync.busy(); }))
      << describe(sync);
  resolve(pane, "first words", "other words");
  ASSERT_TRUE(pumpUntil([&] { return !sync.busy() && !sync.waitingForNotePassword(); }))
      << describe(sync);
  EXPECT_FALSE(sync.needsSeparateLibrary());
  EXPECT_FALSE(sync.errorMessage()) << describe(sync);
  EXPECT_FALSE(showsSection(pane, t::kReconcileHeader));
  EXPECT_EQ(lockedText("other words", id), "# Plan\n\nkept locked");
  screenshot(pane, "sync-notes-key-taken");
}

// ---- a library folder chosen at launch

class SyncOffPaneTest : public SettingsWindowTest {};

TEST_F(SyncOffPaneTest, ALibraryChosenAtLaunchShowsOnlyTheSyncOffForm) {
  // What a build that offers sync makes of a --data-dir launch.
  adjustInputs = [](AppEnvironment::Inputs& in) {
    in.syncSetupAvailable = true;
    in.syncPolicy = SyncLaunchPolicy::localOnly;
    in.makeSyncController = [](AppEnvironment& environment) {
      return std::make_unique<SyncController>(environment, environment.syncPolicy(),
                                              environment.syncSetupAvailable(), SyncServices{},
                                              "Desk");
    };
  };
  auto* pane = showPane<SyncSettingsPane>(SettingsTab::sync);
  ASSERT_TRUE(pane);
  settle();
  QWidget& root = *pane->content();
  const QList<QGroupBox*> boxes = root.findChildren<QGroupBox*>();
  ASSERT_EQ(boxes.size(), 1);
  EXPECT_EQ(boxes.front()->objectName().toStdString(), "sync-off-library-copy");
  EXPECT_TRUE(showsText(root, t::kSyncOff));
  EXPECT_TRUE(showsText(root, std::string(t::kLaunchFolderStart) + "--data-dir or " +
                                  "KIVONOTES_DATA_DIR" + t::kLaunchFolderEnd));
  EXPECT_TRUE(showsText(root, t::kQuitToSync));
  EXPECT_TRUE(root.findChildren<QPushButton*>().empty());
  screenshot("sync-off");
}

// An account whose keys were stored before envelopes were signed: this computer holds them, but
// the service takes their first signature only with the recovery key's proof, so the tab asks
// for the words and shows where they go; given them, the computer syncs.
TEST_F(SyncPaneTest, KeysStoredBeforeSignedEnvelopesAskOnceForTheRecoveryWords) {
  const fs::path library = temp_.path() / "library";
  auto store = keyringStoreOf(library);
  const std::string accountId = newUUIDv7(std::chrono::system_clock::now());
  const AccountKeys keys = AccountKeys::generate(accountId);
  const RecoveryKey recovery = RecoveryKey::generate();
  const AccountKeyEnvelope legacy = test::unsignedEnvelope(keys, recovery);
  service_.control("POST", "/test/accounts",
                   {{"accountId", accountId}, {"envelope", legacy.toJSON()}});
  joinAccount(service_, *store, accountId);
  store->saveAccount(keys, legacy, std::nullopt);
  SyncController& sync = launch(library);
  SyncSettingsPane& pane = openPane();
  ASSERT_TRUE(pumpUntil([&] { return sync.needsRecovery() && !sync.busy(); })) << describe(sync);
  EXPECT_EQ(sync.errorMessage(), sync_settings_texts::kConfirmKeysWithWords) << describe(sync);
  QWidget& root = *pane.content();
  ASSERT_TRUE(shown<QPushButton>(root, t::kUseRecoveryKey));
  shown<QPushButton>(root, t::kUseRecoveryKey)->click();
  EXPECT_EQ(headers(pane).back(), t::kRecoveryKeyHeader);
  screenshot(pane, "sync-confirm-keys-with-words");

  bool done = false;
  sync.recover(recovery.words(), [&] { done = true; });
  ASSERT_TRUE(pumpUntil([&] { return done && sync.ready() && !sync.busy(); })) << describe(sync);
}

}  // namespace
}  // namespace kivo::test
