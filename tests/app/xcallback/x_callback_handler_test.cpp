#include "xcallback/x_callback_handler.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/app_test_support.h"
#include "app/qt_test_application.h"
#include "appmodel/app_model.h"
#include "automation/base/automation_token.h"
#include "environment/x_callback_inbox.h"
#include "foundation/log.h"
#include "mainwindow/main_window_state.h"
#include "store/settings.h"

namespace kivo::test {
namespace {

// x-callback links as the running application takes them: the model over a library of its
// own, callbacks recorded instead of opened, and the requests that reach the model's openNote.
class XCallbackHandlerTest : public EnvironmentTest {
 protected:
  XCallbackHandlerTest() : defaults_(temp_.path() / "defaults", "test") {
    AppEnvironment::Inputs in = inputs();
    in.authenticator = std::make_shared<YesAuthenticator>();
    app_ = std::make_unique<AppModel>(std::make_unique<AppEnvironment>(std::move(in)), defaults_,
                                      true);
    app_->openNote = [this](const OpenNoteRequest& request) {
      opened_.push_back(request);
      return true;
    };
    handler_ = std::make_unique<XCallbackHandler>(
        *app_, AutomationContext::isolated(clock_.now()),
        [this](const std::string& url) { callbacks_.push_back(url); });
  }
  ~XCallbackHandlerTest() override {
    handler_.reset();
    app_.reset();
  }

  AppEnvironment& env() { return app_->environment(); }
  std::string token() { return AutomationToken::current(Settings(env().database())); }
  std::string newNote(const std::string& text) {
    return env().store().createNote(text, clock_.now()).id;
  }
  void lockApp() {
    AppLock& lock = env().appLock();
    lock.setEnabled(true, [](AppLock::EnableResult) {});
    main_.runUntilIdle();
    ASSERT_TRUE(lock.isEnabled());
    lock.lockNow();
    ASSERT_TRUE(lock.isLocked());
  }

  UserDefaults defaults_;
  QtApplication qt_;
  std::unique_ptr<AppModel> app_;
  std::unique_ptr<XCallbackHandler> handler_;
  std::vector<OpenNoteRequest> opened_;
  std::vector<std::string> callbacks_;
};

TEST_F(XCallbackHandlerTest, LinksThatAreNotOursOrNameNoActionGetTheStandardErrorCallback) {
  struct Case {
    std::string url;
    std::string callback;
    std::string logLine;
  };
  const Case cases[] = {
      {"kivonotes://x-callback-url/frobnicate?x-error=kivotest%3A%2F%2Ferr",
       "kivotest://err?errorCode=5&errorMessage=Action%20not%20supported",
       "x-callback: refused a URL (code 5)"},
      {"kivonotes://elsewhere/open-note?x-error=kivotest%3A%2F%2Ferr",
       "kivotest://err?errorCode=1&errorMessage=Invalid%20parameter",
       "x-callback: refused a URL (code 1)"},
      // An empty x-error gives way to a later one with a value.
      {"kivonotes://x-callback-url/frobnicate?x-error=&x-error=kivotest%3A%2F%2Flater",
       "kivotest://later?errorCode=5&errorMessage=Action%20not%20supported",
       "x-callback: refused a URL (code 5)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    callbacks_.clear();
    ScopedLogCapture log;
    handler_->handle(c.url);
    EXPECT_EQ(callbacks_, std::vector<std::string>{c.callback});
    EXPECT_EQ(log.count(LogLevel::notice, c.logLine), 1u);
  }
  // Without an x-error nothing is sent back, and the line is written all the same.
  callbacks_.clear();
  ScopedLogCapture log;
  handler_->handle("kivonotes://x-callback-url/frobnicate");
  EXPECT_TRUE(callbacks_.empty());
  EXPECT_EQ(log.count(LogLevel::notice, "x-callback: refused a URL (code 5)"), 1u);
}

TEST_F(XCallbackHandlerTest, WhileTheAppIsLockedEveryLinkIsRefusedAndNeverCarriedOutLater) {
  lockApp();
  ScopedLogCapture log;
  handler_->handle(
      "kivonotes://x-callback-url/create?text=Secret%20plan&x-error=kivotest%3A%2F%2Ferr");
  EXPECT_EQ(callbacks_, std::vector<std::string>{
                            "kivotest://err?errorCode=6&errorMessage=Kivo%20Notes%20is%20locked."
                            "%20Unlock%20it%2C%20then%20try%20again."});
  EXPECT_EQ(log.count(LogLevel::notice, "x-callback: refused a URL while the app is locked"), 1u);
  env().appLock().unlock();
  main_.runUntilIdle();
  ASSERT_FALSE(env().appLock().isLocked());
  EXPECT_EQ(scalar<std::int64_t>(env().database(),
                                 "SELECT count(*) FROM note WHERE text LIKE '%Secret plan%'"),
            0);
}

TEST_F(XCallbackHandlerTest, OpenNoteCommitsTheTypedTextFirstAndAsksTheModelToShowTheNote) {
  const std::string id = newNote("# Plans");
  auto session = env().openSession(id);
  type(*session, "\nTyped a moment ago");
  handler_->handle("kivonotes://x-callback-url/open-note?id=" + id + "&token=" + token() +
                   "&x-success=kivotest%3A%2F%2Fok");
  ASSERT_EQ(opened_.size(), 1u);
  EXPECT_EQ(opened_[0].noteId, id);
  EXPECT_TRUE(opened_[0].showWindow);
  EXPECT_FALSE(opened_[0].newWindow);
  ASSERT_EQ(callbacks_.size(), 1u);
  EXPECT_NE(callbacks_[0].find("note=%23%20Plans%0ATyped%20a%20moment%20ago"), std::string::npos)
      << callbacks_[0];
  EXPECT_EQ(scalar<std::string>(env().database(), "SELECT text FROM note WHERE id = ?", id),
            "# Plans\nTyped a moment ago");
  env().closeSession(session, true);
}

TEST_F(XCallbackHandlerTest, ASelectionTheNoteCannotTakeStillOpensTheNote) {
  const std::string id = newNote("# Plans\nabc and abc");
  handler_->handle("kivonotes://x-callback-url/open-note?id=" + id + "&selection_text=zzz");
  ASSERT_EQ(opened_.size(), 1u);
  EXPECT_EQ(opened_[0].noteId, id);
  EXPECT_FALSE(opened_[0].selection);

  handler_->handle("kivonotes://x-callback-url/open-note?id=" + id + "&selection_text=Plans");
  ASSERT_EQ(opened_.size(), 2u);
  ASSERT_TRUE(opened_[1].selection);
  EXPECT_EQ(opened_[1].selection->anchor, 2);
  EXPECT_EQ(opened_[1].selection->head, 7);
}

TEST_F(XCallbackHandlerTest, AListLinkWaitsForAMainWindowAsksForOneOnceAndAppliesItsSearch) {
  newNote("# An apple a day");
  std::vector<WindowRequest> requests;
  app_->installWindowOpener([&](const WindowRequest& request) { requests.push_back(request); });
  handler_->handle("kivonotes://x-callback-url/search?term=apple");
  handler_->handle("kivonotes://x-callback-url/search?term=pear");
  EXPECT_EQ(requests, std::vector<WindowRequest>{WindowRequest::main()});
  EXPECT_EQ(app_->pendingMainActionCount(), 2u);

  const auto window = app_->makeMainWindowState();
  EXPECT_EQ(app_->pendingMainActionCount(), 0u);
  EXPECT_EQ(window->model().search().query(), "pear");
  EXPECT_EQ(window->model().scope(), SidebarScope::notes());
  // With a window in front a link acts at once; no search text clears the search.
  handler_->handle("kivonotes://x-callback-url/untagged");
  EXPECT_EQ(window->model().scope(), SidebarScope::untagged());
  EXPECT_EQ(window->model().search().query(), "");
  EXPECT_EQ(requests.size(), 1u);
  window->close();
}

TEST_F(XCallbackHandlerTest, AWorkspaceLinkNamesItsTagByItsWholePathInAnyCase) {
  newNote("# Plan\n#Work/Projects");
  newNote("# Other\n#projects");
  const auto window = app_->makeMainWindowState();
  handler_->handle("kivonotes://x-callback-url/open-workspace?name=work%2FPROJECTS");
  ASSERT_TRUE(window->model().workspace());
  EXPECT_EQ(window->model().workspace()->path(), "Work/Projects");

  ScopedLogCapture log;
  handler_->handle("kivonotes://x-callback-url/open-workspace?name=nothing");
  EXPECT_EQ(log.count(LogLevel::notice, "x-callback: open-workspace names no tag"), 1u);
  EXPECT_EQ(window->model().workspace()->path(), "Work/Projects");

  handler_->handle("kivonotes://x-callback-url/close-workspace");
  EXPECT_FALSE(window->model().workspace());
  window->close();
}

TEST_F(XCallbackHandlerTest, TheSeventeenthListLinkWaitingForAWindowIsDropped) {
  ScopedLogCapture log;
  for (int i = 0; i < 17; ++i) handler_->handle("kivonotes://x-callback-url/todo");
  EXPECT_EQ(app_->pendingMainActionCount(), 16u);
  EXPECT_EQ(log.count(LogLevel::error, "x-callback: too many requests waiting for a window"), 1u);
}

TEST_F(XCallbackHandlerTest, LinksWaitingInTheInboxAreHandledInOrderOnceTheHandlerExists) {
  XCallbackInbox inbox;
  ScopedLogCapture log;
  for (int i = 1; i <= 17; ++i) {
    inbox.enqueue("kivonotes://x-callback-url/create?text=Note%20" + std::to_string(i));
  }
  EXPECT_EQ(log.count(LogLevel::error,
                      "x-callback: dropped a URL, too many waiting for the app to start"),
            1u);
  inbox.handler = [this](const std::string& url) { handler_->handle(url); };
  inbox.flush();
  const auto texts = textColumn(env().database(), "SELECT text FROM note ORDER BY rowid");
  ASSERT_EQ(texts.size(), 16u);
  EXPECT_EQ(texts.front(), "Note 1");
  EXPECT_EQ(texts.back(), "Note 16");
  // Once there is a handler a link goes straight through.
  inbox.enqueue("kivonotes://x-callback-url/create?text=Later");
  EXPECT_TRUE(inbox.pending().empty());
  EXPECT_EQ(textColumn(env().database(), "SELECT text FROM note WHERE text = 'Later'").size(), 1u);
}

TEST(XCallbackSelectionTest, OnlyDecimalIntegersAreOffsetsAndAnOffsetOrTextIsNeeded) {
  const auto selectionOf = [](const std::string& query) {
    return XCallbackSelection::from(
        XCallbackRequest::parse("kivonotes://x-callback-url/open-note?id=x&" + query));
  };
  struct Case {
    std::string query;
    std::optional<XCallbackSelection> selection;
  };
  const Case cases[] = {
      {"selection_text=abc&selection_offset=x",
       XCallbackSelection{"abc", std::nullopt, std::nullopt}},
      {"selection_length=5", std::nullopt},
      {"selection_offset=%2B12", XCallbackSelection{std::nullopt, 12, std::nullopt}},
      {"selection_offset=-3&selection_length=2", XCallbackSelection{std::nullopt, -3, 2}},
      {"selection_offset=1.5", std::nullopt},
      {"selection_offset=12a", std::nullopt},
      {"selection_offset=", std::nullopt},
      {"selection_offset=99999999999999999999", std::nullopt},
      {"selection_text=&selection_offset=0", XCallbackSelection{std::nullopt, 0, std::nullopt}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(selectionOf(c.query), c.selection);
  }
  EXPECT_EQ(XCallbackSelection::from(
                XCallbackRequest::parse("kivonotes://x-callback-url/search?selection_text=abc")),
            std::nullopt);
}

}  // namespace
}  // namespace kivo::test
