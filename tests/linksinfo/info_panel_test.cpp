#include <gtest/gtest.h>
#include <unicode/locid.h>

#include <QAbstractButton>
#include <QApplication>
#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QToolButton>
#include <atomic>
#include <filesystem>
#include <thread>

#include "app/app_test_support.h"
#include "app/editorhost/recording_page.h"
#include "editorhost/qt_editor_bridge_controller.h"
#include "infopanel/info_panel_model.h"
#include "infopanel/info_panel_view.h"
#include "links/note_links.h"

namespace kivo {
namespace {
namespace fs = std::filesystem;
using Tab = InfoPanelModel::Tab;
using Host = HostToEditorMessage;

std::string words(int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += (i ? " " : "") + std::string("word");
  return text;
}

TEST(InfoPanelTexts, ReadTimeCaptionsAndSelections) {
  const icu::Locale before = icu::Locale::getDefault();
  UErrorCode status = U_ZERO_ERROR;
  icu::Locale::setDefault(icu::Locale("en_US"), status);

  const std::vector<std::pair<std::int64_t, std::string>> times{
      {0, "0 min"}, {1, "< 1 min"}, {59, "< 1 min"}, {89, "1 min"},
      {90, "2 min"}, {3600, "1 hr"}, {5430, "1 hr, 31 min"}};
  for (const auto& [seconds, text] : times)
    EXPECT_EQ(InfoPanelModel::readTimeText(seconds), text) << seconds;
  // 230 words a minute, rounded half away from zero.
  EXPECT_EQ(NoteStatistics::compute(words(345)).readingSeconds(), 90);
  EXPECT_EQ(NoteStatistics::compute(words(115)).readingSeconds(), 30);

  auto notes = [](std::vector<int> mentionCounts) {
    std::vector<MentioningNote> list;
    for (int count : mentionCounts) {
      MentioningNote note;
      note.noteId = "n" + std::to_string(list.size());
      for (int i = 0; i < count; ++i) note.mentions.push_back(Mention{note.noteId, i + 1, {}, ""});
      list.push_back(note);
    }
    return list;
  };
  EXPECT_EQ(InfoPanelModel::unlinkedCaption(notes({}), true),
            "No mentions in the first 1,000 candidates");
  EXPECT_EQ(InfoPanelModel::unlinkedCaption(notes({1}), true), "Showing the first 1 mention");
  EXPECT_EQ(InfoPanelModel::unlinkedCaption(notes({2, 1}), true), "Showing the first 3 mentions");
  EXPECT_EQ(InfoPanelModel::unlinkedCaption(notes({2}), false), std::nullopt);
  EXPECT_EQ(InfoPanelModel::linkedCaption(notes({1}), true), "Showing the first 1 note");
  EXPECT_EQ(InfoPanelModel::linkedCaption(notes({1, 1}), true), "Showing the first 2 notes");
  EXPECT_EQ(InfoPanelModel::linkedCaption(notes({1}), false), std::nullopt);

  // "a😀b": the emoji is two UTF-16 units at 1 and 2.
  struct Case {
    std::int64_t anchor, head;
    std::optional<std::string> selected;
  };
  const std::vector<Case> selections{
      {0, 1, "a"},          {3, 0, "a😀"},  {2, 3, "😀"},  {1, 2, "😀"},
      {0, 99, "a😀b"},      {-5, 1, "a"},   {2, 2, std::nullopt}, {9, 12, std::nullopt}};
  for (const Case& c : selections)
    EXPECT_EQ(InfoPanelModel::selectedText("a😀b", c.anchor, c.head), c.selected)
        << c.anchor << ".." << c.head;
  icu::Locale::setDefault(before, status);
}

// The model over a real editor host with a recording page; the window shows `shown_`.
class InfoPanelTest : public test::EnvironmentTest {
 protected:
  InfoPanelTest() {
    make();
    UErrorCode status = U_ZERO_ERROR;
    previousLocale_ = icu::Locale::getDefault();
    icu::Locale::setDefault(icu::Locale("en_US"), status);
    fs::create_directories(temp_.path() / "NoPage");
    auto page = std::make_unique<test::RecordingPage>();
    page_ = page.get();
    QtEditorBridgeController::Options options;
    options.page = std::move(page);
    options.editorResources = temp_.path() / "NoPage";
    editor_ = QtEditorBridgeController::make(*environment_, std::move(options));
    page_->setWebView(editor_->webView());
    editor_->handleScriptMessage(nlohmann::json{{"type", "ready"}, {"version", 5}}.dump());
    InfoPanelModel::Owner owner;
    owner.shownNoteId = [this] { return shown_; };
    owner.openNote = [this](const std::string& id) { opened_.push_back(id); };
    owner.linkMention = [this](const Mention& mention, const std::string& target) {
      NoteLinks(environment_->store()).linkMention(mention, target, clock_.now());
      return true;
    };
    info_ = std::make_unique<InfoPanelModel>(*environment_, editor_, owner, worker_);
  }
  ~InfoPanelTest() override {
    info_.reset();
    editor_.reset();
    runUntilIdle();
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale::setDefault(previousLocale_, status);
  }

  void show(const std::string& id) {
    shown_ = id;
    editor_->showNote(id);
  }
  void settle() {
    for (int i = 0; i < 3; ++i) {
      runUntilIdle();
      QCoreApplication::processEvents();
    }
  }
  QString value(QWidget* root, const char* name) const {
    auto* label = root->findChild<QLabel*>(QString::fromUtf8(name));
    return label ? label->text() : QString("<missing>");
  }
  void save(QWidget* widget, const std::string& name) {
    widget->grab().save(QString(KIVO_TEST_OUTPUT) + "/" + QString::fromStdString(name));
  }

  icu::Locale previousLocale_;
  std::shared_ptr<QtEditorBridgeController> editor_;
  test::RecordingPage* page_ = nullptr;
  std::unique_ptr<InfoPanelModel> info_;
  std::optional<std::string> shown_;
  std::vector<std::string> opened_;
};

TEST_F(InfoPanelTest, StatisticsOfTheNoteOrOfTheSelection) {
  const std::string id = insert("# Plans\n" + words(344) + "\n");
  show(id);
  InfoPopover popover(*info_, nullptr);
  info_->setPresented(true);
  popover.show();
  settle();
  InfoPanelView* view = popover.view();
  EXPECT_EQ(info_->visibleViews(), 1);
  EXPECT_EQ(info_->statistics().words, 345);
  EXPECT_EQ(value(view->content(), "sectionHeader"), "Note");
  EXPECT_EQ(value(view->content(), "Words"), "345");
  EXPECT_EQ(value(view->content(), "Read Time"), "2 min");
  EXPECT_NE(value(view->content(), "Last Edit"), "<missing>");
  EXPECT_EQ(popover.size(), QSize(320, 400));
  save(&popover, "info_popover_statistics.png");

  // Selecting text: the first 115 words after the heading.
  editor_->handleScriptMessage(nlohmann::json{
      {"type", "selectionChanged"}, {"noteId", id}, {"anchor", 8}, {"head", 8 + 115 * 5 - 1}}
                                   .dump());
  settle();
  EXPECT_TRUE(info_->isSelection());
  EXPECT_EQ(info_->statistics().words, 115);
  EXPECT_EQ(value(view->content(), "sectionHeader"), "Selection");
  EXPECT_EQ(value(view->content(), "Read Time"), "< 1 min");

  // A collapsed selection is no selection.
  editor_->handleScriptMessage(nlohmann::json{
      {"type", "selectionChanged"}, {"noteId", id}, {"anchor", 8}, {"head", 8}}.dump());
  settle();
  EXPECT_FALSE(info_->isSelection());
  EXPECT_EQ(info_->statistics().words, 345);

  // No note shown.
  shown_.reset();
  info_->refresh();
  settle();
  EXPECT_EQ(value(view->content(), "emptyTitle"), "No Note Selected");
  EXPECT_EQ(info_->statistics(), NoteStatistics::zero);
  EXPECT_FALSE(info_->lastEdit());
  EXPECT_EQ(info_->backlinksComputations(), 0);
  save(&popover, "info_popover_empty.png");
}

TEST_F(InfoPanelTest, ContentsListHeadingsThatScrollTheEditor) {
  const std::string id = insert("# One\ntext\n### Three\n## Two\n###### Six\n");
  show(id);
  InfoPopover popover(*info_, nullptr);
  info_->show(Tab::contents);
  popover.show();
  settle();
  ASSERT_EQ(info_->headings().size(), 4u);
  auto* second = popover.view()->content()->findChild<QPushButton*>("heading1");
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->text(), "Three");
  EXPECT_FALSE(second->font().bold());
  auto* first = popover.view()->content()->findChild<QPushButton*>("heading0");
  EXPECT_EQ(first->font().weight(), QFont::DemiBold);
  save(&popover, "info_popover_contents.png");
  second->click();
  const auto scrolls = page_->all<Host::ScrollToHeading>();
  ASSERT_EQ(scrolls.size(), 1u);
  EXPECT_EQ(scrolls[0], (Host::ScrollToHeading{id, 1}));
}

TEST_F(InfoPanelTest, BacklinksComputeOncePerLibraryStateAndLinkingAMentionDropsItAtOnce) {
  const std::string target = insert("# Alpha\n");
  const std::string linking = insert("# Beta\nsee [[Alpha]]\n");
  const std::string mentioning = insert("# Gamma\nAlpha is mentioned here\n");
  show(target);
  InfoPopover popover(*info_, nullptr);
  info_->show(Tab::backlinks);
  popover.show();
  settle();
  EXPECT_EQ(info_->backlinksComputations(), 1);
  ASSERT_EQ(info_->backlinks().linked.size(), 1u);
  EXPECT_EQ(info_->backlinks().linked[0].noteId, linking);
  ASSERT_EQ(info_->backlinks().unlinked.size(), 1u);
  EXPECT_EQ(info_->backlinks().unlinked[0].noteId, mentioning);
  save(&popover, "info_popover_backlinks.png");

  // A refresh without a library change reuses the result.
  info_->setTab(Tab::statistics);
  info_->setTab(Tab::backlinks);
  settle();
  EXPECT_EQ(info_->backlinksComputations(), 1);

  // The library tells its observers of the link's write from its own thread, at a time the
  // test does not choose: a second observer says when that has happened.
  std::atomic<bool> libraryChanged = false;
  const ObservationToken seen = environment_->store().observeNotes(
      environment_->main(), [](std::exception_ptr) {}, [&] { libraryChanged = true; });
  QPushButton* link = nullptr;
  for (auto* button : popover.view()->content()->findChildren<QPushButton*>())
    if (button->text() == "Link") link = button;
  ASSERT_NE(link, nullptr);
  EXPECT_EQ(link->toolTip(), "Make this mention a wiki link to the note");
  link->click();
  EXPECT_TRUE(info_->backlinks().unlinked.empty()) << "gone at once";
  EXPECT_EQ(storedText(mentioning), "# Gamma\n[[Alpha]] is mentioned here\n");

  // The library change refreshes 0.4 s later and computes again.
  for (int round = 0; round < 2000 && !libraryChanged; ++round) {
    settle();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(libraryChanged);
  settle();
  clock_.advance(std::chrono::milliseconds(400));
  settle();
  EXPECT_EQ(info_->backlinksComputations(), 2);
  EXPECT_EQ(info_->backlinks().linked.size(), 2u);
}

TEST_F(InfoPanelTest, PresentingTogglingAndDetaching) {
  const std::string id = insert("# Alpha\n");
  show(id);
  info_->show(Tab::contents);
  EXPECT_TRUE(info_->isPresented());
  EXPECT_EQ(info_->tab(), Tab::contents);
  info_->show(Tab::contents);  // the tab on screen hides the popover
  EXPECT_FALSE(info_->isPresented());
  info_->show(Tab::backlinks);
  EXPECT_TRUE(info_->isPresented());
  EXPECT_EQ(info_->tab(), Tab::backlinks);

  info_->detach();
  settle();
  EXPECT_FALSE(info_->isPresented());
  EXPECT_TRUE(info_->isDetached());
  ASSERT_NE(info_->panel(), nullptr);
  EXPECT_EQ(info_->panel()->windowTitle(), "Info");
  EXPECT_TRUE(info_->panel()->windowFlags() & Qt::WindowStaysOnTopHint);
  EXPECT_EQ(info_->panel()->size(), QSize(320, 420));
  auto* detached = static_cast<DetachedInfoPanel*>(info_->panel());
  EXPECT_EQ(detached->view()->detachButton(), nullptr);
  EXPECT_EQ(info_->visibleViews(), 1);
  save(info_->panel(), "info_detached.png");

  info_->show(Tab::statistics);  // switches the panel, opens no popover
  EXPECT_FALSE(info_->isPresented());
  EXPECT_EQ(info_->tab(), Tab::statistics);
  info_->toggle();  // closes the panel
  settle();
  EXPECT_FALSE(info_->isDetached());
  EXPECT_FALSE(info_->isPresented());
  EXPECT_EQ(info_->visibleViews(), 0);
  EXPECT_FALSE(info_->isObserving());
  info_->toggle();
  EXPECT_TRUE(info_->isPresented());
}

TEST_F(InfoPanelTest, TheToolbarButtonFollowsTheModel) {
  QWidget window;
  auto* button = new QToolButton(&window);
  window.show();
  InfoToolbarButton info(*info_, button);
  EXPECT_EQ(button->text(), "Info");
  EXPECT_EQ(button->toolTip(),
            "Info (Ctrl+Shift+I Statistics, Ctrl+Shift+A Contents, Ctrl+Shift+B Backlinks)");
  button->click();
  ASSERT_NE(info.popover(), nullptr);
  EXPECT_TRUE(info.popover()->isVisible());
  EXPECT_EQ(info.popover()->view()->detachButton()->toolTip(),
            "Open the Info panel in its own window");
  // Dismissing the popover (a click outside) clears isPresented.
  info.popover()->hide();
  EXPECT_FALSE(info_->isPresented());

  // Centred under its button, but kept on the screen at either edge.
  const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
  InfoPopover& popover = *info.popover();
  for (const QRect& anchor : {QRect(area.right() - 20, area.top() + 40, 20, 20),
                              QRect(area.left(), area.top() + 40, 20, 20),
                              QRect(area.center().x() - 10, area.top() + 40, 20, 20)}) {
    popover.popUp(anchor);
    EXPECT_GE(popover.geometry().left(), area.left()) << anchor.x();
    EXPECT_LE(popover.geometry().right(), area.right()) << anchor.x();
    EXPECT_EQ(popover.geometry().top(), anchor.bottom() + 1) << anchor.x();
    popover.hide();
  }
  popover.popUp(QRect(area.center().x() - 10, area.top() + 40, 20, 20));
  EXPECT_NEAR(popover.geometry().center().x(), area.center().x(), 2) << "centred when it fits";
}

}  // namespace
}  // namespace kivo
