#include "notelist/note_list_view.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QDir>
#include <QKeyEvent>
#include <QLabel>
#include <QListView>
#include <QMenu>
#include <QMimeData>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QToolButton>
#include <QVBoxLayout>
#include <chrono>
#include <fstream>
#include <thread>

#include "app/app_test_support.h"
#include "app/pictured_rows.h"
#include "app/qt_test_application.h"
#include "library/library_model.h"
#include "notelist/banner_bar.h"
#include "notelist/note_list_model.h"
#include "notelist/note_list_texts.h"
#include "notelist/note_row_delegate.h"
#include "notelist/note_search_field.h"
#include "notelist/thumbnail_loader.h"
#include "test_support/waiting_executor.h"

namespace kivo::test {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

class InlineWorker final : public BackgroundWorker {
 public:
  void run(std::function<void()> task) override { task(); }
};

// A small library, its window's library model and the note list over it, offscreen.
class NoteListViewTest : public EnvironmentTest {
 protected:
  ~NoteListViewTest() override {
    delete window_;
    model_.reset();
    environment_.reset();
  }
  AppEnvironment& open() {
    if (environment_) return *environment_;
    AppEnvironment::Inputs in = inputs();
    in.main = &waiting_;
    in.notifierFolder.reset();
    environment_ = std::make_unique<AppEnvironment>(std::move(in));
    return *environment_;
  }
  std::string create(const std::string& text) {
    open();
    clock_.advance(1s);
    return environment_->store().createNote(text, clock_.now()).id;
  }
  NoteListView& view() {
    if (window_) return *view_;
    open();
    LibraryModel::Inputs in;
    in.main = &waiting_;
    in.worker = &worker_;
    in.calendar = SearchCalendar{"UTC"};
    in.now = [this] { return clock_.now(); };
    in.scheduler = std::make_shared<TaskDebounceScheduler>(clock_, waiting_);
    model_ = std::make_unique<LibraryModel>(*environment_, std::move(in));
    model_->ensureSelection();  // as the window does at launch
    window_ = new QWidget;
    auto* layout = new QVBoxLayout(window_);
    layout->setContentsMargins(0, 0, 0, 0);
    view_ = new NoteListView(*model_, window_);
    layout->addWidget(view_);
    window_->resize(320, 560);
    window_->show();
    settle();
    return *view_;
  }
  LibraryModel& model() {
    view();
    return *model_;
  }
  void settle() {
    for (int i = 0; i < 4; ++i) {
      waiting_.runAfter(0);
      QCoreApplication::processEvents();
    }
  }
  // Whether `check` holds now, without failing the test when it does not.
  static bool passes(const std::function<void()>& check) {
    ::testing::TestPartResultArray results;
    {
      ::testing::ScopedFakeTestPartResultReporter quiet(
          ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
      check();
    }
    return results.size() == 0;
  }
  bool pumpUntil(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      settle();
      if (done()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  void search(const std::string& query) {
    view().searchField().setText(QString::fromStdString(query));
    clock_.advance(NoteSearch::debounce);
    settle();
  }
  Strings titles() {
    NoteListModel& rows = view().rowsModel();
    rows.fetchRequestedPages();
    Strings out;
    for (int i = 0; i < rows.rowCount(); ++i) {
      rows.data(rows.index(i), Qt::DisplayRole);
      rows.fetchRequestedPages();
      out.push_back(rows.data(rows.index(i), Qt::DisplayRole).toString().toStdString());
    }
    return out;
  }
  std::string excerpt(int row) {
    NoteListModel& rows = view().rowsModel();
    rows.data(rows.index(row), Qt::AccessibleDescriptionRole);
    rows.fetchRequestedPages();
    return rows.data(rows.index(row), Qt::AccessibleDescriptionRole).toString().toStdString();
  }
  void setFirstImage(const std::string& id, const std::string& name) {
    environment_->database().write([&](Connection& c) {
      return c.execute("UPDATE note_stats SET firstImage = ? WHERE noteId = ?", name, id);
    });
  }
  static void press(QWidget& widget, int key) {
    QKeyEvent down(QEvent::KeyPress, key, Qt::NoModifier);
    QApplication::sendEvent(&widget, &down);
  }
  void screenshot(const std::string& name) {
    QCoreApplication::processEvents();
    QDir().mkpath(KIVO_SCREENSHOTS);
    const QString path = QString(KIVO_SCREENSHOTS) + "/" + QString::fromStdString(name) + ".png";
    ASSERT_TRUE(window_->grab().save(path));
  }

  QtApplication qt_;
  WaitingExecutor waiting_;
  InlineWorker worker_;
  std::unique_ptr<LibraryModel> model_;
  QWidget* window_ = nullptr;
  NoteListView* view_ = nullptr;
};

TEST_F(NoteListViewTest, RowsShowTitlesExcerptsAndUntitledInListOrder) {
  create("# Alpha plans\nThe alpha launch needs a date.");
  create("# Beta\nSecond note body");
  create("no heading here\nmore");
  create("");
  const std::string idea = create("# Pinned idea\nAn idea worth keeping #idea");
  environment_->store().setPinned({idea}, true);
  NoteListView& list = view();
  EXPECT_EQ(titles(),
            (Strings{"Pinned idea", "Untitled", "no heading here", "Beta", "Alpha plans"}));
  const NoteListItem pinned = *list.rowsModel().item(0);
  EXPECT_TRUE(pinned.isPinned);
  EXPECT_EQ(pinned.noteType, NoteType::idea);
  EXPECT_EQ(excerpt(3), "Second note body");
  ASSERT_TRUE(model().focusedNoteID());
  EXPECT_EQ(*model().focusedNoteID(), model().items()[0].id);
  EXPECT_TRUE(list.listView().selectionModel()->isRowSelected(0, {}));
  screenshot("note-list-rows");
  list.focusList();
  settle();
  EXPECT_TRUE(list.listView().hasFocus());
  screenshot("note-list-rows-focused");
}

// A locked note shows neither its excerpt nor a thumbnail, and says nothing of its text.
TEST_F(NoteListViewTest, ALockedRowKeepsItsTextToItself) {
  const std::string id = create("# Secret\nthe hidden excerpt");
  environment_->database().write(
      [&](Connection& c) { return c.execute("UPDATE note SET isLocked = 1 WHERE id = ?", id); });
  setFirstImage(id, "pic.png");
  NoteListView& list = view();
  NoteListModel& rows = list.rowsModel();
  ASSERT_EQ(rows.rowCount(), 1);
  EXPECT_EQ(excerpt(0), "");
  EXPECT_EQ(rows.data(rows.index(0), NoteListModel::actionNamesRole).toStringList().last(),
            "Remove Lock from Note");
  list.listView().viewport()->repaint();
  settle();
  EXPECT_EQ(list.findChild<ThumbnailLoader*>()->loadsStarted(), 0);
  screenshot("note-list-locked");
}

TEST_F(NoteListViewTest, SearchMarksTermsAndDownMovesIntoTheList) {
  create("# Alpha plans\nThe alpha launch needs a date.");
  create("# Beta\nnothing to see");
  create("# Café and tea\nalphabet soup");
  NoteListView& list = view();
  search("alpha");
  ASSERT_TRUE(pumpUntil([&] { return model().items().size() == 2; }));
  const Strings found = titles();
  EXPECT_EQ(found.size(), 2u);
  EXPECT_TRUE(std::find(found.begin(), found.end(), "Alpha plans") != found.end());
  EXPECT_EQ(model().search().terms(), (Strings{"alpha"}));

  const auto marks = searchMarks(model().search().terms(), "The alpha launch", Qt::yellow);
  ASSERT_EQ(marks.size(), 1);
  EXPECT_EQ(marks[0].start, 4);
  EXPECT_EQ(marks[0].length, 5);
  EXPECT_EQ(marks[0].format.background().color(), QColor(Qt::yellow));
  const auto underlined = searchMarks({"cafe", "Tea"}, "Café and tea", QColor());
  ASSERT_EQ(underlined.size(), 2) << "case and accents ignored";
  EXPECT_EQ(underlined[0].start, 0);
  EXPECT_EQ(underlined[0].length, 4);
  EXPECT_TRUE(underlined[1].format.fontUnderline());
  EXPECT_EQ(searchMarks({"tea", "ea"}, "tea", QColor()).size(), 1) << "overlaps merged";
  screenshot("note-list-search-alpha");

  list.searchField().setFocus();
  model().setSelectedNoteIDs({});
  press(list.searchField(), Qt::Key_Down);
  settle();
  EXPECT_TRUE(list.listView().hasFocus());
  EXPECT_EQ(model().selectedNoteIDs(), (std::set<std::string>{model().items()[0].id}));

  search("zzzzqx");
  ASSERT_TRUE(pumpUntil([&] { return model().items().empty(); }));
  EXPECT_EQ(list.emptyStateTitle(), "No Results");
  EXPECT_EQ(list.emptyStateDescription(), "Notes");
  screenshot("note-list-no-results");
}

TEST_F(NoteListViewTest, EmptyScopesAndTheSortInboxButton) {
  create("# Plain\nbody");
  create("# An idea\n#idea");
  NoteListView& list = view();
  EXPECT_EQ(list.emptyStateTitle(), "");
  EXPECT_TRUE(list.sortInboxButton().isHidden()) << "never outside the Inbox";

  model().setScope(SidebarScope::inbox());
  ASSERT_TRUE(pumpUntil([&] { return model().items().size() == 1; }));
  EXPECT_FALSE(list.sortInboxButton().isHidden());
  EXPECT_EQ(list.sortInboxButton().text(), "Sort Inbox");
  EXPECT_EQ(list.sortInboxButton().toolTip(), "Go through the Inbox one note at a time");
  QSignalSpy sort(&list, &NoteListView::sortInboxRequested);
  list.sortInboxButton().click();
  EXPECT_EQ(sort.count(), 1);

  model().setScope(SidebarScope::trash());
  ASSERT_TRUE(pumpUntil([&] { return model().items().empty(); }));
  EXPECT_TRUE(list.sortInboxButton().isHidden());
  EXPECT_EQ(list.emptyStateTitle(), "No Notes");
  EXPECT_EQ(list.emptyStateDescription(), "Trash");
  screenshot("note-list-no-notes");
}

TEST_F(NoteListViewTest, KeysHandTheKeyboardToEditorAndSidebar) {
  create("# One");
  NoteListView& list = view();
  QSignalSpy editor(&list, &NoteListView::focusEditorRequested);
  QSignalSpy sidebar(&list, &NoteListView::focusSidebarRequested);
  list.focusList();
  for (const int key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Right}) press(list.listView(), key);
  EXPECT_EQ(editor.count(), 3);
  for (const int key : {Qt::Key_Left, Qt::Key_Escape}) press(list.listView(), key);
  EXPECT_EQ(sidebar.count(), 2);

  model().setFocusedNoteID(std::nullopt);
  press(list.listView(), Qt::Key_Return);
  EXPECT_EQ(editor.count(), 3) << "no focused note: consumed, nothing happens";
}

TEST_F(NoteListViewTest, SearchFieldEscapeClearsThenLeaves) {
  create("# One");
  NoteListView& list = view();
  NoteSearchField& field = list.searchField();
  QSignalSpy down(&field, &NoteSearchField::moveDownRequested);
  QSignalSpy leave(&field, &NoteSearchField::leaveRequested);
  EXPECT_EQ(field.placeholderText(), "Search Notes");
  field.setFocus();
  field.setText("  ");
  EXPECT_EQ(model().search().query(), "  ");
  press(field, Qt::Key_Escape);
  EXPECT_EQ(field.text(), "");
  EXPECT_EQ(model().search().query(), "");
  EXPECT_EQ(leave.count(), 0);
  press(field, Qt::Key_Escape);
  EXPECT_EQ(leave.count(), 1);
  settle();
  EXPECT_TRUE(list.listView().hasFocus()) << "leaving hands the keyboard to the list";
  press(field, Qt::Key_Down);
  EXPECT_EQ(down.count(), 1);

  model().search().setQuery("from the model");
  EXPECT_EQ(field.text(), "from the model");
  model().search().setQuery("");
  EXPECT_EQ(field.text(), "");

  field.clearFocus();
  field.requestFocus();
  field.requestFocus();
  settle();
  EXPECT_TRUE(field.hasFocus());
  EXPECT_EQ(field.focusRequest(), 2);
}

TEST_F(NoteListViewTest, ThumbnailsComeOnlyFromTheNotesOwnFolder) {
  const std::string good = create("# Picture");
  const std::string bad = create("# Escape");
  const std::string linked = create("# Linked");
  QImage image(300, 150, QImage::Format_RGB32);
  image.fill(Qt::darkCyan);
  const auto attachments = paths_.attachmentsURL();
  for (const std::string& id : {good, bad, linked})
    std::filesystem::create_directories(attachments / id);
  ASSERT_TRUE(image.save(QString::fromStdString((attachments / good / "pic.png").string())));
  // What "../../x.png" from the note's folder would reach, and a link to it.
  ASSERT_TRUE(image.save(QString::fromStdString((paths_.root / "x.png").string())));
  std::filesystem::create_symlink(paths_.root / "x.png", attachments / linked / "x.png");
  setFirstImage(good, "pic.png");
  setFirstImage(bad, "../../x.png");
  setFirstImage(linked, "x.png");

  NoteListView& list = view();
  titles();
  list.listView().viewport()->repaint();
  auto* loader = list.findChild<ThumbnailLoader*>();
  ASSERT_TRUE(loader);
  loader->waitForDone();
  settle();
  EXPECT_EQ(loader->loadsStarted(), 2) << "the escaping name is never even tried";
  const auto shown = loader->thumbnail(QString::fromStdString(good), "pic.png");
  ASSERT_TRUE(shown && !shown->isNull());
  EXPECT_EQ(shown->width(), ThumbnailLoader::maxPixelSize);
  EXPECT_EQ(shown->height(), ThumbnailLoader::maxPixelSize / 2);
  const auto refused = loader->thumbnail(QString::fromStdString(linked), "x.png");
  ASSERT_TRUE(refused);
  EXPECT_TRUE(refused->isNull()) << "a symbolic link out of the folder is not followed";
  EXPECT_TRUE(ThumbnailLoader::load(paths_.root, bad, "../../x.png").isNull());
  EXPECT_TRUE(ThumbnailLoader::load(paths_.root, "..", "x.png").isNull());
  screenshot("note-list-thumbnail");
}

TEST_F(NoteListViewTest, DragCarriesTheSelectedListedNotesInListOrder) {
  const std::string a = create("# A");
  const std::string b = create("# B");
  const std::string c = create("# C");
  NoteListView& list = view();
  model().selectNotes({a, c});
  NoteListModel& rows = list.rowsModel();
  EXPECT_EQ(rows.dragNoteIDs(a), (Strings{c, a})) << "list order: newest first";
  EXPECT_EQ(rows.dragNoteIDs(b), (Strings{b})) << "an unselected row drags alone";
  EXPECT_EQ(model().selectedNoteIDs(), (std::set<std::string>{a, c}));
  std::unique_ptr<QMimeData> mime(rows.mimeData({rows.index(*rows.rowOf(c))}));
  ASSERT_TRUE(mime);
  EXPECT_EQ(mime->formats(), QStringList{"com.saltfernstudio.kivonotes.note-ids"});
  EXPECT_EQ(mime->data("com.saltfernstudio.kivonotes.note-ids").toStdString(),
            R"({"noteIDs":[")" + c + R"(",")" + a + R"("]})");
  EXPECT_FALSE(mime->hasText()) << "no other representation";
}

TEST_F(NoteListViewTest, ContextMenuEntriesFollowScopeAndSelection) {
  const std::string a = create("# A\n#work");
  const std::string b = create("# B\n#work");
  NoteListView& list = view();
  const auto entries = [&](const std::set<std::string>& ids) {
    std::unique_ptr<QMenu> menu(list.contextMenu(ids));
    Strings out;
    if (!menu) return out;
    for (QAction* action : menu->actions())
      out.push_back(action->isSeparator() ? "-" : action->text().toStdString());
    return out;
  };
  EXPECT_TRUE(entries({}).empty());
  EXPECT_EQ(entries({a, b}),
            (Strings{"Open In New Window", "-", "Pin", "Archive", "Move to Trash", "-", "Duplicate",
                     "-", "Privacy", "-", "Copy As", "Export…"}));
  model().setScope(SidebarScope::tag("work"));
  ASSERT_TRUE(pumpUntil([&] { return model().items().size() == 2; }));
  EXPECT_EQ(entries({a}).back(), "Remove Tag “work”");
  std::unique_ptr<QMenu> menu(list.contextMenu({a}));
  menu->popup(list.mapToGlobal(QPoint(40, 80)));
  QCoreApplication::processEvents();
  QDir().mkpath(KIVO_SCREENSHOTS);
  EXPECT_TRUE(menu->grab().save(QString(KIVO_SCREENSHOTS) + "/note-list-row-menu-tag.png"));
  menu->hide();
  for (QAction* action : menu->actions()) {
    if (action->text() == "Pin" || action->text() == "Move to Trash") {
      EXPECT_TRUE(action->isEnabled()) << action->text().toStdString();
    }
  }
}

// The row menu's operations, one step after another on a three-note library: what the library
// holds afterwards and what the list shows.
TEST_F(NoteListViewTest, ContextMenuOperationsChangeTheLibraryAndTheList) {
  const std::string a = create("# A\n#work");
  const std::string b = create("# B\n#work");
  const std::string c = create("# C");
  NoteListView& list = view();
  const auto value = [&](const std::string& column, const std::string& id) {
    return *scalar<std::string>(environment_->database(),
                                ("SELECT COALESCE(CAST(" + column + " AS TEXT), '') FROM note WHERE id = ?").c_str(),
                                id);
  };
  const auto tagPins = [&](const std::string& id) {
    return *scalar<std::int64_t>(environment_->database(),
                                 "SELECT COUNT(*) FROM note_pin WHERE noteId = ?", id);
  };
  const auto listed = [&] {
    std::set<std::string> ids;
    for (const NoteListKey& key : model().items()) ids.insert(key.id);
    return ids;
  };
  struct Step {
    SidebarScope scope;
    std::set<std::string> menuSet;
    const char* entry;
    std::function<void()> check;
  };
  const std::vector<Step> steps{
      {SidebarScope::notes(), {a}, "Pin",
       [&] {
         EXPECT_EQ(value("isPinnedGlobal", a), "1");
         EXPECT_EQ(tagPins(a), 0);
       }},
      // A selection with one unpinned note is pinned as a whole.
      {SidebarScope::notes(), {a, b}, "Pin",
       [&] {
         EXPECT_EQ(value("isPinnedGlobal", a), "1");
         EXPECT_EQ(value("isPinnedGlobal", b), "1");
       }},
      {SidebarScope::notes(), {a, b}, "Unpin",
       [&] {
         EXPECT_EQ(value("isPinnedGlobal", a), "0");
         EXPECT_EQ(value("isPinnedGlobal", b), "0");
       }},
      // In a tag's scope the pin is the tag's own.
      {SidebarScope::tag("work"), {a}, "Pin",
       [&] {
         EXPECT_EQ(tagPins(a), 1);
         EXPECT_EQ(value("isPinnedGlobal", a), "0");
       }},
      {SidebarScope::notes(), {a, b}, "Archive",
       [&] {
         EXPECT_EQ(value("location", a), "archive");
         EXPECT_EQ(value("location", b), "archive");
         EXPECT_EQ(listed(), (std::set<std::string>{c}));
       }},
      {SidebarScope::archive(), {a}, "Move to Trash",
       [&] {
         EXPECT_EQ(value("location", a), "trash");
         EXPECT_EQ(listed(), (std::set<std::string>{b}));
       }},
      {SidebarScope::archive(), {b}, "Restore",
       [&] {
         EXPECT_EQ(value("location", b), "notes");
         EXPECT_EQ(value("archivedAt", b), "");
         EXPECT_TRUE(listed().empty());
       }},
      {SidebarScope::trash(), {a}, "Restore",
       [&] {
         EXPECT_EQ(value("location", a), "notes");
         EXPECT_EQ(value("trashedAt", a), "");
       }},
      {SidebarScope::tag("work"), {b}, "Remove Tag “work”",
       [&] {
         EXPECT_EQ(environment_->store().note(b)->text.find("#work"), std::string::npos);
         EXPECT_EQ(listed(), (std::set<std::string>{a}));
       }},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.entry);
    model().setScope(step.scope);
    settle();
    std::unique_ptr<QMenu> menu(list.contextMenu(step.menuSet));
    ASSERT_NE(menu, nullptr);
    QAction* chosen = nullptr;
    for (QAction* action : menu->actions())
      if (action->text() == QString::fromUtf8(step.entry)) chosen = action;
    ASSERT_NE(chosen, nullptr);
    ASSERT_TRUE(chosen->isEnabled());
    chosen->trigger();
    // The write and the list's refresh come back from the pool, which a loaded machine may not
    // have run within a few event rounds.
    pumpUntil([&] { return passes(step.check); });
    step.check();
  }
}

TEST_F(NoteListViewTest, DuplicateSelectsTheCopiesAndFocusesTheFirstListedOnesCopy) {
  const std::string a = create("# A\nfirst");
  const std::string b = create("# B\nsecond");
  create("# C\nthird");
  NoteListView& list = view();
  const auto live = [&] {
    return *scalar<std::int64_t>(environment_->database(),
                                 "SELECT COUNT(*) FROM note WHERE deletedAt IS NULL");
  };
  const std::int64_t before = live();
  std::unique_ptr<QMenu> menu(list.contextMenu({a, b}));
  for (QAction* action : menu->actions())
    if (action->text() == "Duplicate") action->trigger();
  // The copies reach the list when the library's change comes back from its own thread.
  const auto copiesListed = [&] {
    if (model().selectedNoteIDs().size() != 2u) return false;
    for (const std::string& id : model().selectedNoteIDs())
      if (!model().isListed(id)) return false;
    return true;
  };
  ASSERT_TRUE(pumpUntil(copiesListed));
  EXPECT_EQ(live(), before + 2);
  ASSERT_EQ(model().selectedNoteIDs().size(), 2u);
  EXPECT_FALSE(model().selectedNoteIDs().contains(a));
  EXPECT_FALSE(model().selectedNoteIDs().contains(b));
  ASSERT_TRUE(model().focusedNoteID());
  // The list shows B above A (newest first): B's copy is the first one made.
  EXPECT_EQ(environment_->store().note(*model().focusedNoteID())->text, "# B\nsecond");
  for (const std::string& id : model().selectedNoteIDs()) EXPECT_TRUE(model().isListed(id));
}

// The focus leaves a note that left the list for the one below it, or the one above when it was
// the last; a failed operation shows its banner and keeps the note.
TEST_F(NoteListViewTest, TheFocusMovesToTheFollowingNoteAndAFailureShowsItsBanner) {
  const std::string a = create("# A");
  const std::string b = create("# B");
  const std::string c = create("# C");
  view();
  ASSERT_EQ(model().items().front().id, c);  // newest first: C, B, A
  model().selectNotes({b});
  model().archiveSelected("archive");
  EXPECT_EQ(model().focusedNoteID(), a);
  EXPECT_EQ(model().selectedNoteIDs(), (std::set<std::string>{a}));
  model().trashSelected("trash");  // A was last: the one above
  EXPECT_EQ(model().focusedNoteID(), c);
  EXPECT_EQ(model().selectedNoteIDs(), (std::set<std::string>{c}));

  // Deleted behind the model's back: the pin cannot find it.
  environment_->store().deletePermanently({c});
  model().selectNotes({c});
  model().setFocusedNoteID(c);
  model().togglePin("pin");
  EXPECT_FALSE(model().banner().has_value()) << "the re-read first drops the gone note";

  model().setScope(SidebarScope::trash());
  settle();
  model().selectNotes({a});
  environment_->database().write([&](Connection& conn) {
    return conn.execute("CREATE TRIGGER no_restore BEFORE UPDATE OF location ON note "
                        "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  });
  model().restoreNotes("restore");
  ASSERT_TRUE(model().banner().has_value());
  EXPECT_EQ(*model().banner(), LibraryBanner{LibraryBanner::CommandFailed{"restore"}});
  EXPECT_EQ(*scalar<std::string>(environment_->database(),
                                 "SELECT location FROM note WHERE id = ?", a),
            "trash");
  EXPECT_TRUE(model().isListed(a));
}

TEST_F(NoteListViewTest, BannerShowsItsCaseAndShowLockedSwitchesScope) {
  create("# One");
  NoteListView& list = view();
  BannerBar& bar = list.bannerBar();
  EXPECT_TRUE(bar.isHidden());
  model().showBanner(LibraryBanner{LibraryBanner::NotesSkipped{1, 0, 0}});
  settle();
  EXPECT_FALSE(bar.isHidden());
  const auto message = [&] {
    return bar.findChild<QLabel*>("bannerMessage")->text().replace('\n', ' ').toStdString();
  };
  EXPECT_EQ(message(), "1 locked note was not changed");
  auto* action = bar.findChild<QPushButton*>("bannerAction");
  EXPECT_EQ(action->text(), "Show Locked");
  EXPECT_EQ(bar.findChild<QToolButton*>("bannerDismiss")->toolTip(), "Dismiss");
  screenshot("note-list-banner");
  action->click();
  EXPECT_FALSE(model().banner());
  EXPECT_EQ(model().scope(), SidebarScope::locked());

  model().showBanner(LibraryBanner{LibraryBanner::LinksUpdated{2, "r1"}});
  model().showBanner(LibraryBanner{LibraryBanner::CommandFailed{"pin"}});
  settle();
  EXPECT_EQ(message(), "Updated links in 2 notes");
  EXPECT_EQ(action->text(), "Undo");
  bar.findChild<QToolButton*>("bannerDismiss")->click();
  EXPECT_EQ(message(), "Pin failed") << "the queued one";
  action->click();
  EXPECT_FALSE(model().banner());
  EXPECT_TRUE(bar.isHidden());

  const std::string longText(400, 'w');
  model().showBanner(LibraryBanner{
      LibraryBanner::TagOperationFailed{"The tag could not be renamed because " + longText}});
  settle();
  const QString shown = bar.findChild<QLabel*>("bannerMessage")->text();
  EXPECT_EQ(shown.count('\n'), 1) << "two lines at most";
  EXPECT_TRUE(shown.endsWith(QChar(0x2026)));
  EXPECT_EQ(action->text(), "OK");
  EXPECT_EQ(action->sizeHint().width(), action->width()) << "the button keeps its size";
}

// A long list is read a page at a time, and only the pages scrolled past.
TEST_F(NoteListViewTest, ScrollingReadsOnlyTheVisitedPages) {
  open();
  constexpr int count = 3000;
  environment_->database().write([&](Connection& c) {
    for (int i = 0; i < count; ++i) {
      clock_.advance(1s);
      NoteRows::insertNote(c, newUUIDv7(clock_.now()), "# Note " + std::to_string(i) + "\nbody",
                           clock_.now(), std::nullopt);
    }
    return 0;
  });
  NoteListView& list = view();
  ASSERT_EQ(model().items().size(), std::size_t(count));
  settle();
  const std::size_t page = LibraryModel::rowPageSize;
  EXPECT_LE(model().rowTextsRead(), page) << "the first screen reads one page";
  QScrollBar* bar = list.listView().verticalScrollBar();
  const int stops[] = {10, 50, 90};  // percent of the list, in jumps
  for (const int percent : stops) {
    bar->setValue(bar->maximum() * percent / 100);
    list.listView().viewport()->repaint();
    settle();
  }
  // Typing in the list reads no titles.
  const std::size_t read = model().rowTextsRead();
  for (const int key : {Qt::Key_Z, Qt::Key_Q}) {
    QKeyEvent letter(QEvent::KeyPress, key, Qt::NoModifier, QString(QChar(key).toLower()));
    QApplication::sendEvent(&list.listView(), &letter);
  }
  settle();
  EXPECT_EQ(model().rowTextsRead(), read);
  EXPECT_GT(model().rowTextsRead(), page);
  // A screen may straddle two pages.
  EXPECT_LE(model().rowTextsRead(), (std::size(stops) + 1) * 2 * page) << "at most the pages shown";
  const QModelIndex shown = list.listView().indexAt(QPoint(10, 10));
  ASSERT_TRUE(shown.isValid());
  EXPECT_GT(shown.row(), count * 8 / 10);
  EXPECT_NE(list.rowsModel().data(shown, Qt::DisplayRole).toString(), "") << "its page is read";
}

// A new list reaches the screen with its texts in its first paint, which reads only the rows it
// shows; the rest of their page is read after it, and only those rows are repainted. A scroll
// afterwards asks for the pages it shows and paints them once they are in.
TEST_F(NoteListViewTest, ANewListsFirstPaintShowsItsTextsAndAScrollReadsItsPagesAfter) {
  open();
  constexpr int count = 900;
  environment_->database().write([&](Connection& c) {
    // The oldest notes carry the tag: none of them is on the first screen of Notes.
    for (int i = 0; i < count; ++i) {
      clock_.advance(1s);
      const std::string tag = i < count / 2 ? "\n#errand" : "";
      NoteRows::insertNote(c, newUUIDv7(clock_.now()), "# Note " + std::to_string(i) + tag,
                           clock_.now(), std::nullopt);
    }
    return 0;
  });
  NoteListView& list = view();
  QWidget& rows = *list.listView().viewport();
  model().setScope(SidebarScope::tag("errand"));
  ASSERT_EQ(model().items().size(), std::size_t(count / 2));
  ASSERT_FALSE(model().cachedRow(0)) << "the tag's rows were not read before";
  // As the view lays out a new list before its first paint.
  list.listView().doItemsLayout();
  const std::size_t readBefore = model().rowTextsRead();
  rows.repaint();
  const QModelIndex top = list.listView().indexAt(QPoint(10, 10));
  ASSERT_EQ(top.row(), 0);
  EXPECT_EQ(list.rowsModel().data(top, Qt::DisplayRole).toString(), "Note 449")
      << "the first paint read the rows it shows";
  const int lastShown = list.listView().indexAt(QPoint(10, rows.height() - 1)).row();
  ASSERT_GT(lastShown, 0);
  ASSERT_LT(std::size_t(lastShown), NoteListModel::rowsReadAtOnce);
  EXPECT_TRUE(model().cachedRow(std::size_t(lastShown)));
  EXPECT_LE(model().rowTextsRead() - readBefore, NoteListModel::rowsReadAtOnce)
      << "not the whole page";
  const std::size_t endOfPage = LibraryModel::rowPageSize - 1;
  EXPECT_FALSE(model().cachedRow(endOfPage));
  QSignalSpy changed(&list.rowsModel(), &QAbstractItemModel::dataChanged);
  settle();
  EXPECT_TRUE(model().cachedRow(endOfPage)) << "the rest of the page follows the paint";
  ASSERT_FALSE(changed.isEmpty());
  for (const QList<QVariant>& signal : changed)
    EXPECT_GT(signal.at(0).toModelIndex().row(), lastShown) << "the rows shown stay as painted";

  QScrollBar* bar = list.listView().verticalScrollBar();
  bar->setValue(bar->maximum());
  rows.repaint();
  const QModelIndex bottom = list.listView().indexAt(QPoint(10, rows.height() - 10));
  ASSERT_GE(bottom.row(), 2 * int(LibraryModel::rowPageSize));
  EXPECT_FALSE(model().cachedRow(std::size_t(bottom.row()))) << "a scroll's paint reads nothing";
  settle();
  EXPECT_TRUE(model().cachedRow(std::size_t(bottom.row()))) << "its page is read on the next turn";
  EXPECT_EQ(list.rowsModel().data(bottom, Qt::DisplayRole).toString(), "Note 0");
}

// A row's lines are laid out once: painting it again, selected, focused or as it was, draws
// them as they are; a changed note and a search that marks its rows lay out those rows anew.
TEST_F(NoteListViewTest, ARowIsLaidOutOnceUntilWhatItShowsChanges) {
  const std::string alpha = create(
      "# Alpha\nthe alpha plan, with an excerpt long enough to wrap onto its second line and "
      "then past the end of it, so that the second line is cut");
  create("# Beta\nnothing here");
  create("# Gamma\nalpha again");
  NoteListView& list = view();
  const auto& delegate = *static_cast<NoteRowDelegate*>(list.listView().itemDelegate());
  QWidget& rows = *list.listView().viewport();
  rows.repaint();
  const std::uint64_t laidOut = delegate.rowLayouts();
  EXPECT_GE(laidOut, 3u);
  rows.repaint();
  model().selectNotes({alpha});
  rows.repaint();
  list.focusList();
  settle();
  rows.repaint();
  EXPECT_EQ(delegate.rowLayouts(), laidOut) << "the same rows painted again";

  clock_.advance(1s);
  const auto revision = *environment_->store().revision(alpha);
  environment_->store().commitText(alpha, "# Alpha again\nedited", revision, clock_.now(), false);
  ASSERT_TRUE(pumpUntil([&] { return titles().front() == "Alpha again"; }));
  rows.repaint();
  EXPECT_EQ(delegate.rowLayouts(), laidOut + 1) << "only the edited row";

  search("alpha");
  ASSERT_TRUE(pumpUntil([&] { return model().items().size() == 2; }));
  rows.repaint();
  EXPECT_EQ(delegate.rowLayouts(), laidOut + 3) << "the found rows, with their marks";
  rows.repaint();
  EXPECT_EQ(delegate.rowLayouts(), laidOut + 3);
}

// A row is kept as it was painted: painted again with the same look it is copied, and what
// shows is what drawing it shows, through a change of selection, of focus and of its note.
TEST_F(NoteListViewTest, ARowPaintedAgainAsItLookedIsCopiedAndShowsWhatDrawingItShows) {
  const std::string alpha = create(
      "# Alpha\nthe alpha plan, with an excerpt long enough to wrap onto its second line and "
      "then past the end of it, so that the second line is cut");
  const std::string beta = create("# Beta\nnothing here #work");
  create("# Gamma\n- [ ] a to-do");
  NoteListView& list = view();
  auto& delegate = *static_cast<NoteRowDelegate*>(list.listView().itemDelegate());
  model().selectNotes({alpha});
  const std::vector<PicturedRowsStep> steps = {
      {"the first paint", [] {}, true},
      {"painted again", [] {}, false},
      {"another row selected", [&] { model().selectNotes({beta}); }, true},
      {"the first selection again", [&] { model().selectNotes({alpha}); }, false},
      {"the list has the keyboard", [&] { list.focusList(); }, true},
      // Its date kept, so that only the note's texts tell the new look from the old.
      {"a note renamed",
       [&] {
         environment_->database().write([&](Connection& c) {
           c.execute("UPDATE note SET title = 'Beta renamed', revision = revision + 1 WHERE id = ?",
                     beta);
         });
         ASSERT_TRUE(pumpUntil([&] {
           const Strings shown = titles();
           return std::find(shown.begin(), shown.end(), "Beta renamed") != shown.end();
         }));
       },
       true},
  };
  expectPicturedRows(
      *list.listView().viewport(), steps, [&] { return delegate.rowDrawings(); },
      [&](bool keep) { delegate.keepsRowPictures = keep; }, [&] { settle(); });
}

// Assistive technologies find one element per row with its label, excerpt and actions.
TEST_F(NoteListViewTest, RowsSpeakTheirLabelExcerptAndActions) {
  const std::string a = create("# Plans\nfirst line of the plan");
  const std::string b = create("");
  NoteListView& list = view();
  clock_.advance(2h);
  QAccessibleInterface* rows = QAccessible::queryAccessibleInterface(&list.listView());
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->role(), QAccessible::List);
  ASSERT_EQ(rows->childCount(), 2);
  list.rowsModel().item(0);
  list.rowsModel().fetchRequestedPages();
  QAccessibleInterface* untitled = rows->child(0);
  QAccessibleInterface* plans = rows->child(1);
  ASSERT_TRUE(untitled && plans);
  EXPECT_EQ(untitled->text(QAccessible::Name), "Untitled, modified 2 hours ago");
  EXPECT_EQ(plans->text(QAccessible::Name), "Plans, modified 2 hours ago");
  EXPECT_EQ(plans->text(QAccessible::Value), "first line of the plan");
  EXPECT_EQ(plans->text(QAccessible::UserText), QString::fromStdString(a));
  EXPECT_EQ(rows->indexOfChild(plans), 1);
  EXPECT_EQ(rows->child(1), plans) << "one element per note, kept";
  auto* actions = plans->actionInterface();
  ASSERT_TRUE(actions);
  EXPECT_EQ(actions->actionNames(),
            (QStringList{"Pin", "Archive", "Move to Trash", "Open in New Window", "Lock Note"}));

  // An action first makes its note the selection.
  QSignalSpy opened(&list, &NoteListView::openInNewWindowRequested);
  actions->doAction("Open in New Window");
  EXPECT_EQ(model().selectedNoteIDs(), (std::set<std::string>{a}));
  ASSERT_EQ(opened.count(), 1);
  EXPECT_EQ(opened[0][0].toStringList(), QStringList{QString::fromStdString(a)});
  EXPECT_FALSE(list.performRowAction(b, "Restore")) << "only the offered actions";
  EXPECT_EQ(model().selectedNoteIDs(), (std::set<std::string>{a}));
  EXPECT_TRUE(list.performRowAction(b, "Archive"));
  EXPECT_EQ(*scalar<std::string>(environment_->database(),
                                 "SELECT location FROM note WHERE id = ?", b),
            "archive");
  EXPECT_FALSE(model().isListed(b));
  EXPECT_EQ(model().focusedNoteID(), a);
}

// Search results come a page at a time; showing the last row asks for the next page.
TEST_F(NoteListViewTest, TheLastRowShownLoadsTheNextPageOfResults) {
  open();
  environment_->database().write([&](Connection& c) {
    for (int i = 0; i < 260; ++i) {
      clock_.advance(1s);
      NoteRows::insertNote(c, newUUIDv7(clock_.now()), "# Match " + std::to_string(i) + "\nkiwi",
                           clock_.now(), std::nullopt);
    }
    return 0;
  });
  NoteListView& list = view();
  search("kiwi");
  ASSERT_TRUE(pumpUntil([&] { return !model().items().empty(); }));
  ASSERT_EQ(model().items().size(), std::size_t(NoteSearch::pageSize));
  ASSERT_TRUE(model().search().hasMore());
  list.listView().scrollToBottom();
  list.listView().viewport()->repaint();
  ASSERT_TRUE(pumpUntil([&] { return model().items().size() == 260; }));
  EXPECT_FALSE(model().search().hasMore());
}

// A note changed elsewhere moves in the list; the rows the user looks at stay where they are.
TEST_F(NoteListViewTest, AChangedListKeepsTheRowsInView) {
  std::vector<std::string> ids;
  for (int i = 0; i < 60; ++i) ids.push_back(create("# Note " + std::to_string(i)));
  NoteListView& list = view();
  QListView& rows = list.listView();
  rows.verticalScrollBar()->setValue(rows.verticalScrollBar()->maximum() / 2);
  settle();
  const QModelIndex before = rows.indexAt(QPoint(1, 1));
  ASSERT_TRUE(before.isValid());
  const std::string top = list.rowsModel().noteId(before.row());
  ASSERT_GT(before.row(), 5);

  // The oldest note, far below, is edited and moves to the top.
  clock_.advance(1s);
  const auto revision = *environment_->store().revision(ids.front());
  environment_->store().commitText(ids.front(), "# Note 0 edited", revision, clock_.now(), false);
  ASSERT_TRUE(pumpUntil([&] { return model().items().front().id == ids.front(); }));
  const QModelIndex after = rows.indexAt(QPoint(1, 1));
  ASSERT_TRUE(after.isValid());
  EXPECT_EQ(list.rowsModel().noteId(after.row()), top);
  EXPECT_EQ(after.row(), before.row() + 1);
}

// The rows' index of ids is made when first asked and points into the listed keys: each list
// after a search, a cleared search and a write must answer for itself, never for the one before.
TEST_F(NoteListViewTest, RowsOfNotesFollowEachListThroughSearchesAndWrites) {
  const std::string alpha = create("# Alpha\nthe alpha plan");
  const std::string beta = create("# Beta\nnothing here");
  const std::string gamma = create("# Gamma\nalpha again");
  view();
  NoteListModel& rows = view().rowsModel();
  const auto rowsOf = [&] {
    std::vector<std::optional<int>> out;
    for (const std::string& id : {alpha, beta, gamma}) {
      out.push_back(rows.rowOf(id));
      EXPECT_EQ(model().isListed(id), out.back().has_value()) << id;
      if (out.back()) {
        EXPECT_EQ(rows.noteId(*out.back()), id);
      }
    }
    return out;
  };
  using Rows = std::vector<std::optional<int>>;
  EXPECT_EQ(rowsOf(), (Rows{2, 1, 0})) << "newest first";

  search("alpha");
  ASSERT_TRUE(pumpUntil([&] { return model().items().size() == 2; }));
  EXPECT_EQ(rowsOf(), (Rows{1, std::nullopt, 0}));
  EXPECT_EQ(rows.rowCount(), 2);
  EXPECT_EQ(rows.noteId(2), "") << "past the end";

  search("");
  ASSERT_TRUE(pumpUntil([&] { return model().items().size() == 3; }));
  EXPECT_EQ(rowsOf(), (Rows{2, 1, 0}));

  clock_.advance(1s);
  const auto revision = *environment_->store().revision(alpha);
  environment_->store().commitText(alpha, "# Alpha\nedited", revision, clock_.now(), false);
  ASSERT_TRUE(pumpUntil([&] { return model().items().front().id == alpha; }));
  EXPECT_EQ(rowsOf(), (Rows{0, 2, 1})) << "the edited note moved to the top";

  environment_->store().trash({beta}, clock_.now());
  ASSERT_TRUE(pumpUntil([&] { return model().items().size() == 2; }));
  EXPECT_EQ(rowsOf(), (Rows{0, std::nullopt, 1}));
}

}  // namespace
}  // namespace kivo::test
