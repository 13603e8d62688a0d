// The Format menu, the editor's keys and its context menu over a real editor host, offscreen.
#include "menus/format_menu_view.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QEventLoop>
#include <QKeyEvent>
#include <QMenu>
#include <QMenuBar>
#include <QPainter>
#include <QTest>
#include <QVBoxLayout>
#include <QWebEngineScript>
#include <chrono>
#include <filesystem>
#include <functional>

#include "app/editorhost/recording_page.h"
#include "app/page_test_support.h"
#include "common/qt_main_executor.h"
#include "editorhost/editor_context_menu.h"
#include "editorhost/qt_editor_bridge_controller.h"

namespace kivo {
namespace {
namespace fs = std::filesystem;
using Host = HostToEditorMessage;
using C = EditorCommandName;

QStringList titles(const QMenu& menu) {
  QStringList list;
  for (const QAction* action : menu.actions())
    list << (action->isSeparator() ? "-" : action->text());
  return list;
}

QAction* find(const QMenu& menu, const QString& title) {
  for (QAction* action : menu.actions()) {
    if (action->text() == title) return action;
    if (action->menu()) {
      if (QAction* inner = find(*action->menu(), title)) return inner;
    }
  }
  return nullptr;
}

class FormatMenuViewTest : public test::EnvironmentTest {
 protected:
  FormatMenuViewTest() { make(); }
  ~FormatMenuViewTest() override {
    controller_.reset();
    main_.runUntilIdle();
  }

  QtEditorBridgeController& controller() {
    if (!controller_) {
      auto page = std::make_unique<test::RecordingPage>();
      page_ = page.get();
      QtEditorBridgeController::Options options;
      options.page = std::move(page);
      fs::create_directories(temp_.path() / "NoPage");
      options.editorResources = temp_.path() / "NoPage";
      controller_ = QtEditorBridgeController::make(*environment_, std::move(options));
      page_->setWebView(controller_->webView());
    }
    return *controller_;
  }

  // An editable note shown in a ready page, with `active` reported at the caret.
  void showEditable(const std::vector<std::string>& active) {
    const std::string id = insert("Alpha\n");
    controller().showNote(id);
    controller().handleScriptMessage(R"({"type":"ready","version":5})");
    nlohmann::json format{{"type", "formatState"}, {"noteId", id},    {"active", active},
                          {"inTodo", false},       {"inCode", false}, {"canIndent", false}};
    controller().handleScriptMessage(format.dump());
  }

  std::vector<Host::ApplyCommand> commands() const { return page_->all<Host::ApplyCommand>(); }

  FormatMenuTarget target() {
    return {[this] { return controller_; }, [this] { return focused_; }, [] { return true; },
            [this] { ++linksCopied_; }};
  }

  std::shared_ptr<QtEditorBridgeController> controller_;
  test::RecordingPage* page_ = nullptr;
  bool focused_ = true;
  int linksCopied_ = 0;
};

TEST_F(FormatMenuViewTest, TheMenuShowsTheTreeAndPerformsItsItemsOnTheFocusedEditor) {
  showEditable({"bold"});
  QMenu menu;
  populateFormatMenu(menu, target());
  const QStringList expected{"Bold",
                             "Italic",
                             "Underline",
                             "Strikethrough",
                             "Highlight",
                             "Highlight Color",
                             "Inline Code",
                             "Link",
                             "Open Link",
                             "Open Link in New Window",
                             "Wiki Link",
                             "Footnote",
                             "-",
                             "Heading",
                             "-",
                             "List",
                             "Ordered List",
                             "Todo",
                             "Toggle Todo",
                             "Move Checked Todos to Bottom",
                             "Quote",
                             "Callout",
                             "Code Block",
                             "Math",
                             "Math Block",
                             "Line Separator",
                             "File…",
                             "-",
                             "Indent",
                             "Outdent",
                             "Move Line Up",
                             "Move Line Down",
                             "-",
                             "Table",
                             "Toggle Fold",
                             "Fold All Headings",
                             "Unfold All Headings",
                             "Copy Link to Here",
                             "-",
                             "Insert Date"};
  EXPECT_EQ(titles(menu), expected);
  EXPECT_EQ(find(menu, "Create Table")->shortcut().toString(), "Ctrl+Alt+Shift+T");
  EXPECT_EQ(find(menu, "Bold")->shortcut().toString(), "Ctrl+B");

  QAction* bold = find(menu, "Bold");
  EXPECT_TRUE(bold->isEnabled());
  EXPECT_TRUE(bold->isChecked());
  EXPECT_FALSE(find(menu, "Italic")->isChecked());
  // Not in a heading: nothing to link to.
  EXPECT_FALSE(find(menu, "Copy Link to Here")->isEnabled());

  bold->trigger();
  find(menu, "Heading 2")->trigger();
  find(menu, "Copy Table as CSV")->trigger();
  const auto sent = commands();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].name, C::bold);
  EXPECT_FALSE(sent[0].args);
  EXPECT_EQ(sent[1].name, C::heading);
  EXPECT_EQ(sent[1].args, (CommandArguments{{"level", CommandArgument::ofInt(2)}}));
  EXPECT_EQ(sent[2].args, (CommandArguments{{"format", CommandArgument::ofString("csv")}}));
  // The toggle shows the caret's state again, not the click's.
  EXPECT_TRUE(bold->isChecked());

  // New formatting at the caret reaches the open menu at once.
  controller().status().setFormatState(FormatState{{C::italic}, 3, false, false, false});
  EXPECT_FALSE(bold->isChecked());
  EXPECT_TRUE(find(menu, "Italic")->isChecked());
  EXPECT_TRUE(find(menu, "Heading 3")->isChecked());
  EXPECT_TRUE(find(menu, "Copy Link to Here")->isEnabled());
  find(menu, "Copy Link to Here")->trigger();
  EXPECT_EQ(linksCopied_, 1);

  // With the editor's focus gone only the find-side items stay; without an editor none do.
  focused_ = false;
  emit menu.aboutToShow();
  EXPECT_FALSE(bold->isEnabled());
  EXPECT_FALSE(find(menu, "Open Link")->isEnabled());
  controller_.reset();
  emit menu.aboutToShow();
  for (QAction* action : menu.actions()) {
    if (!action->isSeparator() && !action->menu()) {
      EXPECT_FALSE(action->isEnabled()) << action->text().toStdString();
    }
  }
}

TEST_F(FormatMenuViewTest, PasteFromCodeSendsTheClipboardAsCode) {
  showEditable({});
  QMenu menu;
  populatePasteFromMenu(menu, target());
  EXPECT_EQ(titles(menu), QStringList{"Code"});
  QGuiApplication::clipboard()->setText("x = 1");
  menu.actions()[0]->trigger();
  QGuiApplication::clipboard()->setText("");
  menu.actions()[0]->trigger();  // an empty clipboard sends nothing
  const auto sent = commands();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].name, C::pasteCode);
  EXPECT_EQ(sent[0].args, (CommandArguments{{"text", CommandArgument::ofString("x = 1")}}));
}

TEST_F(FormatMenuViewTest, TheEditorTakesTheMenusShortcutsBeforeThePage) {
  showEditable({});
  KivoNotesWebView& view = *controller().webView();
  struct Case {
    QEvent::Type type;
    int key;
    Qt::KeyboardModifiers modifiers;
    bool taken;
  };
  const std::vector<Case> cases{
      {QEvent::ShortcutOverride, Qt::Key_B, Qt::ControlModifier, true},  // claimed, not run
      {QEvent::KeyPress, Qt::Key_B, Qt::ControlModifier, true},
      {QEvent::KeyPress, Qt::Key_B, Qt::ControlModifier | Qt::MetaModifier, false},
      {QEvent::KeyPress, Qt::Key_Z, Qt::ControlModifier, false},  // the page's own undo
      {QEvent::KeyPress, Qt::Key_T, Qt::ControlModifier | Qt::ShiftModifier, true},
  };
  for (const Case& c : cases) {
    QKeyEvent event(c.type, c.key, c.modifiers, QString());
    EXPECT_EQ(view.handleFormatKey(event), c.taken) << c.key;
  }
  const auto sent = commands();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].name, C::bold);
  EXPECT_EQ(sent[1].name, C::quote);
}

// A standard menu as the web view builds it, from the page's own actions.
struct StandardMenu {
  QMenu menu;
  StandardMenuActions actions;
  QAction* suggestion = nullptr;
};

void buildStandardMenu(StandardMenu& m, QWebEngineView& view, bool withSuggestion,
                       bool withUnwantedSubmenu) {
  using A = QWebEnginePage::WebAction;
  if (withSuggestion) {
    m.suggestion = m.menu.addAction("receive");
    m.actions.spelling.push_back(m.suggestion);
    m.menu.addSeparator();
  }
  m.menu.addAction(view.pageAction(A::Back));
  m.menu.addAction(view.pageAction(A::Reload));
  m.menu.addSeparator();
  m.menu.addAction(view.pageAction(A::Cut));
  m.menu.addAction(view.pageAction(A::Copy));
  m.menu.addAction(view.pageAction(A::Paste));
  if (withUnwantedSubmenu) {
    QMenu* links = m.menu.addMenu("Link");
    links->addAction(view.pageAction(A::CopyLinkToClipboard));
    links->addSeparator();
    links->addAction(view.pageAction(A::OpenLinkInNewWindow));
  }
  QMenu* separators = m.menu.addMenu("Only separators");
  separators->addSeparator();
  m.menu.addSeparator();
  m.menu.addAction(view.pageAction(A::InspectElement));
  for (A each :
       {A::Back, A::Reload, A::InspectElement, A::CopyLinkToClipboard, A::OpenLinkInNewWindow}) {
    m.actions.unwanted.push_back(view.pageAction(each));
  }
}

TEST_F(FormatMenuViewTest, TheContextMenuLosesTheBrowsersItemsAndGainsFormat) {
  showEditable({"bold"});
  QWebEngineView& view = *controller().webView();
  const EditorMenuState state = controller().menuState(true, false);
  std::vector<ReminderKind> reminded;
  const std::function<void(ReminderKind)> remind = [&](ReminderKind kind) {
    reminded.push_back(kind);
  };
  struct Case {
    const char* what;
    bool suggestion;
    bool unwantedSubmenu;
    bool withRemind;
    bool showsNote;
    QStringList expected;
  };
  const std::vector<Case> cases{
      {"after the spelling suggestions",
       true,
       false,
       false,
       true,
       {"receive", "Format", "-", "Cut", "Copy", "Paste", "Only separators"}},
      {"heading the menu without suggestions",
       false,
       false,
       false,
       true,
       {"Format", "-", "Cut", "Copy", "Paste", "Only separators"}},
      // The place is the submenu's index when it went; the removals above it do not move it.
      {"at the place of a removed submenu",
       true,
       true,
       false,
       true,
       {"receive", "-", "Cut", "Copy", "Paste", "Only separators", "-", "Format"}},
      {"with the reminder items for a shown note",
       true,
       false,
       true,
       true,
       {"receive", "Format", "-", "Cut", "Copy", "Paste", "Only separators", "-",
        "Remind Me About This Line…", "Remind Me About This Note…"}},
      {"without them when no note is shown",
       true,
       false,
       true,
       false,
       {"receive", "Format", "-", "Cut", "Copy", "Paste", "Only separators"}},
  };
  for (const Case& c : cases) {
    StandardMenu m;
    buildStandardMenu(m, view, c.suggestion, c.unwantedSubmenu);
    EditorMenuState shown = state;
    shown.canOpenLink = c.showsNote;
    std::vector<C> performed;
    customizeEditorContextMenu(
        m.menu, m.actions, shown,
        [&](const FormatMenuItem& item) { performed.push_back(item.command); },
        c.withRemind ? remind : std::function<void(ReminderKind)>{});
    EXPECT_EQ(titles(m.menu), c.expected) << c.what;
    QAction* format = find(m.menu, "Format");
    ASSERT_TRUE(format && format->menu()) << c.what;
    EXPECT_EQ(titles(*format->menu()), (QStringList{"Bold", "Italic", "Underline", "Strikethrough",
                                                    "Highlight", "Inline Code"}));
    QAction* bold = format->menu()->actions()[0];
    EXPECT_TRUE(bold->isChecked());
    EXPECT_TRUE(bold->isEnabled());
    EXPECT_EQ(bold->shortcut().toString(), "Ctrl+B");
    bold->trigger();
    EXPECT_EQ(performed, std::vector<C>{C::bold});
    if (QAction* line = find(m.menu, remindAboutLineTitle)) line->trigger();
    if (QAction* note = find(m.menu, remindAboutNoteTitle)) note->trigger();
  }
  EXPECT_EQ(reminded, (std::vector<ReminderKind>{ReminderKind::line, ReminderKind::note}));

  // A read-only state shows Bold unavailable.
  StandardMenu m;
  buildStandardMenu(m, view, true, false);
  EditorMenuState readOnly = state;
  readOnly.enabled = false;
  customizeEditorContextMenu(m.menu, m.actions, readOnly, {}, {});
  EXPECT_FALSE(find(m.menu, "Bold")->isEnabled());
}

TEST(ContextMenuSeparatorsTest, NoSeparatorLeadsTrailsOrDoubles) {
  QMenu menu;
  menu.addSeparator();
  menu.addAction("a");
  menu.addSeparator();
  menu.addSeparator();
  menu.addAction("b");
  menu.addSeparator();
  tidySeparators(menu);
  EXPECT_EQ(titles(menu), (QStringList{"a", "-", "b"}));
}

// ---- with the real page

using test::spinUntil;

class FormatMenuPageTest : public test::EditorPageTest {
 protected:
  ~FormatMenuPageTest() override { editorReminderHandler().reset(); }

  void open(const std::string& text, std::int64_t caret) {
    const std::string id = insert(text);
    openPage(id, caret, {}, QSize(820, 560), [this](QVBoxLayout& layout) {
      std::weak_ptr<QtEditorBridgeController> weak = controller_;
      layout.setMenuBar(makeFormatMenuBar(
          {[weak] { return weak.lock(); }, [] { return true; }, [] { return true; }, {}},
          window_.get()));
    });
    if (::testing::Test::HasFailure()) return;
    controller_->focusEditor();
    test::spinFor(std::chrono::milliseconds(200));
  }

  std::string pageText() {
    return evaluate("window.__morvelin.inspect().text").toString().toStdString();
  }
};

TEST_F(FormatMenuPageTest, ShortcutsAndTheContextMenuWorkInTheEditor) {
  open("Some **bold** words\n", 9);
  controller_->selectRange(9, 9);
  ASSERT_TRUE(spinUntil([&] {
    const auto& format = controller_->status().formatState();
    return format && format->active.count(C::bold);
  })) << "the page never reported bold at the caret";

  // The right-click menu, as the view rewrites it.
  QMenu* shown = nullptr;
  QStringList shownTitles;
  bool boldChecked = false;
  controller_->webView()->onContextMenu = [&](QMenu* menu) {
    shown = menu;
    shownTitles = titles(*menu);
    if (QAction* bold = find(*menu, "Bold")) boldChecked = bold->isChecked();
  };
  const QPoint at = surface()->rect().center();
  QTest::mouseMove(surface(), at);
  QTest::mouseClick(surface(), Qt::RightButton, {}, QPoint(40, 12));
  ASSERT_TRUE(spinUntil([&] { return shown != nullptr; })) << "no context menu";
  EXPECT_TRUE(shownTitles.contains("Format")) << shownTitles.join("|").toStdString();
  EXPECT_TRUE(boldChecked);
  for (const char* gone :
       {"Back", "Forward", "Reload", "Inspect", "View page source", "Save page"}) {
    for (const QString& title : shownTitles) {
      EXPECT_FALSE(title.contains(gone, Qt::CaseInsensitive)) << title.toStdString();
    }
  }
  EXPECT_FALSE(shownTitles.contains(remindAboutLineTitle));  // no handler installed
  shown->close();

  // Ctrl+Shift+T makes the line a quote while the editor has the focus.
  QTest::keyClick(surface(), Qt::Key_T, Qt::ControlModifier | Qt::ShiftModifier);
  EXPECT_TRUE(spinUntil([&] { return pageText() == "> Some **bold** words\n"; })) << pageText();

  // The Format menu open over the window, for a person to look at.
  QMenuBar* bar = window_->findChild<QMenuBar*>();
  ASSERT_NE(bar, nullptr);
  QMenu* format = bar->actions()[0]->menu();
  const QPoint below = bar->mapToGlobal(bar->actionGeometry(bar->actions()[0]).bottomLeft());
  format->popup(below);
  ASSERT_TRUE(spinUntil([&] { return format->isVisible(); }));
  spinUntil([] { return false; }, std::chrono::milliseconds(200));
  QImage image(QSize(820, std::max(560, format->height() + 40)), QImage::Format_ARGB32);
  image.fill(Qt::white);
  QPainter painter(&image);
  painter.drawPixmap(0, 0, window_->grab());
  painter.drawPixmap(window_->mapFromGlobal(format->pos()), format->grab());
  painter.end();
  const fs::path folder = fs::path(KIVO_TEST_OUTPUT) / "screenshots";
  fs::create_directories(folder);
  EXPECT_TRUE(image.save(QString::fromStdString((folder / "format-menu.png").string())));
  format->close();
}

}  // namespace
}  // namespace kivo
