#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QGuiApplication>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QTimer>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "app/app_test_support.h"
#include "app/notes_password.h"
#include "app/qt_test_application.h"
#include "app/xcallback/url_recorder.h"
#include "appmodel/main_window_host.h"
#include "commands/getting_started_commands.h"
#include "gettingstarted/getting_started_notes.h"
#include "mainwindow/main_window_state.h"
#include "menus/menu_mnemonics.h"
#include "scenes/kivo_notes_app.h"
#include "session/note_store_session_store.h"
#include "shell/app_delegate.h"
#include "shell/application_bus.h"

namespace kivo::test {
namespace {

namespace fs = std::filesystem;

// The real application in this process over a library of its own, launched but without
// windows: the events the desktop reports reach it as they would from the desktop.
class AppEventsTest : public ::testing::Test {
 protected:
  AppEventsTest() {
    confineToFolder(temp_.path());
    fs::create_directory(library_);
  }
  ~AppEventsTest() override {
    if (delegate_ && delegate_->app()) delegate_->app()->environment().cancelDailyBackups();
  }
  AppDelegate& launch(std::vector<std::string> extra = {}) {
    std::vector<std::string> arguments{"kivonotes-app", "--data-dir", library_.string()};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    delegate_ = std::make_unique<AppDelegate>(arguments);
    EXPECT_NE(delegate_->app(), nullptr);
    delegate_->applicationDidFinishLaunching();
    return *delegate_;
  }
  // Launched with its scenes: the main window over the library, or none when that failed.
  MainWindowHost* launchWithWindow() {
    delegate_ = std::make_unique<AppDelegate>(
        std::vector<std::string>{"kivonotes-app", "--data-dir", library_.string()});
    if (delegate_->app() == nullptr) return nullptr;
    delegate_->openScenes();
    delegate_->applicationDidFinishLaunching();
    MainWindowHost* window = delegate_->mainWindow();
    return window != nullptr && window->state() != nullptr ? window : nullptr;
  }
  AppEnvironment& env() { return delegate_->app()->environment(); }
  std::vector<std::string> texts(const std::string& sql) {
    return textColumn(env().database(), sql);
  }

  TempDir temp_;
  fs::path library_ = temp_.path() / "library";
  QtApplication qt_;
  std::unique_ptr<AppDelegate> delegate_;
};

TEST_F(AppEventsTest, SwitchingToAnotherWindowOfTheDesktopCommitsAnEditedNote) {
  launch();
  const std::string id = env().store().createNote("# Draft", {}).id;
  auto session = env().openSession(id);
  session->apply("tx-1", session->revision(), appending(*session, "\nnot yet committed"));
  ASSERT_EQ(texts("SELECT text FROM note WHERE id = '" + id + "'"),
            std::vector<std::string>{"# Draft"});
  emit qGuiApp->applicationStateChanged(Qt::ApplicationInactive);
  EXPECT_EQ(texts("SELECT text FROM note WHERE id = '" + id + "'"),
            std::vector<std::string>{"# Draft\nnot yet committed"});
  env().closeSession(session, true);
}

TEST_F(AppEventsTest, BecomingActiveRunsTheReminderCatchUpAfterTheJournalsAreReplayed) {
  launch();
  const int before = env().reminders().catchUps;
  emit qGuiApp->applicationStateChanged(Qt::ApplicationActive);
  EXPECT_EQ(env().reminders().catchUps, before) << "the catch-up runs after the current work";
  QCoreApplication::processEvents();
  EXPECT_EQ(env().reminders().catchUps, before + 1);
}

TEST_F(AppEventsTest, BecomingActiveWithTheNotesUnlockedStillReplaysTheJournalsOfPlainNotes) {
  {
    const AppPaths paths{library_};
    paths.createDirectories();
    AppDatabase db(paths.databaseURL());
    test::storeNotesPassword(db);
  }
  launch();
  std::optional<std::exception_ptr> unlocked;
  env().vault().unlock("pw", [&](std::exception_ptr error) { unlocked = error; });
  // Key derivation runs on a worker thread of its own: real time passes, bounded.
  for (int i = 0; i < 3000 && !unlocked; ++i) {
    QCoreApplication::processEvents();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(unlocked.has_value());
  ASSERT_EQ(*unlocked, nullptr);
  ASSERT_NE(env().vault().access(), nullptr);

  // Another program's session typed into the journal of a plain note and went away.
  const std::string id = env().store().createNote("# Plain", {}).id;
  {
    ManualClock clock;
    ManualMainExecutor main;
    auto session =
        NoteSession::open(sessionOptions(id, std::make_shared<NoteStoreSessionStore>(env().store()),
                                         env().paths().journalURL(), clock, main));
    session->apply("tx-1", session->revision(), appending(*session, "\nfrom the journal"));
  }
  emit qGuiApp->applicationStateChanged(Qt::ApplicationActive);
  EXPECT_EQ(texts("SELECT text FROM note WHERE id = '" + id + "'"),
            std::vector<std::string>{"# Plain\nfrom the journal"});
}

TEST_F(AppEventsTest, LinksGoToTheXCallbackHandlerAndFilesToTheOpenedFilesHandlerInOrder) {
  const auto file = [&](const std::string& name, const std::string& text) {
    const fs::path path = temp_.path() / name;
    std::ofstream(path) << text;
    return path;
  };
  // Imported in the background: the loop runs until the notes are there.
  const auto waitForNotes = [&](std::size_t count) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (texts("SELECT text FROM note WHERE text LIKE '%Opened%'").size() < count &&
           std::chrono::steady_clock::now() < limit) {
      QCoreApplication::processEvents();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return texts("SELECT text FROM note WHERE text LIKE '%Opened%'").size();
  };
  const fs::path launched = file("Imported.md", "Opened at launch\n");
  AppDelegate& delegate =
      launch({"kivonotes://x-callback-url/create?text=From%20the%20launch", launched.string()});
  EXPECT_EQ(texts("SELECT text FROM note WHERE text = 'From the launch'").size(), 1u);
  EXPECT_EQ(waitForNotes(1), 1u);

  const fs::path a = file("a.md", "Opened a\n");
  const fs::path b = file("b.txt", "Opened b\n");
  delegate.openURLs(
      {"file://" + a.string(), "KIVONOTES://x-callback-url/create?text=Second", b.string()});
  EXPECT_EQ(texts("SELECT text FROM note WHERE text = 'Second'").size(), 1u);
  EXPECT_EQ(waitForNotes(3), 3u);
  EXPECT_TRUE(delegate.openFiles().pending().empty());
}

TEST_F(AppEventsTest, ARefusedLinkOpensItsErrorCallbackWithTheDesktopsHandlerOfItsScheme) {
  AppDelegate& delegate = launch();
  URLRecorder recorder("kivotest");
  delegate.openURLs({"kivonotes://x-callback-url/frobnicate?x-error=kivotest%3A%2F%2Ferr"});
  EXPECT_EQ(
      recorder.opened,
      std::vector<std::string>{"kivotest://err?errorCode=5&errorMessage=Action%20not%20supported"});
}

TEST(LaunchOpenItemsTest, OptionsAndTheLibraryFolderAreNotItemsToOpen) {
  EXPECT_EQ(launchOpenItems({"kivonotes-app", "--data-dir", "/lib", "kivonotes://x", "--flag",
                             "--data-dir=/other", "notes.md"}),
            (std::vector<std::string>{"kivonotes://x", "notes.md"}));
  EXPECT_EQ(launchItemURI("kivonotes://x-callback-url/open-note?id=1"),
            "kivonotes://x-callback-url/open-note?id=1");
  EXPECT_EQ(launchItemURI("/tmp/a b.md"), "file:///tmp/a b.md");
  EXPECT_EQ(ApplicationBus::serviceName(AppIdentity::production), "com.saltfernstudio.kivonotes");
  EXPECT_EQ(ApplicationBus::serviceName(AppIdentity::dev), "com.saltfernstudio.kivonotes.Dev");
  EXPECT_EQ(ApplicationBus::objectPath(AppIdentity::production), "/com/saltfernstudio/kivonotes");
}

TEST_F(AppEventsTest, RestoringGettingStartedNotesPutsTrashedOnesBackAndShowsTheirTag) {
  AppDelegate& delegate = launch();
  AppModel& app = *delegate.app();
  std::vector<std::string> alerts;
  GettingStartedCommands commands(&app, [&](const QString& message, const QString& informative) {
    alerts.push_back(message.toStdString() + " | " + informative.toStdString());
  });
  EXPECT_TRUE(commands.isEnabled());
  EXPECT_STREQ(GettingStartedCommands::title, "Restore Getting Started Notes");

  // A library made by this launch's folder does not get them: restoring adds all of them.
  commands.restoreGettingStartedNotes();
  const auto ids = GettingStartedNotes::noteIds();
  ASSERT_GE(ids.size(), 2u);
  EXPECT_TRUE(alerts.empty());
  commands.restoreGettingStartedNotes();
  EXPECT_EQ(alerts, std::vector<std::string>{
                        "Nothing to restore | All the getting started notes are already in your "
                        "library."});

  const auto window = app.makeMainWindowState();
  env().store().trash({ids[0], ids[1]}, {});
  commands.restoreGettingStartedNotes();
  EXPECT_EQ(texts("SELECT location FROM note WHERE id IN ('" + ids[0] + "', '" + ids[1] + "')"),
            (std::vector<std::string>{"notes", "notes"}));
  EXPECT_EQ(window->model().scope(), SidebarScope::tag("getting started"));
  EXPECT_EQ(alerts.size(), 1u);
  window->close();
}

}  // namespace
}  // namespace kivo::test

namespace kivo::test {
namespace {

TEST_F(AppEventsTest, TheMainWindowShowsTheRestoredNotesUnderTheirTag) {
  MainWindowHost* window = launchWithWindow();
  ASSERT_NE(window, nullptr);

  GettingStartedCommands commands(delegate_->app(), [](const QString&, const QString&) {});
  commands.restoreGettingStartedNotes();
  const auto ids = GettingStartedNotes::noteIds();
  env().store().trash({ids[0], ids[1]}, {});
  commands.restoreGettingStartedNotes();
  EXPECT_EQ(window->state()->model().scope(), SidebarScope::tag("getting started"));
  EXPECT_EQ(window->state()->selectedTag(), std::optional<std::string>("getting started"));
  for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
  QDir().mkpath(KIVO_SCREENSHOTS);
  EXPECT_TRUE(window->grab().save(KIVO_SCREENSHOTS "/restored-getting-started.png"));
}

}  // namespace
}  // namespace kivo::test

namespace kivo::test {
namespace {

TEST_F(AppEventsTest, HelpRestoresTheGettingStartedNotesAndShowsTheirTag) {
  MainWindowHost* window = launchWithWindow();
  ASSERT_NE(window, nullptr);
  QMenu* help = nullptr;
  for (QAction* action : window->findChild<QMenuBar*>()->actions())
    if (MenuMnemonics::plain(action->text()) == "Help") help = action->menu();
  ASSERT_NE(help, nullptr);
  emit help->aboutToShow();
  QStringList titles;
  for (QAction* action : help->actions())
    if (!action->isSeparator()) titles << MenuMnemonics::plain(action->text());
  ASSERT_FALSE(titles.isEmpty());
  EXPECT_EQ(titles.back(), "Restore Getting Started Notes") << titles.join(", ").toStdString();
  EXPECT_LT(titles.indexOf("Copy Diagnostics Summary"), titles.indexOf(titles.back()));
  QAction* restore = help->actions().back();
  ASSERT_EQ(MenuMnemonics::plain(restore->text()), "Restore Getting Started Notes");
  ASSERT_TRUE(restore->isEnabled());
  help->popup(window->mapToGlobal(QPoint(300, 30)));
  for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
  QDir().mkpath(KIVO_SCREENSHOTS);
  EXPECT_TRUE(help->grab().save(KIVO_SCREENSHOTS "/help-menu.png"));
  help->hide();

  // A library this launch made has none of them yet: all come, under their tag.
  restore->trigger();
  const auto ids = GettingStartedNotes::noteIds();
  EXPECT_EQ(texts("SELECT id FROM note WHERE location = 'notes'").size(), ids.size());
  EXPECT_EQ(window->state()->model().scope(), SidebarScope::tag("getting started"));

  // Nothing missing: the alert says so and changes nothing.
  std::string alerted;
  QTimer::singleShot(0, [&alerted] {
    auto* alert = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    ASSERT_NE(alert, nullptr);
    alerted = alert->text().toStdString() + " | " + alert->informativeText().toStdString();
    alert->buttons().front()->click();
  });
  emit help->aboutToShow();
  restore->trigger();
  EXPECT_EQ(alerted,
            "Nothing to restore | All the getting started notes are already in your "
            "library.");
  EXPECT_EQ(texts("SELECT id FROM note WHERE location = 'notes'").size(), ids.size());
}

}  // namespace
}  // namespace kivo::test

namespace kivo::test {
namespace {

// The model over a library of its own whose application lock opens when asked.
class LockableAppTest : public EnvironmentTest {
 protected:
  LockableAppTest() : defaults_(temp_.path() / "defaults", "test") {
    AppEnvironment::Inputs in = inputs();
    in.authenticator = std::make_shared<YesAuthenticator>();
    app_ = std::make_unique<AppModel>(std::make_unique<AppEnvironment>(std::move(in)), defaults_,
                                      true);
  }
  ~LockableAppTest() override { app_.reset(); }

  UserDefaults defaults_;
  QtApplication qt_;
  std::unique_ptr<AppModel> app_;
};

TEST_F(LockableAppTest, TheRestoreCommandIsOffAndDoesNothingWhileTheAppIsLocked) {
  EXPECT_FALSE(GettingStartedCommands(nullptr).isEnabled());
  AppLock& lock = app_->environment().appLock();
  lock.setEnabled(true, [](AppLock::EnableResult) {});
  main_.runUntilIdle();
  lock.lockNow();
  ASSERT_TRUE(lock.isLocked());
  int alerts = 0;
  GettingStartedCommands commands(app_.get(), [&](const QString&, const QString&) { ++alerts; });
  EXPECT_FALSE(commands.isEnabled());
  commands.restoreGettingStartedNotes();
  EXPECT_EQ(alerts, 0);
  EXPECT_EQ(scalar<std::int64_t>(app_->environment().database(), "SELECT count(*) FROM note"), 0);
}

}  // namespace
}  // namespace kivo::test
