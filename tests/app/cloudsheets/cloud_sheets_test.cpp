// The iCloud sheets offscreen over a real controller whose library syncs through a cloud folder
// in the test's own folder: the recovery words shown, copied, hidden and checked, and the
// choices after another account signed in.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QKeyEvent>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QMimeData>
#include <QPushButton>
#include <QTest>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "app/app_test_support.h"
#include "app/cloudsheets/local_cloud_services.h"
#include "app/qt_test_application.h"
#include "app/visible_widgets.h"
#include "cloudapply/cloud_first_run.h"
#include "cloudsheets/cloud_sheet_presenter.h"
#include "localcloud/local_cloud_database.h"

namespace kivo {
namespace {

using test::shown;
using test::showsText;

using namespace std::chrono_literals;
using Kind = CloudSyncState::Kind;
using Sheet = CloudRecoveryKeySheet;
using AccountSheet = CloudAccountChangedSheet;

class CloudSheetsTest : public test::EnvironmentTest {
 protected:
  CloudSheetsTest() {
    make();
    std::filesystem::create_directories(folder_);
    window_->resize(640, 480);
    window_->show();
  }
  ~CloudSheetsTest() override {
    presenter_.reset();
    controller_.reset();
    window_.reset();
    environment_.reset();
    QApplication::clipboard()->clear();
  }

  CloudSyncServices services() { return test::localCloudServices(folder_, keychain_, clock_); }

  CloudSyncController& controller() {
    if (!controller_) {
      CloudSyncScheduler::Events events;
      events.activation = &activation_;
      controller_ = std::make_unique<CloudSyncController>(*environment_, services(), true,
                                                          CloudSyncScheduler::Timing{},
                                                          std::move(events));
      presenter_ = std::make_unique<CloudSheetPresenter>(*controller_, window_.get());
    }
    return *controller_;
  }

  void pump() {
    runUntilIdle();
    QApplication::sendPostedEvents();
    QApplication::processEvents();
  }
  void waitFor(const std::function<bool()>& condition, const char* what) {
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    for (pump(); !condition(); pump()) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "timed out waiting for " << what;
      std::this_thread::sleep_for(1ms);
    }
  }
  void waitUntilIdle() {
    waitFor([&] { return !controller().isWorking(); }, "the action");
  }
  void passTime(std::chrono::seconds seconds) {
    clock_.advance(seconds);
    pump();
  }

  // Switched on up to the sheet of the first set-up.
  Sheet& switchOn() {
    controller().turnOn();
    waitFor([&] { return presenter_->recoverySheet() && !controller().isWorking(); },
            "the recovery words sheet");
    EXPECT_TRUE(presenter_->recoverySheet()->isVisible());
    EXPECT_TRUE(presenter_->recoverySheet()->isModal());
    return *presenter_->recoverySheet();
  }
  // Switched on with the words skipped, up to date.
  void syncing() {
    switchOn();
    ASSERT_TRUE(controller().skipRecoveryWords(true));
    waitFor([&] { return !controller().isWorking() && controller().state().kind() == Kind::upToDate; },
            "the first upload");
  }

  const std::vector<int>& positions() { return controller().recoveryOffer()->checkPositions; }
  QString offeredWord(int position) {
    return QString::fromStdString(controller().recoveryOffer()->words)
        .split(' ')
        .at(position);
  }

  template <class T = QPushButton>
  static T* named(QWidget& root, const char* objectName) {
    return root.findChild<T*>(QString::fromUtf8(objectName));
  }
  // No label reads as a cell of the grid ("7. word") or says the words in a row.
  void expectNoWordShown(QWidget& sheet) {
    const QStringList words = QString::fromStdString(controller().recoveryOffer()->words).split(' ');
    for (QLabel* label : sheet.findChildren<QLabel*>()) {
      EXPECT_FALSE(label->text().contains(words[0] + ' ' + words[1])) << label->text().toStdString();
      for (int i = 0; i < words.size(); ++i)
        EXPECT_NE(label->text(), QString::number(i + 1) + ". " + words[i]);
    }
  }
  static void type(QLineEdit* field, const QString& text) {
    field->clear();
    QTest::keyClicks(field, text);
  }
  void screenshot(QWidget& widget, const std::string& name) {
    std::filesystem::create_directories(KIVO_SCREENSHOTS);
    QApplication::sendPostedEvents();
    if (widget.layout()) widget.layout()->activate();
    EXPECT_TRUE(widget.grab().save(QString::fromStdString(
        (std::filesystem::path(KIVO_SCREENSHOTS) / (name + ".png")).string())));
  }
  QString clipboardText() { return QApplication::clipboard()->text(); }
  bool switchedOn() { return CloudFirstRun::readSwitchedOn(environment_->database()); }
  std::vector<LocalCloudZone> cloudZones() { return LocalCloudDatabase::open(folder_)->zones(); }

  test::QtApplication qt_;
  std::filesystem::path folder_ = temp_.path() / "Cloud";
  std::shared_ptr<InMemoryCloudKeyring> keychain_ = std::make_shared<InMemoryCloudKeyring>();
  ManualApplicationActivation activation_{true};
  std::unique_ptr<QWidget> window_ = std::make_unique<QWidget>();
  std::unique_ptr<CloudSyncController> controller_;
  std::unique_ptr<CloudSheetPresenter> presenter_;
};

TEST_F(CloudSheetsTest, SwitchingOnShowsTheWordsOnlyWhenAskedAndTheThreeRightWordsSaveThem) {
  Sheet& sheet = switchOn();
  EXPECT_EQ(sheet.parentWidget(), window_.get());
  EXPECT_EQ(sheet.windowModality(), Qt::WindowModal);
  EXPECT_TRUE(showsText(sheet, "Save your recovery words"));
  EXPECT_TRUE(showsText(sheet, "These 24 words get your notes back if you lose every device. Write "
                           "them down and keep them somewhere safe and separate from this "
                           "computer. Kivo Notes never stores them."));
  EXPECT_TRUE(showsText(sheet, "Or set them up later"));
  EXPECT_TRUE(shown<QPushButton>(sheet, "Cancel and keep sync off"));
  ASSERT_TRUE(named<QWidget>(sheet, "cloud-recovery-words"));
  // Read out by its purpose, never by the name the code knows it by.
  EXPECT_EQ(named<QWidget>(sheet, "cloud-recovery-words")->accessibleName(), "Recovery words");
  EXPECT_FALSE(named<QLabel>(sheet, "cloud-recovery-error")->isVisibleTo(&sheet));

  // Hidden until asked: no word is on any label.
  EXPECT_TRUE(sheet.shownWords().isEmpty());
  expectNoWordShown(sheet);
  EXPECT_FALSE(shown<QPushButton>(sheet, "Hide the words"));
  shown<QPushButton>(sheet, "Show the words")->click();
  EXPECT_EQ(sheet.shownWords(),
            QString::fromStdString(controller().recoveryOffer()->words).split(' '));
  EXPECT_EQ(sheet.shownWords().size(), 24);
  ASSERT_TRUE(shown<QPushButton>(sheet, "Hide the words"));

  // One field per asked word, labelled with its position counted from one, in order.
  ASSERT_EQ(sheet.checkFields().size(), 3u);
  for (std::size_t i = 0; i < 3; ++i)
    EXPECT_EQ(sheet.checkFields()[i]->accessibleName().toStdString(),
              "Word " + std::to_string(positions()[i] + 1));
  // Tab goes from the words' buttons through the fields, then on: they came last.
  const auto nextTabStop = [&](QWidget* from) {
    for (QWidget* w = from->nextInFocusChain(); w != from; w = w->nextInFocusChain())
      if ((w->focusPolicy() & Qt::TabFocus) && w->isVisibleTo(&sheet) && w->isEnabled()) return w;
    return from;
  };
  QWidget* stop = shown<QPushButton>(sheet, "Hide the words");
  for (QLineEdit* field : sheet.checkFields()) {
    stop = nextTabStop(stop);
    EXPECT_EQ(stop, field) << stop->objectName().toStdString();
  }
  EXPECT_EQ(nextTabStop(stop), named<QWidget>(sheet, "cloud-recovery-risk"));
  QPushButton* save = named(sheet, "cloud-recovery-save");
  EXPECT_EQ(save->text(), "Save recovery words");
  EXPECT_TRUE(save->isDefault());
  EXPECT_FALSE(save->isEnabled());

  // Blanks count as nothing typed; the check forgives case and blanks around a word.
  type(sheet.checkFields()[0], "  " + offeredWord(positions()[0]).toUpper() + " ");
  type(sheet.checkFields()[1], offeredWord(positions()[1]));
  type(sheet.checkFields()[2], "   ");
  EXPECT_FALSE(save->isEnabled());
  type(sheet.checkFields()[2], offeredWord(positions()[2]) + "x");
  ASSERT_TRUE(save->isEnabled());
  screenshot(sheet, "cloud-recovery-words");
  save->click();
  pump();
  ASSERT_EQ(presenter_->recoverySheet(), &sheet) << "a wrong word keeps the sheet";
  QLabel* error = named<QLabel>(sheet, "cloud-recovery-error");
  EXPECT_TRUE(error->isVisibleTo(&sheet));
  EXPECT_EQ(error->text(), "One of the words is not right. Check your copy and try again.");
  EXPECT_EQ(sheet.checkFields()[2]->text(), offeredWord(positions()[2]) + "x") << "kept";
  screenshot(sheet, "cloud-recovery-wrong-word");

  type(sheet.checkFields()[2], offeredWord(positions()[2]));
  QTest::keyClick(sheet.checkFields()[2], Qt::Key_Return);
  pump();
  EXPECT_EQ(presenter_->recoverySheet(), nullptr);
  waitFor([&] { return !controller().isWorking() && controller().state().kind() == Kind::upToDate; },
          "the first upload");
  EXPECT_TRUE(controller().lastSync());
  EXPECT_TRUE(switchedOn());
  EXPECT_EQ(controller().recoveryState(), CloudRecoveryState::saved);
}

TEST_F(CloudSheetsTest, CopiedWordsCarryTheHintAndLeaveTheClipboardAMinuteLaterUnlessReplaced) {
  Sheet& sheet = switchOn();
  const QString words = QString::fromStdString(controller().recoveryOffer()->words);
  EXPECT_FALSE(showsText(sheet, "Copied. The clipboard is cleared in a minute."));
  shown<QPushButton>(sheet, "Copy words")->click();
  EXPECT_EQ(clipboardText(), words);
  EXPECT_EQ(clipboardText().split(' ').size(), 24);
  const QMimeData* data = QApplication::clipboard()->mimeData();
  ASSERT_TRUE(data);
  EXPECT_EQ(data->data("x-kde-passwordManagerHint"), QByteArray("secret"));
  EXPECT_TRUE(showsText(sheet, "Copied. The clipboard is cleared in a minute."));
  passTime(59s);
  EXPECT_EQ(clipboardText(), words);
  passTime(1s);
  EXPECT_EQ(clipboardText(), "");

  // A copy made in between is left alone.
  shown<QPushButton>(sheet, "Copy words")->click();
  QApplication::clipboard()->setText("a shopping list");
  passTime(60s);
  EXPECT_EQ(clipboardText(), "a shopping list");

  // Copying again: only the newest copy's minute counts, and it runs on after the sheet closed.
  shown<QPushButton>(sheet, "Copy words")->click();
  passTime(30s);
  shown<QPushButton>(sheet, "Copy words")->click();
  passTime(30s);
  EXPECT_EQ(clipboardText(), words) << "the first copy's minute found a newer copy";
  sheet.reject();
  pump();
  EXPECT_EQ(presenter_->recoverySheet(), nullptr);
  passTime(30s);
  EXPECT_EQ(clipboardText(), "");
}

TEST_F(CloudSheetsTest, InTheBackgroundTheWordsAreHiddenAndWhatWasTypedIsForgotten) {
  Sheet& sheet = switchOn();
  shown<QPushButton>(sheet, "Show the words")->click();
  for (QLineEdit* field : sheet.checkFields()) type(field, "word");
  ASSERT_TRUE(named(sheet, "cloud-recovery-save")->isEnabled());

  activation_.setActive(false);
  pump();
  EXPECT_TRUE(sheet.shownWords().isEmpty());
  EXPECT_TRUE(showsText(sheet, "The words are hidden while Kivo Notes is in the background."));
  expectNoWordShown(sheet);
  for (QLineEdit* field : sheet.checkFields()) EXPECT_EQ(field->text(), "");
  EXPECT_FALSE(named(sheet, "cloud-recovery-save")->isEnabled());
  screenshot(sheet, "cloud-recovery-background");

  activation_.setActive(true);
  pump();
  EXPECT_FALSE(showsText(sheet, "The words are hidden while Kivo Notes is in the background."));
  EXPECT_EQ(sheet.shownWords().size(), 24) << "shown again as the person left them";
}

TEST_F(CloudSheetsTest, SkippingNeedsTheRiskTickedAndCancellingKeepsSyncOff) {
  Sheet& first = switchOn();
  // Escape cancels: the sheet goes and sync stays off.
  QTest::keyClick(&first, Qt::Key_Escape);
  pump();
  EXPECT_EQ(presenter_->recoverySheet(), nullptr);
  waitUntilIdle();
  EXPECT_FALSE(controller().isOn());
  EXPECT_FALSE(switchedOn());
  EXPECT_EQ(controller().state().kind(), Kind::off);
  Sheet& sheet = switchOn();
  EXPECT_TRUE(sheet.shownWords().isEmpty()) << "a new sheet starts with the words hidden";
  QPushButton* skip = named(sheet, "cloud-recovery-skip");
  QCheckBox* risk = named<QCheckBox>(sheet, "cloud-recovery-risk");
  EXPECT_EQ(skip->text(), "Skip for now");
  EXPECT_EQ(risk->accessibleName(), CloudSyncController::skipRiskText);
  EXPECT_TRUE(showsText(sheet, CloudSyncController::skipRiskText));
  EXPECT_FALSE(skip->isEnabled());
  risk->click();
  ASSERT_TRUE(skip->isEnabled());
  skip->click();
  pump();
  EXPECT_EQ(presenter_->recoverySheet(), nullptr);
  waitFor([&] { return !controller().isWorking() && controller().state().kind() == Kind::upToDate; },
          "the first upload");
  EXPECT_TRUE(switchedOn());
  EXPECT_NE(controller().recoveryState(), CloudRecoveryState::saved);

  // Words asked for later: no skip section, a plain Cancel, and the purpose without its last
  // sentence.
  controller().offerRecoveryWords(CloudRecoverySheetPurpose::later);
  pump();
  ASSERT_TRUE(presenter_->recoverySheet());
  Sheet& later = *presenter_->recoverySheet();
  EXPECT_FALSE(named(later, "cloud-recovery-skip")->isVisibleTo(&later));
  EXPECT_TRUE(shown<QPushButton>(later, "Cancel"));
  EXPECT_TRUE(showsText(later, "These 24 words get your notes back if you lose every device. Write "
                           "them down and keep them somewhere safe and separate from this "
                           "computer."));
  shown<QPushButton>(later, "Cancel")->click();
  pump();
  EXPECT_EQ(presenter_->recoverySheet(), nullptr);
  EXPECT_TRUE(controller().isOn()) << "cancelling new words leaves sync on";
}

TEST_F(CloudSheetsTest, AnotherAccountAsksFirstAndKeepingOfflineSendsItNothing) {
  syncing();
  const std::vector<LocalCloudZone> before = cloudZones();
  LocalCloudDatabase::open(folder_)->setAccount(
      {LocalCloudAccountStatus::available, "someone-else"});
  controller().syncNow();
  waitFor([&] { return presenter_->accountSheet() && !controller().isWorking(); },
          "the account-changed sheet");
  AccountSheet& sheet = *presenter_->accountSheet();
  EXPECT_EQ(controller().state().kind(), Kind::accountChanged);
  EXPECT_EQ(sheet.parentWidget(), window_.get());
  EXPECT_EQ(sheet.windowModality(), Qt::WindowModal);
  EXPECT_TRUE(showsText(sheet, "A different shared folder"));
  EXPECT_TRUE(showsText(sheet, "This computer is now signed in to a different shared folder than "
                           "the one these notes sync with. Sync is paused so that your notes do "
                           "not end up in the wrong account."));
  EXPECT_TRUE(showsText(sheet, "Saves a backup, then starts a fresh sync with the new account. The "
                           "old account\u2019s copy is not touched."));
  EXPECT_EQ(named(sheet, "cloud-account-sync-new")->text(), "Sync with the new shared folder");
  EXPECT_FALSE(named(sheet, "cloud-account-sync-new")->isDefault());
  EXPECT_TRUE(shown<QPushButton>(sheet, "Decide later"));
  screenshot(sheet, "cloud-account-changed");
  // Nothing can be chosen while the controller works.
  controller().syncNow();
  EXPECT_FALSE(sheet.isEnabled());
  waitUntilIdle();
  ASSERT_EQ(presenter_->accountSheet(), &sheet);
  EXPECT_TRUE(sheet.isEnabled());

  // Later: the sheet goes, sync stays paused, and the sheet comes back with the state.
  QTest::keyClick(&sheet, Qt::Key_Escape);
  EXPECT_EQ(presenter_->accountSheet(), nullptr);
  pump();
  EXPECT_EQ(controller().state().kind(), Kind::accountChanged);
  controller().apply(controller().state());
  pump();
  ASSERT_TRUE(presenter_->accountSheet());

  QPushButton* keep = named(*presenter_->accountSheet(), "cloud-account-keep-offline");
  EXPECT_EQ(keep->text(), "Keep this library offline");
  EXPECT_TRUE(keep->isDefault());
  keep->click();
  EXPECT_EQ(presenter_->accountSheet(), nullptr) << "gone before sync is off";
  waitFor([&] { return controller().state().kind() == Kind::off; }, "sync off");
  waitUntilIdle();
  EXPECT_FALSE(switchedOn());
  EXPECT_FALSE(controller().isOn());
  EXPECT_EQ(cloudZones(), before) << "nothing reached the cloud";
}

TEST_F(CloudSheetsTest, SyncingWithTheNewAccountSavesABackupFirstBehindTheSheet) {
  syncing();
  LocalCloudDatabase::open(folder_)->setAccount(
      {LocalCloudAccountStatus::available, "someone-else"});
  controller().syncNow();
  waitFor([&] { return presenter_->accountSheet() && !controller().isWorking(); },
          "the account-changed sheet");
  named(*presenter_->accountSheet(), "cloud-account-sync-new")->click();
  EXPECT_EQ(presenter_->accountSheet(), nullptr);
  EXPECT_EQ(controller().progress(), std::optional<std::string>("Saving a backup first"));
  // The new account has no key yet: its words are offered as at a first set-up.
  // The key of the library's computer opens the new account's copy: no sheet comes back.
  waitFor([&] { return !controller().isWorking() && controller().state().kind() == Kind::upToDate; },
          "the sync with the new account");
  EXPECT_FALSE(controller().problem());
  EXPECT_TRUE(switchedOn());
  EXPECT_EQ(presenter_->accountSheet(), nullptr);
  EXPECT_EQ(presenter_->recoverySheet(), nullptr);
}

TEST_F(CloudSheetsTest, TheSheetsGoWithTheirWindowOrTheirController) {
  switchOn();
  // The window goes first: its sheet with it, and the controller's news finds none.
  window_.reset();
  pump();
  EXPECT_EQ(presenter_->recoverySheet(), nullptr);
  controller().apply(CloudSyncState::accountChanged("previous-user"));
  controller().offerRecoveryWords(CloudRecoverySheetPurpose::later);
  pump();
  EXPECT_EQ(presenter_->accountSheet(), nullptr);
  EXPECT_EQ(presenter_->recoverySheet(), nullptr);
  presenter_.reset();

  // The controller goes first: its sheets close, and the presenter outlives it quietly.
  window_ = std::make_unique<QWidget>();
  window_->show();
  presenter_ = std::make_unique<CloudSheetPresenter>(controller(), window_.get());
  ASSERT_TRUE(presenter_->recoverySheet());
  ASSERT_TRUE(presenter_->accountSheet());
  controller_.reset();
  pump();
  EXPECT_EQ(presenter_->recoverySheet(), nullptr);
  EXPECT_EQ(presenter_->accountSheet(), nullptr);
  presenter_.reset();
}

}  // namespace
}  // namespace kivo
