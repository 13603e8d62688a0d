/*
 * Drives the application's delegate and model inside the test process, with a Qt application held
 * by the fixture. The delegate tests construct it from command line arguments, call openScenes and
 * then applicationDidFinishLaunching, and watch a quit through the onTerminationStep hook, which
 * reports step names in order. They cover an open library, a database that cannot be read and a
 * data directory that is a plain file. The model tests build an environment with make() and move
 * it into an AppModel, then check window stamps, the voice model's callback and requests that wait
 * for a window.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QWindow>
#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/window_titles.h"
#include "app/app_test_support.h"
#include "app/qt_test_application.h"
#include "foundation/app_socket.h"
#include "foundation/log.h"
#include "shell/app_delegate.h"
#include "test_support/file_bytes.h"

namespace kivo::test {
namespace {

namespace fs = std::filesystem;

// Directory iteration has no fixed order, so the names are sorted to make two listings comparable.
// Subfolders are named but not entered.
std::vector<std::string> namesIn(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

class DelegateTest : public ::testing::Test {
 protected:
  DelegateTest() { confineToFolder(temp_.path()); }
  static std::vector<std::string> arguments(const fs::path& dataDir) {
    return {"kivonotes-app", "--data-dir", dataDir.string()};
  }
  // Declared before `qt_`, so the folder is destroyed after the Qt application has gone.
  TempDir temp_;
  QtApplication qt_;
};

TEST_F(DelegateTest, QuittingCommitsOpenNotesBeforeTheSocketStopsAndSyncClosesOnce) {
  const fs::path library = temp_.path() / "library";
  fs::create_directory(library);
  AppDelegate delegate(arguments(library));
  ASSERT_NE(delegate.app(), nullptr);
  delegate.connectQuitRequests();
  delegate.openScenes();
  delegate.applicationDidFinishLaunching();
  AppEnvironment& environment = delegate.app()->environment();
  const AppDatabase db = environment.database();
  const std::string id = "0190eeee-0000-7000-8000-000000000001";
  db.write([&](Connection& c) { return NoteRows::insertNote(c, id, "before", {}, std::nullopt); });
  auto session = environment.openSession(id);
  // The edit is acknowledged by the session but not yet in the database, which still holds
  // "before"; the quit has to commit it.
  ASSERT_EQ(session->apply("tx-1", session->revision(), appending(*session, " typed")).kind,
            ApplyResult::Kind::acked);
  bool backupsCancelled = false;
  // Stands in for the scheduled backup task, so the test can see that quitting calls it and then
  // clears it.
  AppEnvironmentTestAccess(environment).dailyBackupTask() = [&] { backupsCancelled = true; };

  ASSERT_NE(delegate.automationServer(), nullptr);
  // A copy of the path, still usable after the server has stopped.
  const fs::path socket = delegate.automationServer()->path();
  std::vector<std::string> steps;
  std::map<std::string, std::string> storedAt;
  std::map<std::string, bool> socketAt;
  // Takes a snapshot as each step is announced, before that step's own work. That is why the
  // socket still exists at "stopSocket" and is gone at "closeSync", and why the text is still
  // "before" at "flushLinkRewrites".
  delegate.onTerminationStep = [&](std::string_view step) {
    steps.emplace_back(step);
    socketAt[std::string(step)] = fs::exists(socket);
    storedAt[std::string(step)] =
        scalar<std::string>(db, "SELECT text FROM note WHERE id=?", id).value_or("<none>");
  };
  // A signal first, then the last window closing: each ends the loop, the sequence runs once.
  EXPECT_EQ(runLoop([] { ::raise(SIGTERM); }), 0);
  EXPECT_EQ(runLoop([&] { delegate.mainWindow()->close(); }), 0);

  const std::vector<std::string> expected = {"begin",   "flushLinkRewrites", "flushSessions",
                                             "stopOCR", "stopSocket",        "closeSync"};
  // Two quits ran, yet the list holds one set of six steps; a repeated sequence would show up here
  // as extra entries.
  EXPECT_EQ(steps, expected);
  EXPECT_EQ(storedAt["flushLinkRewrites"], "before") << "not committed before the quit";
  // Pending link rewrites commit every session before they run.
  EXPECT_EQ(storedAt["flushSessions"], "before typed");
  EXPECT_EQ(storedAt["stopSocket"], "before typed");
  EXPECT_EQ(storedAt["closeSync"], "before typed");
  EXPECT_TRUE(socketAt["stopSocket"]) << "the notes were committed while the socket still served";
  EXPECT_FALSE(socketAt["closeSync"]);
  EXPECT_FALSE(fs::exists(socket));
  EXPECT_TRUE(delegate.app()->isQuitting);
  EXPECT_TRUE(environment.syncClosed());
  EXPECT_TRUE(backupsCancelled);
  EXPECT_FALSE(AppEnvironmentTestAccess(environment).dailyBackupTask());
}

TEST_F(DelegateTest, TheWindowShowsTheLibraryOrWhyItDidNotOpen) {
  std::string garbage;
  // Fixed bytes that look random, starting 13, 252, 235, so a failure can be repeated. The first
  // byte already differs from the "S" that opens an SQLite file header.
  for (int i = 0; i < 4096; ++i) garbage += static_cast<char>((i * 7919 + 13) % 256);
  struct Case {
    const char* name;
    // Absent means that no database file exists before the launch, so the library has to be made.
    std::optional<std::string> database;
    bool opens;
  };
  for (const Case& c : {Case{"fresh", std::nullopt, true}, Case{"random bytes", garbage, false}}) {
    SCOPED_TRACE(c.name);
    const fs::path library = temp_.path() / c.name;
    fs::create_directory(library);
    if (c.database) putBytes(library / "Morvelin.sqlite", *c.database);
    AppDelegate delegate(arguments(library));
    delegate.openScenes();
    delegate.applicationDidFinishLaunching();
    MainWindowHost* window = delegate.mainWindow();
    ASSERT_NE(window, nullptr);
    // An open library's window takes the title of its scope.
    EXPECT_EQ(window->windowTitle(), c.opens ? shownTitle("Notes") : appNameTitle());
    // The default size, or as much of it as the screen has room for.
    const QRect available = window->screen()->availableGeometry();
    // With 1920 by 1080 available the size must be exactly 1100 by 700; with 800 by 600 only a
    // width of at most 800 is required.
    if (available.width() >= 1100 && available.height() >= 700) {
      EXPECT_EQ(window->size(), QSize(1100, 700));
    } else {
      EXPECT_LE(window->width(), available.width());
    }
    EXPECT_TRUE(window->isVisible());
    ASSERT_NE(delegate.diagnostics(), nullptr);
    EXPECT_TRUE(delegate.diagnostics()->isStarted())
        << "diagnostics start whether or not it opened";
    if (c.opens) {
      EXPECT_NE(delegate.app(), nullptr);
      EXPECT_NE(window->mainWindow(), nullptr) << "an open library shows the main window";
      EXPECT_NE(delegate.app()->environment().ocr(), nullptr);
      continue;
    }
    EXPECT_EQ(delegate.app(), nullptr);
    // Must hold before the next check reads the error's text.
    ASSERT_TRUE(delegate.startupError());
    EXPECT_EQ(window->text().toStdString(),
              "Kivo Notes could not open its library: " + *delegate.startupError());
    EXPECT_FALSE(fs::exists(AppSocket::socketPath(library)));
    // A database that could not be opened is left byte for byte as it was, neither replaced nor
    // repaired.
    EXPECT_EQ(bytesOf(library / "Morvelin.sqlite"), garbage);
  }
}

TEST_F(DelegateTest, ADataDirectoryThatIsAFileEndsInTheAlertAndCreatesNothing) {
  const fs::path file = temp_.path() / "plain.txt";
  putBytes(file, "not a folder");
  // Taken after the file is written and before the delegate exists, so anything a refused launch
  // adds at the top level shows as a difference.
  const std::vector<std::string> before = namesIn(temp_.path());
  // Capturing has to begin before the delegate is constructed, because the refusal is logged
  // during construction.
  ScopedLogCapture log;
  AppDelegate delegate(arguments(file));
  ASSERT_TRUE(delegate.dataDirectoryError());
  EXPECT_EQ(delegate.app(), nullptr);
  const auto entries = log.entries();
  EXPECT_TRUE(std::any_of(entries.begin(), entries.end(), [](const auto& entry) {
    return entry.level == LogLevel::fault &&
           entry.message == "refusing to launch: unusable data directory override";
  }));
  delegate.openScenes();
  EXPECT_EQ(delegate.mainWindow(), nullptr);

  QString message, informative;
  QStringList buttons;
  // The alert runs its own modal loop, so the code after the launch call cannot answer it; a timer
  // firing inside that loop does.
  QTimer answer;
  QObject::connect(&answer, &QTimer::timeout, [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    // Until the alert is up there is no active message box, and the timer tries again 10 ms later.
    if (box == nullptr) return;
    // Stopped before the click, so the answer is given once and the texts are not gathered twice.
    answer.stop();
    message = box->text();
    informative = box->informativeText();
    for (auto* button : box->buttons()) buttons << button->text();
    box->buttons().front()->click();
  });
  answer.start(10);
  std::vector<std::string> steps;
  delegate.onTerminationStep = [&](std::string_view step) { steps.emplace_back(step); };
  // The launch call runs inside the loop, so the quit that follows the alert has a loop to end.
  EXPECT_EQ(runLoop([&] { delegate.applicationDidFinishLaunching(); }), 0);

  EXPECT_EQ(message, "Kivo Notes did not open a library");
  // Only the advice at the end is compared; the beginning of the text may vary.
  EXPECT_TRUE(informative.endsWith(
      " Fix the path given with --data-dir or KIVONOTES_DATA_DIR (MORVELIN_DATA_DIR from "
      "before), or launch Kivo Notes without it."))
      << informative.toStdString();
  EXPECT_EQ(buttons, QStringList{"Quit"});
  EXPECT_EQ(steps, (std::vector<std::string>{"begin", "stopSocket"})) << "no model to stop";
  EXPECT_EQ(namesIn(temp_.path()), before);
  EXPECT_EQ(bytesOf(file), "not a folder");
}

class AppModelTest : public EnvironmentTest {
 protected:
  QtApplication qt_;
  // The base class's `temp_` is already constructed when this initializer runs, so its path can be
  // used here.
  UserDefaults defaults_{temp_.path() / "config", "com.saltfernstudio.kivonotes.dev"};
};

TEST_F(AppModelTest, WindowsAreStampedInTheOrderTheyBecameActive) {
  make();
  // The environment moves into the model and `environment_` is null from here on, so fixture
  // helpers that dereference it must not be called afterwards.
  AppModel model(std::move(environment_), defaults_, true);
  QObject notAWindow;
  auto first = std::make_unique<QWindow>();
  auto second = std::make_unique<QWindow>();
  model.recordWindowActivation(first.get());
  model.recordWindowActivation(second.get());
  // A plain object and a null pointer are ignored: the counter stays at 2 after the two windows.
  model.recordWindowActivation(&notAWindow);
  model.recordWindowActivation(nullptr);
  EXPECT_EQ(model.activationCounter(), 2);
  // Activating a window again replaces its stamp: `first` goes from 1 to 3 while `second` keeps 2.
  model.recordWindowActivation(first.get());
  EXPECT_EQ(model.activationStamp(first.get()), 3);
  EXPECT_EQ(model.activationStamp(second.get()), 2);
  EXPECT_EQ(model.stampedWindowCount(), 2u) << "one entry per window";
  second.reset();
  EXPECT_EQ(model.stampedWindowCount(), 1u) << "a freed window's stamp goes with it";
}

TEST_F(AppModelTest, TheVoiceModelOpensNotesThroughTheModelWhileItLives) {
  // Moving the owning pointer does not move the environment, so this address still identifies it
  // inside the factory.
  AppEnvironment* made = &make();
  int factoryCalls = 0;
  VoiceCaptureModel* voice = nullptr;
  auto model = std::make_unique<AppModel>(
      std::move(environment_), defaults_, true, [&](AppEnvironment& environment) {
        ++factoryCalls;
        EXPECT_EQ(&environment, made);
        auto built = std::make_unique<VoiceCaptureModel>(environment);
        // A borrowed pointer; the model owns the object, so it must not be used after the model is
        // reset.
        voice = built.get();
        return built;
      });
  EXPECT_EQ(factoryCalls, 1);
  ASSERT_EQ(&model->voice(), voice);
  std::vector<OpenNoteRequest> asked;
  // Replaces the model's own handler with a recorder, which shows that the voice model's call
  // arrives there as a request with showWindow set.
  model->openNote = [&](const OpenNoteRequest& request) {
    asked.push_back(request);
    return true;
  };
  EXPECT_TRUE(voice->openNote("n1"));
  ASSERT_EQ(asked.size(), 1u);
  OpenNoteRequest expected;
  expected.noteId = "n1";
  expected.showWindow = true;
  EXPECT_EQ(asked[0], expected);
  EXPECT_FALSE(model->environment().voiceCaptureBusy());

  // Copied out because the voice model dies with the model. The copy can still be called, returns
  // false and does not reach the recorder, whose count stays at 1.
  auto openNote = voice->openNote;
  model.reset();
  EXPECT_FALSE(openNote("n1")) << "the model is gone";
  EXPECT_EQ(asked.size(), 1u);
}

TEST_F(AppModelTest, WithoutWindowsARequestWaitsForOneAndNoEditorIsInFront) {
  make();
  AppModel model(std::move(environment_), defaults_, true);
  OpenNoteRequest request;
  request.noteId = "n1";
  EXPECT_TRUE(model.openNote(request)) << "it waits for the first main window";
  EXPECT_EQ(model.pendingMainActionCount(), 1u);
  // The same note with newWindow set takes another path: it is queued as a window request and
  // listed among the pending note opens.
  request.newWindow = true;
  EXPECT_TRUE(model.openNote(request));
  EXPECT_TRUE(model.pendingNoteOpens().contains("n1"));
  EXPECT_EQ(model.queuedWindowRequests(), std::vector<WindowRequest>{WindowRequest::note("n1")});
  EXPECT_FALSE(model.frontEditor());
}

}  // namespace
}  // namespace kivo::test
