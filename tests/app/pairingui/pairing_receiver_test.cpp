// The new device's section "Approve on Your Other Device" offscreen: its three stages, the
// pairing code on the clipboard and in the QR code, and secrets only in an active window.
#include "pairingui/pairing_receiver.h"

#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QLabel>
#include <QLayout>
#include <QPushButton>
#include <QToolButton>
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>

#include "app/qt_test_application.h"
#include "app/sync/sync_pairing_fixture.h"
#include "pairingui/pairing_texts.h"

namespace kivo {
namespace {

namespace texts = pairing_texts;

// Drives a PairingReceiver widget against two controllers, `old` already connected and `fresh`
// asking to join, and checks which texts, buttons and images the view holds. Each test starts
// receiving on `fresh` before it builds the view, then marks the model active by hand, so nothing
// depends on real window focus. Actions go through the controllers or through clicks, and the
// tests then wait on controller state before they look at the view. Widgets are looked up anew by
// text or object name.
class PairingReceiverTest : public SyncPairingTest {
 protected:
  // Hidden widgets count as found, since findChildren ignores visibility. An EXPECT_FALSE on the
  // result therefore means that no such widget exists under `root`, not merely that it is hidden.
  template <class W>
  W* withText(QWidget& root, const char* text) {
    for (W* w : root.findChildren<W*>())
      if (w->text() == QString::fromUtf8(text)) return w;
    return nullptr;
  }
  // Compares the whole text of a label, so a secret embedded in a longer text would not match.
  bool shows(QWidget& root, const std::string& text) {
    for (QLabel* label : root.findChildren<QLabel*>())
      if (label->text().toStdString() == text) return true;
    return false;
  }
  // Saves what a person would see, for them to look at.
  std::filesystem::path screenshot(QWidget& widget, const std::string& name) {
    std::filesystem::create_directories(KIVO_SCREENSHOTS);
    const std::filesystem::path file = std::filesystem::path(KIVO_SCREENSHOTS) / (name + ".png");
    // A changed text posts its layout request. Delivering it and activating the layout first keeps
    // the size hints below from being stale.
    QApplication::sendPostedEvents();
    if (QLayout* layout = widget.layout()) {
      layout->activate();
      // Wrapped labels need more height at a smaller width, so the height is asked for the chosen
      // width. A hint of 300x200 with 260 needed at width 480 gives 480x260. A layout without
      // height-for-width answers -1, and the hint's height wins.
      const int width = std::max(widget.sizeHint().width(), 480);
      widget.resize(width,
                    std::max(widget.sizeHint().height(), layout->totalHeightForWidth(width)));
    }
    EXPECT_TRUE(widget.grab().save(QString::fromStdString(file.string())));
    return file;
  }
  // What zbarimg reads in the image.
  static std::string decoded(const std::filesystem::path& image) {
    // With --raw the tool prints the data without the symbology in front, so the output can be
    // compared with the copied code directly.
    const std::string command = "zbarimg --raw -q '" + image.string() + "'";
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
      // Output longer than 511 characters arrives in several pieces, which are joined. If nothing
      // is decoded the result is empty, and the comparison with the copied code fails.
      char buffer[512];
      while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
      ::pclose(pipe);
    }
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  // Outlives the widgets, which are locals of the test bodies: a QWidget needs the application
  // from its construction to its destruction.
  test::QtApplication qt_;
};

TEST_F(PairingReceiverTest, TheOpenRequestShowsItsCodeAndQRCodeOnlyInAnActiveWindow) {
  SyncController& old = connected();
  SyncController& fresh = newDevice();
  startReceiving(fresh);
  PairingReceiver view(fresh);
  view.resize(520, 600);
  view.show();
  view.model().setActive(true);
  EXPECT_EQ(view.title().toStdString(), texts::kReceiverTitle);
  EXPECT_TRUE(shows(view, texts::kOpenOnConnected));
  EXPECT_TRUE(shows(view, texts::kWaitingForApproval));
  ASSERT_TRUE(withText<QPushButton>(view, texts::kCancelPairing));
  EXPECT_FALSE(view.findChild<QLabel*>("pairingQRCode")) << "the options start collapsed";

  withText<QToolButton>(view, texts::kOtherOptions)->click();
  auto* qr = view.findChild<QLabel*>("pairingQRCode");
  ASSERT_TRUE(qr);
  EXPECT_EQ(qr->accessibleName().toStdString(), texts::kQRLabel);
  withText<QPushButton>(view, texts::kCopyCode)->click();
  const std::string copied = QApplication::clipboard()->text().toStdString();
  EXPECT_EQ(copied, fresh.receivingInvitation()->pairingCode(service().url(), clock_.now()));
  bool expiry = false;
  for (QLabel* label : view.findChildren<QLabel*>())
    expiry = expiry || label->text().startsWith(QString::fromUtf8(texts::kExpiresPrefix));
  EXPECT_TRUE(expiry);
  screenshot(view, "pairing-receiver-code");
  // Only the label is grabbed here, so the code must be readable at the size and contrast in which
  // it is drawn.
  EXPECT_EQ(decoded(screenshot(*qr, "pairing-qr-code")), copied)
      << "the QR code carries exactly the copied text";

  // Words once the connected device compares.
  const SyncPendingTransferRequest request = listedRequest(old);
  run([&](auto done) { old.compareRequest(request, done); });
  // `run` covers the work of `old` alone. `fresh` learns of the comparison later, so time has to
  // pass until it has its words. The view of `fresh` must then show the words that `old` holds.
  passTimeUntil([&] { return fresh.receivingVerificationWords().has_value(); });
  EXPECT_TRUE(shows(view, *old.senderVerificationWords()));
  EXPECT_TRUE(shows(view, texts::kCompareThere));
  screenshot(view, "pairing-receiver-words");

  view.model().setActive(false);
  // The label must be gone, not hidden, because findChild would still find a hidden one.
  EXPECT_FALSE(view.findChild<QLabel*>("pairingQRCode"));
  EXPECT_FALSE(shows(view, *old.senderVerificationWords()));
  EXPECT_TRUE(shows(view, texts::kWordsHidden));
  screenshot(view, "pairing-receiver-inactive");
}

TEST_F(PairingReceiverTest, UnlockingWaitsForTheTickWhichNeverOutlivesTheWindowOrACancel) {
  SyncController& old = connected();
  SyncController& fresh = newDevice();
  startReceiving(fresh);
  PairingReceiver view(fresh);
  view.show();
  view.model().setActive(true);
  const std::string code = fresh.receivingInvitation()->pairingCode(service().url(), clock_.now());
  // Here the key is sent straight to the code, without `old` comparing a listed request first.
  run([&](auto done) { old.sendSyncKey(code, done); });
  passTimeUntil([&] { return fresh.pendingPairing().has_value(); });
  waitFor([&] { return !fresh.receiving(); });

  EXPECT_TRUE(shows(view, texts::kCompareBeforeUnlock));
  EXPECT_TRUE(shows(view, fresh.pendingPairing()->verificationWords));
  // A screen reader reads the words: they are the label's name, which was empty.
  auto* words = view.findChild<QLabel*>("verificationWords");
  ASSERT_TRUE(words);
  QAccessibleInterface* read = QAccessible::queryAccessibleInterface(words);
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->text(QAccessible::Name)
                  .contains(QString::fromStdString(fresh.pendingPairing()->verificationWords)))
      << read->text(QAccessible::Name).toStdString();
  EXPECT_FALSE(withText<QPushButton>(view, texts::kUnlock)->isEnabled());
  withText<QCheckBox>(view, texts::kAllSixMatch)->setChecked(true);
  EXPECT_TRUE(withText<QPushButton>(view, texts::kUnlock)->isEnabled());
  screenshot(view, "pairing-receiver-confirm");
  view.model().setActive(false);
  EXPECT_TRUE(shows(view, texts::kWordsHidden));
  view.model().setActive(true);
  // Active again, the words are back but the tick is not, so they have to be compared anew before
  // unlocking.
  EXPECT_FALSE(withText<QCheckBox>(view, texts::kAllSixMatch)->isChecked());

  withText<QCheckBox>(view, texts::kAllSixMatch)->setChecked(true);
  withText<QPushButton>(view, texts::kCancelPairing)->click();
  // Must stay directly after the click: a wait in between would let the cancel finish and no
  // longer show that the tick goes first.
  EXPECT_FALSE(view.model().matched()) << "off at once, before the cancel ends";
  waitFor([&] { return !fresh.busy(); });
  EXPECT_EQ(fresh.status(), "Pairing cancelled");
  EXPECT_TRUE(withText<QPushButton>(view, texts::kRequestAgain));
  EXPECT_FALSE(withText<QPushButton>(view, texts::kCancelPairing));
}

TEST_F(PairingReceiverTest, AnExpiredRequestOffersToAskAgain) {
  connected();
  SyncController& fresh = newDevice();
  startReceiving(fresh);
  PairingReceiver view(fresh);
  view.show();
  view.model().setActive(true);
  EXPECT_FALSE(withText<QPushButton>(view, texts::kRequestAgain));
  // Nobody answers this request; moving the test clock is enough to end it, without real waiting.
  clock_.advance(std::chrono::seconds(601));
  waitFor([&] { return !fresh.receiving(); });
  EXPECT_EQ(fresh.status(), "Cancel and try pairing again");
  ASSERT_TRUE(fresh.errorMessage());
  // rfind from position 0 matches only at the start, so the reason after the prefix is left open.
  EXPECT_EQ(fresh.errorMessage()->rfind("Pairing stopped: ", 0), 0u);
  // The stale code is never shown again: asking anew is what helps.
  view.model().setActive(false);
  view.model().setActive(true);
  EXPECT_TRUE(withText<QPushButton>(view, texts::kRequestAgain));
  // Unlike after a cancel, an expired request keeps its cancel button beside the new offer.
  EXPECT_TRUE(withText<QPushButton>(view, texts::kCancelPairing));
  EXPECT_FALSE(withText<QToolButton>(view, texts::kOtherOptions));
}

}  // namespace
}  // namespace kivo
