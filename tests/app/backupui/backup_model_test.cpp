/*
 * Drives backups and restores through BackupModel against a library in a temporary folder, after
 * checking the texts shown to the user. No panel opens: the hooks keep the callback and choose()
 * answers it, which moves the model on to writing or reading. Background work posts back to a
 * manual main executor, so its outcome shows up when a test pumps main_. Restores run for real or
 * through a runner that blocks, throws or records its arguments. Along the way the tests follow
 * the count of active operations and the freeze on edits during a restore.
 */
#include "backupui/backup_model.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>
#include <unicode/locid.h>

#include <fstream>

#include "app/app_test_support.h"
#include "app/backupui/backup_fixture.h"
#include "backup/backup_error.h"
#include "foundation/error.h"
#include "test_support/file_bytes.h"

namespace kivo {
namespace {
namespace fs = std::filesystem;
using Kind = BackupModel::Phase::Kind;
using test::noteId;
using test::pumpUntil;
using test::scalar;

// 09:05 on 2 March 2026 in UTC.
const Timestamp kMarch2 = Timestamp(std::chrono::seconds(1'772'442'300));

// Changes the zone and locale of the whole process while it lives. The destructor sets UTC and
// en_US, not the values found before, so nesting two of them would leave the outer one without
// effect.
class ZoneAndLocale {
 public:
  ZoneAndLocale(const char* zone, const char* locale) {
    ::setenv("TZ", zone, 1);
    ::tzset();
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale::setDefault(icu::Locale(locale), status);
  }
  ~ZoneAndLocale() {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale::setDefault(icu::Locale("en_US"), status);
  }
};

TEST(BackupTextsTest, SuggestedNameIsTheSameInEveryLocale) {
  for (const char* locale : {"en_US", "de_DE", "ja_JP", "ar_EG"}) {
    ZoneAndLocale place("UTC", locale);
    EXPECT_EQ(BackupModel::suggestedFileName(kMarch2),
              "Kivo Notes Backup 2026-03-02 09.05.kivonotes-backup")
        << locale;
  }
  // The current time zone: 09:05 in UTC is 10:05 in Berlin in March.
  ZoneAndLocale berlin("Europe/Berlin", "en_US");
  EXPECT_EQ(BackupModel::suggestedFileName(kMarch2),
            "Kivo Notes Backup 2026-03-02 10.05.kivonotes-backup");
}

TEST(BackupTextsTest, SummaryAndMissingAttachmentTexts) {
  ZoneAndLocale place("UTC", "en_US");
  struct Case {
    BackupSummary summary;
    std::string start;
    std::optional<std::string> missing;
  };
  const std::string missingOne =
      "1 attachment file were already missing when this backup was made. Their links are kept, "
      "the files are not in the backup.";
  // Read off the texts, the numbers after the date are notes, locked, in Trash, archived,
  // attachments and missing files, an order unlike that in the sentence. A note kind with a count
  // of zero is left out, and the brackets go when none remain, but attachments are named even at
  // zero. The missing text exists from one file upward.
  const std::vector<Case> cases = {
      {{kMarch2, 12, 3, 0, 2, 5, 0},
       "12 notes (2 archived, 3 locked), 5 attachments, made ",
       std::nullopt},
      {{kMarch2, 1, 0, 0, 0, 1, 1}, "1 note, 1 attachment, made ", missingOne},
      {{kMarch2, 3, 1, 2, 1, 0, 2},
       "3 notes (1 archived, 2 in Trash, 1 locked), 0 attachments, made ",
       "2 attachment files were already missing when this backup was made. Their links are kept, "
       "the files are not in the backup."},
  };
  for (const auto& c : cases) {
    const BackupModel::OpenedBackup opened{"/x/b.kivonotes-backup", c.summary};
    const std::string text = opened.summaryText();
    // Only the opening is compared whole; the date and time are looked for in pieces, as ICU
    // decides what stands between them and before AM.
    EXPECT_EQ(text.substr(0, c.start.size()), c.start);
    // An abbreviated date and a short time of the user's locale.
    EXPECT_NE(text.find("Mar 2, 2026"), std::string::npos) << text;
    EXPECT_NE(text.find("9:05"), std::string::npos) << text;
    EXPECT_EQ(opened.missingAttachmentsText(), c.missing);
  }
}

TEST(BackupTextsTest, ConfirmationAndReportMessages) {
  // The first number counts the library's notes, the second the backup's; 1 with 5 and then 7 with
  // 1 put the singular on each side in turn.
  EXPECT_EQ((BackupModel::ReplaceConfirmation{1, 5}.message()),
            "All 1 note in this library, including the Trash, will be deleted and replaced with "
            "the 5 notes in the backup. A safety backup of your current notes is saved to the "
            "Backups folder first.");
  EXPECT_EQ((BackupModel::ReplaceConfirmation{7, 1}.message()),
            "All 7 notes in this library, including the Trash, will be deleted and replaced with "
            "the 1 note in the backup. A safety backup of your current notes is saved to the "
            "Backups folder first.");
  using M = BackupRestoreMode;
  // After the mode come the notes written and, for a merge, those already present; the replace
  // texts make no mention of the second number.
  const std::vector<std::pair<BackupModel::RestoreReport, std::string>> reports = {
      {{M::merge, 3, 2, std::nullopt}, "Added 3 notes. 2 already here and stayed as they were."},
      {{M::merge, 1, 0, std::nullopt}, "Added 1 note. 0 already here and stayed as they were."},
      {{M::replaceAll, 1, 0, std::nullopt}, "Replaced the library with 1 note from the backup."},
      {{M::replaceAll, 5, 0, std::nullopt}, "Replaced the library with 5 notes from the backup."},
  };
  for (const auto& [report, text] : reports) EXPECT_EQ(report.message(), text);
}

TEST(BackupFailureTest, MapsErrorsToMessagesAndFlags) {
  // The parameter is taken by its own type, so the exception pointer holds a BackupError,
  // Cancelled or runtime_error rather than a sliced base, and the mapping can tell them apart.
  const auto failure = [](auto error) {
    return BackupFailure::from(std::make_exception_ptr(error));
  };
  EXPECT_EQ(
      failure(BackupError(BackupError::Kind::checksumMismatch)),
      (BackupFailure{"The backup failed its integrity check. Choose another copy.", false, false}));
  EXPECT_TRUE(failure(BackupError(BackupError::Kind::passwordsRequired)).needsPasswords);
  EXPECT_TRUE(failure(Cancelled()).isCancellation);
  EXPECT_EQ(failure(std::runtime_error("disk full")).message, "disk full");
}

// Builds models whose panels, clock and block from elsewhere in the window are under the test's
// control, and records what the model reports.
class BackupModelTest : public test::EnvironmentTest {
 protected:
  // UTC makes the suggested name read 09.05. The destination's folder has to exist, since
  // partialFiles() lists it and a directory iterator throws on a missing one.
  BackupModelTest() {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    make();
    destination_ = temp_.path() / "Out" / "Backup.kivonotes-backup";
    fs::create_directories(destination_.parent_path());
  }
  // The model goes first, then whatever it left queued runs while the fixture's fields and the
  // environment are still there.
  ~BackupModelTest() override {
    model_.reset();
    main_.runUntilIdle();
  }

  // Fills in the hooks a test left empty. Each call replaces the model, so a reference returned
  // earlier must not be used afterwards. Options arrive by value, so the caller can change and
  // reuse its own.
  BackupModel& model(BackupModel::Options options = {}) {
    if (!options.savePanel)
      options.savePanel = [this](const std::string& name, BackupModel::PanelResult done) {
        suggested_.push_back(name);
        panel_ = std::move(done);
      };
    if (!options.openPanel)
      options.openPanel = [this](BackupModel::PanelResult done) { panel_ = std::move(done); };
    if (!options.didChange) options.didChange = [this] { ++didChange_; };
    if (!options.isBlockedElsewhere) options.isBlockedElsewhere = [this] { return blocked_; };
    if (!options.now) options.now = [] { return kMarch2; };
    model_ = std::make_unique<BackupModel>(*environment_, std::move(options));
    return *model_;
  }

  // The user picks `url` (none: cancels) in the panel that is up.
  void choose(std::optional<fs::path> url) {
    ASSERT_TRUE(panel_);
    // The field is emptied before the callback runs, so an answer is used once and a panel opened
    // by the callback itself would not be lost.
    std::exchange(panel_, nullptr)(std::move(url));
  }
  // Pumps main_ until the phase arrives. If the model settles in another one, this waits out the
  // 60-second limit and returns false, which is why many callers print the phase's message.
  bool waitForPhase(Kind kind) {
    return pumpUntil(main_, [&] { return model_->phase().kind == kind; });
  }
  std::int64_t noteCount() {
    return scalar<std::int64_t>(environment_->database(), "SELECT count(*) FROM note").value_or(-1);
  }
  // Looks for unfinished files beside the destination; the tests expect none there after a success
  // or a failure.
  std::vector<fs::path> partialFiles() {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(destination_.parent_path()))
      if (entry.path().extension() == ".partial") found.push_back(entry.path());
    return found;
  }
  void insertWithId(const std::string& id, const std::string& text) {
    environment_->database().write([&](Connection& c) {
      return NoteRows::insertNote(c, id, text, clock_.now(), std::nullopt);
    });
  }
  // A backup of five notes, the first two of which the library may already hold.
  fs::path fiveNoteBackup() {
    // These texts differ from the ones the merge test puts in the library, so a note that was
    // overwritten would show.
    test::BackupSource source(temp_.path() / "Source");
    for (int n = 1; n <= 5; ++n) source.insert(noteId(n), "Backed up " + std::to_string(n) + "\n");
    return source.write(temp_.path() / "five.kivonotes-backup");
  }
  // Opens the backup file for review.
  void review(const fs::path& file) {
    model_->beginRestore();
    choose(file);
    ASSERT_TRUE(waitForPhase(Kind::review)) << model_->phase().message;
  }

  std::unique_ptr<BackupModel> model_;
  // The callback of the panel that is up; empty when none is.
  BackupModel::PanelResult panel_;
  std::vector<std::string> suggested_;
  int didChange_ = 0;
  bool blocked_ = false;
  fs::path destination_;
};

TEST_F(BackupModelTest, BackupIsWrittenVerifiedAndHoldsTheGateUntilDismissed) {
  insert("One\n");
  insert("Two\n");
  BackupModel& backup = model();
  EXPECT_TRUE(backup.canStart());
  backup.beginBackup();
  EXPECT_EQ(backup.phase().kind, Kind::choosing);
  EXPECT_EQ(suggested_,
            std::vector<std::string>{"Kivo Notes Backup 2026-03-02 09.05.kivonotes-backup"});
  // The count is taken as the panel opens, before a file is chosen, so no other flow can start
  // meanwhile.
  EXPECT_EQ(environment_->operations().active(), 1);
  EXPECT_FALSE(backup.canStart());

  choose(destination_);
  EXPECT_EQ(backup.phase().kind, Kind::backingUp);
  backup.dismiss();  // refused while writing
  EXPECT_EQ(backup.phase().kind, Kind::backingUp);
  ASSERT_TRUE(waitForPhase(Kind::backedUp)) << backup.phase().message;
  EXPECT_EQ(backup.phase(), BackupModel::Phase::backedUp(destination_));
  EXPECT_TRUE(partialFiles().empty());
  EXPECT_EQ(BackupPackage(LibraryBackup{environment_->database(), paths_})
                .inspect(destination_)
                .noteCount,
            2);
  EXPECT_EQ(didChange_, 0);
  // The result keeps the count: other windows' items stay disabled.
  EXPECT_EQ(environment_->operations().active(), 1);
  backup.dismiss();
  EXPECT_EQ(backup.phase().kind, Kind::idle);
  EXPECT_EQ(environment_->operations().active(), 0);
  EXPECT_FALSE(backup.holdsGate());
}

TEST_F(BackupModelTest, NothingStartsWhileAnotherOperationRunsAndACancelledPanelGivesTheGateBack) {
  BackupModel& backup = model();
  // Raises the count from outside the model: both flows then refuse without asking for a file, as
  // the empty panel_ shows.
  environment_->operations().begin();  // another window restores
  backup.beginBackup();
  backup.beginRestore();
  EXPECT_EQ(backup.phase().kind, Kind::idle);
  EXPECT_FALSE(panel_);
  environment_->operations().end();

  blocked_ = true;  // the window's export panel is open
  backup.beginBackup();
  EXPECT_EQ(backup.phase().kind, Kind::idle);
  blocked_ = false;

  // The second round can start only if the cancelled first one gave its count back.
  for (bool restoring : {false, true}) {
    restoring ? backup.beginRestore() : backup.beginBackup();
    EXPECT_EQ(environment_->operations().active(), 1);
    choose(std::nullopt);
    EXPECT_EQ(backup.phase().kind, Kind::idle);
    EXPECT_EQ(environment_->operations().active(), 0);
  }
}

TEST_F(BackupModelTest, AnExistingDestinationIsReplacedOnlyByAVerifiedFile) {
  insert("New\n");
  {
    std::ofstream old(destination_);
    old << "old backup";
  }
  // The writer's read-back refuses what it wrote.
  BackupModel::Options options;
  // The half-written file goes to the path the model hands over. That the old backup keeps its
  // bytes shows this path is not the destination itself.
  options.write = [](const LibraryBackup&, const fs::path& file, std::stop_token) {
    test::putBytes(file, "PK half");
    throw BackupError(BackupError::Kind::checksumMismatch);
  };
  model(options).beginBackup();
  choose(destination_);
  ASSERT_TRUE(waitForPhase(Kind::failed));
  EXPECT_EQ(model_->phase().message, "The backup failed its integrity check. Choose another copy.");
  EXPECT_EQ(test::bytesOf(destination_), "old backup");
  EXPECT_TRUE(partialFiles().empty());
  model_->dismiss();

  // That read-back is the whole check: the written file is not unpacked to be checked again.
  int unpacked = 0;
  options = {};
  options.verify = [&unpacked](const LibraryBackup& library, const fs::path& file) {
    ++unpacked;
    return BackupPackage(library).inspect(file);
  };
  model(options).beginBackup();
  choose(destination_);
  ASSERT_TRUE(waitForPhase(Kind::backedUp)) << model_->phase().message;
  EXPECT_EQ(unpacked, 0);
  EXPECT_NE(test::bytesOf(destination_), "old backup");
  EXPECT_TRUE(partialFiles().empty());
  EXPECT_EQ(BackupPackage(LibraryBackup{environment_->database(), paths_})
                .inspect(destination_)
                .noteCount,
            1);
}

TEST_F(BackupModelTest, UnsavedTextThatCannotBeFlushedStopsBothFlowsBeforeAnythingIsWritten) {
  const std::string id = insert("Open\n");
  test::TestEditor editor(*environment_);
  editor.show(id);
  type(*editor.session(), " unsaved");
  // Fails the flush of this one note; a null pointer means no fault for others.
  faults_->sessionFlushFault = [&](const std::string& noteId) -> std::exception_ptr {
    return noteId == id ? std::make_exception_ptr(std::runtime_error("disk full")) : nullptr;
  };
  const std::string pending = BackupError(BackupError::Kind::pendingEdits).what();

  BackupModel& backup = model();
  backup.beginBackup();
  choose(destination_);
  // Checked without pumping: the flush is tried inside the answer to the panel, before any result
  // from the background could arrive.
  EXPECT_EQ(backup.phase(), BackupModel::Phase::failed(pending));
  EXPECT_FALSE(fs::exists(destination_));
  EXPECT_TRUE(partialFiles().empty());
  backup.dismiss();

  bool ran = false;
  BackupModel::Options options;
  options.restoreRunner = [&](auto&&...) -> BackupRestoreResult {
    ran = true;
    return {};
  };
  const fs::path file = fiveNoteBackup();
  model(options);
  // Reading for review goes through with the unsaved text still pending; restore() is where the
  // flush is tried.
  review(file);
  model_->restore();
  EXPECT_EQ(model_->phase(), BackupModel::Phase::failed(pending));
  EXPECT_FALSE(environment_->editsFrozen());
  main_.runUntilIdle();
  EXPECT_FALSE(ran);
  model_->dismiss();
  EXPECT_TRUE(model_->canStart());
  // The fault refers to id, a local, and faults_ outlives this body, so it is removed before
  // teardown could call it.
  faults_->sessionFlushFault = nullptr;
}

TEST_F(BackupModelTest, ReviewThenMergeAddsTheMissingNotes) {
  // Two of the five ids are taken, so three notes are added, the library ends with five, and note
  // 1 keeps its own text.
  insertWithId(noteId(1), "Mine 1\n");
  insertWithId(noteId(2), "Mine 2\n");
  const fs::path file = fiveNoteBackup();
  BackupModel& backup = model();
  backup.beginRestore();
  choose(file);
  EXPECT_EQ(backup.phase(), BackupModel::Phase::reading(file));
  ASSERT_TRUE(waitForPhase(Kind::review)) << backup.phase().message;
  ASSERT_TRUE(backup.phase().opened);
  EXPECT_EQ(backup.phase().opened->summary.noteCount, 5);
  EXPECT_EQ(backup.mode(), BackupRestoreMode::merge);

  backup.restore();
  EXPECT_EQ(backup.phase(), BackupModel::Phase::restoring(BackupRestoreMode::merge));
  EXPECT_TRUE(environment_->editsFrozen());
  EXPECT_TRUE(backup.cancelOffered());
  ASSERT_TRUE(waitForPhase(Kind::restored)) << backup.phase().message;
  ASSERT_TRUE(backup.phase().report);
  EXPECT_EQ(backup.phase().report->message(),
            "Added 3 notes. 2 already here and stayed as they were.");
  EXPECT_FALSE(backup.cancelOffered());
  EXPECT_TRUE(backup.commitFlag().value());
  EXPECT_FALSE(environment_->editsFrozen());
  EXPECT_EQ(didChange_, 1);
  EXPECT_EQ(noteCount(), 5);
  EXPECT_EQ(storedText(noteId(1)), "Mine 1\n");
  EXPECT_EQ(environment_->operations().active(), 1);
  backup.dismiss();
  EXPECT_EQ(environment_->operations().active(), 0);
}

TEST_F(BackupModelTest, ReplaceAllAsksFirstAndKeepsASafetyBackup) {
  insert("The only note\n");
  const fs::path file = fiveNoteBackup();
  BackupModel& backup = model();
  review(file);
  backup.setMode(BackupRestoreMode::replaceAll);
  backup.restore();
  backup.restore();  // twice before confirming: still one confirmation
  EXPECT_EQ(backup.phase().kind, Kind::review);
  ASSERT_TRUE(backup.confirmation());
  EXPECT_EQ(*backup.confirmation(), (BackupModel::ReplaceConfirmation{1, 5}));
  EXPECT_EQ(backup.confirmation()->message(),
            "All 1 note in this library, including the Trash, will be deleted and replaced with "
            "the 5 notes in the backup. A safety backup of your current notes is saved to the "
            "Backups folder first.");
  // Declined: the review stays, with Replace All still chosen.
  backup.setConfirmation(std::nullopt);
  EXPECT_EQ(backup.phase().kind, Kind::review);
  EXPECT_EQ(backup.mode(), BackupRestoreMode::replaceAll);
  backup.confirmReplace();  // nothing to confirm
  EXPECT_EQ(backup.phase().kind, Kind::review);

  backup.restore();
  backup.confirmReplace();
  EXPECT_FALSE(backup.confirmation());
  EXPECT_EQ(backup.phase(), BackupModel::Phase::restoring(BackupRestoreMode::replaceAll));
  ASSERT_TRUE(waitForPhase(Kind::restored)) << backup.phase().message;
  const auto& report = *backup.phase().report;
  EXPECT_EQ(report.message(), "Replaced the library with 5 notes from the backup.");
  ASSERT_TRUE(report.safetyBackup);
  EXPECT_TRUE(fs::exists(*report.safetyBackup));
  EXPECT_EQ(noteCount(), 5);
}

TEST_F(BackupModelTest, CancelWorksBeforeTheCommitOnly) {
  insert("Kept\n");
  const fs::path file = fiveNoteBackup();
  const std::int64_t before = noteCount();

  // Before the commit: the runner stops at its next check.
  test::Latch started;
  BackupModel::Options waiting;
  // Polls the stop token and throws Cancelled, leaving the library untouched. The latch makes sure
  // that the runner is active before cancelRestore() is called.
  waiting.restoreRunner = [&](const LibraryBackup&, const fs::path&, BackupRestoreMode, const auto&,
                              const auto&, const std::function<void()>&,
                              std::stop_token stop) -> BackupRestoreResult {
    started.open();
    while (!stop.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    throw Cancelled();
  };
  model(waiting);
  review(file);
  model_->restore();
  started.wait();
  model_->cancelRestore();
  ASSERT_TRUE(waitForPhase(Kind::cancelled));
  EXPECT_EQ(noteCount(), before);
  EXPECT_EQ(didChange_, 1);
  EXPECT_FALSE(environment_->editsFrozen());
  model_->dismiss();

  // After the commit callback: Cancel is ignored and the restore finishes.
  test::Latch committed;
  test::Latch release;
  bool stopSeen = false;
  BackupModel::Options committing;
  // Commits first, then opens one latch and waits on the other, so the test can cancel at a moment
  // known to lie after the commit. The 4 and 1 are made up here; nothing is imported.
  committing.restoreRunner = [&](const LibraryBackup&, const fs::path&, BackupRestoreMode,
                                 const auto&, const auto&, const std::function<void()>& commit,
                                 std::stop_token stop) -> BackupRestoreResult {
    commit();
    committed.open();
    release.wait();
    // Read after release, when both cancel calls have been made, so a stop from either would show.
    stopSeen = stop.stop_requested();
    return {4, 1, std::nullopt};
  };
  model(committing);
  review(file);
  model_->restore();
  committed.wait();
  model_->cancelRestore();  // the commit flag is set, even before the main thread heard of it
  main_.runUntilIdle();
  EXPECT_FALSE(model_->cancelOffered());
  model_->cancelRestore();
  release.open();
  ASSERT_TRUE(waitForPhase(Kind::restored));
  EXPECT_FALSE(stopSeen);
}

TEST_F(BackupModelTest, AMergeThatNeedsPasswordsReturnsToTheReviewAndRunsAgainWithBoth) {
  const fs::path file = fiveNoteBackup();
  std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> calls;
  BackupModel::Options options;
  // Records each attempt and refuses until both passwords are given, so two entries mean one
  // refusal and one success.
  options.restoreRunner = [&](const LibraryBackup&, const fs::path&, BackupRestoreMode,
                              const std::optional<std::string>& backupPassword,
                              const std::optional<std::string>& currentPassword,
                              const std::function<void()>& commit,
                              std::stop_token) -> BackupRestoreResult {
    calls.emplace_back(backupPassword, currentPassword);
    if (!backupPassword || !currentPassword)
      throw BackupError(BackupError::Kind::passwordsRequired);
    commit();
    return {5, 0, std::nullopt};
  };
  BackupModel& backup = model(options);
  review(file);
  backup.restore();
  ASSERT_TRUE(pumpUntil(main_, [&] { return backup.needsPasswords(); }));
  EXPECT_EQ(backup.phase().kind, Kind::review);
  EXPECT_TRUE(backup.backupPassword().empty());
  EXPECT_FALSE(environment_->editsFrozen());

  backup.setBackupPassword("old secret");
  backup.setCurrentPassword("new secret");
  backup.restore();
  ASSERT_TRUE(waitForPhase(Kind::restored));
  ASSERT_EQ(calls.size(), 2u);
  // The model's empty password fields reach the runner as no value, not as empty strings.
  EXPECT_EQ(calls[0], std::make_pair(std::optional<std::string>(), std::optional<std::string>()));
  EXPECT_EQ(calls[1], std::make_pair(std::optional<std::string>("old secret"),
                                     std::optional<std::string>("new secret")));
  EXPECT_TRUE(backup.backupPassword().empty());
  EXPECT_TRUE(backup.currentPassword().empty());
  // Still set after the later attempt; reading another backup clears it.
  EXPECT_TRUE(backup.needsPasswords());
  backup.dismiss();
  EXPECT_FALSE(backup.needsPasswords());
  review(file);
  EXPECT_EQ(backup.mode(), BackupRestoreMode::merge);
}

TEST_F(BackupModelTest, ADamagedBackupFailsItsCheckAndTheLibraryIsOnlyRead) {
  insert("Mine\n");
  const fs::path file = fiveNoteBackup();
  const std::string bytes = test::bytesOf(file);
  struct Damage {
    const char* name;
    std::string bytes;
    std::string message;
  };
  // One bit of the first note text's stored data, after its local ZIP header.
  std::string flipped = bytes;
  const std::size_t name = bytes.find("text.md");
  ASSERT_NE(name, std::string::npos);
  // The search runs backwards from the name to the nearest signature, which is where the local
  // header of that entry starts.
  const std::size_t header = bytes.rfind(std::string("PK\x03\x04", 4), name);
  ASSERT_NE(header, std::string::npos);
  const auto u16 = [&](std::size_t at) {
    return static_cast<unsigned char>(bytes[at]) | static_cast<unsigned char>(bytes[at + 1]) << 8;
  };
  // A local header has 30 fixed bytes, with the name's length at 26 and the extra field's at 28. A
  // 20-byte name and no extra field would put the data 50 bytes after the header's start.
  const std::size_t data = header + 30 + u16(header + 26) + u16(header + 28);
  // Changes a value but no size, so the offsets and lengths in the archive stay right and the
  // damage lies in the content alone.
  flipped[data + 1] = static_cast<char>(flipped[data + 1] ^ 0x01);
  const std::string integrity = BackupError(BackupError::Kind::checksumMismatch).what();
  const std::string incomplete = BackupError(BackupError::Kind::invalidManifest).what();
  // Half the bytes lose the directory that ZIP keeps at the end of the file, so this one fails as
  // incomplete rather than on a checksum.
  const std::vector<Damage> damages = {
      {"bit-flipped", flipped, integrity},
      {"truncated", bytes.substr(0, bytes.size() / 2), incomplete}};
  for (const auto& damage : damages) {
    const fs::path damaged = temp_.path() / (std::string(damage.name) + ".kivonotes-backup");
    test::putBytes(damaged, damage.bytes);
    // Ids joined with revisions make one string that changes if a note is added, removed or given
    // a new revision.
    const std::string revisions =
        scalar<std::string>(environment_->database(),
                            "SELECT group_concat(id || revision) FROM note")
            .value_or("");
    // The model of the round before is destroyed still in its failed phase; the second round
    // relies on its count being given back then.
    BackupModel& backup = model();
    backup.beginRestore();
    choose(damaged);
    // Waits for any way out of reading, so a damaged file that was accepted fails on the next line
    // at once and not after the time limit.
    ASSERT_TRUE(pumpUntil(main_, [&] { return backup.phase().kind != Kind::reading; }));
    ASSERT_EQ(backup.phase().kind, Kind::failed) << damage.name;
    EXPECT_EQ(backup.phase().message, damage.message) << damage.name;
    EXPECT_EQ(scalar<std::string>(environment_->database(),
                                  "SELECT group_concat(id || revision) FROM note")
                  .value_or(""),
              revisions);
    EXPECT_EQ(didChange_, 0);
  }
}

TEST_F(BackupModelTest, AModelGoneDuringARestoreStillThawsAndGivesTheCountBack) {
  const fs::path file = fiveNoteBackup();
  test::Latch release;
  BackupModel::Options options;
  options.restoreRunner = [&](auto&&...) -> BackupRestoreResult {
    release.wait();
    return {};
  };
  model(options);
  review(file);
  model_->restore();
  // The work goes on without its model: edits stay frozen and the count stays at 1 until the
  // runner returns. Pumping to zero also keeps the local latch alive until the runner is done with
  // it.
  model_.reset();
  EXPECT_TRUE(environment_->editsFrozen());
  EXPECT_EQ(environment_->operations().active(), 1);
  release.open();
  ASSERT_TRUE(pumpUntil(main_, [&] { return environment_->operations().active() == 0; }));
  EXPECT_FALSE(environment_->editsFrozen());
}

TEST_F(BackupModelTest, LastSnapshotDateReadsTheNewestDatabaseSnapshot) {
  const AppDatabase db = environment_->database();
  EXPECT_EQ(BackupModel::lastSnapshotDate(db), std::nullopt);
  const Timestamp older = kMarch2 - std::chrono::hours(48);
  test::exec(
      db, "INSERT INTO backup_catalog(id,filename,createdAt,plaintextNoteIds) VALUES(?,?,?,'[]')",
      "a", "morvelin-a.sqlite", older);
  // This newer row is passed over: its file is not a .sqlite snapshot, so the answer is the row
  // dated 48 hours earlier, 28 February.
  test::exec(
      db, "INSERT INTO backup_catalog(id,filename,createdAt,plaintextNoteIds) VALUES(?,?,?,'[]')",
      "b", "morvelin-b.morvelin-backup", kMarch2);
  EXPECT_EQ(BackupModel::lastSnapshotDate(db), older);
}

}  // namespace
}  // namespace kivo
