// The connected device's sheet offscreen: the requests, "Compare With This Device", the tick
// before "Approve and Send Sync Key", a pasted code, and nothing secret in an inactive window.
#include "pairingui/pairing_sender.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLayout>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QToolButton>
#include <algorithm>
#include <filesystem>
#include <string>

#include "app/qt_test_application.h"
#include "app/sync/sync_pairing_fixture.h"
#include "pairingui/pairing_texts.h"

namespace kivo {
namespace {

namespace texts = pairing_texts;

class PairingSenderTest : public SyncPairingTest {
 protected:
  // The visible button with `text`, if any.
  static QPushButton* visibleButton(QWidget& root, const char* text) {
    for (QPushButton* b : root.findChildren<QPushButton*>())
      if (b->text() == QString::fromUtf8(text) && b->isVisibleTo(&root)) return b;
    return nullptr;
  }
  static bool shows(QWidget& root, const std::string& text) {
    for (QLabel* label : root.findChildren<QLabel*>())
      if (label->text().toStdString() == text && label->isVisibleTo(&root)) return true;
    return false;
  }
  void screenshot(QWidget& widget, const std::string& name) {
    std::filesystem::create_directories(KIVO_SCREENSHOTS);
    QApplication::sendPostedEvents();
    if (widget.layout()) widget.layout()->activate();
    EXPECT_TRUE(widget.grab().save(QString::fromStdString(
        (std::filesystem::path(KIVO_SCREENSHOTS) / (name + ".png")).string())));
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
  EXPECT_TRUE(shows(sheet, texts::kNewDeviceAsking));
  EXPECT_TRUE(shows(sheet, texts::kSignInOnNew));
  screenshot(sheet, "pairing-sender-requests");

  const std::int64_t since = service().lastRequest();
  visibleButton(sheet, texts::kCompareWithThis)->click();
  waitFor([&] { return !old.busy(); });
  ASSERT_EQ(old.errorMessage(), std::nullopt);
  EXPECT_EQ(requests(since, *account_), std::vector<std::string>{"POST /v1/transfers/prepare"});
  const std::string words = *old.senderVerificationWords();
  EXPECT_TRUE(shows(sheet, words));
  EXPECT_FALSE(shows(sheet, texts::kNewDeviceAsking)) << "the comparison replaces the list";
  QPushButton* approve = visibleButton(sheet, texts::kApproveAndSend);
  ASSERT_TRUE(approve);
  EXPECT_FALSE(approve->isEnabled()) << "disabled until the tick";
  screenshot(sheet, "pairing-sender-compare");

  // Inactive: no words at all, and the tick does not survive.
  for (QCheckBox* box : sheet.findChildren<QCheckBox*>())
    if (box->isVisibleTo(&sheet)) box->setChecked(true);
  sheet.setWindowActive(false);
  old.updateSecretsVisibility(false);
  EXPECT_FALSE(shows(sheet, words));
  old.updateSecretsVisibility(true);
  sheet.setWindowActive(true);
  approve = visibleButton(sheet, texts::kApproveAndSend);
  ASSERT_TRUE(approve);
  EXPECT_FALSE(approve->isEnabled());

  for (QCheckBox* box : sheet.findChildren<QCheckBox*>())
    if (box->isVisibleTo(&sheet)) box->setChecked(true);
  approve = visibleButton(sheet, texts::kApproveAndSend);
  ASSERT_TRUE(approve->isEnabled());
  approve->click();
  waitFor([&] { return !old.busy(); });
  EXPECT_EQ(old.errorMessage(), std::nullopt);
  EXPECT_TRUE(shows(sheet, texts::kWaitingForNewDevice));
  screenshot(sheet, "pairing-sender-waiting");
  passTimeUntil([&] { return fresh.pendingPairing().has_value(); });
  EXPECT_EQ(fresh.pendingPairing()->verificationWords, words);

  visibleButton(sheet, texts::kDoneComparing)->click();
  EXPECT_FALSE(old.senderVerificationWords());
  EXPECT_TRUE(shows(sheet, texts::kSignInOnNew));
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
  EXPECT_FALSE(visibleButton(sheet, texts::kSendSyncKey)->isEnabled());
  field->setPlainText("x");
  sheet.setWindowActive(false);
  EXPECT_EQ(sheet.code(), "");
  EXPECT_FALSE(field->isVisibleTo(&sheet));
  sheet.setWindowActive(true);

  const std::string code =
      " " + fresh.receivingInvitation()->pairingCode(service().url(), clock_.now()) + "\n";
  field->setPlainText(QString::fromStdString(code));
  visibleButton(sheet, texts::kSendSyncKey)->click();
  waitFor([&] { return !old.busy(); });
  ASSERT_EQ(old.errorMessage(), std::nullopt);
  EXPECT_EQ(old.sendingTransfer()->code, code) << "handed over unchanged";
  EXPECT_TRUE(shows(sheet, texts::kWaitingForNewDevice));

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
  EXPECT_TRUE(shows(section, texts::kNoRequests));
  EXPECT_FALSE(shows(section, texts::kNewDeviceAsking));

  visibleButton(section, texts::kRefreshRequests)->click();
  waitFor([&] { return !old.pendingDeviceRequests().empty(); });
  EXPECT_TRUE(shows(section, texts::kNewDeviceAsking));
  EXPECT_FALSE(shows(section, texts::kNoRequests));

  service().script(*account_, "/v1/transfers/pending", {{"status", 500}, {"error", "boom"}});
  visibleButton(section, texts::kRefreshRequests)->click();
  waitFor([&] { return old.pairingRequestError().has_value(); });
  EXPECT_TRUE(shows(section, texts::kRefreshFailed));
  EXPECT_TRUE(shows(section, texts::kNoRequests)) << "a failed refresh empties the list";

  section.setWindowActive(false);
  EXPECT_TRUE(shows(section, texts::kRequestsTitle));
  EXPECT_FALSE(shows(section, texts::kRefreshFailed));
  EXPECT_FALSE(visibleButton(section, texts::kRefreshRequests));
}

}  // namespace
}  // namespace kivo
