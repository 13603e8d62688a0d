/*
 * Sends links through a LinkRouter that sits on a real editor host, and checks where each one ends
 * up: in the shown note, in a new window, outside the application, or nowhere. The router's
 * callbacks append to opened_ and shown_, so a test opens a link directly or feeds the page's JSON
 * message to the editor host, then reads those lists and the messages the page recorded. Router
 * tests show a note first, because shownNoteId is answered from the editor's session. The popover
 * tests follow an edit request through the panel to the setLink command that returns to the page.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <filesystem>

#include "app/app_test_support.h"
#include "app/editorhost/recording_page.h"
#include "editorhost/qt_editor_bridge_controller.h"
#include "foundation/log.h"
#include "linkui/link_panel.h"
#include "linkui/link_router.h"

namespace kivo {
namespace {
namespace fs = std::filesystem;
using Host = HostToEditorMessage;

// The refusal is recognised by this text in the log, so the router's wording and this constant
// have to change together.
constexpr std::string_view kNotOpened =
    "link not opened: only http, https and mailto URLs leave the app";

// A router over a real editor host whose page only records; the window shows notes by
// opening them in that editor.
class LinkRouterTest : public test::EnvironmentTest {
 protected:
  LinkRouterTest() {
    make();
    fs::create_directories(temp_.path() / "NoPage");
    auto page = std::make_unique<test::RecordingPage>();
    // Taken before the page is moved into the options. From then on the editor host owns the page,
    // and page_ is a plain pointer for reading the recordings.
    page_ = page.get();
    QtEditorBridgeController::Options options;
    options.page = std::move(page);
    options.editorResources = temp_.path() / "NoPage";
    // Addresses that would leave the application land in a list, so no test starts a browser.
    options.openExternally = [this](const QUrl& url) { opened_.push_back(url.toString().toStdString()); };
    editor_ = QtEditorBridgeController::make(*environment_, std::move(options));
    // The web view comes from the controller, so the page can be given it only after make() has
    // returned.
    page_->setWebView(editor_->webView());
    router_ = std::make_unique<LinkRouter>(*environment_, editor_);
    // Read from the session at each call, so the answer follows the editor when a test switches
    // notes.
    router_->shownNoteId = [this]() -> std::optional<std::string> {
      if (auto session = editor_->session()) return session->noteId();
      return std::nullopt;
    };
    // Records the id and also really shows the note, so a test can check both the request and the
    // session it leads to. A test that calls editor_->showNote itself leaves shown_ empty, which
    // is why an empty shown_ proves that the router asked for nothing.
    router_->showNote = [this](const std::string& id, std::optional<std::int64_t> caret) {
      shown_.push_back(id);
      editor_->showNote(id, caret);
      return true;
    };
    // Stands for a sidebar with a single tag; false tells the router that the tag is missing.
    router_->selectTag = [this](const std::string& tag) { return tag == "work"; };
    // Plays the page reporting that it is ready, before any test shows a note.
    editor_->handleScriptMessage(nlohmann::json{{"type", "ready"}, {"version", 5}}.dump());
  }
  ~LinkRouterTest() override {
    // The router holds the editor and its callbacks capture this fixture, so it goes first and the
    // editor second. The loop then runs once more, so that work they left queued is done while the
    // base fixture still stands.
    router_.reset();
    editor_.reset();
    main_.runUntilIdle();
  }

  static OpenLinkRequest link(const std::string& from, LinkKind kind, const std::string& target,
                              std::optional<std::string> heading = std::nullopt,
                              bool newWindow = false) {
    return OpenLinkRequest{from, kind, target, std::move(heading), newWindow};
  }

  std::shared_ptr<QtEditorBridgeController> editor_;
  test::RecordingPage* page_ = nullptr;
  std::unique_ptr<LinkRouter> router_;
  std::vector<std::string> opened_;
  std::vector<std::string> shown_;
};

// The missing title becomes the whole text of the new note: Nowhere gives "# Nowhere". The last
// LoadNote is the one compared, because showing alpha comes earlier in the same recording.
TEST_F(LinkRouterTest, AWikiLinkToAMissingTitleCreatesThatNoteAndShowsIt) {
  const std::string alpha = insert("# Alpha\n[[Nowhere]]\n");
  editor_->showNote(alpha);
  // The page reports the click; the editor host hands it on.
  editor_->handleScriptMessage(nlohmann::json{{"type", "openLink"},
                                              {"noteId", alpha},
                                              {"kind", "wiki"},
                                              {"target", "Nowhere"},
                                              {"newWindow", false}}
                                   .dump());
  ASSERT_EQ(shown_.size(), 1u);
  EXPECT_NE(shown_[0], alpha);
  EXPECT_EQ(storedText(shown_[0]), "# Nowhere");
  EXPECT_EQ(editor_->session()->noteId(), shown_[0]);
  EXPECT_EQ(page_->all<Host::LoadNote>().back().noteId, shown_[0]);
}

// A link from Alpha to its own heading never reaches showNote, and asking for a new window makes
// no difference. Each of the two passes adds one scroll and no load.
TEST_F(LinkRouterTest, AHeadingOfTheShownNoteScrollsWithoutReloading) {
  const std::string alpha = insert("# Alpha\ntext\n## Plans\nmore\n");
  editor_->showNote(alpha);
  // Counted after alpha is shown, so only a load caused by the links could change it.
  const std::size_t loads = page_->count<Host::LoadNote>();
  std::vector<std::string> newWindows;
  router_->openNoteInNewWindow = [&](const std::string& id, std::optional<int>) {
    newWindows.push_back(id);
  };
  for (bool newWindow : {false, true}) {
    router_->open(link(alpha, LinkKind::wiki, "Alpha", "Plans", newWindow));
    EXPECT_TRUE(shown_.empty()) << newWindow;
    EXPECT_EQ(page_->count<Host::LoadNote>(), loads) << newWindow;
  }
  EXPECT_TRUE(newWindows.empty()) << "the shown note stays in this window";
  const auto scrolls = page_->all<Host::ScrollToHeading>();
  ASSERT_EQ(scrolls.size(), 2u);
  // Headings are counted from zero: "# Alpha" is 0 and "## Plans" is 1.
  EXPECT_EQ(scrolls[0], (Host::ScrollToHeading{alpha, 1}));
  // A lower bound, so focus messages from other causes do not matter.
  EXPECT_GE(page_->count<Host::Focus>(), 2u);

  // Another note asked for a new window goes there, not into this editor.
  const std::string beta = insert("# Beta\n");
  router_->open(link(alpha, LinkKind::wiki, "Beta", std::nullopt, true));
  EXPECT_EQ(newWindows, std::vector<std::string>{beta});
  EXPECT_TRUE(shown_.empty());
}

TEST_F(LinkRouterTest, OnlyWebAndMailAddressesLeaveTheApplication) {
  const std::string alpha = insert("# Alpha\n");
  editor_->showNote(alpha);
  struct Case {
    std::string target;
    bool opens;
  };
  const std::vector<Case> cases{
      {"https://example.com", true}, {"http://example.com/a?b=c", true},
      {"mailto:someone@example.com", true}, {"file:///etc/passwd", false},
      {"ftp://x", false},           {"https://", false},
      {"mailto:", false},            {"javascript:alert(1)", false},
      {"not a url at all", false},   {"", false},
  };
  for (const Case& c : cases) {
    // Emptied for each case, so the size speaks of this target alone; the log capture lives inside
    // the loop body for the same reason.
    opened_.clear();
    ScopedLogCapture log;
    router_->open(link(alpha, LinkKind::url, c.target));
    EXPECT_EQ(opened_.size(), c.opens ? 1u : 0u) << c.target;
    EXPECT_EQ(log.count(LogLevel::notice, kNotOpened), c.opens ? 0u : 1u) << c.target;
  }
  // The counts above do not show what was opened; this checks that the address arrives unchanged,
  // without an added slash.
  opened_.clear();
  router_->open(link(alpha, LinkKind::url, "https://example.com"));
  EXPECT_EQ(opened_, std::vector<std::string>{"https://example.com"});
}

// The refusal has to show in the error half of the returned pair and in the log, while both lists
// stay empty.
TEST_F(LinkRouterTest, AnUnknownKindFromThePageOpensNothing) {
  const std::string alpha = insert("# Alpha\n");
  editor_->showNote(alpha);
  ScopedLogCapture log;
  auto [reply, error] = editor_->handleScriptMessage(nlohmann::json{{"type", "openLink"},
                                                                    {"noteId", alpha},
                                                                    {"kind", "gopher"},
                                                                    {"target", "gopher://x"},
                                                                    {"newWindow", false}}
                                                         .dump());
  EXPECT_TRUE(error);
  EXPECT_TRUE(opened_.empty());
  EXPECT_TRUE(shown_.empty());
  EXPECT_FALSE(log.entries().empty());
}

// selectTag accepts "work" alone, so of the two tag links only "nowhere" is logged, which gives a
// count of one. The bear scheme is not among those a url link may open, yet the bearURL kind does
// send it outside.
TEST_F(LinkRouterTest, TagAndBearLinks) {
  const std::string alpha = insert("# Alpha\n");
  editor_->showNote(alpha);
  {
    ScopedLogCapture log;
    router_->open(link(alpha, LinkKind::tag, "work"));
    router_->open(link(alpha, LinkKind::tag, "nowhere"));
    EXPECT_EQ(log.count(LogLevel::notice, "tag link: no such tag in the sidebar"), 1u);
  }
  // A Bear note never imported opens its fallback address outside.
  router_->open(link(alpha, LinkKind::bearURL,
                     "bear://x-callback-url/open-note?id=ABC-123"));
  ASSERT_EQ(opened_.size(), 1u);
  // With position 0, rfind can match only at the start, so a result of 0 means the address has
  // this prefix.
  EXPECT_EQ(opened_[0].rfind("bear://", 0), 0u) << opened_[0];
  EXPECT_TRUE(shown_.empty());
}

// ---- the link popover

class LinkEditTest : public LinkRouterTest {
 protected:
  // The id "req-1" has to come back in the command, where arguments() expects it.
  EditLinkRequest request(const std::string& noteId, bool editing) {
    return EditLinkRequest{noteId, "req-1", 4, 20, "Example", "https://example.com",
                           editing,  CaretRect{10, 20, 0, 0}};
  }
  // Reads the whole recording at each call, so the results pile up within a test: after three
  // answers the size is 3 and the newest is at index 2.
  std::vector<Host::ApplyCommand> setLinks() const {
    std::vector<Host::ApplyCommand> found;
    for (const auto& command : page_->all<Host::ApplyCommand>())
      if (command.name == EditorCommandName::setLink) found.push_back(command);
    return found;
  }
  static CommandArguments arguments(const std::string& title, const std::string& url) {
    return {{"requestId", CommandArgument::ofString("req-1")},
            {"title", CommandArgument::ofString(title)},
            {"url", CommandArgument::ofString(url)}};
  }
  // Looked up afresh each time, because an answered popover is gone and the next request brings
  // another. Null while none is open.
  LinkPanelView* view() const {
    QWidget* popover = router_->panel().popover();
    return popover ? popover->findChild<LinkPanelView*>() : nullptr;
  }
};

TEST_F(LinkEditTest, TheButtonsAnswerWithSetLink) {
  const std::string alpha = insert("# Alpha\n[Example](https://example.com)\n");
  editor_->showNote(alpha);

  router_->editLink(request(alpha, true));
  ASSERT_NE(view(), nullptr);
  EXPECT_EQ(view()->mainButton()->text(), "Update");
  ASSERT_NE(view()->removeButton(), nullptr);
  router_->panel().popover()->grab().save(QString(KIVO_TEST_OUTPUT) + "/link_panel_edit.png");
  // Removing is sent as a setLink with an empty url and the title kept.
  view()->removeButton()->click();
  ASSERT_EQ(setLinks().size(), 1u);
  EXPECT_EQ(setLinks()[0].args, arguments("Example", ""));
  EXPECT_EQ(router_->panel().popover(), nullptr);

  // A new link: no "Remove Link"; Return in the title field applies what was typed, as typed.
  router_->editLink(request(alpha, false));
  ASSERT_NE(view(), nullptr);
  EXPECT_EQ(view()->mainButton()->text(), "Add Link");
  EXPECT_EQ(view()->removeButton(), nullptr);
  EXPECT_EQ(view()->urlField()->placeholderText(), "https://");
  view()->urlField()->clear();
  QTest::keyClicks(view()->urlField(), " example.org ");
  // The title field was not touched, so "Example" from the request is sent. The spaces around the
  // address must survive, which shows that nothing is trimmed on the way.
  QTest::keyClick(view()->titleField(), Qt::Key_Return);
  ASSERT_EQ(setLinks().size(), 2u);
  EXPECT_EQ(setLinks()[1].args, arguments("Example", " example.org "));

  // Empty fields still apply.
  router_->editLink(request(alpha, false));
  view()->titleField()->clear();
  view()->urlField()->clear();
  view()->mainButton()->click();
  ASSERT_EQ(setLinks().size(), 3u);
  EXPECT_EQ(setLinks()[2].args, arguments("", ""));
}

// Nothing is sent in either half, but for different reasons: first no button is pressed, then a
// button is pressed for alpha while the editor's session is already beta.
TEST_F(LinkEditTest, ClosingWithoutAnAnswerOrAfterTheNoteChangedSendsNothing) {
  const std::string alpha = insert("# Alpha\n");
  const std::string beta = insert("# Beta\n");
  editor_->showNote(alpha);
  const std::size_t focusBefore = page_->count<Host::Focus>();

  // Closed by a click elsewhere (or Escape): cancel, focus back to the editor.
  router_->editLink(request(alpha, true));
  ASSERT_NE(router_->panel().popover(), nullptr);
  router_->panel().popover()->close();
  // Checked without running the event loop, so closing has to drop the popover and the model
  // before close() returns.
  EXPECT_EQ(router_->panel().popover(), nullptr);
  EXPECT_EQ(router_->panel().model(), nullptr);
  EXPECT_TRUE(setLinks().empty());
  EXPECT_EQ(page_->count<Host::Focus>(), focusBefore + 1);

  // Answered after the window switched notes: dropped.
  router_->editLink(request(alpha, true));
  editor_->showNote(beta);
  // The popover outlives the switch to beta, so the note has to be compared when the answer
  // arrives and not only when the request is made.
  view()->mainButton()->click();
  EXPECT_TRUE(setLinks().empty());
}

// Uses a LinkPanel of its own without the router, so each model's result can be seen directly.
TEST_F(LinkEditTest, ASecondRequestCancelsTheFirst) {
  auto first = std::make_shared<LinkPanelModel>("a", "b", false);
  auto second = std::make_shared<LinkPanelModel>("c", "d", false);
  std::vector<std::string> answers;
  // Only Cancel is told apart; any other result, such as Apply, is written as "other".
  auto record = [&answers](std::string name) {
    return [&answers, name](const LinkPanelModel::Result& result) {
      answers.push_back(name + (std::holds_alternative<LinkPanelModel::Cancel>(result)
                                    ? ":cancel"
                                    : ":other"));
    };
  };
  first->onFinish = record("first");
  second->onFinish = record("second");
  LinkPanel panel;
  panel.show(first, editor_->webView(), CaretRect{}, 1.0);
  // Kept to compare addresses; it is not dereferenced once the second request is shown.
  QWidget* firstPopover = panel.popover();
  panel.show(second, editor_->webView(), CaretRect{}, 1.0);
  EXPECT_EQ(answers, std::vector<std::string>{"first:cancel"});
  EXPECT_NE(panel.popover(), firstPopover);
  EXPECT_EQ(panel.model(), second);
  // Answered once: the close that follows a button changes nothing.
  second->finish(LinkPanelModel::Apply{"x", "y"});
  second->finish(LinkPanelModel::Cancel{});
  EXPECT_EQ(answers, (std::vector<std::string>{"first:cancel", "second:other"}));
  EXPECT_EQ(panel.popover(), nullptr);
}

// The caret is scaled by the zoom, made at least one pixel wide and high, and moved into the view
// with its size kept. At zoom 1.5, {10, 20, 2, 18} becomes {15, 30, 3, 27}. In a view of 400 by
// 300, a caret of 2 by 10 at 900, 800 lands at 398, 290, which is 400 - 2 and 300 - 10.
TEST(LinkPanelAnchor, ZeroSizedAndOutsideCaretsLandInsideTheView) {
  struct Case {
    CaretRect caret;
    double zoom;
    QRect expected;
  };
  const QRect bounds(0, 0, 400, 300);
  const std::vector<Case> cases{
      {{10, 20, 0, 0}, 1.0, {10, 20, 1, 1}},
      {{10, 20, 2, 18}, 1.5, {15, 30, 3, 27}},
      {{-50, -5, 2, 10}, 1.0, {0, 0, 2, 10}},
      {{900, 800, 2, 10}, 1.0, {398, 290, 2, 10}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(linkPanelAnchor(c.caret, c.zoom, bounds), c.expected)
        << c.caret.x << "," << c.caret.y;
}

}  // namespace
}  // namespace kivo
