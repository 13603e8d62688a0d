/*
 * Starts the application with App Lock already stored as on, then drives the real password dialog
 * through one wrong and one right answer. PAM is sent by pam_wrapper to a service file and
 * password table in a temporary folder. The environment and the stored setting must be in place
 * before the delegate is built. After that the test pumps the event loop and polls, because
 * prompts and results arrive asynchronously.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QWindow>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "app/window_titles.h"
#include "app/app_test_support.h"
#include "app/qt_test_application.h"
#include "applock/app_lock_screen.h"
#include "applock/local_authenticator.h"
#include "common/secret_line_edit.h"
#include "appmodel/app_model.h"
#include "appmodel/main_window_host.h"
#include "appmodel/note_window_host.h"
#include "shell/app_delegate.h"
#include "store/settings.h"
#include "test_support/temp_dir.h"

namespace kivo::test {
namespace {

namespace fs = std::filesystem;

// Written to the password table and typed in the dialog, so both sides share this constant. It
// must hold no colon, which separates the fields of that table.
constexpr const char* password = "tea at four";

// Runs the loop until `done` holds or ten seconds pass.
bool waitFor(const std::function<bool()>& done) {
  QElapsedTimer timer;
  timer.start();
  // The condition is tested before the clock, so one that already holds returns true without
  // handling an event.
  while (!done()) {
    if (timer.elapsed() > 10000) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  return true;
}

// Looks the dialog up afresh on each call, and gives null when no modal widget is active or it is
// of another class.
PasswordPromptDialog* prompt() {
  return qobject_cast<PasswordPromptDialog*>(QApplication::activeModalWidget());
}

void answer(const QString& text) {
  // A fatal assertion leaves this helper but not the calling test, which then goes on to its own
  // next wait.
  ASSERT_TRUE(waitFor([] { return prompt() != nullptr && prompt()->isVisible(); }));
  PasswordPromptDialog* dialog = prompt();
  dialog->field()->setText(text);
  dialog->okButton()->click();
}

TEST(AppLockLaunchTest, TheLockedApplicationAsksOnceAndOpensOnlyForTheLoginPassword) {
  if (::getenv("PAM_WRAPPER") == nullptr) GTEST_SKIP() << "needs pam_wrapper preloaded";
  TempDir temp;
  confineToFolder(temp.path());
  const fs::path services = temp.path() / "pam.d";
  fs::create_directories(services);
  // The temporary stream closes at the end of the statement, so the table is complete on disk
  // before anything reads it.
  std::ofstream(temp.path() / "passdb")
      << LocalAuthenticator::currentUserName() << ':' << password << ":kivonotes\n";
  const std::string matrix = "/usr/lib/x86_64-linux-gnu/pam_wrapper/pam_matrix.so passdb=" +
                             (temp.path() / "passdb").string();
  std::ofstream(services / "kivonotes")
      << "auth required " << matrix << "\naccount required " << matrix << '\n';
  ::setenv("PAM_WRAPPER_SERVICE_DIR", services.c_str(), 1);

  QtApplication qt;
  const fs::path library = temp.path() / "library";
  fs::create_directory(library);
  {
    AppPaths paths{library};
    paths.createDirectories();
    Settings(AppDatabase(paths.databaseURL())).set(SettingKeys::appLockEnabled, true);
  }
  AppDelegate delegate({"kivonotes-app", "--data-dir", library.string()});
  ASSERT_NE(delegate.app(), nullptr);
  delegate.openScenes();
  delegate.applicationDidFinishLaunching();
  AppModel& app = *delegate.app();
  AppLock& lock = app.environment().appLock();
  ASSERT_TRUE(lock.isLocked());

  MainWindowHost* main = delegate.mainWindow();
  ASSERT_NE(main, nullptr);
  main->activateWindow();
  main->windowHandle()->requestActivate();
  // No click comes before this wait: showing the locked window has to be enough to raise the
  // dialog.
  ASSERT_TRUE(waitFor([] { return prompt() != nullptr; })) << "one automatic prompt";
  AppLockScreen* screen = main->gate()->lockScreen();
  ASSERT_NE(screen, nullptr);
  EXPECT_TRUE(screen->isVisible());
  EXPECT_FALSE(main->gate()->content()->isVisible());
  EXPECT_TRUE(prompt()->findChildren<QLabel*>().size() > 0);
  bool saysWhy = false;
  for (QLabel* label : prompt()->findChildren<QLabel*>())
    saysWhy = saysWhy || label->text() == "Unlock Kivo Notes";
  EXPECT_TRUE(saysWhy);
  // The dialog is among these windows too, so its title may not tell what is being asked for
  // either.
  for (QWidget* window : QApplication::topLevelWidgets()) {
    if (window->isVisible()) {
      EXPECT_EQ(window->windowTitle(), appNameTitle());
    }
  }
  if (const char* dir = std::getenv("KIVO_SCREENSHOT_DIR")) {
    main->grab().save(QString::fromUtf8(dir) + "/app-locked-main-window.png");
    prompt()->grab().save(QString::fromUtf8(dir) + "/app-lock-password-prompt.png");
  }

  answer("not my password");
  // The answer goes through the PAM check and back before the screen changes, hence a wait and not
  // a direct look.
  ASSERT_TRUE(waitFor([&] { return screen->noticeLabel()->isVisible(); }));
  EXPECT_EQ(screen->noticeLabel()->text(),
            "That did not work. Try again with your fingerprint or your password.");
  EXPECT_TRUE(lock.isLocked());
  if (const char* dir = std::getenv("KIVO_SCREENSHOT_DIR")) {
    main->grab().save(QString::fromUtf8(dir) + "/app-locked-after-failure.png");
  }

  // The automatic prompt was spent on the first attempt, so the second one is started by hand.
  screen->unlockButton()->click();
  answer(password);
  ASSERT_TRUE(waitFor([&] { return !lock.isLocked(); }));
  EXPECT_FALSE(main->gate()->isCovered());
  EXPECT_TRUE(main->gate()->content()->isVisible());
}

}  // namespace
}  // namespace kivo::test
