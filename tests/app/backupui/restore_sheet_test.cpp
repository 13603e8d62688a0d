#include "backupui/restore_sheet.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCloseEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>

#include "app/app_test_support.h"
#include "app/backupui/backup_fixture.h"
#include "app/indicator_contrast.h"
#include "app/text_fit.h"
#include "backup/backup_error.h"
#include "common/readable_text.h"
#include "foundation/error.h"
#include "settings/shell_palette_injector.h"
#include "store/settings.h"

namespace kivo {
namespace {
namespace fs = std::filesystem;
using Kind = BackupModel::Phase::Kind;
using test::pumpUntil;

class RestoreSheetTest : public test::EnvironmentTest {
 protected:
  RestoreSheetTest() {
    make();
    BackupModel::Options options;
    options.openPanel = [this](BackupModel::PanelResult done) { panel_ = std::move(done); };
    options.savePanel = [](const std::string&, BackupModel::PanelResult done) {
      done(std::nullopt);
    };
    options.verify = [this](const LibraryBackup&, const fs::path&) {
      verifyStarted_.open();
      verifyRelease_.wait();
      return BackupSummary{Timestamp{}, 3, 1, 0, 0, 2, 0};
    };
    options.restoreRunner = [this](const LibraryBackup&, const fs::path&, BackupRestoreMode,
                                   const auto&, const auto&, const std::function<void()>& commit,
                                   std::stop_token stop) -> BackupRestoreResult {
      runnerStarted_.open();
      if (commitsAtOnce_) {
        commit();
        committed_.open();
        release_.wait();
        return {3, 0, safety_};
      }
      while (!stop.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      throw Cancelled();
    };
    model_ = std::make_unique<BackupModel>(*environment_, std::move(options));
    sheet_ = std::make_unique<RestoreSheet>(
        *model_, [this](const fs::path& url) { revealed_.push_back(url); }, nullptr);
    sheet_->show();
  }
  ~RestoreSheetTest() override {
    verifyRelease_.open();
    release_.open();
    sheet_.reset();
    model_.reset();
    main_.runUntilIdle();
  }

  QString label(const char* name) {
    auto* found = sheet_->findChild<QLabel*>(QString::fromLatin1(name));
    return found && found->isVisibleTo(sheet_.get()) ? found->text() : QString();
  }
  QPushButton* button(const QString& title) {
    for (QPushButton* b : sheet_->findChildren<QPushButton*>())
      if (b->text() == title && b->isVisibleTo(sheet_.get())) return b;
    return nullptr;
  }
  std::vector<QLineEdit*> passwordFields() {
    std::vector<QLineEdit*> fields;
    for (QLineEdit* field : sheet_->findChildren<QLineEdit*>())
      if (field->isVisibleTo(sheet_.get())) fields.push_back(field);
    return fields;
  }
  void settle() {
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  // Up to the review of a backup named "five.kivonotes-backup".
  void reachReview() {
    model_->beginRestore();
    std::exchange(panel_, nullptr)(fs::path("/backups/five.kivonotes-backup"));
    verifyStarted_.wait();
    settle();
    EXPECT_EQ(sheet_->titleLabel()->text(), "Checking Backup");
    EXPECT_EQ(label("progressText"), "Checking “five.kivonotes-backup”…");
    EXPECT_TRUE(sheet_->findChildren<QPushButton*>().empty() || !button("Done"));
    verifyRelease_.open();
    ASSERT_TRUE(pumpUntil(main_, [&] { return model_->phase().kind == Kind::review; }));
    settle();
  }

  std::unique_ptr<BackupModel> model_;
  std::unique_ptr<RestoreSheet> sheet_;
  BackupModel::PanelResult panel_;
  test::Latch verifyStarted_, verifyRelease_, runnerStarted_, committed_, release_;
  bool commitsAtOnce_ = false;
  std::optional<fs::path> safety_;
  std::vector<fs::path> revealed_;
};

TEST_F(RestoreSheetTest, TheReviewFollowsTheModeAndShowsPasswordsOnlyUnderMerge) {
  reachReview();
  EXPECT_EQ(sheet_->titleLabel()->text(), "Restore Backup");
  EXPECT_TRUE(label("summaryText").startsWith("3 notes (1 locked), 2 attachments, made "));
  EXPECT_EQ(label("missingText"), "");
  EXPECT_EQ(label("modeText"), "Add notes that are missing; keep everything you have");
  EXPECT_TRUE(passwordFields().empty());

  model_->setMode(BackupRestoreMode::replaceAll);
  settle();
  EXPECT_EQ(label("modeText"),
            "Delete every note here, including the Trash, and use the backup’s notes");
  sheet_->findChild<QRadioButton*>("modeMerge")->click();
  settle();
  EXPECT_EQ(model_->mode(), BackupRestoreMode::merge);
  EXPECT_EQ(label("modeText"), "Add notes that are missing; keep everything you have");
}

TEST_F(RestoreSheetTest, PasswordFieldsAreSecureAndWriteTheModel) {
  // A runner that asks for passwords until it has both.
  BackupModel::Options options;
  options.openPanel = [this](BackupModel::PanelResult done) { panel_ = std::move(done); };
  options.verify = [](const LibraryBackup&, const fs::path&) { return BackupSummary{}; };
  options.restoreRunner = [](const LibraryBackup&, const fs::path&, BackupRestoreMode,
                             const std::optional<std::string>& a,
                             const std::optional<std::string>& b, const std::function<void()>&,
                             std::stop_token) -> BackupRestoreResult {
    if (!a || !b) throw BackupError(BackupError::Kind::passwordsRequired);
    return {};
  };
  sheet_.reset();
  model_ = std::make_unique<BackupModel>(*environment_, std::move(options));
  sheet_ = std::make_unique<RestoreSheet>(*model_, nullptr, nullptr);
  sheet_->show();
  model_->beginRestore();
  std::exchange(panel_, nullptr)(fs::path("/b.kivonotes-backup"));
  ASSERT_TRUE(pumpUntil(main_, [&] { return model_->phase().kind == Kind::review; }));
  model_->restore();
  ASSERT_TRUE(pumpUntil(main_, [&] { return model_->needsPasswords(); }));
  settle();
  auto fields = passwordFields();
  ASSERT_EQ(fields.size(), 2u);
  EXPECT_EQ(fields[0]->placeholderText(), "Note password used for this backup");
  EXPECT_EQ(fields[1]->placeholderText(), "Your current note password");
  EXPECT_EQ(label("passwordText"),
            "This backup has locked notes under another password. Both passwords are needed to "
            "keep them under your current one.");
  QTest::keyClicks(fields[0], "old");
  EXPECT_EQ(model_->backupPassword(), "old");
  for (QLineEdit* field : fields) {
    EXPECT_EQ(field->echoMode(), QLineEdit::Password);
    EXPECT_FALSE(field->isUndoAvailable());
  }
  // Typing keeps the field: the sheet does not rebuild under the keyboard.
  EXPECT_EQ(passwordFields()[0], fields[0]);
  sheet_->findChild<QRadioButton*>("modeReplaceAll")->click();
  settle();
  EXPECT_TRUE(passwordFields().empty());
}

TEST_F(RestoreSheetTest, CancelActsBeforeTheCommitOnlyAndEscapeGoesThroughIt) {
  reachReview();
  QTest::keyClick(sheet_.get(), Qt::Key_Return);  // Restore, in merge mode
  runnerStarted_.wait();
  settle();
  EXPECT_EQ(sheet_->titleLabel()->text(), "Restoring Notes");
  EXPECT_EQ(label("progressText"), "Adding the missing notes…");
  ASSERT_NE(button("Cancel"), nullptr);
  EXPECT_TRUE(button("Cancel")->isEnabled());
  // Closing the window is refused while the restore runs.
  QCloseEvent close;
  QCoreApplication::sendEvent(sheet_.get(), &close);
  EXPECT_EQ(model_->phase().kind, Kind::restoring);

  QTest::keyClick(sheet_.get(), Qt::Key_Escape);
  ASSERT_TRUE(pumpUntil(main_, [&] { return model_->phase().kind == Kind::cancelled; }));
  settle();
  EXPECT_EQ(sheet_->titleLabel()->text(), "Restore Cancelled");
  EXPECT_EQ(label("resultText"),
            "The restore was cancelled before it changed anything. Your notes are as they were.");
  QTest::keyClick(sheet_.get(), Qt::Key_Return);  // Done
  EXPECT_EQ(model_->phase().kind, Kind::idle);

  // Past the commit the button turns disabled and Escape changes nothing.
  commitsAtOnce_ = true;
  safety_ = "/Backups/morvelin-safety-1.morvelin-backup";
  reachReview();
  button("Restore")->click();
  committed_.wait();
  ASSERT_TRUE(pumpUntil(main_, [&] { return !model_->cancelOffered(); }));
  settle();
  ASSERT_NE(button("Cancel"), nullptr);
  EXPECT_FALSE(button("Cancel")->isEnabled());
  QTest::keyClick(sheet_.get(), Qt::Key_Escape);
  release_.open();
  ASSERT_TRUE(pumpUntil(main_, [&] { return model_->phase().kind == Kind::restored; }));
  settle();
  EXPECT_EQ(sheet_->titleLabel()->text(), "Restore Finished");
  EXPECT_EQ(label("resultText"), "Added 3 notes. 0 already here and stayed as they were.");
  button("Show Safety Backup")->click();
  EXPECT_EQ(revealed_, std::vector<fs::path>{*safety_});
}

TEST_F(RestoreSheetTest, AFailureIsShownInRedSelectableAndDoneReturnsToIdle) {
  BackupModel::Options options;
  options.openPanel = [this](BackupModel::PanelResult done) { panel_ = std::move(done); };
  options.verify = [](const LibraryBackup&, const fs::path&) -> BackupSummary {
    throw BackupError(BackupError::Kind::checksumMismatch);
  };
  sheet_.reset();
  model_ = std::make_unique<BackupModel>(*environment_, std::move(options));
  sheet_ = std::make_unique<RestoreSheet>(*model_, nullptr, nullptr);
  sheet_->show();
  model_->beginRestore();
  std::exchange(panel_, nullptr)(fs::path("/b.kivonotes-backup"));
  ASSERT_TRUE(pumpUntil(main_, [&] { return model_->phase().kind == Kind::failed; }));
  settle();
  EXPECT_EQ(sheet_->titleLabel()->text(), "Something Went Wrong");
  auto* text = sheet_->findChild<QLabel*>("resultText");
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(text->text(), "The backup failed its integrity check. Choose another copy.");
  EXPECT_TRUE(text->textInteractionFlags() & Qt::TextSelectableByMouse);
  const QColor shown = text->palette().color(text->foregroundRole());
  EXPECT_EQ(shown.hslHue(), 0) << "red";
  EXPECT_GT(shown.hslSaturation(), 100);
  test::saveScreenshotOf(*sheet_, "restore-failed.png");
  QTest::keyClick(sheet_.get(), Qt::Key_Return);
  EXPECT_EQ(model_->phase().kind, Kind::idle);
}

// The sheet takes the height of its texts at its width, in each phase and in both looks: a
// summary and a failure of two lines and more show every line, also once the sheet is on screen
// and a phase replaces the one before. What it shows reads on its ground in both looks.
TEST_F(RestoreSheetTest, EveryLineOfItsTextsFitsTheSheet) {
  BackupModel::Options options;
  options.openPanel = [this](BackupModel::PanelResult done) { panel_ = std::move(done); };
  bool fails = false;
  options.verify = [&fails](const LibraryBackup&, const fs::path&) -> BackupSummary {
    if (fails) throw BackupError(BackupError::Kind::invalidManifest);
    return BackupSummary{Timestamp{}, 1204, 37, 112, 240, 3318, 12};
  };
  sheet_.reset();
  model_ = std::make_unique<BackupModel>(*environment_, std::move(options));
  sheet_ = std::make_unique<RestoreSheet>(*model_, nullptr, nullptr);
  new ShellPaletteInjector(sheet_.get(), environment_->appearance());
  sheet_->show();
  for (const AppearanceMode mode : {AppearanceMode::light, AppearanceMode::dark}) {
    const std::string look = mode == AppearanceMode::dark ? "dark" : "light";
    SCOPED_TRACE(look);
    Settings settings(environment_->database());
    settings.set(SettingKeys::appearanceMode, mode);
    environment_->appearance().applySettings(settings.snapshot());
    for (const bool failing : {false, true}) {
      fails = failing;
      model_->beginRestore();
      std::exchange(panel_,
                    nullptr)(fs::path("/backups/the backup of every note.kivonotes-backup"));
      const Kind shown = failing ? Kind::failed : Kind::review;
      ASSERT_TRUE(pumpUntil(main_, [&] { return model_->phase().kind == shown; }));
      settle();
      EXPECT_EQ(sheet_->titleLabel()->text(), failing ? "Something Went Wrong" : "Restore Backup");
      EXPECT_GE(test::expectEveryLineShown(*sheet_), failing ? 1 : 3);
      auto* text = sheet_->findChild<QLabel*>(failing ? "resultText" : "summaryText");
      ASSERT_NE(text, nullptr);
      EXPECT_GE(text->height(), 2 * text->fontMetrics().lineSpacing()) << "two lines and more";
      // The failure's warning colour still reads on the sheet's ground.
      EXPECT_GE(contrastRatio(text->palette().color(text->foregroundRole()),
                              sheet_->palette().color(QPalette::Window)),
                4.5);
      // The mode not chosen still shows its ring, as a control must (3:1 against the ground).
      if (!failing) {
        auto* other = sheet_->findChild<QRadioButton*>("modeReplaceAll");
        ASSERT_NE(other, nullptr);
        ASSERT_FALSE(other->isChecked());
        EXPECT_GE(test::indicatorContrast(*other, sheet_->palette().color(QPalette::Window)), 3.0);
      }
      test::saveScreenshotOf(*sheet_,
                             (failing ? "restore-failed-" : "restore-review-") + look + ".png");
      model_->dismiss();
      settle();
    }
  }
}

}  // namespace
}  // namespace kivo
