// The Sync tab's certificate chooser in the settings window on an X server of the test's own
// with a window manager, typed into as a person types: a name, the completion list open, Return.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <QAbstractItemView>
#include <QApplication>
#include <QCompleter>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/app_test_support.h"
#include "app/qt_test_application.h"
#include "app/window_manager_desktop.h"
#include "scenes/kivo_notes_app.h"
#include "settings/settings_view.h"
#include "shell/app_delegate.h"
#include "test_support/temp_dir.h"
#include "test_support/test_listing.h"

namespace kivo::test {
WindowManagerDesktop* desktop = nullptr;

namespace {

namespace fs = std::filesystem;

// A certificate authority's own certificate, as `make sync-server` writes one into tls/ca.pem.
constexpr const char* kCertificate = R"(-----BEGIN CERTIFICATE-----
MIIBhjCCASugAwIBAgIUBiNxp6lNb1ErBjDGLFORGLbfGWMwCgYIKoZIzj0EAwIw
FzEVMBMGA1UEAwwMS2l2byBUZXN0IENBMCAXDTI3MDEwMzE0NDQ0OVoYDzIxMjYx
MjEwMTQ0NDQ5WjAXMRUwEwYDVQQDDAxLaXZvIFRlc3QgQ0EwWTATBgcqhkjOPQIB
BggqhkjOPQMBBwNCAAQKs+i09afKE+p2vAaTMg/52x75Upu2FMdQcA1WdAqXLUCJ
+JkRrTBuNqNih+tGaDXooHJPRlianONXZRQ3q4tKo1MwUTAdBgNVHQ4EFgQUfJyT
VPqm7C3CievVHtewLb1MNUwwHwYDVR0jBBgwFoAUfJyTVPqm7C3CievVHtewLb1M
NUwwDwYDVR0TAQH/BAUwAwEB/zAKBggqhkjOPQQDAgNJADBGAiEA4XLVtOSU0tov
E2ryMm65t8/Dsc3UeotvnlOWzS0cuH0CIQCWi5xFY02JEqnBwbPdPG9p4+pt3mQC
bc5Jxjm/r193OA==
-----END CERTIFICATE-----
)";

// The application itself, as `make run` starts it, over a library of the test's own whose Sync
// tab asks for a server.
class CertificateChooserKeysTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (desktop == nullptr || !desktop->ready()) GTEST_SKIP() << "needs Xvfb and openbox";
    if (std::system("command -v xdotool >/dev/null") != 0) GTEST_SKIP() << "needs xdotool";
    confineToFolder(temp_.path());
    ::setenv("KIVONOTES_SYNC_TEST_LIBRARY", "1", 1);
    qt_ = std::make_unique<QtApplication>();
    const fs::path library = temp_.path() / "library";
    fs::create_directories(library);
    delegate_ = std::make_unique<AppDelegate>(
        std::vector<std::string>{"kivonotes-app", "--data-dir", library.string()});
    ASSERT_NE(delegate_->app(), nullptr);
    delegate_->connectQuitRequests();
    delegate_->openScenes();
    delegate_->applicationDidFinishLaunching();
  }
  void TearDown() override {
    if (delegate_) {
      EXPECT_EQ(runLoop([] { ::raise(SIGTERM); }), 0);
    }
    delegate_.reset();
    qt_.reset();
  }
  // Runs the event loop until `done` holds or a minute has gone.
  static bool pumpUntil(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
  }
  // Keys as a person types them: to the window the window manager gave the keyboard.
  static void xdotool(const std::string& arguments) {
    EXPECT_EQ(std::system(("xdotool " + arguments).c_str()), 0) << arguments;
  }
  static bool isActive(const QWidget& window) {
    return desktop->activeWindow() == static_cast<std::uint32_t>(window.winId());
  }

  TempDir temp_;
  std::unique_ptr<QtApplication> qt_;
  std::unique_ptr<AppDelegate> delegate_;
};

// Return in the completion list takes the certificate and closes the chooser; the keys typed
// next reach the settings window. Tab, the arrows and typing did nothing there until another
// window was clicked and this one again.
TEST_F(CertificateChooserKeysTest, KeysTypedAfterReturnInTheCompletionListReachTheSettings) {
  const fs::path home = fs::path(qgetenv("HOME").toStdString());
  for (const char* name : {"ca.pem", "ca-copy.pem"}) std::ofstream(home / name) << kCertificate;
  QWidget* settings = delegate_->scenes()->openSettings();
  auto* view = settings->findChild<SettingsView*>();
  ASSERT_TRUE(view);
  view->select(SettingsTab::sync);
  QPushButton* choose = nullptr;
  ASSERT_TRUE(pumpUntil([&] {
    choose = settings->findChild<QPushButton*>("sync-server-choose-certificate");
    return isActive(*settings) && choose != nullptr && choose->isVisible();
  })) << "the settings never came: "
      << (choose ? "" : "no button, ") << (isActive(*settings) ? "active" : "not active") << " "
      << settings->windowTitle().toStdString();
  auto* address = settings->findChild<QLineEdit*>("sync-server-address");
  auto* fingerprint = settings->findChild<QLabel*>("sync-server-fingerprint");
  ASSERT_TRUE(address && fingerprint);
  choose->click();
  QPointer<QFileDialog> chooser =
      settings->findChild<QFileDialog*>("sync-server-certificate-chooser");
  ASSERT_TRUE(chooser);
  auto* files = chooser->findChild<QFileSystemModel*>();
  auto* name = chooser->findChild<QLineEdit*>("fileNameEdit");
  ASSERT_TRUE(files && name && name->completer());
  // A name typed before the chooser read the folder on its own thread completes nothing.
  const QString folder = QString::fromStdString(home.string());
  ASSERT_TRUE(pumpUntil([&] {
    return isActive(*chooser) && name->hasFocus() && files->rowCount(files->index(folder)) >= 2;
  })) << "the chooser never took the keyboard";

  xdotool("type --delay 60 ca");
  ASSERT_TRUE(pumpUntil([&] { return name->completer()->popup()->isVisible(); }))
      << "no completion list";
  xdotool("key Down Return");
  ASSERT_TRUE(pumpUntil([&] { return !chooser && fingerprint->isVisible(); }))
      << "the certificate was not taken";

  // From the button that opened the chooser back to the address, and a few letters into it.
  xdotool("key shift+Tab");
  xdotool("type --delay 60 https://a");
  EXPECT_TRUE(pumpUntil([&] { return address->text() == "https://a"; }))
      << "the keys went nowhere: the keyboard is with "
      << (QApplication::focusWidget() ? QApplication::focusWidget()->objectName().toStdString()
                                      : std::string("no widget"))
      << ", the settings window is " << (isActive(*settings) ? "" : "not ") << "active";
  settings->close();
}

}  // namespace
}  // namespace kivo::test

int main(int argc, char** argv) {
  const bool listing = kivo::test::listsTestsOnly(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  if (listing) return RUN_ALL_TESTS();
  kivo::test::WindowManagerDesktop desktop;
  kivo::test::desktop = &desktop;
  // The fixture's application opens its windows on that server.
  if (desktop.ready()) ::setenv("KIVO_TEST_QPA_PLATFORM", "xcb", 1);
  // No web page here: Qt need not load the system's GL only to find the server has none.
  ::setenv("QT_XCB_GL_INTEGRATION", "none", 1);
  return RUN_ALL_TESTS();
}
