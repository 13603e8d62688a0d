/*
 * Runs the login check against PAM stacks written in a temporary folder and answers its password
 * dialogs as a user would. A check starts with authenticate(), announces each dialog through
 * promptShown and reports one outcome through a callback, while the test keeps the event loop
 * turning. The service files and the variable that points to them must be in place before a check
 * begins. The cases cover right, wrong and cancelled answers, stacks that ask again, a module that
 * does not load, and the limit on prompts.
 */
#include "applock/local_authenticator.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "app/qt_test_application.h"
#include "common/secret_line_edit.h"
#include "foundation/log.h"
#include "test_support/temp_dir.h"

namespace kivo::test {
namespace {

namespace fs = std::filesystem;
using Outcome = AuthenticationOutcome;

// The service files name modules by absolute path. This one follows the x86-64 multiarch layout,
// so other architectures keep them in another folder.
constexpr const char* modules = "/usr/lib/x86_64-linux-gnu/pam_wrapper";
// Also searched for in the log at the end, so it should not be text that could turn up there by
// chance.
constexpr const char* password = "correct horse 7";

// A "kivonotes" service for pam_wrapper: `auth` lines before the password check, then the check
// of one user and password against a passdb of the test's own.
class PamServices {
 public:
  // PAM runs modules of one type in file order, so the lines in `before` act ahead of the final
  // password check.
  PamServices(const fs::path& root, const std::string& before = "", bool brokenModule = false)
      : dir_(root / "pam.d") {
    fs::create_directories(dir_);
    const fs::path passdb = root / "passdb";
    std::ofstream(passdb) << LocalAuthenticator::currentUserName() << ':' << password
                          << ":kivonotes\n";
    std::ofstream service(dir_ / "kivonotes");
    service << before;
    // Nothing creates missing_module.so under the root, so PAM finds a service that names a module
    // it cannot load.
    const std::string matrix = brokenModule ? root.string() + "/missing_module.so"
                                            : std::string(modules) + "/pam_matrix.so";
    service << "auth required " << matrix << " passdb=" << passdb.string() << '\n'
            << "account required " << matrix << " passdb=" << passdb.string() << '\n';
    ::setenv("PAM_WRAPPER_SERVICE_DIR", dir_.c_str(), 1);
  }

 private:
  fs::path dir_;
};

// Runs one check to its end; `onPrompt` answers each dialog the check shows.
struct Check {
  // Used for counting after a run; the pointers should not be followed then, since a dialog need
  // not outlive its check.
  std::vector<PasswordPromptDialog*> dialogs;
  std::vector<QString> messages;
  // Stays empty when the check has not ended within twenty seconds, and so equals none of the
  // expected outcomes.
  std::optional<Outcome> outcome;

  void run(LocalAuthenticator& authenticator,
           const std::function<void(PasswordPromptDialog*, int)>& onPrompt) {
    // The result may be written from another thread than the one turning the event loop, so both
    // sides take this mutex.
    std::mutex mutex;
    std::optional<Outcome> result;
    auto connection = QObject::connect(
        &authenticator, &LocalAuthenticator::promptShown, [&](PasswordPromptDialog* dialog) {
          dialogs.push_back(dialog);
          // The text is copied while the dialog is certainly there, so that it can be examined
          // after the check.
          messages.push_back(dialog->messages()->text());
          const int n = static_cast<int>(dialogs.size());
          // Answers from the event loop, after the signal has returned. With the dialog as context
          // the call is dropped if the dialog is destroyed first. The number n starts at 1 for the
          // first dialog.
          QTimer::singleShot(0, dialog, [=] { onPrompt(dialog, n); });
        });
    authenticator.authenticate("Unlock Kivo Notes", [&](Outcome o) {
      std::lock_guard lock(mutex);
      result = o;
    });
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < 20000) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
      // Taken after the events are handled and released at the end of each pass. Held during
      // processEvents(), it would deadlock with a callback delivered on this thread.
      std::lock_guard lock(mutex);
      if (result) break;
    }
    // The slot refers to this object and to locals of this call, while the authenticator lives on
    // after it, so the connection must be cut here.
    QObject::disconnect(connection);
    std::lock_guard lock(mutex);
    outcome = result;
  }
};

void answer(PasswordPromptDialog* dialog, const QString& text) {
  dialog->field()->setText(text);
  dialog->okButton()->click();
}

// Types into the field and presses Return there, as a person does.
void pressReturn(PasswordPromptDialog* dialog, const QString& text) {
  dialog->field()->setText(text);
  QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier, "\r");
  // The event is delivered at once, and a key the field does not accept travels up to the dialog,
  // so whatever button Return triggers there is exercised too.
  QApplication::sendEvent(dialog->field(), &press);
  QKeyEvent release(QEvent::KeyRelease, Qt::Key_Return, Qt::NoModifier, "\r");
  QApplication::sendEvent(dialog->field(), &release);
}

class LocalAuthenticatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without the wrapper the check would go to the machine's own PAM setup, so the test body does
    // not run.
    if (::getenv("PAM_WRAPPER") == nullptr) GTEST_SKIP() << "needs pam_wrapper preloaded";
  }
  TempDir temp_;
  QtApplication qt_;
};

// The dialog's title names the application only: it says which password it asks for, as a note
// password would otherwise be a fair guess.
TEST(PasswordPromptDialogTest, ItSaysItWantsTheLoginPasswordOfThisUser) {
  QtApplication qt;
  PasswordPromptDialog dialog("Turn on App Lock", "Password: ", {});
  const QString said = dialog.whichPassword()->text();
  EXPECT_TRUE(said.contains("log in to this computer")) << said.toStdString();
  EXPECT_TRUE(said.contains(QString::fromStdString(LocalAuthenticator::currentUserName())))
      << said.toStdString();
  // The dialog is never shown here, so isVisible() would be false; this asks whether the label
  // would appear along with the dialog.
  EXPECT_TRUE(dialog.whichPassword()->isVisibleTo(&dialog));
}

TEST_F(LocalAuthenticatorTest, TheLoginCheckAnswersWithThePasswordTypedInTheDialog) {
  PamServices services(temp_.path());
  struct Case {
    const char* what;
    std::function<void(PasswordPromptDialog*, int)> onPrompt;
    Outcome expected;
  };
  const Case cases[] = {
      {"right password",
       [](PasswordPromptDialog* d, int) {
         // The name for screen readers is expected without the colon and blank of a prompt such as
         // "Password: ".
         EXPECT_EQ(d->field()->accessibleName(), "Password");
         answer(d, password);
       },
       Outcome::success},
      {"wrong password", [](PasswordPromptDialog* d, int) { answer(d, "not it"); },
       Outcome::failed},
      {"dialog cancelled", [](PasswordPromptDialog* d, int) { d->cancelButton()->click(); },
       Outcome::cancelled},
      // Return in the field submits, as OK does; it never cancels.
      {"right password and Return", [](PasswordPromptDialog* d, int) { pressReturn(d, password); },
       Outcome::success},
      {"wrong password and Return", [](PasswordPromptDialog* d, int) { pressReturn(d, "not it"); },
       Outcome::failed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new authenticator for each case, so that no state from a wrong or cancelled attempt
    // carries over.
    LocalAuthenticator authenticator;
    EXPECT_TRUE(authenticator.canAuthenticate());
    Check check;
    check.run(authenticator, c.onPrompt);
    EXPECT_EQ(check.outcome, c.expected);
    // This stack has a single auth line, so even a wrong password leads to no second question.
    ASSERT_EQ(check.dialogs.size(), 1u);
  }
}

// A stack that tries a second module when the first refuses asks the same question again: the
// second prompt says the first answer did not work, and takes Return as the first did.
TEST_F(LocalAuthenticatorTest, AStackThatAsksAgainAfterAWrongPasswordSaysSo) {
  std::ostringstream before;
  // With `sufficient`, success ends the auth stack at once, while failure is passed over and the
  // required line after it decides. A wrong and then a right answer therefore succeeds.
  before << "auth sufficient " << modules
         << "/pam_matrix.so passdb=" << (temp_.path() / "passdb").string() << "\n";
  PamServices services(temp_.path(), before.str());
  const QString notice = QString::fromUtf8(AppLock::failedNotice);
  struct Case {
    const char* what;
    std::vector<QString> answers;
    Outcome expected;
  };
  const Case cases[] = {
      {"right at once", {password}, Outcome::success},
      {"wrong, then right", {"not it", password}, Outcome::success},
      {"wrong twice", {"not it", "still not"}, Outcome::failed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LocalAuthenticator authenticator;
    Check check;
    check.run(authenticator, [&](PasswordPromptDialog* d, int n) {
      // The first dialog has n = 1 and takes answers[0]. If the stack asked more often than
      // planned, at() would throw and not read past the end.
      pressReturn(d, c.answers.at(static_cast<std::size_t>(n - 1)));
    });
    EXPECT_EQ(check.outcome, c.expected);
    // One dialog for the answer that is right at once, and two for the other rows.
    ASSERT_EQ(check.dialogs.size(), c.answers.size());
    EXPECT_FALSE(check.messages.front().contains(notice)) << "the first prompt blames nothing";
    // Starts at 1, the second dialog, since the first has no earlier answer to report on.
    for (std::size_t i = 1; i < check.messages.size(); ++i)
      EXPECT_TRUE(check.messages[i].startsWith(notice)) << check.messages[i].toStdString();
  }
}

TEST_F(LocalAuthenticatorTest, AStackWhoseModuleDoesNotLoadCannotConfirmTheUser) {
  PamServices services(temp_.path(), "", /*brokenModule=*/true);
  LocalAuthenticator authenticator;
  Check check;
  check.run(authenticator, [](PasswordPromptDialog* d, int) { answer(d, password); });
  // A stack that cannot run must be told apart from a wrong password, which gives `failed`. No
  // dialog appears, as no module got to ask for a password.
  EXPECT_EQ(check.outcome, Outcome::unavailable);
  EXPECT_TRUE(check.dialogs.empty());
}

// Nothing answers the dialog, so only the cancel can end the check: it ends once the worker hears
// it, whatever the machine's load (how soon is measured in bench/app_lock_bench.cpp).
TEST_F(LocalAuthenticatorTest, ACancelWhileTheDialogIsUpClosesItAndEndsTheCheckAtOnce) {
  PamServices services(temp_.path());
  LocalAuthenticator authenticator;
  std::optional<Outcome> outcome;
  std::mutex mutex;
  // Becomes null by itself if the dialog is deleted, so it can be tested after the cancel in
  // either case.
  QPointer<PasswordPromptDialog> shown;
  // Three states: empty means that the cancel never ran, which the comparison with true below also
  // rejects.
  std::optional<bool> closedByTheCancel;
  QObject::connect(&authenticator, &LocalAuthenticator::promptShown,
                   [&](PasswordPromptDialog* dialog) {
                     shown = dialog;
                     // Another event, such as the session locking, cancels the check.
                     QTimer::singleShot(0, [&] {
                       authenticator.cancel();
                       // Read directly after cancel() returns, with no event handled in between,
                       // so closing the dialog later would not do.
                       closedByTheCancel = shown.isNull() || !shown->isVisible();
                     });
                   });
  authenticator.authenticate("Unlock Kivo Notes", [&](Outcome o) {
    std::lock_guard lock(mutex);
    outcome = o;
  });
  // A give-up only: a check the cancel did not reach would never end.
  QElapsedTimer giveUp;
  giveUp.start();
  while (giveUp.elapsed() < 120000) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    // Outside a running exec() loop, processEvents() leaves deleteLater() requests waiting, so
    // they are carried out by hand.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    std::lock_guard lock(mutex);
    if (outcome) break;
  }
  std::lock_guard lock(mutex);
  ASSERT_EQ(outcome, Outcome::cancelled);
  EXPECT_EQ(closedByTheCancel, std::optional<bool>(true)) << "closed by the time the cancel returned";
  EXPECT_TRUE(shown.isNull() || !shown->isVisible());
}

TEST_F(LocalAuthenticatorTest, WhatTheStackSaysIsShownAndAStackThatKeepsAskingIsRefused) {
  // Ten error lines before the check, and ten checks in a row, each asking again.
  std::ostringstream before;
  before << "auth required " << modules << "/pam_chatty.so num_lines=10 error\n";
  // Nine lines here and the one PamServices adds make ten password checks.
  for (int i = 0; i < 9; ++i) {
    before << "auth required " << modules
           << "/pam_matrix.so passdb=" << (temp_.path() / "passdb").string() << "\n";
  }
  const fs::path logFile = temp_.path() / "logs" / "app.log";
  // The most detailed messages are wanted in the file, since the search for the password at the
  // end covers only what was written.
  Log::setMinimumLevel(LogLevel::debug);
  ASSERT_TRUE(Log::logToFolder((temp_.path() / "logs").string(), "app.log"));
  PamServices services(temp_.path(), before.str());
  LocalAuthenticator authenticator;
  Check check;
  check.run(authenticator, [](PasswordPromptDialog* d, int) { answer(d, password); });
  ASSERT_FALSE(check.dialogs.empty());
  // The answers are all right, so it is the limit on prompts and not a wrong password that ends
  // this check.
  EXPECT_EQ(check.dialogs.size(), static_cast<std::size_t>(LocalAuthenticator::maxPrompts));
  EXPECT_TRUE(check.messages.front().contains("Authentication generated an error"))
      << check.messages.front().toStdString();
  // Ten lines kept would hold nine newlines between them; eight hold seven.
  EXPECT_LE(check.messages.front().count('\n'), 7) << "at most eight lines are kept";
  EXPECT_EQ(check.outcome, Outcome::unavailable);

  // The sink is replaced before the file is read back and before its temporary folder goes away.
  Log::setSink(nullptr);
  std::ifstream log(logFile);
  const std::string logged((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  // Shows that the check did write to this file; without it, the absence of the password below
  // could just mean an empty log.
  EXPECT_NE(logged.find("app lock authentication"), std::string::npos);
  EXPECT_EQ(logged.find(password), std::string::npos);
}

}  // namespace
}  // namespace kivo::test
