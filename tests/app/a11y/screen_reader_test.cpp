// The main window as a screen reader and a keyboard meet it: what the rows say and when, what
// the hidden editor shows, where the arrows and the menu key go.
#include <QAccessible>
#include <QAccessibleInterface>
#include <QApplication>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QListView>
#include <QMenu>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <cstdlib>
#include <functional>
#include <set>
#include <string>

#include "app/a11y/accessibility_desktop.h"
#include "app/notewindows/fixture.h"
#include "appmodel/main_window_host.h"
#include "editorhost/qt_editor_bridge_controller.h"
#include "exporting/export_panel_view.h"
#include "infopanel/info_panel_view.h"
#include "library/library_model.h"
#include "mainwindow/editor_pane.h"
#include "mainwindow/main_window.h"
#include "mainwindow/main_window_state.h"
#include "mainwindow/sidebar_view.h"
#include "nextup/next_up_panel.h"
#include "notecommands/note_type_toolbar_menu.h"
#include "notelist/note_list_model.h"
#include "notelist/note_list_view.h"
#include "notelist/note_search_field.h"
#include "settings/settings_tab.h"
#include "settings/settings_view.h"
#include "store/note_store.h"
#include "vault/note_vault.h"

namespace kivo::test {

extern AccessibilityDesktop* desktop;

namespace {

class ScreenReaderTest : public NoteWindowsTest {
 protected:
  ~ScreenReaderTest() override { window_ = nullptr; }

  void SetUp() override {
    if (desktop == nullptr || !desktop->ready())
      GTEST_SKIP() << "no X server or accessibility bus launcher";
    ASSERT_TRUE(pumpUntil([] { return QAccessible::isActive(); }))
        << "Qt's accessibility bridge never found the bus";
  }

  MainWindowHost& openWindow() {
    window_ = scenes().openMainWindow();
    window_->resize(1100, 700);
    window_->show();
    // No window manager hands out the keyboard on this server.
    window_->activateWindow();
    QApplication::setActiveWindow(window_);
    pumpUntil([&] { return QApplication::activeWindow() == window_; }, 5);
    pump();
    return *window_;
  }
  MainWindowState& state() { return *window_->state(); }
  LibraryModel& library() { return state().model(); }
  NoteListView& noteList() { return *window_->findChild<NoteListView*>(); }
  SidebarView& sidebar() { return *window_->findChild<SidebarView*>(); }

  void pump() {
    for (int i = 0; i < 4; ++i) {
      runUntilIdle();
      settle();
    }
  }
  bool pumpUntil(const std::function<bool()>& done, int seconds = 30) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
      if (QCoreApplication::instance() == nullptr) return done();
      runUntilIdle();
      QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
      if (done()) return true;
    }
    return done();
  }
  void refresh() {
    library().refresh();
    pump();
  }

  QAccessibleInterface* listElement() {
    return QAccessible::queryAccessibleInterface(&noteList().listView());
  }
  QAccessibleInterface* rowElement(const std::string& noteId) {
    QAccessibleInterface* list = listElement();
    for (int i = 0; i < list->childCount(); ++i)
      if (QAccessibleInterface* row = list->child(i);
          row != nullptr && row->text(QAccessible::UserText) == QString::fromStdString(noteId))
        return row;
    return nullptr;
  }
  // Events about the note list or one of its rows.
  std::vector<AccessibilityEvents::Event> listEvents(std::set<QAccessible::Event> types) {
    std::vector<AccessibilityEvents::Event> found;
    QListView* list = &noteList().listView();
    for (const auto& event : events_.events()) {
      if (!types.contains(event.type)) continue;
      if (event.object == list || event.parentObject == list) found.push_back(event);
    }
    return found;
  }

  void setPassword() {
    std::optional<std::exception_ptr> made;
    app().environment().vault().createPassword("pw", [&](std::exception_ptr e) { made = e; });
    pump();
    ASSERT_TRUE(made.has_value());
    ASSERT_EQ(*made, nullptr);
  }

  MainWindowHost* window_ = nullptr;
  AccessibilityEvents events_;
};

TEST_F(ScreenReaderTest, RowsSayWhenTheirTextsChangeAndALockedRowLosesItsExcerptAtOnce) {
  const std::string diary = newNote("# Diary\nthe secret plan");
  const std::string shop = newNote("# Shopping\neggs and milk");
  openWindow();
  QAccessibleInterface* diaryRow = rowElement(diary);
  QAccessibleInterface* shopRow = rowElement(shop);
  ASSERT_NE(diaryRow, nullptr);
  ASSERT_NE(shopRow, nullptr);
  ASSERT_TRUE(pumpUntil([&] {
    return diaryRow->text(QAccessible::Description).contains("the secret plan") &&
           shopRow->text(QAccessible::Name).startsWith("Shopping");
  }));
  const QAccessible::Id diaryId = QAccessible::uniqueId(diaryRow);
  const QAccessible::Id shopId = QAccessible::uniqueId(shopRow);

  events_.clear();
  exec(app().environment().database(), "UPDATE note SET isLocked = 1 WHERE id = ?", diary);
  const NoteStore& store = app().environment().store();
  store.commitText(shop, "# Groceries\neggs and milk", *store.revision(shop), clock_.now(), false);
  refresh();
  // Before the row's texts are read again: the key columns already say it is locked.
  EXPECT_EQ(rowElement(diary)->text(QAccessible::Description), "");
  const auto told = [&](QAccessible::Event type, QAccessible::Id id) {
    for (const auto& event : events_.of(type))
      if (event.id == id) return true;
    return false;
  };
  EXPECT_TRUE(told(QAccessible::DescriptionChanged, diaryId));
  ASSERT_TRUE(pumpUntil([&] { return told(QAccessible::NameChanged, shopId); }, 5))
      << rowElement(shop)->text(QAccessible::Name).toStdString();
  EXPECT_TRUE(rowElement(shop)->text(QAccessible::Name).startsWith("Groceries"));

  // Unchanged rows stay quiet across further refreshes.
  pump();
  events_.clear();
  refresh();
  pump();
  EXPECT_TRUE(events_.of(QAccessible::NameChanged).empty());
  EXPECT_TRUE(events_.of(QAccessible::DescriptionChanged).empty());
}

TEST_F(ScreenReaderTest, RefreshesThatKeepTheSelectionAndTheFocusAnnounceNothing) {
  const std::string first = newNote("# First\none");
  const std::string second = newNote("# Second\ntwo");
  openWindow();
  library().selectNotes({first});
  pump();
  // The keyboard is elsewhere, as while typing in the editor.
  noteList().searchField().setFocus();
  pump();
  const std::set<QAccessible::Event> announcing = {
      QAccessible::Focus, QAccessible::Selection, QAccessible::SelectionAdd,
      QAccessible::SelectionRemove, QAccessible::StateChanged};
  events_.clear();
  for (int i = 0; i < 3; ++i) refresh();
  EXPECT_TRUE(listEvents(announcing).empty())
      << listEvents(announcing).size() << " events, the first of type "
      << int(listEvents(announcing).front().type);

  // With the focus in the list, a refresh moves nothing either; a real move is announced once.
  noteList().focusList();
  pump();
  events_.clear();
  refresh();
  EXPECT_TRUE(listEvents({QAccessible::Focus}).empty());
  const int row = *noteList().rowsModel().rowOf(first);
  QTest::keyClick(&noteList().listView(), row == 0 ? Qt::Key_Down : Qt::Key_Up);
  pump();
  const auto focus = listEvents({QAccessible::Focus});
  ASSERT_EQ(focus.size(), 1u);
  EXPECT_EQ(focus.front().child, *noteList().rowsModel().rowOf(second));
  EXPECT_EQ(library().selectedNoteIDs(), std::set<std::string>{second});
}

// Each edit of the selected note updates the type menu; a screen reader hears of its name only
// when the name changes. It used to be told the same name again with every edit.
TEST_F(ScreenReaderTest, TheTypeMenuAnnouncesItsNameOnlyWhenItChanges) {
  const std::string draft = newNote("# Draft");
  openWindow();
  library().selectNotes({draft});
  pump();
  auto* typeMenu = window_->findChild<NoteTypeToolbarMenu*>("NoteTypeToolbarMenu");
  ASSERT_NE(typeMenu, nullptr);
  const auto namesTold = [&] {
    QStringList names;
    for (const auto& event : events_.of(QAccessible::NameChanged))
      if (event.object == typeMenu) names << event.name;
    return names;
  };
  events_.clear();
  const NoteStore& store = app().environment().store();
  std::string text = "# Draft";
  for (int edit = 0; edit < 3; ++edit) {
    text += " more";
    store.commitText(draft, text, *store.revision(draft), clock_.now(), false);
    refresh();
  }
  EXPECT_EQ(typeMenu->accessibleName(), "Note type: none");
  EXPECT_EQ(namesTold(), QStringList());

  // A new type is told by its new name.
  library().setNoteType(NoteType::idea, nullptr);
  ASSERT_TRUE(pumpUntil([&] { return typeMenu->text() == "Idea"; }));
  pump();
  ASSERT_FALSE(namesTold().isEmpty());
  EXPECT_EQ(namesTold().back(), "Note type: Idea");
  events_.clear();
  store.commitText(draft, store.note(draft)->text + " more", *store.revision(draft), clock_.now(),
                   false);
  refresh();
  EXPECT_EQ(namesTold(), QStringList());
}

// Every control a person can tab to, in the tree below `root`, that a screen reader would
// announce without a name. On Linux a combo box reads as its current item: only a label
// names it.
std::vector<std::string> unnamedFocusableControls(QAccessibleInterface* root) {
  std::vector<std::string> unnamed;
  std::function<void(QAccessibleInterface*, const QString&)> walk = [&](QAccessibleInterface* at,
                                                                        const QString& path) {
    if (at == nullptr || !at->isValid()) return;
    const QAccessible::State state = at->state();
    if (state.invisible) return;
    const QString here = path + "/" + QString::number(int(at->role()));
    const bool labelled = !at->relations(QAccessible::Label).isEmpty();
    const bool named = at->role() == QAccessible::ComboBox
                           ? labelled
                           : labelled || !at->text(QAccessible::Name).trimmed().isEmpty();
    QObject* object = at->object();
    // A widget that hands its focus to another is never where the keyboard is.
    const auto* widget = qobject_cast<QWidget*>(object);
    if (state.focusable && !named && (widget == nullptr || widget->focusProxy() == nullptr)) {
      unnamed.push_back((here + " " +
                         (object ? QString::fromLatin1(object->metaObject()->className()) + " " +
                                       object->objectName()
                                 : QString()))
                            .toStdString());
    }
    for (int i = 0; i < at->childCount(); ++i) walk(at->child(i), here);
  };
  walk(root, "");
  return unnamed;
}

TEST_F(ScreenReaderTest, TheMainWindowTheSettingsAndTheExportSheetNameEveryFocusableControl) {
  newNote("# First\none #work");
  openWindow();
  EXPECT_EQ(unnamedFocusableControls(QAccessible::queryAccessibleInterface(window_)),
            std::vector<std::string>());

  QWidget* settings = scenes().openSettings();
  ASSERT_NE(settings, nullptr);
  settings->show();
  auto* view = settings->findChild<SettingsView*>();
  ASSERT_NE(view, nullptr);
  for (const SettingsTab tab : visibleTabs(false, false)) {
    view->select(tab);
    pump();
    SCOPED_TRACE(int(tab));
    EXPECT_EQ(unnamedFocusableControls(QAccessible::queryAccessibleInterface(settings)),
              std::vector<std::string>());
  }
  // The font menus are read by their labels, not as their current "Default".
  view->select(SettingsTab::typography);
  pump();
  QStringList fontMenus;
  for (auto* box : settings->findChildren<QComboBox*>()) {
    if (!box->isVisible()) continue;
    const auto labels = QAccessible::queryAccessibleInterface(box)->relations(QAccessible::Label);
    if (!labels.isEmpty()) fontMenus << labels.front().first->text(QAccessible::Name);
  }
  for (const char* label : {"Text font", "Heading font", "Code font"})
    EXPECT_TRUE(fontMenus.contains(label)) << label << " in " << fontMenus.join(", ").toStdString();
  // Match System, Light and Dark are one choice of three.
  view->select(SettingsTab::appearance);
  pump();
  int radios = 0;
  for (auto* button : settings->findChildren<QPushButton*>()) {
    if (!QStringList{"Match System", "Light", "Dark"}.contains(button->text())) continue;
    QAccessibleInterface* element = QAccessible::queryAccessibleInterface(button);
    EXPECT_EQ(element->role(), QAccessible::RadioButton) << button->text().toStdString();
    EXPECT_EQ(element->state().checked, button->isChecked());
    ++radios;
  }
  EXPECT_EQ(radios, 3);
  saveScreenshot(settings->grab(), "settings-appearance.png");
  view->select(SettingsTab::typography);
  pump();
  saveScreenshot(settings->grab(), "settings-typography.png");

  ExportPanelAccessory sheet({ExportFormat::pdf, false, false, false, {}}, "Red",
                             {{"morvelin-red", "Red"}, {"paper", "Paper"}});
  sheet.show();
  pump();
  EXPECT_EQ(unnamedFocusableControls(QAccessible::queryAccessibleInterface(&sheet)),
            std::vector<std::string>());
  QStringList popupLabels;
  for (auto* box : sheet.findChildren<QComboBox*>()) {
    const auto labels = QAccessible::queryAccessibleInterface(box)->relations(QAccessible::Label);
    if (!labels.isEmpty()) popupLabels << labels.front().first->text(QAccessible::Name);
  }
  popupLabels.sort();
  EXPECT_EQ(popupLabels.join(", ").toStdString(), "Format:, Theme:");
}

TEST_F(ScreenReaderTest, TheSidebarIsATreeWhoseArrowsAndMenuKeyReachEveryTag) {
  newNote("# One\n#work/projects #home");
  openWindow();
  SidebarView& bar = sidebar();
  QAccessibleInterface* tree = QAccessible::queryAccessibleInterface(&bar);
  ASSERT_EQ(tree->role(), QAccessible::Tree);
  // No hidden column header, no table cells: rows, the header a heading, nested tags inside.
  QStringList shown;
  std::function<void(QAccessibleInterface*, int)> walk = [&](QAccessibleInterface* at, int depth) {
    for (int i = 0; i < at->childCount(); ++i) {
      QAccessibleInterface* row = at->child(i);
      ASSERT_NE(row, nullptr);
      EXPECT_EQ(row->parent(), at);
      EXPECT_EQ(at->indexOfChild(row), i);
      const QString role = row->role() == QAccessible::Heading    ? "heading"
                           : row->role() == QAccessible::TreeItem ? "item"
                                                                  : "other";
      shown << QString(depth * 2, ' ') + role + " " + row->text(QAccessible::Name);
      walk(row, depth + 1);
    }
  };
  bar.expandAll();
  pump();
  walk(tree, 0);
  EXPECT_TRUE(shown.contains("heading Tags")) << shown.join("\n").toStdString();
  EXPECT_TRUE(shown.contains("item work, 1")) << shown.join("\n").toStdString();
  EXPECT_TRUE(shown.contains("  item projects, 1")) << shown.join("\n").toStdString();
  for (const QString& line : shown) EXPECT_FALSE(line.startsWith("other")) << line.toStdString();

  // By keys from Trash: Down goes over the header to the tags, and on to the last one.
  bar.setFocus();
  ASSERT_TRUE(bar.chooseScope(SidebarScope::trash()));
  pump();
  std::vector<std::string> visited;
  for (int i = 0; i < 6; ++i) {
    QTest::keyClick(&bar, Qt::Key_Down);
    pump();
    visited.push_back(library().scope().kind == SidebarScope::Kind::tag ? library().scope().tagPath
                                                                        : "not a tag");
  }
  EXPECT_EQ(visited.front(), "home");
  EXPECT_EQ(visited.back(), "work/projects") << "the last tag is reached";
  QTest::keyClick(&bar, Qt::Key_Up);
  QTest::keyClick(&bar, Qt::Key_Up);
  QTest::keyClick(&bar, Qt::Key_Up);
  pump();
  EXPECT_EQ(library().scope().kind, SidebarScope::Kind::trash) << "Up steps over the header too";

  // The Menu key and Shift+F10 open the focused row's menu beside it, wherever the pointer is,
  // in the sidebar and in the note list. The window system turns only the Menu key into a menu
  // request; Shift+F10 reaches the view as a key.
  ASSERT_TRUE(bar.chooseScope(SidebarScope::tag("home")));
  pump();
  QListView& list = noteList().listView();
  ASSERT_GT(list.model()->rowCount(), 0);
  list.setCurrentIndex(list.model()->index(0, 0));
  struct Case {
    const char* name;
    QAbstractItemView* view;
    bool menuKey;
  };
  const Case cases[] = {
      {"sidebar, Menu key", &bar, true},
      {"sidebar, Shift+F10", &bar, false},
      {"note list, Menu key", &list, true},
      {"note list, Shift+F10", &list, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.view->setFocus();
    pump();
    QCursor::setPos(0, 0);
    bool opened = false;
    QTimer::singleShot(200, [&] {
      QMenu* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
      if (menu == nullptr) return;
      opened = true;
      const QRect row = c.view->visualRect(c.view->currentIndex());
      const QPoint rowAt = c.view->viewport()->mapToGlobal(row.topLeft());
      EXPECT_LT(std::abs(menu->geometry().top() - (rowAt.y() + row.height() / 2)),
                row.height() * 2);
      menu->close();
    });
    if (c.menuKey) {
      QContextMenuEvent key(QContextMenuEvent::Keyboard, QPoint(), QPoint(0, 0));
      QCoreApplication::sendEvent(c.view->viewport(), &key);
    } else {
      QTest::keyClick(c.view, Qt::Key_F10, Qt::ShiftModifier);
    }
    pumpUntil([&] { return opened; }, 2);
    EXPECT_TRUE(opened) << "no menu opened";
  }
}

// Opened from its toolbar button, a popover is a dialog of its name that takes the keyboard,
// so that the screen reader announces it, and one of the application's windows while it shows.
TEST_F(ScreenReaderTest, TheInfoAndNextUpPopoversAreNamedDialogsAnnouncedAsTheyOpen) {
  const std::string id = newNote("# Plan\n## Steps\none");
  openWindow();
  library().selectNotes({id});
  pump();
  // A screen reader reads the application's windows before any popover exists.
  AccessibilityBusReader reader;
  ASSERT_TRUE(reader.ready()) << "the application is not on the accessibility bus";
  ASSERT_TRUE(reader.windows().has_value());
  const auto listed = [](QWidget* popover) {
    QAccessibleInterface* application = QAccessible::queryAccessibleInterface(qApp);
    for (int i = 0; i < application->childCount(); ++i)
      if (QAccessibleInterface* child = application->child(i);
          child != nullptr && child->object() == popover)
        return true;
    return false;
  };
  struct Case {
    const char* name;
    std::function<QAbstractButton*()> button;
    std::function<QWidget*()> popover;
  };
  auto* next = window_->findChild<NextUpToolbarButton*>();
  ASSERT_NE(next, nullptr);
  auto* info = window_->findChild<QAbstractButton*>("InfoButton");
  ASSERT_NE(info, nullptr);
  const Case cases[] = {
      {"Info", [&] { return info; },
       [&]() -> QWidget* { return window_->findChild<InfoPopover*>(); }},
      {"Next Up", [&] { return next; }, [&]() -> QWidget* { return next->panel(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    events_.clear();
    c.button()->click();
    ASSERT_TRUE(pumpUntil([&] { return c.popover() != nullptr && c.popover()->isVisible(); }, 5));
    QWidget* popover = c.popover();
    pump();
    QAccessibleInterface* element = QAccessible::queryAccessibleInterface(popover);
    EXPECT_EQ(element->role(), QAccessible::Dialog);
    EXPECT_EQ(element->text(QAccessible::Name), c.name);
    ASSERT_NE(QApplication::focusWidget(), nullptr);
    EXPECT_TRUE(popover->isAncestorOf(QApplication::focusWidget()) ||
                QApplication::focusWidget() == popover)
        << QApplication::focusWidget()->metaObject()->className();
    bool announced = false;
    for (const auto& event : events_.of(QAccessible::Focus)) {
      auto* widget = qobject_cast<QWidget*>(event.object.data());
      if (widget != nullptr && (widget == popover || popover->isAncestorOf(widget)))
        announced = true;
    }
    EXPECT_TRUE(announced) << "no focus event inside the popover";

    EXPECT_TRUE(listed(popover));
    QAccessibleInterface* application = QAccessible::queryAccessibleInterface(qApp);
    EXPECT_EQ(element->parent(), application);
    EXPECT_EQ(application->child(application->indexOfChild(element)), element);
    const QString asRead = QStringLiteral("dialog ") + c.name;
    const std::optional<QStringList> shown = reader.windows();
    ASSERT_TRUE(shown.has_value());
    EXPECT_TRUE(shown->contains(asRead)) << shown->join(" | ").toStdString();

    popover->hide();
    pump();
    EXPECT_FALSE(listed(popover));
    const std::optional<QStringList> hidden = reader.windows();
    ASSERT_TRUE(hidden.has_value());
    EXPECT_FALSE(hidden->contains(asRead)) << hidden->join(" | ").toStdString();
  }
}

}  // namespace
}  // namespace kivo::test
