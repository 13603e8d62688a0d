#include <sys/inotify.h>
#include <unistd.h>

#include <QDialogButtonBox>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>
#include <QToolButton>

#include "app/notes_password.h"
#include "app/window_titles.h"
#include "commands/privacy_commands.h"
#include "common/environment_signals.h"
#include "exporting/export_model.h"
#include "foundation/app_paths.h"
#include "importui/import_model.h"
#include "mainwindow/main_window_test_support.h"
#include "privacyui/note_privacy_controller.h"

namespace kivo::test {
namespace {

namespace fs = std::filesystem;

// The entry of this title in the menu or one of its submenus; null when there is none.
QAction* menuEntry(QMenu* menu, const QString& title) {
  for (QAction* action : menu->actions()) {
    if (action->text() == title) return action;
    if (action->menu())
      if (QAction* inner = menuEntry(action->menu(), title)) return inner;
  }
  return nullptr;
}

// The alert's buttons, in no particular order.
std::set<std::string> buttonTexts(QMessageBox* box) {
  std::set<std::string> texts;
  for (QAbstractButton* button : box->findChild<QDialogButtonBox*>()->buttons())
    texts.insert(button->text().toStdString());
  return texts;
}

TEST_F(MainWindowAppTest, TheWindowOpensWithItsColumnsTheFocusedNoteAndTheKeyboardInTheList) {
  launch();
  create("# Alpha plan\nfirst steps #work/projects");
  create("# Beta notes\nsecond");
  create("# Gamma list\nthird");
  launch();

  QSplitter* splitter = window().splitter();
  ASSERT_EQ(splitter->count(), 3);
  EXPECT_EQ(splitter->widget(0), &sidebar());
  EXPECT_EQ(splitter->widget(1), &list());
  EXPECT_EQ(splitter->widget(2), &pane());
  EXPECT_EQ(sidebar().minimumWidth(), 180);
  EXPECT_EQ(sidebar().maximumWidth(), 320);
  EXPECT_EQ(list().minimumWidth(), 240);
  EXPECT_EQ(list().maximumWidth(), 440);
  EXPECT_EQ(splitter->sizes().value(0), 220);
  // The list opens at its ideal width where that leaves the editor readable, and gives way to
  // its minimum on a narrower screen (the offscreen one is 800 pixels wide).
  const int handles = 2 * splitter->handleWidth();
  const bool room = splitter->width() >= 220 + 300 + MainWindow::editorReadableWidth + handles;
  EXPECT_EQ(splitter->sizes().value(1), room ? 300 : 240) << splitter->width();

  EXPECT_EQ(model().scope(), SidebarScope::notes());
  const QStringList titles = listTitles();
  for (const char* title : {"Alpha plan", "Beta notes", "Gamma list"})
    EXPECT_TRUE(titles.contains(title)) << title << " in " << titles.join(", ").toStdString();
  EXPECT_TRUE(sidebar().rowTitles().contains("Notes"));
  EXPECT_TRUE(sidebar().rowTitles().contains("Tags"));

  // The focused note is in the editor, and the keyboard in the list.
  ASSERT_TRUE(model().focusedNoteID());
  const std::string focused = *model().focusedNoteID();
  ASSERT_NE(state().editor, nullptr);
  EXPECT_TRUE(pumpUntil(
      [&] { return state().editor->session() && state().editor->session()->noteId() == focused; }));
  EXPECT_TRUE(pane().isWebViewVisible());
  EXPECT_FALSE(pane().placeholder()->isVisibleTo(&pane()));
  EXPECT_TRUE(pumpUntil([&] { return window().pane() == Pane::noteList; }));
  EXPECT_TRUE(pumpUntil([&] { return state().bridge().isNoteListFocused(); }));
  const auto published = delegate_->scenes()->mainWindowFocusedValues();
  ASSERT_TRUE(published);
  EXPECT_EQ(published->mainWindow, &state());
  EXPECT_TRUE(published->noteListFocused);
  EXPECT_TRUE(published->hasFocusedNote);

  // Let the page paint before the picture is taken.
  pumpUntil([] { return false; }, std::chrono::milliseconds(1500));
  const QString shot = QString(KIVO_TEST_OUTPUT) + "/main_window.png";
  EXPECT_TRUE(host().grab().save(shot));
  EXPECT_TRUE(fs::exists(shot.toStdString()));
}

// The copies of `file` published since `watch` began: each write moves a temporary file of its
// own over it (the moves onto `file` itself look alike, and the kernel merges them).
int publishedCopies(int watch, const std::filesystem::path& file) {
  const std::string temporary = "." + file.filename().string() + ".tmp-";
  int copies = 0;
  alignas(inotify_event) char buffer[4096];
  for (ssize_t length; (length = ::read(watch, buffer, sizeof buffer)) > 0;) {
    for (char* at = buffer; at < buffer + length;) {
      const auto* event = reinterpret_cast<const inotify_event*>(at);
      if ((event->mask & IN_MOVED_FROM) && event->len > 0 &&
          std::string_view(event->name).starts_with(temporary))
        ++copies;
      at += sizeof(inotify_event) + event->len;
    }
  }
  return copies;
}

// Choosing a scope, which moves the focus too, writes the scope and the note, not every key each
// time: at once in the preferences, on disk a moment later (two writes at most), and a change
// made just before quitting is on disk once the application has quit.
TEST_F(MainWindowAppTest, AScopeChosenInTheSidebarWritesOnlyTheKeysThatChanged) {
  launch();
  const std::string tagged = create("# Project\n#errand");
  const std::string elsewhere = create("# Elsewhere");
  ASSERT_TRUE(pumpUntil(
      [&] { return sidebar().itemModel()->indexOf(SidebarScope::tag("errand")).isValid(); }));
  model().selectNotes({elsewhere});
  settle();
  // What the launch and that selection wrote is on disk before the watch: a busy machine would
  // otherwise publish it late, inside the watch, beside the scope's own writes.
  app().defaults().flush();
  const std::filesystem::path file = app().defaults().fileURL();
  std::filesystem::create_directories(file.parent_path());
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, file.parent_path().c_str(), IN_MOVED_FROM), 0);

  ASSERT_TRUE(sidebar().chooseScope(SidebarScope::tag("errand")));
  EXPECT_EQ(model().focusedNoteID(), tagged);
  EXPECT_EQ(app().defaults().string("MainWindow.scope"), "tag:errand");
  EXPECT_EQ(app().defaults().string("MainWindow.note"), tagged);
  app().defaults().flush();
  const int copies = publishedCopies(watch, file);
  EXPECT_GE(copies, 1);
  EXPECT_LE(copies, 2);
  EXPECT_EQ(storedDefaults().string("MainWindow.scope"), "tag:errand");
  EXPECT_EQ(storedDefaults().string("MainWindow.note"), tagged);
  ::close(watch);

  ASSERT_TRUE(sidebar().chooseScope(SidebarScope::notes()));
  quit();
  EXPECT_EQ(storedDefaults().string("MainWindow.scope"), "notes");
}

// Calls `seen` each time `target` is about to handle an event of `type`, while it lives.
class WatchedEvents : public QObject {
 public:
  WatchedEvents(QObject& target, QEvent::Type type, std::function<void()> seen)
      : target_(&target), type_(type), seen_(std::move(seen)) {
    target.installEventFilter(this);
  }
  ~WatchedEvents() override {
    if (target_) target_->removeEventFilter(this);
  }
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == target_ && event->type() == type_) seen_();
    return false;
  }

 private:
  QPointer<QObject> target_;
  QEvent::Type type_;
  std::function<void()> seen_;
};

// A change of scope reaches the screen first: the list paints the new scope's rows while the
// editor still shows the note it had, and opens the newly focused note right after.
TEST_F(MainWindowAppTest, ANewScopeIsPaintedBeforeTheEditorOpensItsFocusedNote) {
  ASSERT_NO_FATAL_FAILURE(launchInFront());
  const std::string tagged = create("# Project\n#errand");
  const std::string elsewhere = create("# Elsewhere");
  ASSERT_TRUE(pumpUntil(
      [&] { return sidebar().itemModel()->indexOf(SidebarScope::tag("errand")).isValid(); }));
  model().selectNotes({elsewhere});
  const auto editorNote = [&]() -> std::string {
    return state().editor && state().editor->session() ? state().editor->session()->noteId()
                                                       : std::string();
  };
  ASSERT_TRUE(pumpUntil([&] { return editorNote() == elsewhere; }));
  ASSERT_TRUE(pumpUntil([&] { return list().listView().viewport()->isVisible(); }));

  std::vector<std::string> editorAtPaint;
  WatchedEvents paints(*list().listView().viewport(), QEvent::Paint,
                       [&] { editorAtPaint.push_back(editorNote()); });
  ASSERT_TRUE(sidebar().chooseScope(SidebarScope::tag("errand")));
  EXPECT_EQ(model().focusedNoteID(), tagged);
  ASSERT_TRUE(pumpUntil([&] { return editorNote() == tagged; }));
  ASSERT_FALSE(editorAtPaint.empty());
  EXPECT_EQ(editorAtPaint.front(), elsewhere);
  EXPECT_EQ(state().loadedNoteID(), tagged);
}

TEST_F(MainWindowAppTest, TheTagScopeAndTheNoteAreKeptForTheNextLaunch) {
  launch();
  const std::string first = create("# Project one\n#work/projects");
  const std::string second = create("# Project two\n#work/projects");
  create("# Elsewhere");
  ASSERT_TRUE(pumpUntil([&] {
    return sidebar().itemModel()->indexOf(SidebarScope::tag("work/projects")).isValid();
  }));
  ASSERT_TRUE(sidebar().chooseScope(SidebarScope::tag("work/projects")));
  EXPECT_EQ(app().defaults().string("MainWindow.scope"), "tag:work/projects");
  ASSERT_TRUE(pumpUntil([&] { return model().isListed(second) && model().items().size() == 2; }));
  model().selectNotes({second});
  EXPECT_EQ(app().defaults().string("MainWindow.note"), second);
  EXPECT_FALSE(app().defaults().string("MainWindow.workspace"));

  launch();
  EXPECT_EQ(model().scope(), SidebarScope::tag("work/projects"));
  EXPECT_EQ(model().focusedNoteID(), second);
  EXPECT_EQ(model().selectedNoteIDs(), std::set<std::string>{second});
  EXPECT_TRUE(model().isListed(first));

  // Entering and leaving a workspace writes and removes its default.
  model().setWorkspace(Workspace("work"));
  EXPECT_EQ(app().defaults().string("MainWindow.workspace"), "work");
  EXPECT_TRUE(state().commandState().isInWorkspace);
  EXPECT_TRUE(pumpUntil([&] { return sidebar().rowTitles().value(0) == "work"; }))
      << "the workspace row stands in place of Notes";
  EXPECT_TRUE(host().grab().save(QString(KIVO_TEST_OUTPUT) + "/main_window_workspace.png"));
  // The switcher's "Notes" leaves the workspace and keeps the scope.
  std::unique_ptr<QMenu> switcher = sidebar().makeWorkspaceMenu();
  ASSERT_FALSE(switcher->actions().isEmpty());
  EXPECT_EQ(switcher->actions().front()->text(), "Notes");
  switcher->actions().front()->trigger();
  EXPECT_FALSE(model().workspace());
  EXPECT_EQ(model().scope(), SidebarScope::tag("work/projects"));
  EXPECT_FALSE(app().defaults().string("MainWindow.workspace"));

  // A workspace whose tag is gone is left at once; the scope stays.
  quit();
  storedDefaults().set("MainWindow.workspace", "gone");
  launch();
  EXPECT_TRUE(pumpUntil([&] { return !model().workspace(); }));
  EXPECT_EQ(model().scope(), SidebarScope::tag("work/projects"));

  // Texts that name no scope, or a tag that is not there as written, open All Notes.
  for (const char* text : {"tag:", "type-Idea", "tag:Work/Projects", "pinned", "nonsense"}) {
    SCOPED_TRACE(text);
    quit();
    storedDefaults().set("MainWindow.scope", text);
    launch();
    EXPECT_EQ(model().scope(), SidebarScope::notes());
  }
}

TEST_F(MainWindowAppTest, TheLayoutDefaultDecidesWhichColumnsShow) {
  launch();
  create("# One");
  struct Case {
    const char* layout;
    bool sidebarShown;
    ColumnVisibility visibility;
  };
  for (const Case& c :
       {Case{"notesAndEditor", false, ColumnVisibility::doubleColumn},
        Case{"editorOnly", true, ColumnVisibility::all}, Case{"all", true, ColumnVisibility::all},
        Case{"sideways", true, ColumnVisibility::all}}) {
    SCOPED_TRACE(c.layout);
    quit();
    storedDefaults().set("MainWindow.layout", c.layout);
    launch();
    EXPECT_EQ(state().columnVisibility(), c.visibility);
    EXPECT_EQ(sidebar().isVisible(), c.sidebarShown);
    EXPECT_TRUE(list().isVisible()) << "the note list is open in every layout at launch";
    EXPECT_GT(window().splitter()->sizes().value(1), 0);
  }

  // Showing the sidebar again while the list is shut opens both and saves "all".
  state().setLayout(MainWindowLayout::editorOnly);
  EXPECT_EQ(state().layout(), MainWindowLayout::editorOnly);
  EXPECT_EQ(app().defaults().string("MainWindow.layout"), "editorOnly");
  EXPECT_EQ(window().splitter()->sizes().value(1), 0);
  state().setLayout(MainWindowLayout::all);
  EXPECT_TRUE(sidebar().isVisible());
  EXPECT_GT(window().splitter()->sizes().value(0), 0);
  EXPECT_GT(window().splitter()->sizes().value(1), 0);
  EXPECT_EQ(app().defaults().string("MainWindow.layout"), "all");
  state().setLayout(MainWindowLayout::notesAndEditor);
  EXPECT_FALSE(sidebar().isVisible());
  EXPECT_EQ(app().defaults().string("MainWindow.layout"), "notesAndEditor");
}

TEST_F(MainWindowAppTest, TheConfirmationAlertShowsItsTextsEscapeKeepsAndConfirmingDeletes) {
  launch();
  const std::string a = create("# Old one");
  const std::string b = create("# Old two");
  environment().store().trash({a, b}, environment().now());
  ASSERT_EQ(count("SELECT COUNT(*) FROM note WHERE location='trash'"), 2);

  struct Case {
    DestructiveAction action;
    const char* title;
    const char* button;
    const char* message;
  };
  for (const Case& c :
       {Case{DestructiveAction::emptyTrash, "Empty Trash?", "Empty Trash",
             "All notes in the Trash will be deleted permanently. You can\u2019t undo this "
             "action."},
        Case{DestructiveAction::deletePermanently, "Delete Permanently?", "Delete",
             "The selected notes will be deleted permanently. You can\u2019t undo this "
             "action."}}) {
    SCOPED_TRACE(c.title);
    state().setPendingConfirmation(c.action);
    QMessageBox* alert = window().confirmationAlert();
    ASSERT_NE(alert, nullptr);
    EXPECT_TRUE(pumpUntil([&] { return alert->isVisible(); }));
    EXPECT_EQ(alert->text(), c.title);
    EXPECT_EQ(alert->informativeText(), c.message);
    EXPECT_EQ(buttonTexts(alert), (std::set<std::string>{c.button, "Cancel"}));
    EXPECT_EQ(alert->windowModality(), Qt::WindowModal);

    pressKey(alert, Qt::Key_Escape);
    EXPECT_TRUE(pumpUntil([&] { return !state().pendingConfirmation(); }));
    EXPECT_EQ(count("SELECT COUNT(*) FROM note WHERE location='trash'"), 2);
  }

  // Confirming deletes: "Delete" exactly the selected notes, "Empty Trash" the whole trash.
  const std::string kept = create("# Kept");
  const std::string c = create("# Old three");
  environment().store().trash({c}, environment().now());
  model().setScope(SidebarScope::trash());
  ASSERT_TRUE(pumpUntil([&] { return model().items().size() == 3; }));
  const auto confirm = [&](const char* button) {
    QMessageBox* alert = window().confirmationAlert();
    ASSERT_NE(alert, nullptr);
    for (QAbstractButton* each : alert->findChild<QDialogButtonBox*>()->buttons())
      if (each->text() == button) each->click();
    EXPECT_TRUE(pumpUntil([&] { return !state().pendingConfirmation(); }));
  };
  const std::int64_t all = count("SELECT COUNT(*) FROM note");
  model().selectNotes({a, c});
  std::unique_ptr<QMenu> menu(list().contextMenu({a, c}));
  ASSERT_NE(menu, nullptr);
  for (QAction* action : menu->actions())
    if (action->text() == "Delete Permanently…") action->trigger();
  EXPECT_EQ(state().pendingConfirmation(), DestructiveAction::deletePermanently);
  confirm("Delete");
  EXPECT_EQ(count("SELECT COUNT(*) FROM note WHERE id IN ('" + a + "', '" + c + "')"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM note WHERE location='trash'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM note"), all - 2);
  EXPECT_EQ(model().items().size(), 1u);

  state().setPendingConfirmation(DestructiveAction::emptyTrash);
  confirm("Empty Trash");
  EXPECT_EQ(count("SELECT COUNT(*) FROM note WHERE location='trash'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM note WHERE id = '" + kept + "'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM note"), all - 3);
  EXPECT_TRUE(model().items().empty());
}

// The list's "Open In New Window" and its primary action (a double-click) open a window for each
// listed note of theirs, in list order.
TEST_F(MainWindowAppTest, TheListOpensItsNotesInWindowsOfTheirOwn) {
  launch();
  const std::string a = create("First to open");
  const std::string b = create("Second to open");
  std::vector<std::string> opened;
  state().openNoteWindow = [&](const std::string& id) { opened.push_back(id); };
  std::vector<std::string> inListOrder;
  for (const NoteListKey& key : model().items())
    if (key.id == a || key.id == b) inListOrder.push_back(key.id);
  ASSERT_EQ(inListOrder.size(), 2u);

  std::unique_ptr<QMenu> menu(list().contextMenu({b, a, "not-listed"}));
  ASSERT_NE(menu, nullptr);
  QAction* open = nullptr;
  for (QAction* action : menu->actions())
    if (action->text() == "Open In New Window") open = action;
  ASSERT_NE(open, nullptr);
  EXPECT_TRUE(open->isEnabled());
  open->trigger();
  EXPECT_EQ(opened, inListOrder);

  opened.clear();
  auto* rows = qobject_cast<NoteListModel*>(list().listView().model());
  ASSERT_NE(rows, nullptr);
  const std::optional<int> row = rows->rowOf(a);
  ASSERT_TRUE(row.has_value());
  // A person's double-click: its first click selects the row, which refreshes the list.
  QListView& view = list().listView();
  const QPoint centre = view.visualRect(rows->index(*row, 0)).center();
  QTest::mouseClick(view.viewport(), Qt::LeftButton, Qt::NoModifier, centre);
  QTest::mouseDClick(view.viewport(), Qt::LeftButton, Qt::NoModifier, centre);
  settle();
  EXPECT_EQ(opened, std::vector<std::string>{a});
}

// A library with the notes password "pw", launched; the notes unlocked when asked.
class MainWindowPrivacyTest : public MainWindowAppTest {
 protected:
  void SetUp() override {
    {
      const AppPaths paths{library_};
      paths.createDirectories();
      AppDatabase db(paths.databaseURL());
      storeNotesPassword(db);
    }
    ASSERT_NO_FATAL_FAILURE(launch());
  }
  void unlock() {
    std::optional<std::exception_ptr> unlocked;
    environment().vault().unlock("pw", [&](std::exception_ptr error) { unlocked = error; });
    // Key derivation runs on a thread of its own.
    ASSERT_TRUE(pumpUntil([&] { return unlocked.has_value(); }));
    ASSERT_EQ(*unlocked, nullptr);
    ASSERT_NE(environment().vault().access(), nullptr);
  }
  bool isLocked(const std::string& id) {
    for (const NoteListKey& key : model().items())
      if (key.id == id) return key.isLocked;
    return false;
  }
};

// The list's Privacy ▸ "Lock Now" is there only while the notes are unlocked, locks them all at
// once, and leaves the selection as it was.
TEST_F(MainWindowPrivacyTest, TheListsLockNowLocksTheUnlockedNotesAndLeavesTheSelection) {
  const std::string a = create("# Menu note");
  const std::string b = create("# Selected note");
  model().selectNotes({b});
  const auto lockNowEnabled = [&] {
    std::unique_ptr<QMenu> menu(list().contextMenu({a}));
    QAction* lockNow = menu ? menuEntry(menu.get(), "Lock Now") : nullptr;
    EXPECT_NE(lockNow, nullptr);
    return lockNow != nullptr && lockNow->isEnabled();
  };
  EXPECT_FALSE(lockNowEnabled()) << "a password, but the notes are locked";
  ASSERT_NO_FATAL_FAILURE(unlock());
  ASSERT_TRUE(lockNowEnabled());

  std::unique_ptr<QMenu> menu(list().contextMenu({a}));
  menuEntry(menu.get(), "Lock Now")->trigger();
  EXPECT_TRUE(pumpUntil([&] { return environment().vault().access() == nullptr; }));
  EXPECT_EQ(model().selectedNoteIDs(), std::set<std::string>{b});
  EXPECT_FALSE(lockNowEnabled());
}

// A row's "Lock Note" and "Remove Lock from Note" act on that note alone through the window's
// privacy controller, as the Privacy menu's entries do.
TEST_F(MainWindowPrivacyTest, TheRowsLockActionsLockAndUnlockTheirNote) {
  const std::string a = create("# Row note");
  const std::string b = create("# Other note");
  model().selectNotes({a, b});
  ASSERT_NO_FATAL_FAILURE(unlock());

  EXPECT_TRUE(list().performRowAction(a, "Lock Note"));
  EXPECT_EQ(model().selectedNoteIDs(), std::set<std::string>{a});
  EXPECT_TRUE(pumpUntil([&] { return isLocked(a); }));
  EXPECT_FALSE(isLocked(b));
  // The list may show the lock before the controller has finished with it, and a lock command
  // does nothing while another runs.
  EXPECT_TRUE(pumpUntil([&] { return !notePrivacyController(state())->isChangingLocks(); }));
  EXPECT_TRUE(list().performRowAction(a, "Remove Lock from Note"));
  EXPECT_TRUE(pumpUntil([&] { return !isLocked(a); }));
}

// The list's "Export…" hands the window's export the menu's notes that are listed, in list
// order, and leaves the selection as it was.
TEST_F(MainWindowAppTest, TheListExportsItsListedNotesInListOrderAndLeavesTheSelection) {
  launch();
  const std::string a = create("# First to export");
  const std::string b = create("# Second to export");
  const std::string c = create("# Left out");
  model().selectNotes({c});
  QStringList inListOrder;
  for (const NoteListKey& key : model().items())
    if (key.id == a || key.id == b) inListOrder << QString::fromStdString(key.id);
  ASSERT_EQ(inListOrder.size(), 2);
  std::vector<std::string> panels;
  state().exporter().setPanel([&](const std::string& title, const ExportSettings&,
                                  ExportModel::Choose,
                                  std::function<void()>) { panels.push_back(title); });
  std::vector<QStringList> requested;
  QObject::connect(&list(), &NoteListView::exportRequested, &list(),
                   [&](const QStringList& ids) { requested.push_back(ids); });

  std::unique_ptr<QMenu> menu(list().contextMenu({b, a, "not-listed"}));
  ASSERT_NE(menu, nullptr);
  QAction* exportItem = menuEntry(menu.get(), "Export…");
  ASSERT_NE(exportItem, nullptr);
  ASSERT_TRUE(exportItem->isEnabled());
  exportItem->trigger();
  EXPECT_EQ(requested, std::vector<QStringList>{inListOrder});
  EXPECT_EQ(panels, std::vector<std::string>{"Export 2 Notes"});
  EXPECT_EQ(model().selectedNoteIDs(), std::set<std::string>{c});
}

// The list's "Export…" and the tag menu's "Export Notes…" start the window's export, and are
// disabled while an import, an export or a library-wide operation keeps the window busy.
TEST_F(MainWindowAppTest, TheListAndTheTagMenuExportUnlessTheWindowIsBusy) {
  launch();
  const std::string a = create("# Tagged\n#work");
  const auto tagNode = [&]() -> std::optional<TagNode> {
    for (const TagNode& node : model().tagTree())
      if (node.path == "work") return node;
    return std::nullopt;
  };
  ASSERT_TRUE(pumpUntil([&] { return tagNode().has_value(); }));
  const TagNode work = *tagNode();
  std::vector<std::string> panels;
  std::function<void()> closePanel;
  state().exporter().setPanel([&](const std::string& title, const ExportSettings&,
                                  ExportModel::Choose, std::function<void()> cancel) {
    panels.push_back(title);
    closePanel = std::move(cancel);
  });
  const auto enabled = [&] {
    std::unique_ptr<QMenu> listMenu(list().contextMenu({a}));
    std::unique_ptr<QMenu> tagMenu = sidebar().makeTagMenu(work);
    QAction* fromList = menuEntry(listMenu.get(), "Export…");
    QAction* fromTag = menuEntry(tagMenu.get(), "Export Notes…");
    EXPECT_TRUE(fromList && fromTag);
    if (!fromList || !fromTag) return std::pair{false, false};
    return std::pair{fromList->isEnabled(), fromTag->isEnabled()};
  };
  ASSERT_EQ(enabled(), std::pair(true, true));
  {
    std::unique_ptr<QMenu> tagMenu = sidebar().makeTagMenu(work);
    menuEntry(tagMenu.get(), "Export Notes…")->trigger();
  }
  EXPECT_EQ(panels, std::vector<std::string>{"Export #work"});
  ASSERT_TRUE(closePanel);
  closePanel();

  struct Busy {
    const char* what;
    std::function<void()> begin, end;
  };
  const std::vector<Busy> cases{
      {"the export's folder panel is open", [&] { state().exporter().exportNotes({a}); },
       [&] { closePanel(); }},
      {"an import runs", [&] { state().importer()->setPhase(ImportPhase::running(0, 3, false)); },
       [&] { state().importer()->setPhase(ImportPhase::idle()); }},
      {"a library-wide operation", [&] { environment().operations().begin(); },
       [&] { environment().operations().end(); }},
  };
  for (const Busy& busy : cases) {
    SCOPED_TRACE(busy.what);
    busy.begin();
    EXPECT_EQ(enabled(), std::pair(false, false));
    busy.end();
    EXPECT_EQ(enabled(), std::pair(true, true));
  }
}

TEST_F(MainWindowAppTest, DeleteKeysInTheListTrashTheSelectionOnceAndNothingInTheTrash) {
  launch();
  const std::string a = create("# One");
  const std::string b = create("# Two");
  const std::string c = create("# Three");
  const std::string d = create("# Four");
  window().setPane(Pane::noteList);
  ASSERT_TRUE(pumpUntil([&] { return state().bridge().isNoteListFocused(); }));
  const auto key = [&](int code, Qt::KeyboardModifiers modifiers, bool repeat = false) {
    QKeyEvent press(QEvent::KeyPress, code, modifiers, QString(), repeat);
    QApplication::sendEvent(&list().listView(), &press);
    settle();
  };
  const auto location = [&](const std::string& id) {
    return *scalar<std::string>(environment().database(),
                                "SELECT location FROM note WHERE id = ?", id);
  };
  const auto trashed = [&] { return count("SELECT COUNT(*) FROM note WHERE location='trash'"); };

  model().selectNotes({a});
  for (const auto& [code, modifiers] :
       std::vector<std::pair<int, Qt::KeyboardModifiers>>{{Qt::Key_Backspace, Qt::ShiftModifier},
                                                          {Qt::Key_Backspace, Qt::AltModifier},
                                                          {Qt::Key_Backspace, Qt::MetaModifier},
                                                          {Qt::Key_Delete, Qt::ControlModifier},
                                                          {Qt::Key_Delete, Qt::ShiftModifier}}) {
    key(code, modifiers);
    EXPECT_EQ(trashed(), 0) << code << " with " << modifiers.toInt();
  }
  key(Qt::Key_Backspace, Qt::NoModifier);
  EXPECT_EQ(location(a), "trash");

  // Held down: the first press acts, the repeats only are consumed.
  model().selectNotes({b});
  key(Qt::Key_Backspace, Qt::NoModifier);
  for (int i = 0; i < 3; ++i) key(Qt::Key_Backspace, Qt::NoModifier, true);
  EXPECT_EQ(location(b), "trash");
  EXPECT_EQ(trashed(), 2);

  model().selectNotes({c});
  key(Qt::Key_Backspace, Qt::ControlModifier);
  EXPECT_EQ(location(c), "trash");
  model().selectNotes({d});
  key(Qt::Key_Delete, Qt::NoModifier);
  EXPECT_EQ(location(d), "trash");

  // With the keyboard elsewhere the key is the other widget's.
  const std::string e = create("# Five");
  model().selectNotes({e});
  list().searchField().setFocus();
  ASSERT_TRUE(pumpUntil([&] { return !state().bridge().isNoteListFocused(); }));
  QKeyEvent press(QEvent::KeyPress, Qt::Key_Backspace, Qt::NoModifier);
  QApplication::sendEvent(&list().searchField(), &press);
  settle();
  EXPECT_EQ(location(e), "notes");

  model().setScope(SidebarScope::trash());
  ASSERT_TRUE(pumpUntil([&] { return model().items().size() == 4; }));
  window().setPane(Pane::noteList);
  ASSERT_TRUE(pumpUntil([&] { return state().bridge().isNoteListFocused(); }));
  model().selectNotes({a});
  key(Qt::Key_Backspace, Qt::NoModifier);
  key(Qt::Key_Delete, Qt::NoModifier);
  EXPECT_EQ(count("SELECT COUNT(*) FROM note WHERE id = '" + a + "'"), 1);
  EXPECT_EQ(location(a), "trash");
}

TEST_F(MainWindowAppTest,
       SearchMovesDownIntoTheListAndARecoveredNoteIsRevealedOnlyByItsOwnLibrary) {
  launch();
  const std::string alpha = create("# Alpha one\nalpha words");
  create("# Alpha two\nmore alpha");
  const std::string other = create("# Unrelated\nnothing");

  NoteSearchField& field = list().searchField();
  field.setFocus();
  field.setText("alpha");
  ASSERT_TRUE(pumpUntil([&] { return model().items().size() == 2; }));
  QStringList titles = listTitles();
  titles.sort();
  EXPECT_EQ(titles.join("|").toStdString(), "Alpha one|Alpha two");
  pressKey(&field, Qt::Key_Down);
  EXPECT_TRUE(pumpUntil([&] { return window().pane() == Pane::noteList; }));

  field.setText("zzzz-nothing-matches");
  ASSERT_TRUE(pumpUntil([&] { return model().items().empty(); }));
  EXPECT_TRUE(pumpUntil([&] { return list().emptyStateTitle() == "No Results"; }));
  EXPECT_EQ(list().emptyStateDescription(), "Notes");
  field.setText("");
  ASSERT_TRUE(pumpUntil([&] { return model().items().size() == 3; }));

  // Another library's notice changes nothing here; this library's shows the note.
  model().selectNotes({alpha});
  AppEnvironment* elsewhere = reinterpret_cast<AppEnvironment*>(&field);
  emit EnvironmentSignals::shared().revealRecoveredNote(
      elsewhere, QVariantMap{{"noteID", QString::fromStdString(other)}});
  EXPECT_EQ(model().focusedNoteID(), alpha);
  emit EnvironmentSignals::shared().revealRecoveredNote(&environment(),
                                                        QVariantMap{{"noteID", 42}});
  EXPECT_EQ(model().focusedNoteID(), alpha);
  EnvironmentSignals::shared().postRevealRecoveredNote(environment(), other);
  EXPECT_TRUE(pumpUntil([&] { return model().focusedNoteID() == other; }));
}

// The note in the list view's top row, as a person sees it once the view has settled.
std::string topShownID(NoteListView& list) {
  settle();
  const QModelIndex top = list.listView().indexAt(QPoint(1, 1));
  return top.isValid() ? list.rowsModel().noteId(top.row()) : std::string();
}

TEST_F(MainWindowAppTest, ANewNoteShowsAtTheTopOfTheListWhetherMadeHereOrByAnotherProcess) {
  launch();
  std::string edited;
  for (int i = 0; i < 20; ++i) edited = create("# Note " + std::to_string(i));
  model().selectNotes({edited});
  QScrollBar& bar = *list().listView().verticalScrollBar();
  ASSERT_EQ(topShownID(list()), edited);
  ASSERT_GT(bar.maximum(), 0) << "more rows than the list can show at once";

  // New Note at the top of the list: the note is the first row in view.
  state().createNote();
  ASSERT_TRUE(model().focusedNoteID());
  const std::string made = *model().focusedNoteID();
  ASSERT_NE(made, edited);
  EXPECT_EQ(list().rowsModel().noteId(0), made);
  EXPECT_EQ(topShownID(list()), made);
  EXPECT_EQ(bar.value(), bar.minimum());

  // Another process writes through its own connection and tells this one.
  AppDatabase elsewhere = AppDatabase::openExisting(environment().paths().databaseURL());
  const NoteStore tool(elsewhere,
                       std::make_shared<ChangeNotifier>(
                           environment().notifier().channel(),
                           environment().notifier().channelFile().parent_path()),
                       environment().paths());
  const std::string fromTool = tool.createNote("# From the tool\nbody", environment().now()).id;
  ASSERT_TRUE(pumpUntil([&] { return list().rowsModel().noteId(0) == fromTool; }));
  EXPECT_EQ(topShownID(list()), fromTool);
  EXPECT_EQ(listTitles().value(0).toStdString(), "From the tool");

  // Scrolled down, New Note still brings the new note into view.
  bar.setValue(bar.maximum());
  ASSERT_NE(topShownID(list()), fromTool);
  state().createNote();
  ASSERT_TRUE(model().focusedNoteID());
  const std::string second = *model().focusedNoteID();
  ASSERT_NE(second, made);
  EXPECT_EQ(topShownID(list()), second);
}

}  // namespace
}  // namespace kivo::test

namespace kivo::test {
namespace {

TEST_F(MainWindowAppTest, TheToolbarMakesANoteAndTheWindowIsTitledByItsScope) {
  ASSERT_NO_FATAL_FAILURE(launchInFront());
  auto* button = window().findChild<QToolButton*>("NewNoteButton");
  ASSERT_NE(button, nullptr) << "the toolbar has no New Note button";
  EXPECT_TRUE(button->isVisibleTo(&host()));
  EXPECT_EQ(button->text(), "New Note");
  EXPECT_EQ(button->toolTip(), "New Note (Ctrl+N)");
  EXPECT_FALSE(button->icon().isNull());
  EXPECT_TRUE(host().grab().save(QString(KIVO_TEST_OUTPUT) + "/main_window_toolbar.png"));

  const std::int64_t before = count("SELECT count(*) FROM note");
  button->click();
  ASSERT_TRUE(pumpUntil([&] { return count("SELECT count(*) FROM note") == before + 1; }));
  const std::string made = *scalar<std::string>(environment().database(),
                                                "SELECT id FROM note ORDER BY createdAt DESC, "
                                                "id DESC LIMIT 1");
  EXPECT_TRUE(pumpUntil([&] { return model().focusedNoteID() == made; }));
  EXPECT_EQ(state().createNoteRequests(), 1);

  // The window takes the title of the scope it shows, and follows it.
  EXPECT_EQ(host().windowTitle(), shownTitle("Notes"));
  create("# Plan\n#work/projects");
  ASSERT_TRUE(pumpUntil([&] {
    return sidebar().itemModel()->indexOf(SidebarScope::tag("work/projects")).isValid();
  }));
  ASSERT_TRUE(sidebar().chooseScope(SidebarScope::tag("work/projects")));
  EXPECT_EQ(host().windowTitle(), shownTitle("work/projects"));
  model().setScope(SidebarScope::trash());
  EXPECT_EQ(host().windowTitle(), shownTitle("Trash"));
}

}  // namespace
}  // namespace kivo::test
