// The main window with the real editor page, as a screen reader and a keyboard meet it: the
// hidden editor, the Format menu opened from the keyboard, the text box's name, the way out of
// it, and a walk through the window by keys alone.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QAccessibleInterface>
#include <QApplication>
#include <QDialog>
#include <QLineEdit>
#include <QVBoxLayout>
#include <QMenu>
#include <QMenuBar>
#include <QPointer>
#include <QTest>
#include <QTimer>
#include <chrono>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "app/a11y/accessibility_desktop.h"
#include "app/notewindows/fixture.h"
#include "app/page_app_model.h"
#include "app/page_test_support.h"
#include "appmodel/main_window_host.h"
#include "common/qt_main_executor.h"
#include "editorhost/editor_web_view.h"
#include "editorhost/qt_editor_bridge_controller.h"
#include "environment/capture_settings.h"
#include "library/library_model.h"
#include "mainwindow/editor_pane.h"
#include "mainwindow/main_window.h"
#include "mainwindow/sidebar_view.h"
#include "notelist/note_list_view.h"
#include "scenes/kivo_notes_app.h"
#include "vault/note_vault.h"

namespace kivo::test {

extern AccessibilityDesktop* desktop;

namespace {

using namespace std::chrono_literals;

// Menu titles may carry a mnemonic mark.
QMenu* menuNamed(QWidget& bar, const QString& title) {
  for (QAction* action : bar.actions())
    if (QString(action->text()).remove('&') == title) return action->menu();
  return nullptr;
}

// Every element below `root` as "role name", depth first.
QStringList elementsBelow(QAccessibleInterface* root) {
  QStringList found;
  std::function<void(QAccessibleInterface*)> walk = [&](QAccessibleInterface* at) {
    for (int i = 0; i < at->childCount(); ++i) {
      QAccessibleInterface* child = at->child(i);
      if (child == nullptr) continue;
      found << QString::number(int(child->role())) + " " + child->text(QAccessible::Name);
      walk(child);
    }
  };
  walk(root);
  return found;
}

// The note's text box as the page's tree below the view has it, once it is there.
QAccessibleInterface* textBoxOf(QtEditorBridgeController& editor) {
  std::function<QAccessibleInterface*(QAccessibleInterface*)> find =
      [&](QAccessibleInterface* at) -> QAccessibleInterface* {
    if (at->role() == QAccessible::EditableText) return at;
    for (int i = 0; i < at->childCount(); ++i)
      if (QAccessibleInterface* child = at->child(i))
        if (QAccessibleInterface* found = find(child)) return found;
    return nullptr;
  };
  return find(QAccessible::queryAccessibleInterface(editor.webView()));
}

// The enabled entries of the menu and its submenus, evaluated as they are when shown.
QStringList enabledEntries(QMenu& menu) {
  QStringList found;
  emit menu.aboutToShow();
  for (QAction* action : menu.actions()) {
    if (action->isSeparator()) continue;
    if (action->menu() != nullptr)
      found << enabledEntries(*action->menu());
    else if (action->isEnabled())
      found << QString(action->text()).remove('&');
  }
  return found;
}

class EditorAccessibilityTest : public EnvironmentTest {
 protected:
  EditorAccessibilityTest()
      : qtMain_(QCoreApplication::instance()), defaults_(temp_.path() / "defaults", "test") {
    app_ = appModelWithPages(inputs(), qtMain_, threads_, defaults_);
    captureSettings_ = std::make_unique<CaptureSettings>(defaults_, false);
    scenes_ = std::make_unique<KivoNotesApp>(app_.get(), std::nullopt, *captureSettings_,
                                             std::function<void()>());
    app_->installWindowOpener([this](const WindowRequest& request) { scenes_->open(request); });
  }
  ~EditorAccessibilityTest() override {
    window_ = nullptr;
    scenes_.reset();
    spinFor(50ms);
    app_.reset();
    spinFor(50ms);
  }
  void SetUp() override {
    if (desktop == nullptr || !desktop->ready())
      GTEST_SKIP() << "no X server or accessibility bus launcher";
    ASSERT_TRUE(spinUntil([] { return QAccessible::isActive(); }, 10s))
        << "Qt's accessibility bridge never found the bus";
  }

  std::string note(const std::string& text) {
    return app_->environment().store().createNote(text, app_->environment().now()).id;
  }
  void openWindow() {
    window_ = scenes_->openMainWindow();
    window_->resize(1100, 700);
    window_->show();
    // No window manager hands out the keyboard on this server.
    window_->activateWindow();
    QApplication::setActiveWindow(window_);
    spinUntil([&] { return QApplication::activeWindow() == window_; }, 5s);
    spinFor(100ms);
  }
  MainWindowState& state() { return *window_->state(); }
  LibraryModel& library() { return state().model(); }
  QtEditorBridgeController& editor() { return *state().editor; }
  MainWindow& mainWindow() { return *window_->findChild<MainWindow*>(); }
  // Selects the note and waits until the editor shows it.
  bool show(const std::string& id) {
    library().refresh();
    library().selectNotes({id});
    return spinUntil([&] {
      return editor().isEditorReady() && editor().status().showsNote() && editor().session() &&
             editor().session()->noteId() == id;
    });
  }
  QAccessibleInterface* windowElement() { return QAccessible::queryAccessibleInterface(window_); }

  QtMainExecutor qtMain_;
  ThreadWorker threads_;
  UserDefaults defaults_;
  std::unique_ptr<AppModel> app_;
  std::unique_ptr<CaptureSettings> captureSettings_;
  std::unique_ptr<KivoNotesApp> scenes_;
  MainWindowHost* window_ = nullptr;
};

TEST_F(EditorAccessibilityTest, WhileALockedNoteIsOpenTheEditorIsOutOfTheAccessibleTree) {
  NoteVault& vault = app_->environment().vault();
  std::optional<std::exception_ptr> made;
  vault.createPassword("pw", [&](std::exception_ptr e) { made = e; });
  // The key derivation is slow on purpose, and slower still beside a whole suite.
  ASSERT_TRUE(spinUntil([&] { return made.has_value(); }, 120s));
  const std::string open = note("# Open\nwords anyone may read");
  const std::string locked = note("# Journal\nprivate words");
  vault.access()->lockNote(locked);
  vault.relock();
  openWindow();
  ASSERT_TRUE(show(open));
  auto* container = window_->findChild<EditorWebView*>();
  ASSERT_NE(container, nullptr);
  QAccessibleInterface* editorElement = QAccessible::queryAccessibleInterface(container);
  // The page, with the note it showed last, hangs below the editor's element.
  ASSERT_GT(editorElement->childCount(), 0);
  ASSERT_FALSE(editorElement->state().invisible);

  library().selectNotes({locked});
  ASSERT_TRUE(spinUntil([&] { return editor().status().lockedNoteId() == locked; }));
  spinFor(100ms);
  EXPECT_TRUE(editorElement->state().invisible);
  EXPECT_EQ(editorElement->childCount(), 0);
  EXPECT_EQ(editorElement->child(0), nullptr);

  ASSERT_TRUE(show(open));
  EXPECT_GT(editorElement->childCount(), 0) << "the editor is back once an open note shows";
}

// The next note chosen in the list while the page takes no load and answers no question, so
// that it is loaded again: as long as the page shows the note the list moved away from, the
// pane covers it and it is out of the accessible tree. The page used to show the old note, to
// the eye and to a screen reader, beside the next one selected in the list.
TEST_F(EditorAccessibilityTest, APageLoadedAgainAfterASwitchNeverShowsTheOldNoteAsTheNext) {
  const std::string first = note("# First\nthe old words");
  const std::string second = note("# Second\nthe next words");
  openWindow();
  ASSERT_TRUE(show(first));
  auto* container = window_->findChild<EditorWebView*>();
  ASSERT_NE(container, nullptr);
  dynamic_cast<QtEditorPage&>(editor().page()).deliveryTimeout = 1s;
  ASSERT_TRUE(evaluateIn(editor(),
                         "(function(){var m=window.__morvelin,d=m.deliver;"
                         "m.deliver=function(id,json){var t=JSON.parse(json).type;"
                         "if(t!=='loadNote'&&t!=='requestChecksum')d(id,json);};return true;})()")
                  .toBool());
  library().selectNotes({second});
  int shownStale = 0;
  bool covered = false;
  bool done = false;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!done && std::chrono::steady_clock::now() < deadline) {
    const nlohmann::json page = inspectPage(editor());
    const std::string shown = page.is_object() ? page.value("noteId", "") : "";
    const bool loading = !editor().isEditorReady() || !editor().pageTakesKeys();
    if (shown == first && loading) {
      if (container->isVisible()) {
        ++shownStale;
      } else if (!std::exchange(covered, true)) {
        window_->grab().save(KIVO_SCREENSHOT_DIR "/page-loaded-again-covered.png");
      }
    }
    done = shown == second && container->isVisible() && editor().isEditorReady() &&
           editor().webView()->takesKeys;
    spinFor(5ms);
  }
  ASSERT_TRUE(done) << "the next note never showed";
  EXPECT_EQ(shownStale, 0) << "times the old note showed with the next one selected";
  EXPECT_TRUE(covered) << "the page was never seen behind";
  EXPECT_GT(QAccessible::queryAccessibleInterface(container)->childCount(), 0);
}

TEST_F(EditorAccessibilityTest, TheFormatMenuOpenedFromTheKeyboardActsOnTheEditor) {
  const std::string id = note("# Plan\nfirst line");
  openWindow();
  ASSERT_TRUE(show(id));
  editor().focusEditor();
  ASSERT_TRUE(spinUntil([&] { return state().bridge().isEditorFocused(); }));
  QMenuBar* bar = window_->findChild<QMenuBar*>();
  ASSERT_NE(bar, nullptr);
  QMenu* format = menuNamed(*bar, "Format");
  ASSERT_NE(format, nullptr);
  const QStringList byMouse = enabledEntries(*format);
  ASSERT_TRUE(byMouse.contains("Callout")) << byMouse.join(", ").toStdString();

  // A menu opened from the keyboard: the bar takes the focus first, as Alt or F10 make it.
  bar->setFocus(Qt::MenuBarFocusReason);
  ASSERT_TRUE(spinUntil([&] { return QApplication::focusWidget() == bar; }, 5s));
  EXPECT_EQ(enabledEntries(*format), byMouse);
  QAction* callout = nullptr;
  for (QAction* action : format->actions())
    if (QString(action->text()).remove('&') == "Callout") callout = action;
  if (callout == nullptr)
    for (QAction* action : format->findChildren<QAction*>())
      if (QString(action->text()).remove('&') == "Callout") callout = action;
  ASSERT_NE(callout, nullptr);
  ASSERT_TRUE(callout->isEnabled());
  callout->trigger();
  EXPECT_TRUE(spinUntil([&] {
    return inspectPage(editor())["text"].get<std::string>().find("> [!") != std::string::npos;
  })) << inspectPage(editor()).dump();
}

TEST_F(EditorAccessibilityTest, TheTextBoxIsNamedByTheTitleSaysHowToLeaveAndShowsLinksAsLinks) {
  const std::string id =
      note("# Grocery plan\nBuy [[Other note]] and see [the shop](https://127.0.0.1/shop) today");
  note("# Other note\nx");
  openWindow();
  ASSERT_TRUE(show(id));
  const auto page = [&](const char* script) { return evaluateIn(editor(), script).toString(); };
  ASSERT_TRUE(spinUntil([&] {
    return page("document.querySelector('.cm-content').getAttribute('aria-label')") ==
           "Grocery plan";
  })) << page("document.querySelector('.cm-content').getAttribute('aria-label')").toStdString();
  EXPECT_EQ(page("document.getElementById(document.querySelector('.cm-content')"
                 ".getAttribute('aria-describedby')).textContent"),
            "Tab indents. To leave the note, press Escape and then Tab, or press F6.");
  // A Markdown link is marked once the page's parser reached it, which it does in its idle
  // time: later than the title on a busy machine.
  const char* links =
      "[...document.querySelectorAll('.cm-content [role=link]')].map((e) => e.textContent)"
      ".join(' | ')";
  EXPECT_TRUE(spinUntil([&] { return page(links) == "Other note | the shop"; }))
      << page(links).toStdString();

  // As a screen reader gets it: the page's tree below the view, with the text box named and
  // described, the title line a heading to jump to (its marks show on the caret's line), the
  // links as links and no heading-level mark read out. The tree may show the lines before their
  // roles.
  const QString heading = QString::number(int(QAccessible::Heading)) + " # Grocery plan";
  QAccessibleInterface* textBox = nullptr;
  QStringList below;
  ASSERT_TRUE(spinUntil([&] {
    textBox = textBoxOf(editor());
    if (textBox == nullptr || textBox->text(QAccessible::Name) != "Grocery plan") return false;
    below = elementsBelow(textBox);
    return below.contains(heading);
  })) << "the page's tree never showed the note's text box with its heading: "
      << below.join(" | ").toStdString();
  EXPECT_EQ(textBox->text(QAccessible::Description),
            "Tab indents. To leave the note, press Escape and then Tab, or press F6.");
  EXPECT_TRUE(textBox->text(QAccessible::Value).contains("Buy Other note"));
  // The tree below the text box follows the page's changes on its own time: wait for the links.
  const QString link = QString::number(int(QAccessible::Link)) + " ";
  spinUntil([&] {
    below = elementsBelow(textBox);
    return below.contains(link + "Other note") && below.contains(link + "the shop");
  });
  EXPECT_TRUE(below.contains(link + "Other note")) << below.join(" | ").toStdString();
  EXPECT_TRUE(below.contains(link + "the shop")) << below.join(" | ").toStdString();
  for (const QString& element : below)
    EXPECT_FALSE(element.contains("H1")) << below.join(" | ").toStdString();
}

// Each heading line tells its level to a screen reader on the bus: Qt's bridge passes no
// attributes of the page's elements on, so the description says it, underlined headings too.
// The headings used to reach the bus as headings of no level, so H2 could not be told from H3.
TEST_F(EditorAccessibilityTest, EachHeadingSaysItsLevelOnTheBus) {
  const std::string id = note("# Plan\nfirst\n## Shops\nsecond\n### Bakery\nthird\n\n"
                              "Underlined\n---\nlast");
  openWindow();
  ASSERT_TRUE(show(id));
  AccessibilityBusReader reader;
  ASSERT_TRUE(reader.ready());
  const std::vector<std::pair<QString, QString>> expected = {
      {"Plan", "Heading level 1"},
      {"Shops", "Heading level 2"},
      {"Bakery", "Heading level 3"},
      {"Underlined", "Heading level 2"}};
  std::vector<QAccessibleInterface*> headings;
  std::function<void(QAccessibleInterface*)> walk = [&](QAccessibleInterface* at) {
    for (int i = 0; i < at->childCount(); ++i)
      if (QAccessibleInterface* child = at->child(i)) {
        if (child->role() == QAccessible::Heading) headings.push_back(child);
        walk(child);
      }
  };
  QStringList seen;
  ASSERT_TRUE(spinUntil([&] {
    headings.clear();
    walk(QAccessible::queryAccessibleInterface(editor().webView()));
    seen.clear();
    for (QAccessibleInterface* heading : headings)
      seen << heading->text(QAccessible::Name) + " | " + heading->text(QAccessible::Description);
    if (headings.size() != expected.size()) return false;
    for (std::size_t i = 0; i < headings.size(); ++i)
      if (!headings[i]->text(QAccessible::Name).contains(expected[i].first)) return false;
    return true;
  })) << seen.join("\n").toStdString();
  for (std::size_t i = 0; i < headings.size(); ++i) {
    SCOPED_TRACE(expected[i].first.toStdString());
    const auto element = reader.element(headings[i]);
    ASSERT_TRUE(element);
    EXPECT_EQ(element->role, "heading");
    EXPECT_EQ(element->description.toStdString(), expected[i].second.toStdString())
        << "attributes: " << element->attributes.join(" ").toStdString();
  }
}

TEST_F(EditorAccessibilityTest, F6AndCtrlTabGoFromPaneToPaneAndTabStaysInTheEditor) {
  const std::string id = note("# Plan\n- one");
  openWindow();
  ASSERT_TRUE(show(id));
  editor().focusEditor();
  ASSERT_TRUE(spinUntil([&] { return state().bridge().isEditorFocused(); }));
  QWidget* page = pageSurface(editor());
  QTest::keyClick(page, Qt::Key_Tab);
  spinFor(200ms);
  EXPECT_TRUE(state().bridge().isEditorFocused()) << "Tab indents in the editor";

  const auto pane = [&] { return mainWindow().pane(); };
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_F6);
  ASSERT_TRUE(spinUntil([&] { return pane() == Pane::sidebar; }, 5s));
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_F6);
  ASSERT_TRUE(spinUntil([&] { return pane() == Pane::noteList; }, 5s));
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab, Qt::ControlModifier);
  ASSERT_TRUE(spinUntil([&] { return state().bridge().isEditorFocused(); }, 5s));
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_F6, Qt::ShiftModifier);
  EXPECT_TRUE(spinUntil([&] { return pane() == Pane::noteList; }, 5s));
}

// A field of a dialog that takes the keyboard from the editor is the one focused element: the
// editor's text box used to go on reporting itself focused beside it, and a screen reader then
// read out the wrong one. Back in the window, the editor has the keyboard again.
TEST_F(EditorAccessibilityTest, ADialogsFieldIsTheOnlyFocusedElementWhileItIsTypedInto) {
  const std::string id = note("# Plan\n- one");
  openWindow();
  ASSERT_TRUE(show(id));
  editor().focusEditor();
  ASSERT_TRUE(spinUntil([&] { return state().bridge().isEditorFocused(); }));
  QAccessibleInterface* textBox = nullptr;
  ASSERT_TRUE(spinUntil([&] {
    textBox = textBoxOf(editor());
    return textBox != nullptr && textBox->state().focused;
  })) << "the text box never said it was focused";

  QDialog dialog(window_);
  auto* field = new QLineEdit(&dialog);
  (new QVBoxLayout(&dialog))->addWidget(field);
  dialog.show();
  dialog.activateWindow();
  QApplication::setActiveWindow(&dialog);
  field->setFocus();
  ASSERT_TRUE(spinUntil([&] { return QApplication::focusWidget() == field; }, 5s));
  QTest::keyClicks(field, "dialog text");
  ASSERT_EQ(field->text(), "dialog text");
  EXPECT_TRUE(QAccessible::queryAccessibleInterface(field)->state().focused);
  EXPECT_TRUE(spinUntil([&] {
    textBox = textBoxOf(editor());
    return textBox == nullptr || !textBox->state().focused;
  })) << "the editor's text box still says it is focused";

  dialog.close();
  window_->activateWindow();
  QApplication::setActiveWindow(window_);
  EXPECT_TRUE(spinUntil([&] {
    textBox = textBoxOf(editor());
    return textBox != nullptr && textBox->state().focused;
  })) << "the editor did not get the keyboard back";
}

// The keyboard letter of a menu title or entry.
Qt::Key letterOf(const QString& text) {
  const qsizetype at = text.indexOf('&');
  return at >= 0 && at + 1 < text.size() ? Qt::Key(text.at(at + 1).toUpper().unicode())
                                         : Qt::Key_unknown;
}

TEST_F(EditorAccessibilityTest, ByKeysAloneFromLaunch) {
  const std::string id = note("# Plan\nfirst line #home #work/projects");
  openWindow();
  ASSERT_TRUE(show(id));
  // Keys go in as the window system hands them over: to the open popup, or to the window
  // with the keyboard, whose focus widget gets them.
  const auto press = [&](Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    QWidget* top = QApplication::activePopupWidget();
    if (top == nullptr) top = QApplication::activeWindow();
    if (top == nullptr) top = window_;
    QTest::keyClick(top->windowHandle(), key, modifiers);
    spinFor(100ms);
  };
  const auto pane = [&] { return mainWindow().pane(); };

  // The sidebar's last tag, and its menu beside it.
  for (int i = 0; i < 3 && pane() != Pane::sidebar; ++i) press(Qt::Key_F6);
  ASSERT_EQ(pane(), Pane::sidebar);
  for (int i = 0; i < 20; ++i) press(Qt::Key_Down);
  ASSERT_EQ(library().scope().kind, SidebarScope::Kind::tag);
  // The nested tag starts folded under its parent, which Right opens.
  ASSERT_EQ(library().scope().tagPath, "work");
  press(Qt::Key_Right);
  for (int i = 0; i < 5; ++i) press(Qt::Key_Down);
  EXPECT_EQ(library().scope().tagPath, "work/projects");
  bool tagMenu = false;
  QTimer::singleShot(300, [&] {
    tagMenu = qobject_cast<QMenu*>(QApplication::activePopupWidget()) != nullptr;
    press(Qt::Key_Escape);
  });
  press(Qt::Key_F10, Qt::ShiftModifier);
  spinFor(400ms);
  EXPECT_TRUE(tagMenu) << "Shift+F10 opened no menu on the tag";
  ASSERT_EQ(QApplication::activePopupWidget(), nullptr);

  // F10 opens the first menu, and each menu opens by its letter.
  QMenuBar* bar = window_->findChild<QMenuBar*>();
  ASSERT_NE(bar, nullptr);
  press(Qt::Key_F10);
  EXPECT_EQ(QApplication::activePopupWidget(), bar->actions().front()->menu());
  press(Qt::Key_Escape);
  press(Qt::Key_Escape);
  for (QAction* title : bar->actions()) {
    if (title->menu() == nullptr) continue;
    SCOPED_TRACE(title->text().toStdString());
    press(letterOf(title->text()), Qt::AltModifier);
    EXPECT_EQ(QApplication::activePopupWidget(), title->menu());
    for (int i = 0; i < 5 && QApplication::activePopupWidget() != nullptr; ++i)
      press(Qt::Key_Escape);
    ASSERT_EQ(QApplication::activePopupWidget(), nullptr);
    press(Qt::Key_Escape);
  }

  // Into the note, where Callout comes from the Format menu.
  press(Qt::Key_F6);
  ASSERT_EQ(pane(), Pane::noteList);
  press(Qt::Key_Tab, Qt::ControlModifier);
  ASSERT_TRUE(spinUntil([&] { return state().bridge().isEditorFocused(); }, 5s));
  QMenu* format = menuNamed(*bar, "Format");
  ASSERT_NE(format, nullptr);
  press(letterOf(bar->actions().at(bar->actions().indexOf(format->menuAction()))->text()),
        Qt::AltModifier);
  ASSERT_EQ(QApplication::activePopupWidget(), format);
  QAction* callout = nullptr;
  for (QAction* action : format->actions())
    if (QString(action->text()).remove('&') == "Callout") callout = action;
  ASSERT_NE(callout, nullptr);
  // Items sharing a letter take turns as it is pressed; a letter of one item alone triggers it.
  const Qt::Key letter = letterOf(callout->text());
  ASSERT_NE(letter, Qt::Key_unknown);
  const auto waiting = [&] {
    return QApplication::activePopupWidget() == format && format->activeAction() != callout;
  };
  for (int i = 0; i < 40 && waiting(); ++i) press(letter);
  if (QApplication::activePopupWidget() == format) {
    ASSERT_EQ(format->activeAction(), callout);
    press(Qt::Key_Return);
  }
  EXPECT_TRUE(spinUntil([&] {
    return inspectPage(editor())["text"].get<std::string>().find("> [!") != std::string::npos;
  })) << inspectPage(editor()).dump();

  // Out of the note to the list, then Settings opens and closes.
  ASSERT_TRUE(spinUntil([&] { return state().bridge().isEditorFocused(); }, 5s));
  press(Qt::Key_F6, Qt::ShiftModifier);
  EXPECT_TRUE(spinUntil([&] { return pane() == Pane::noteList; }, 5s));
  press(Qt::Key_Comma, Qt::ControlModifier);
  // The window is deleted as it closes.
  QPointer<QWidget> settings;
  ASSERT_TRUE(spinUntil(
      [&] {
        for (QWidget* top : QApplication::topLevelWidgets())
          if (top != window_ && top->isVisible() && top->windowTitle() == "Settings")
            settings = top;
        return settings != nullptr;
      },
      10s));
  // No window manager hands the new window the keyboard on this server.
  settings->activateWindow();
  QApplication::setActiveWindow(settings);
  ASSERT_TRUE(spinUntil([&] { return QApplication::activeWindow() == settings; }, 5s));
  press(Qt::Key_Escape);
  EXPECT_TRUE(spinUntil([&] { return settings == nullptr || !settings->isVisible(); }, 5s));
}

}  // namespace
}  // namespace kivo::test
