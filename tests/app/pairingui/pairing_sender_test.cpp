// The connected device's sheet offscreen: the requests, "Compare With This Device", the tick
// before "Approve and Send Sync Key", a pasted code, and nothing secret in an inactive window.
#include "pairingui/pairing_sender.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLayout>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QToolButton>
#include <algorithm>
#include <filesystem>
#include <string>

#include "app/qt_test_application.h"
#include "app/sync/sync_pairing_fixture.h"
#include "app/visible_widgets.h"
#include "pairingui/pairing_texts.h"
#include "syncui/sync_settings_texts.h"

namespace kivo {
namespace {

using test::shown;
using test::showsText;

namespace texts = pairing_texts;

class PairingSenderTest : public SyncPairingTest {
 protected:
  void screenshot(QWidget& widget, const std::string& name) {
    std::filesystem::create_directories(KIVO_SCREENSHOTS);
    QApplication::sendPostedEvents();
    if (widget.layout()) widget.layout()->activate();
    EXPECT_TRUE(widget.grab().save(QString::fromStdString(
        (std::filesystem::path(KIVO_SCREENSHOTS) / (name + ".png")).string())));
  }

  // Compares with the listed request in `view`, ticks the words and approves sending.
  void compareAndApprove(SyncController& old, QWidget& view) {
    shown<QPushButton>(view, texts::kCompareWithThis)->click();
    waitFor([&] { return !old.busy(); });
    for (QCheckBox* box : view.findChildren<QCheckBox*>())
      if (box->isVisibleTo(&view)) box->setChecked(true);
    shown<QPushButton>(view, texts::kApproveAndSend)->click();
    waitFor([&] { return !old.busy(); });
  }
  // The new device takes the key and confirms; the connected one looks at its requests again.
  void newDeviceConfirms(SyncController& old, SyncController& fresh) {
    passTimeUntil([&] { return fresh.pendingPairing().has_value(); });
    waitFor([&] { return !fresh.receiving(); });
    run([&](auto done) { fresh.confirmPairing(done); });
    ASSERT_FALSE(fresh.pendingPairing()) << fresh.errorMessage().value_or("");
    run([&](auto done) { old.refreshPairingRequests(done); });
  }

  test::QtApplication qt_;
};

TEST_F(PairingSenderTest, ARequestIsComparedAndTheKeyGoesOnlyAfterTheTick) {
  SyncController& old = connected();
  SyncController& fresh = newDevice();
  startReceiving(fresh);
  run([&](auto done) { old.refreshPairingRequests(done); });
  PairingSender sheet(old);
  sheet.show();
  sheet.setWindowActive(true);
  EXPECT_TRUE(showsText(sheet, texts::kNewDeviceAsking));
  EXPECT_TRUE(showsText(sheet, texts::kSignInOnNew));
  screenshot(sheet, "pairing-sender-requests");

  const std::int64_t since = service().lastRequest();
  shown<QPushButton>(sheet, texts::kCompareWithThis)->click();
  waitFor([&] { return !old.busy(); });
  ASSERT_EQ(old.errorMessage(), std::nullopt);
  EXPECT_EQ(requests(since, *account_), std::vector<std::string>{"POST /v1/transfers/prepare"});
  const std::string words = *old.senderVerificationWords();
  EXPECT_TRUE(showsText(sheet, words));
  EXPECT_FALSE(showsText(sheet, texts::kNewDeviceAsking)) << "the comparison replaces the list";
  QPushButton* approve = shown<QPushButton>(sheet, texts::kApproveAndSend);
  ASSERT_TRUE(approve);
  EXPECT_FALSE(approve->isEnabled()) << "disabled until the tick";
  screenshot(sheet, "pairing-sender-compare");

  // Inactive: no words at all, and the tick does not survive.
  for (QCheckBox* box : sheet.findChildren<QCheckBox*>())
    if (box->isVisibleTo(&sheet)) box->setChecked(true);
  sheet.setWindowActive(false);
  old.updateSecretsVisibility(false);
  EXPECT_FALSE(showsText(sheet, words));
  old.updateSecretsVisibility(true);
  sheet.setWindowActive(true);
  approve = shown<QPushButton>(sheet, texts::kApproveAndSend);
  ASSERT_TRUE(approve);
  EXPECT_FALSE(approve->isEnabled());

  for (QCheckBox* box : sheet.findChildren<QCheckBox*>())
    if (box->isVisibleTo(&sheet)) box->setChecked(true);
  approve = shown<QPushButton>(sheet, texts::kApproveAndSend);
  ASSERT_TRUE(approve->isEnabled());
  approve->click();
  waitFor([&] { return !old.busy(); });
  EXPECT_EQ(old.errorMessage(), std::nullopt);
  EXPECT_TRUE(showsText(sheet, texts::kWaitingForNewDevice));
  screenshot(sheet, "pairing-sender-waiting");
  passTimeUntil([&] { return fresh.pendingPairing().has_value(); });
  EXPECT_EQ(fresh.pendingPairing()->verificationWords, words);

  shown<QPushButton>(sheet, texts::kDoneComparing)->click();
  EXPECT_FALSE(old.senderVerificationWords());
  EXPECT_TRUE(showsText(sheet, texts::kSignInOnNew));
}

// The new device takes the key: the connected one says the request is over at its next look at
// the requests, and a failure after it is no failure of this connection. It used to wait for a
// confirmation that had long come, and offered to send the key again.
TEST_F(PairingSenderTest, APairingTheNewDeviceFinishedIsShownAsFinished) {
  SyncController& old = connected();
  SyncController& fresh = newDevice();
  startReceiving(fresh);
  run([&](auto done) { old.refreshPairingRequests(done); });
  PairingSender sheet(old);
  sheet.show();
  sheet.setWindowActive(true);
  compareAndApprove(old, sheet);
  run([&](auto done) { old.refreshPairingRequests(done); });
  EXPECT_TRUE(showsText(sheet, texts::kWaitingForNewDevice)) << "not taken yet";
  EXPECT_FALSE(old.senderFinished());

  ASSERT_NO_FATAL_FAILURE(newDeviceConfirms(old, fresh));
  EXPECT_TRUE(old.senderFinished());
  EXPECT_TRUE(showsText(sheet, texts::kNewDeviceFinished));
  EXPECT_FALSE(showsText(sheet, texts::kWaitingForNewDevice));
  screenshot(sheet, "pairing-sender-finished");

  // The service gone: what fails next is not this connection's.
  service().script(*account_, "/v1/sync/pull", {{"status", 500}, {"error", "boom"}});
  run([&](auto done) { old.syncNow(done); });
  ASSERT_TRUE(old.errorMessage());
  EXPECT_FALSE(showsText(sheet, texts::kCouldNotComplete));
  EXPECT_FALSE(shown<QPushButton>(sheet, texts::kRetrySending));
  shown<QPushButton>(sheet, texts::kDoneComparing)->click();
  EXPECT_FALSE(old.senderFinished());
  EXPECT_FALSE(old.senderVerificationWords());
}

// In Settings ▸ Sync the comparison the new device finished gives way to the next computer's
// request, which is compared at once. It used to stay, with its words and "Done Comparing",
// and hide every request after it.
TEST_F(PairingSenderTest, AFinishedComparisonGivesWayInThePanelToTheNextRequest) {
  SyncController& old = connected();
  SyncController& fresh = newDevice();
  startReceiving(fresh);
  run([&](auto done) { old.refreshPairingRequests(done); });
  PairingRequests panel(old);
  panel.show();
  panel.setWindowActive(true);
  compareAndApprove(old, panel);
  ASSERT_NO_FATAL_FAILURE(newDeviceConfirms(old, fresh));
  ASSERT_TRUE(showsText(panel, texts::kNewDeviceFinished));
  const std::string firstWords = *old.senderVerificationWords();

  // The next computer asks.
  other_.controller.reset();
  runUntilIdle();
  other_ = NewDevice{};
  std::filesystem::remove_all(temp_.path() / "Other");
  SyncController& next = newDevice();
  startReceiving(next);
  run([&](auto done) { old.refreshPairingRequests(done); });
  EXPECT_TRUE(showsText(panel, texts::kNewDeviceAsking));
  EXPECT_FALSE(showsText(panel, texts::kNewDeviceFinished));
  EXPECT_FALSE(showsText(panel, firstWords)) << "the finished request's words are gone";
  screenshot(panel, "pairing-requests-after-a-finished-one");
  shown<QPushButton>(panel, texts::kCompareWithThis)->click();
  waitFor([&] { return !old.busy(); });
  EXPECT_EQ(old.errorMessage(), std::nullopt);
  ASSERT_TRUE(old.senderVerificationWords());
  EXPECT_TRUE(old.senderAwaitingConfirmation());
  EXPECT_TRUE(showsText(panel, *old.senderVerificationWords()));
  EXPECT_TRUE(shown<QPushButton>(panel, texts::kApproveAndSend));
}

TEST_F(PairingSenderTest, APastedCodeIsSentAsEnteredAndForgottenWhenTheWindowLeaves) {
  SyncController& old = connected();
  SyncController& fresh = newDevice();
  startReceiving(fresh);
  PairingSender sheet(old);
  sheet.show();
  sheet.setWindowActive(true);
  auto* field = sheet.findChild<QPlainTextEdit*>();
  ASSERT_TRUE(field);
  EXPECT_FALSE(field->isVisibleTo(&sheet)) << "the options start collapsed";
  sheet.findChild<QToolButton*>()->click();
  EXPECT_TRUE(field->isVisibleTo(&sheet));
  EXPECT_FALSE(shown<QPushButton>(sheet, texts::kSendSyncKey)->isEnabled());
  field->setPlainText("x");
  sheet.setWindowActive(false);
  EXPECT_EQ(sheet.code(), "");
  EXPECT_FALSE(field->isVisibleTo(&sheet));
  sheet.setWindowActive(true);

  const std::string code =
      " " + fresh.receivingInvitation()->pairingCode(service().url(), clock_.now()) + "\n";
  field->setPlainText(QString::fromStdString(code));
  shown<QPushButton>(sheet, texts::kSendSyncKey)->click();
  waitFor([&] { return !old.busy(); });
  ASSERT_EQ(old.errorMessage(), std::nullopt);
  EXPECT_EQ(old.sendingTransfer()->code, code) << "handed over unchanged";
  EXPECT_TRUE(showsText(sheet, texts::kWaitingForNewDevice));

  sheet.hide();
  EXPECT_FALSE(old.sendingTransfer()) << "closing the sheet ends the comparison";
}

TEST_F(PairingSenderTest, TheRequestListShowsItsHeaderAloneInAnInactiveWindowAndAFailedRefresh) {
  SyncController& old = connected();
  SyncController& fresh = newDevice();
  startReceiving(fresh);
  PairingRequests section(old);
  section.show();
  section.setWindowActive(true);
  EXPECT_TRUE(showsText(section, texts::kNoRequests));
  EXPECT_FALSE(showsText(section, texts::kNewDeviceAsking));

  shown<QPushButton>(section, texts::kRefreshRequests)->click();
  waitFor([&] { return !old.pendingDeviceRequests().empty(); });
  EXPECT_TRUE(showsText(section, texts::kNewDeviceAsking));
  EXPECT_FALSE(showsText(section, texts::kNoRequests));

  service().script(*account_, "/v1/transfers/pending", {{"status", 500}, {"error", "boom"}});
  shown<QPushButton>(section, texts::kRefreshRequests)->click();
  waitFor([&] { return old.pairingRequestError().has_value(); });
  EXPECT_TRUE(showsText(section, texts::kRefreshFailed));
  EXPECT_TRUE(showsText(section, texts::kNoRequests)) << "a failed refresh empties the list";

  section.setWindowActive(false);
  EXPECT_TRUE(showsText(section, texts::kRequestsTitle));
  EXPECT_FALSE(showsText(section, texts::kRefreshFailed));
  EXPECT_FALSE(shown<QPushButton>(section, texts::kRefreshRequests));
}

// The screen of a test and its scale, set before its application is made: a 1280 by 800 screen,
// 640 by 400 at twice the scale.
class ScaledScreen {
 public:
  explicit ScaledScreen(const char* scale) {
    ::setenv("KIVO_TEST_QPA_PLATFORM", "offscreen:configfile=" KIVO_TEST_SCREENS, 1);
    ::setenv("QT_SCALE_FACTOR", scale, 1);
  }
  ~ScaledScreen() {
    ::unsetenv("KIVO_TEST_QPA_PLATFORM");
    ::unsetenv("QT_SCALE_FACTOR");
  }
  ScaledScreen(const ScaledScreen&) = delete;
  ScaledScreen& operator=(const ScaledScreen&) = delete;
};

class PairingSenderSizeTest : public SyncPairingTest,
                              public testing::WithParamInterface<const char*> {
 protected:
  // Each text of the sheet whole: every label as tall as its lines need at its width and as wide
  // as an unwrapped one needs, inside the sheet, and the sheet on its screen.
  void expectWhole(PairingSender& sheet, const std::string& name) {
    QApplication::processEvents();
    QApplication::sendPostedEvents();
    std::filesystem::create_directories(KIVO_SCREENSHOTS);
    EXPECT_TRUE(sheet.grab().save(QString::fromStdString(
        (std::filesystem::path(KIVO_SCREENSHOTS) / (name + "-" + GetParam() + "x.png")).string())));
    const QRect area = sheet.screen()->availableGeometry();
    const QRect frame = sheet.frameGeometry();
    EXPECT_TRUE(area.contains(frame))
        << frame.x() << "," << frame.y() << " " << frame.width() << "x" << frame.height() << " in "
        << area.width() << "x" << area.height();
    int seen = 0;
    for (const QLabel* label : sheet.findChildren<QLabel*>()) {
      if (!label->isVisibleTo(&sheet) || label->text().isEmpty()) continue;
      ++seen;
      SCOPED_TRACE(label->text().toStdString());
      const int needed = label->wordWrap() ? label->heightForWidth(label->width())
                                           : label->minimumSizeHint().height();
      EXPECT_GE(label->height(), needed) << "its last lines are cut";
      if (!label->wordWrap()) {
        EXPECT_GE(label->width(), label->minimumSizeHint().width());
      }
      const QRect where(label->mapTo(&sheet, QPoint(0, 0)), label->size());
      EXPECT_TRUE(sheet.rect().contains(where))
          << where.y() << "+" << where.height() << " in a sheet " << sheet.height() << " tall";
    }
    EXPECT_GT(seen, 2);
  }

  ScaledScreen screen_{GetParam()};
  test::QtApplication qt_;
};

// The sheet had a fixed size that cut the wrapped text of connecting another device.
TEST_P(PairingSenderSizeTest, EveryTextOfTheSheetShowsWhole) {
  SyncController& old = connected();
  SyncController& fresh = newDevice();
  startReceiving(fresh);
  const SyncPendingTransferRequest request = listedRequest(old);
  PairingSender sheet(old);
  sheet.show();
  sheet.setWindowActive(true);
  EXPECT_GE(sheet.width(), PairingSender::kMinimumWidth);
  expectWhole(sheet, "pairing-sender-listed");

  // A request that ended, under the open code field.
  sheet.findChild<QToolButton*>()->click();
  run([&](auto done) { fresh.cancelPairing(done); });
  run([&](auto done) { old.compareRequest(request, done); });
  ASSERT_EQ(old.errorMessage(), std::optional<std::string>(sync_settings_texts::kRequestEnded));
  expectWhole(sheet, "pairing-sender-ended");

  // The comparison, and what is left once it is done.
  run([&](auto done) { fresh.requestApprovalAgain(done); });
  run([&](auto done) { old.compareRequest(listedRequest(old), done); });
  ASSERT_TRUE(old.senderVerificationWords()) << old.errorMessage().value_or("");
  expectWhole(sheet, "pairing-sender-comparing");
  // Inactive, the comparison shows no text at all: the sheet keeps the room its rows need.
  sheet.setWindowActive(false);
  QApplication::sendPostedEvents();
  EXPECT_GE(sheet.height(), sheet.layout()->totalMinimumSize().height());
  sheet.setWindowActive(true);
  shown<QPushButton>(sheet, texts::kCancelComparison)->click();
  expectWhole(sheet, "pairing-sender-after");
}

INSTANTIATE_TEST_SUITE_P(Scales, PairingSenderSizeTest, testing::Values("1", "2"),
                         [](const testing::TestParamInfo<const char*>& info) {
                           return std::string("Scale") + info.param;
                         });

// A passkey made in a browser on Linux stays in that browser: every text that tells how another
// computer connects names the code it signs in with. They used to say a passkey was enough.
TEST(PairingTexts, EachWayToConnectAnotherComputerNamesTheCodeItSignsInWith) {
  const std::string button = std::string("\u201C") + sync_settings_texts::kAddPasskey + "\u201D";
  for (const char* text :
       {texts::kNoRequests, texts::kSignInOnNew, sync_settings_texts::kSaveKeyText}) {
    SCOPED_TRACE(text);
    EXPECT_NE(std::string(text).find(button), std::string::npos);
    EXPECT_EQ(std::string(text).find("with your passkey"), std::string::npos);
  }
}

}  // namespace
}  // namespace kivo
