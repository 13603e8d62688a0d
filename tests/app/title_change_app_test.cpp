// Link rewrites after a title change, through the environment and the running application.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "app/app_test_support.h"
#include "app/qt_test_application.h"
#include "environment/link_updater.h"
#include "foundation/log.h"
#include "shell/app_delegate.h"

namespace kivo::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// `text` put in place of the `length` bytes at `at` of the session's (ASCII) text.
ChangeSet replacing(const NoteSession& session, std::int64_t at, std::int64_t length,
                    const std::string& text) {
  // The sizes are byte counts, and at + length must not pass the end of the text: the tail is
  // retained only when bytes remain.
  const auto total = static_cast<std::int64_t>(session.text().size());
  ChangeSet changes;
  // Empty retains are left out. Swapping "Alpha" for "Beta" in the 10 bytes of "Alpha\nbody" gives
  // Replace{5, "Beta"}, Retain{5}. With length 0 it becomes a plain insertion.
  if (at > 0) changes.sections.push_back(ChangeSet::Retain{at});
  changes.sections.push_back(ChangeSet::Replace{length, text});
  if (total > at + length) changes.sections.push_back(ChangeSet::Retain{total - at - length});
  return changes;
}

// Replaces the leading `from` of the session's text with `to`, based on the session's current
// revision. Only the prefix is compared, so pass the whole first line as `from`. A failed ASSERT
// returns from this helper alone; the calling test runs on.
void retitle(NoteSession& session, const std::string& from, const std::string& to) {
  // Static so that no two retitles in one process share an id, even across sessions and tests.
  static int tx = 0;
  const auto length = static_cast<std::int64_t>(from.size());
  ASSERT_EQ(session.text().substr(0, from.size()), from);
  ASSERT_EQ(session
                .apply("retitle-" + std::to_string(++tx), session.revision(),
                       replacing(session, 0, length, to))
                .kind,
            ApplyResult::Kind::acked);
}

// Stands in for a window: it claims to show one fixed note and keeps each result it is handed.
// With the default empty id it matches no real note, which makes it a candidate only for the
// fallback choices.
class RecordingPresenter final : public LinkUpdatePresenter {
 public:
  explicit RecordingPresenter(std::string shows = {}) : shows_(std::move(shows)) {}
  bool isShowingNote(const std::string& noteId) const override { return noteId == shows_; }
  void presentLinkRewrite(const LinkRewriteResult& result, const std::string& noteId) override {
    shown.push_back({noteId, result});
    // Runs after the result is stored, so a test can look at other state at the very moment of
    // presentation.
    if (onPresent) onPresent();
  }
  std::vector<std::pair<std::string, LinkRewriteResult>> shown;
  std::function<void()> onPresent;

 private:
  std::string shows_;
};

class LinkUpdaterTest : public EnvironmentTest {
 protected:
  LinkUpdaterTest() { make(); }
  AppEnvironment& env() { return *environment_; }
  LinkUpdater& updater() { return *environment_->linkUpdater(); }
  // Moves the clock in 100ms steps and drains the main queue after each, so work posted by one
  // step runs before time goes on. A duration that is no multiple of 100ms is rounded up: 250ms
  // advances 300ms.
  void runFor(Clock::Duration duration) {
    for (auto step = 100ms; duration > 0ms; duration -= step) {
      clock_.advance(step);
      main_.runUntilIdle();
    }
  }
  // Its own address serves as the window key for setOpenNotes; nothing reads through it.
  const void* const window = &window;
};

TEST_F(LinkUpdaterTest, ANoteRetitledByAnotherProgramWhileOpenLeavesLinksAlone) {
  const std::string alpha = insert("Alpha\nbody");
  const std::string index = insert("Index\n[[Alpha]]");
  env().setOpenNotes({alpha}, window);
  auto session = env().openSession(alpha);
  ASSERT_TRUE(updater().monitor->isTracked(alpha));

  // Writing straight to the store, past the open session, plays the part of the other program. The
  // session's committed revision is the base of the write.
  env().store().commitText(alpha, "Gamma\nbody", session->committedStoreRevision(), clock_.now(),
                           false);
  env().libraryDidChange();
  ASSERT_EQ(session->text(), "Gamma\nbody");
  runFor(10s);
  EXPECT_EQ(storedText(index), "Index\n[[Alpha]]");
  // The stable title moved on without a rewrite, so the next retitle starts from "Gamma", which no
  // link in the index names.
  EXPECT_EQ(updater().monitor->stableState(alpha)->title, "Gamma");

  // Our own retitle afterwards moves links that point at the adopted title only.
  retitle(*session, "Gamma", "Delta");
  runFor(2s);
  EXPECT_EQ(storedText(index), "Index\n[[Alpha]]");
  EXPECT_EQ(updater().monitor->stableState(alpha)->title, "Delta");
}

TEST_F(LinkUpdaterTest, AnErasedTitleKeepsLinksUntilANewTitleIsTyped) {
  const std::string alpha = insert("Alpha\n# Plans\nbody");
  const std::string index = insert("Index\n[[Alpha]] and [[Alpha/Plans]]");
  env().setOpenNotes({alpha}, window);
  auto session = env().openSession(alpha);

  // Only the title's five bytes go; the newline stays, leaving an empty first line. The stable
  // title remains "Alpha", and that is what lets the later "Gamma" still find the old links.
  retitle(*session, "Alpha", "");
  runFor(3s);
  EXPECT_EQ(storedText(alpha), "\n# Plans\nbody");
  EXPECT_EQ(storedText(index), "Index\n[[Alpha]] and [[Alpha/Plans]]");
  EXPECT_EQ(updater().monitor->stableState(alpha)->title, "Alpha");

  ASSERT_EQ(
      session->apply("type-gamma", session->revision(), replacing(*session, 0, 0, "Gamma")).kind,
      ApplyResult::Kind::acked);
  runFor(3s);
  EXPECT_EQ(storedText(index), "Index\n[[Gamma]] and [[Gamma/Plans]]");
}

TEST_F(LinkUpdaterTest, ARewriteUpdatesOpenSessionsBeforeItIsShownToOnePresenter) {
  const std::string alpha = insert("Alpha\nbody");
  const std::string index = insert("Index\n[[Alpha]]");
  auto indexSession = env().openSession(index);
  auto front = std::make_shared<RecordingPresenter>();
  // Registered in the middle, so being chosen can only come from showing alpha, not from being
  // first or last.
  auto shower = std::make_shared<RecordingPresenter>(alpha);
  auto last = std::make_shared<RecordingPresenter>();
  updater().registerPresenter(front);
  updater().registerPresenter(shower);
  updater().registerPresenter(last);
  std::string indexTextWhenShown;
  // Captures the index session's text during the presentation; checking it only at the end would
  // not prove the order.
  shower->onPresent = [&] { indexTextWhenShown = indexSession->text(); };

  env().setOpenNotes({alpha, index}, window);
  retitle(*env().openSession(alpha), "Alpha", "Beta");
  runFor(2s);
  EXPECT_EQ(storedText(index), "Index\n[[Beta]]");
  EXPECT_EQ(indexTextWhenShown, "Index\n[[Beta]]");
  ASSERT_EQ(shower->shown.size(), 1u);
  EXPECT_EQ(shower->shown[0].first, alpha);
  EXPECT_EQ(shower->shown[0].second.changedNoteIds, std::vector<std::string>{index});
  EXPECT_TRUE(front->shown.empty());
  EXPECT_TRUE(last->shown.empty());
}

TEST_F(LinkUpdaterTest, ThePresenterIsTheOneShowingTheNoteElseThePreferredElseTheLast) {
  auto a = std::make_shared<RecordingPresenter>("a");
  auto b = std::make_shared<RecordingPresenter>("b");
  auto other = std::make_shared<RecordingPresenter>();
  auto preferred = std::make_shared<RecordingPresenter>();
  updater().registerPresenter(a);
  updater().registerPresenter(b);
  updater().registerPresenter(other);
  EXPECT_EQ(updater().presenterForNote("b"), b);
  EXPECT_EQ(updater().presenterForNote("x"), other);
  updater().preferredPresenter = [&] { return preferred; };
  EXPECT_EQ(updater().presenterForNote("a"), a);
  EXPECT_EQ(updater().presenterForNote("x"), preferred);
  // A preferred presenter of null falls through to the last one registered.
  updater().preferredPresenter = [] { return std::shared_ptr<LinkUpdatePresenter>(); };
  // Registering again moves a presenter to the end; gone and unregistered ones are skipped.
  updater().registerPresenter(a);
  // The order is now b, other, a.
  EXPECT_EQ(updater().presenterForNote("x"), a);
  // This drops the test's only reference, so the lookup below holds only if registration does not
  // keep a presenter alive.
  a.reset();
  EXPECT_EQ(updater().presenterForNote("a"), other);
  updater().unregisterPresenter(other.get());
  EXPECT_EQ(updater().presenterForNote("x"), b);
  updater().unregisterPresenter(b.get());
  EXPECT_EQ(updater().presenterForNote("x"), nullptr);
}

TEST_F(LinkUpdaterTest, ARewriteDefersForABusyNoteAndAFailureEndsItWithALogLine) {
  const std::string alpha = insert("Alpha\nbody");
  const std::string index = insert("Index\n[[Alpha]]");
  // Must be read before the retitle: it carries the old title that the rewrite looks for in the
  // links.
  const LinkTargetState before = *env().store().linkTargetState(alpha);
  auto session = env().openSession(alpha);
  retitle(*session, "Alpha", "Beta");
  session->flush();

  // The last argument names the busy notes. With index among them the call returns false and
  // writes nothing, so the same `before` can be used again below.
  EXPECT_FALSE(updater().rewriteLinks(alpha, before, {index}));
  EXPECT_EQ(storedText(index), "Index\n[[Alpha]]");

  ScopedLogCapture log;
  // A failure returns true as well: the rewrite counts as finished, not as deferred. The capture
  // has to exist before this call to see the line.
  EXPECT_TRUE(updater().rewriteLinks("0190eeee-0000-7000-8000-00000000dead", before, {}));
  EXPECT_EQ(log.count(LogLevel::error,
                      "updating links to note 0190eeee-0000-7000-8000-00000000dead failed: "),
            1u);
  EXPECT_EQ(updater().readLinkTarget("0190eeee-0000-7000-8000-00000000dead"), std::nullopt);

  EXPECT_TRUE(updater().rewriteLinks(alpha, before, {}));
  EXPECT_EQ(storedText(index), "Index\n[[Beta]]");
}

// The running application, off screen, on a manual clock.
class TitleChangeAppTest : public ::testing::Test {
 protected:
  // The members are ready when this body runs. temp_ is declared ahead of library_ because
  // library_ is built from its path.
  TitleChangeAppTest() {
    confineToFolder(temp_.path());
    fs::create_directory(library_);
  }
  // Moves the clock and runs what that posted to the Qt loop.
  void advance(Clock::Duration by) {
    clock_.advance(by);
    // Several passes, since handling one event may post another.
    for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
  }
  static std::string textOf(const AppEnvironment& environment, const std::string& id) {
    return scalar<std::string>(environment.database(), "SELECT text FROM note WHERE id=?", id)
        .value_or("<none>");
  }

  TempDir temp_;
  QtApplication qt_;
  fs::path library_ = temp_.path() / "library";
  ManualClock clock_;
};

TEST_F(TitleChangeAppTest, LinksFollowARetitleOnceItSettledAndAtQuit) {
  AppDelegate delegate({"kivonotes-app", "--data-dir", library_.string()}, nullptr, &clock_);
  ASSERT_NE(delegate.app(), nullptr);
  delegate.openScenes();
  delegate.applicationDidFinishLaunching();
  AppEnvironment& environment = delegate.app()->environment();
  const std::string alpha = environment.store().createNote("Alpha\n# Plans\nbody", clock_.now()).id;
  const std::string index =
      environment.store().createNote("Index\n[[Alpha]] and [[Alpha/Plans]]", clock_.now()).id;
  const int window = 0;
  environment.setOpenNotes({alpha}, &window);
  auto session = environment.openSession(alpha);

  retitle(*session, "Alpha", "Beta");
  // Long enough for the typed title to be committed, which the next line requires before the wait
  // is measured.
  advance(400ms);
  ASSERT_EQ(textOf(environment, alpha), "Beta\n# Plans\nbody") << "not committed";
  // Together with the 1ms step below this pins the delay: no rewrite at 1499ms, done at 1500ms.
  advance(1499ms);
  EXPECT_EQ(textOf(environment, index), "Index\n[[Alpha]] and [[Alpha/Plans]]");
  advance(1ms);
  EXPECT_EQ(textOf(environment, index), "Index\n[[Beta]] and [[Beta/Plans]]");

  // At quit the rewrite runs at once, before the sessions are flushed, uncommitted typing
  // included.
  retitle(*session, "Beta", "Gamma");
  std::map<std::string, std::string> indexAt;
  // Records the stored index text as each step is announced. A step that is never announced reads
  // back as an empty string and fails the comparison.
  delegate.onTerminationStep = [&](std::string_view step) {
    indexAt[std::string(step)] = textOf(environment, index);
  };
  delegate.applicationShouldTerminate();
  // The old links here and the new ones at "flushSessions" show that a step is announced before
  // its work is done.
  EXPECT_EQ(indexAt["flushLinkRewrites"], "Index\n[[Beta]] and [[Beta/Plans]]");
  EXPECT_EQ(indexAt["flushSessions"], "Index\n[[Gamma]] and [[Gamma/Plans]]");
}

}  // namespace
}  // namespace kivo::test
