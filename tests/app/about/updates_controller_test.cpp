/*
 * Tests the update check from the wording of its outcome to the alert and the opened page. In the
 * controller tests the answer comes back through a ManualMainExecutor that moves only when the
 * test runs it, so the test decides when a result is delivered. The controller's prompt and
 * openURL callbacks are replaced with recorders, which keeps the real dialog and browser out of
 * those tests; the dialog has its own test under a Qt application. A held fetch has to be released
 * before its alert can arrive.
 */
#include "updates/updates_controller.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "about/help_menu_view.h"
#include "app/about/update_feed.h"
#include "app/qt_test_application.h"

namespace kivo::test {
namespace {

using nlohmann::json;

// Runs the main executor until `done`, for at most ten seconds of the network thread's work.
template <class Done>
bool runUntil(ManualMainExecutor& main, Done done) {
  // One deadline covers the whole wait, not each task, and the steady clock keeps a change of wall
  // time from shortening or stretching it.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    // False from runOne means nothing was queued, and the short sleep gives the other thread time
    // to post. Because done is tested before each task, running stops at the first task that
    // satisfies it and later tasks stay queued.
    if (!main.runOne()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// A fetch that waits until the test lets it answer.
class HeldFetcher final : public UpdateFetching {
 public:
  std::string fetch(const std::string&) override {
    std::unique_lock lock(mutex_);
    // Counted before the wait, so a test can see that a fetch has begun while it is still held.
    ++calls_;
    // The predicate handles spurious wakeups and a release that came before the fetch. released_
    // is not set back to false, so after one release later fetches answer at once.
    changed_.wait(lock, [&] { return released_; });
    return R"({"version":"1.3","url":"https://kivonotes.test/d"})";
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  int calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool released_ = false;
  int calls_ = 0;
};

TEST(UpdateAlertContentTest, EachOutcomeHasItsTitleMessageAndPage) {
  struct Case {
    UpdateOutcome outcome;
    UpdateAlertContent content;
  };
  // Shared by the cases with and without release notes. Notes go in front of this text with a
  // blank line between, so the notes "Faster." only add a first paragraph.
  const std::string available =
      "You have version 1.2. Kivo Notes does not download or install anything by itself. The "
      "download page has the new version.";
  const std::vector<Case> cases = {
      {UpdateOutcome::upToDate("1.2"),
       {"You\u2019re up to date", "Kivo Notes 1.2 is the newest version.", std::nullopt}},
      {UpdateOutcome::updateAvailable("1.2.1", "1.2", "https://kivonotes.test/d", std::nullopt),
       {"Version 1.2.1 is available", available, "https://kivonotes.test/d"}},
      {UpdateOutcome::updateAvailable("1.2.1", "1.2", "https://kivonotes.test/d", "Faster."),
       {"Version 1.2.1 is available", "Faster.\n\n" + available, "https://kivonotes.test/d"}},
      {UpdateOutcome::couldNotCheck(UpdateFailure::unreachable),
       {"Couldn\u2019t check for updates",
        "Kivo Notes could not reach kivonotes.test. Check your internet connection and try again.",
        std::nullopt}},
      {UpdateOutcome::couldNotCheck(UpdateFailure::unreadableAnswer),
       {"Couldn\u2019t check for updates",
        "kivonotes.test answered, but not in a form Kivo Notes understands. Try again later, or "
        "look for the newest version on kivonotes.test.",
        std::nullopt}},
      {UpdateOutcome::couldNotCheck(UpdateFailure::installedVersionUnknown),
       {"Couldn\u2019t check for updates",
        "This copy of Kivo Notes does not know its own version number, so it cannot compare. "
        "Look for the newest version on kivonotes.test.",
        std::nullopt}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content.message);
    EXPECT_EQ(UpdateAlertContent(c.outcome, kDomain), c.content);
  }
}

// showUpdateAlert blocks until a button is pressed, so the checks and the click are queued first
// and run inside its event loop. An alert with a page is answered both ways, because Not Now has
// to return false even though a page was on offer.
TEST(UpdateAlertTest, TheDesktopAlertOffersThePageOnlyWhenThereIsOne) {
  QtApplication qt;
  struct Case {
    UpdateAlertContent content;
    std::vector<std::string> buttons;
    const char* choose;
    bool opens;
    const char* screenshot;
  };
  const std::vector<Case> cases = {
      {UpdateAlertContent(UpdateOutcome::updateAvailable("1.2.1", "1.2", "https://kivonotes.test/d",
                                                         "<b>Faster</b> search."),
                          kDomain),
       {"Open Download Page", "Not Now"},
       "Open Download Page",
       true,
       "update-available.png"},
      {UpdateAlertContent(
           UpdateOutcome::updateAvailable("1.2.1", "1.2", "https://kivonotes.test/d", std::nullopt),
           kDomain),
       {"Open Download Page", "Not Now"},
       "Not Now",
       false,
       nullptr},
      {UpdateAlertContent(UpdateOutcome::couldNotCheck(UpdateFailure::unreachable), kDomain),
       {"OK"},
       "OK",
       false,
       "could-not-check.png"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content.title);
    std::vector<std::string> buttons;
    QTimer::singleShot(0, [&] {
      auto* alert = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      ASSERT_NE(alert, nullptr);
      EXPECT_EQ(alert->text().toStdString(), c.content.title);
      EXPECT_EQ(alert->informativeText().toStdString(), c.content.message);
      // The first case's notes contain bold tags that must appear as typed. This check alone would
      // still accept automatic format detection, so the informative label is also required to be
      // plain text, provided Qt's internal object name finds it.
      for (QLabel* label : alert->findChildren<QLabel*>())
        EXPECT_NE(label->textFormat(), Qt::RichText) << "notes are shown as written";
      if (auto* message = alert->findChild<QLabel*>("qt_msgbox_informativelabel")) {
        EXPECT_EQ(message->textFormat(), Qt::PlainText);
      }
      for (QAbstractButton* button : alert->buttons())
        buttons.push_back(button->text().toStdString());
      if (c.screenshot) {
        std::filesystem::create_directories(KIVO_SCREENSHOT_DIR);
        EXPECT_TRUE(alert->grab().save(QString(KIVO_SCREENSHOT_DIR "/") + c.screenshot));
      }
      // The click comes last because it ends the dialog. showUpdateAlert cannot return before this
      // callback does, so the alert and its buttons remain valid for the rest of the loop.
      for (QAbstractButton* button : alert->buttons())
        if (button->text() == c.choose) button->click();
    });
    EXPECT_EQ(showUpdateAlert(c.content), c.opens);
    // Button order is not part of the expectation, so both lists are sorted and only the labels
    // are compared.
    std::sort(buttons.begin(), buttons.end());
    std::vector<std::string> expected = c.buttons;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(buttons, expected);
  }
}

TEST(UpdatesControllerTest, ReadsTheBuildsSettingsAndTrimmedVersion) {
  // Spaces and tabs around the version are trimmed, while a trailing newline is kept, as the last
  // check shows. A version stored as a number, or missing, gives no value instead of a converted
  // one.
  const json information = {{"KIVONOTES_Version", " \t1.2 "},
                            {"KIVONOTES_ReleaseFeedURL", kFeedURL},
                            {"KIVONOTES_ProductWebDomain", kDomain}};
  ManualMainExecutor main;
  const auto controller = UpdatesController::fromInformation(main, information);
  EXPECT_EQ(controller->installedVersion(), "1.2");
  EXPECT_EQ(controller->checker().endpoint, kFeedURL);
  EXPECT_EQ(controller->checker().productWebDomain, kDomain);
  EXPECT_EQ(UpdatesController::readInstalledVersion(json{{"KIVONOTES_Version", 12}}), std::nullopt);
  EXPECT_EQ(UpdatesController::readInstalledVersion(json::object()), std::nullopt);
  EXPECT_EQ(UpdatesController::readInstalledVersion(json{{"KIVONOTES_Version", "1.2\n"}}), "1.2\n");
}

TEST(UpdatesControllerTest, OneCheckAtATimeWithItsMenuItemDisabledUntilTheAlert) {
  QtApplication qt;
  ManualMainExecutor main;
  auto fetcher = std::make_shared<HeldFetcher>();
  UpdatesController controller(main, UpdateChecker{fetcher, kFeedURL, kDomain}, "1.2");
  std::vector<UpdateAlertContent> alerts;
  std::vector<std::string> opened;
  bool enabledWhenPrompted = false;
  QMenu help;
  QAction* item = addCheckForUpdatesItem(help, UpdateCommands{controller});
  EXPECT_EQ(item->text().toStdString(), "Check for Updates\u2026");
  controller.prompt = [&](const UpdateAlertContent& content) {
    alerts.push_back(content);
    // Sampled inside the prompt, because a look after the alert could not tell whether the item
    // was enabled before or after it.
    enabledWhenPrompted = item->isEnabled();
    return true;
  };
  controller.openURL = [&](const std::string& url) { opened.push_back(url); };

  EXPECT_TRUE(item->isEnabled());
  item->trigger();
  EXPECT_TRUE(controller.isChecking());
  EXPECT_FALSE(item->isEnabled());
  // Calling the controller directly bypasses the disabled menu item, so this tests the
  // controller's own guard. The call count must still be 1 at the end, which shows the second
  // request was neither run nor saved for later.
  controller.checkForUpdates();
  ASSERT_TRUE(runUntil(main, [&] { return fetcher->calls() == 1; }));
  main.runUntilIdle();
  fetcher->release();
  ASSERT_TRUE(runUntil(main, [&] { return !alerts.empty(); }));
  // Runs whatever is left after the alert, so that a second fetch or alert would show up in the
  // counts below.
  main.runUntilIdle();
  EXPECT_EQ(fetcher->calls(), 1);
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].title, "Version 1.3 is available");
  EXPECT_TRUE(enabledWhenPrompted) << "the check ends before its alert shows";
  EXPECT_EQ(opened, std::vector<std::string>{"https://kivonotes.test/d"});
  EXPECT_FALSE(controller.isChecking());
}

TEST(UpdatesControllerTest, TheAlertsAnswerDecidesWhetherThePageOpens) {
  UpdateFeed feed;
  ManualMainExecutor main;
  struct Case {
    const char* installed;
    bool choice;
    std::string title;
    std::vector<std::string> opened;
  };
  // The feed offers 1.2.1. Only the older 1.2 leads to a page, so there the answer decides; for
  // the equal version and the one that cannot be compared, even a true answer opens nothing.
  const std::vector<Case> cases = {
      {"1.2", true, "Version 1.2.1 is available", {"https://kivonotes.test/download"}},
      {"1.2", false, "Version 1.2.1 is available", {}},
      {"1.2.1", true, "You\u2019re up to date", {}},
      {" 1.2 (beta)", true, "Couldn\u2019t check for updates", {}},
  };
  feed.answer(R"({"version":"1.2.1","build":346,"url":"https://kivonotes.test/download"})");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.installed);
    UpdatesController controller(main, feed.checker(), c.installed);
    std::vector<std::string> titles, opened;
    controller.prompt = [&](const UpdateAlertContent& content) {
      titles.push_back(content.title);
      return c.choice;
    };
    controller.openURL = [&](const std::string& url) { opened.push_back(url); };
    controller.checkForUpdates();
    ASSERT_TRUE(runUntil(main, [&] { return !titles.empty(); }));
    EXPECT_EQ(titles, std::vector<std::string>{c.title});
    // Main is not run again after the prompt, so the page has to be opened in the same task that
    // asked.
    EXPECT_EQ(opened, c.opened);
  }
  EXPECT_EQ(feed.server().requests().size(), 3u) << "the unknown version asks nothing";
}

// The executor, the fetcher and the flag live outside the inner block, so they outlast the
// controller and a late answer can still be run and noticed.
TEST(UpdatesControllerTest, AControllerGoneBeforeItsCheckEndsShowsNothing) {
  ManualMainExecutor main;
  auto fetcher = std::make_shared<HeldFetcher>();
  bool prompted = false;
  {
    UpdatesController controller(main, UpdateChecker{fetcher, kFeedURL, kDomain}, "1.2");
    controller.prompt = [&](const UpdateAlertContent&) { return prompted = true; };
    controller.checkForUpdates();
    ASSERT_TRUE(runUntil(main, [&] { return fetcher->calls() == 1; }));
    // Main is not run between this release and the end of the block, so an answer posted to it can
    // be handled only once the controller is gone.
    fetcher->release();
  }
  main.runUntilIdle();
  EXPECT_FALSE(prompted);
}

}  // namespace
}  // namespace kivo::test
