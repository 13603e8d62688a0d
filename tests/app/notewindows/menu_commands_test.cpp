/*
 * Tests the menu commands at two levels: KivoNotesCommands asked directly by title, and the menu
 * bars of real windows, whose items are triggered or reached by key presses. Menus are evaluated
 * when they are about to show, so the tests look an item up again through itemTitled whenever
 * state has changed. Results are read from the library, the window state or the settings instead
 * of from the menu alone. Other tests cover the drawing of the capture shortcut, undo of a linked
 * mention, floating and closing of note windows, and keyboard access.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QFileDialog>
#include <QPaintEngine>
#include <QPainter>
#include <QPixmap>
#include <QTest>
#include <functional>
#include <map>
#include <set>

#include "app/window_titles.h"
#include "app/notewindows/fixture.h"
#include "appmodel/main_window_host.h"
#include "appmodel/note_window_host.h"
#include "environment/capture_settings.h"
#include "links/note_links.h"
#include "mainwindow/main_window.h"
#include "menus/kivo_notes_commands.h"
#include "menus/menu_mnemonics.h"
#include "notewindow/note_window.h"
#include "scenes/kivo_notes_app.h"
#include "store/setting_key.h"

namespace kivo::test {
namespace {

using MenuCommandsTest = NoteWindowsTest;

TEST_F(MenuCommandsTest, WithNoWindowTheAppWideItemsAreEnabledAndTheWindowItemsAreNot) {
  KivoNotesCommands commands(&app(), captureSettings_.get());
  // Stands for no focused window, so items that act on a window have nothing to act on.
  const CommandFocus none;
  struct Case {
    const char* title;
    bool unlocked;
    bool locked;
  };
  const Case cases[] = {
      {"New Note", true, false},
      {"New Note in New Window", true, false},
      {"New Window", true, true},
      {"Capture Thought", true, false},
      {"Typewriter Mode", true, true},
      {"Zoom In", true, true},
      {"Zoom Out", true, true},
      {"Actual Size", false, false},  // the zoom is 1.0
      {"Main Window", true, true},
      {"Empty Trash…", false, false},
      {"Search Notes", false, false},
      {"Show Editor Only", false, false},
      {"Show Notes and Editor", false, false},
      {"Show Tags, Notes and Editor", false, false},
      {"Go Back", false, false},
      {"Go Forward", false, false},
      {"Dismiss Workspace", false, false},
      {"Sort Inbox", false, false},
      {"Float on Top", false, false},
      {"Close Window", false, false},
      // Nothing is wired into these places yet.
      {"New Note from Template…", false, false},
      {"Settings…", false, false},
  };
  for (const Case& c : cases) {
    // Makes sure the title exists, so that a misspelt one cannot pass as merely disabled.
    ASSERT_NE(commands.command(c.title), nullptr) << c.title;
    EXPECT_EQ(commands.isEnabled(c.title, none), c.unlocked) << c.title;
  }
  lockApp();
  // The same table while locked: what would make or capture a note goes off, while New Window,
  // Main Window, the zoom steps and Typewriter Mode stay on.
  for (const Case& c : cases) EXPECT_EQ(commands.isEnabled(c.title, none), c.locked) << c.title;
  const std::int64_t notes = count("SELECT count(*) FROM note");
  // Calls perform directly, past any disabled menu item, so the command must check for itself.
  commands.perform("New Note", none);
  commands.perform("Capture Thought", none);
  EXPECT_EQ(count("SELECT count(*) FROM note"), notes) << "a disabled item does nothing";

  // Filled places enable their items; without a library only a focused window makes notes.
  unlockApp();
  int settingsOpened = 0;
  // The place is filled after the commands were built, so it is looked at when the item is used.
  commands.plugins.settings = [&] { ++settingsOpened; };
  commands.perform("Settings…", none);
  EXPECT_EQ(settingsOpened, 1);
  int quickOpens = 0;
  commands.plugins.quickOpen = [&](const CommandFocus&) { ++quickOpens; };
  commands.perform("Quick Open…", none);
  EXPECT_EQ(quickOpens, 1);
  // Filling the place is not enough: the lock still turns Quick Open off.
  lockApp();
  EXPECT_FALSE(commands.isEnabled("Quick Open…", none));
  unlockApp();
  // "Main Window" with a main window state but no window of its own asks for a window.
  std::vector<WindowRequest> requests;
  app().installWindowOpener([&](const WindowRequest& request) { requests.push_back(request); });
  // Held in a variable so that the state stays alive during the next command.
  const auto state = app().makeMainWindowState();
  commands.perform("Main Window", none);
  EXPECT_EQ(requests, std::vector<WindowRequest>{WindowRequest::main()});
  commands.perform("New Window", none);
  EXPECT_EQ(requests.size(), 2u);

  // Without a model and settings the items must be off, and asking about them must not fail.
  KivoNotesCommands bare(nullptr, nullptr);
  EXPECT_FALSE(bare.isEnabled("New Note", none));
  EXPECT_FALSE(bare.isEnabled("New Window", none));
  EXPECT_FALSE(bare.isEnabled("Zoom In", none));
}

// In a window whose menus were never shown, a shortcut acts on what the window shows now: its
// items are evaluated as the keys are pressed, as showing the menu would. Before, an item that
// was disabled when the window opened kept its shortcut dead until its menu was opened once.
TEST_F(MenuCommandsTest, ShortcutsActBeforeTheirMenusWereEverShown) {
  const std::string id = newNote("Pin me\n");
  MainWindowHost* window = scenes().openMainWindow();
  settle();
  ASSERT_NE(window->state(), nullptr);
  window->state()->model().selectNotes({id});
  settle();
  // Key presses reach a shortcut only in the active window, so the window is made active by hand.
  QApplication::setActiveWindow(window);
  settle();
  // Sends Ctrl+Shift and the key to the widget with the focus, as typing would, or to the window
  // when nothing has it.
  const auto press = [&](Qt::Key key) {
    QWidget* target = QApplication::focusWidget() != nullptr ? QApplication::focusWidget() : window;
    QTest::keyClick(target, key, Qt::ControlModifier | Qt::ShiftModifier);
    settle();
  };
  const std::string pinned = "SELECT isPinnedGlobal FROM note WHERE id = '" + id + "'";
  press(Qt::Key_P);
  EXPECT_EQ(count(pinned), 1) << "Note ▸ Pin";
  // The same keys now unpin, so the item must have been evaluated again after the first press.
  press(Qt::Key_P);
  EXPECT_EQ(count(pinned), 0) << "Note ▸ Unpin";
  press(Qt::Key_S);
  QFileDialog* panel = window->findChild<QFileDialog*>("exportPanel");
  ASSERT_NE(panel, nullptr) << "File ▸ Export Notes…";
  EXPECT_TRUE(panel->isVisible());
  // Closes the panel without exporting, so it is not left open when the window goes.
  panel->reject();
  settle();
}

// The stored value is first snapped to a step, then moved. From 1.3, which snaps to 1.25, Zoom Out
// gives 1.1; stepping down from 1.3 itself would give 1.25. At the ends 0.8 and 2.0 the value
// stays.
TEST_F(MenuCommandsTest, ZoomStepsThroughTheEditorZoomsFromTheSnappedValue) {
  KivoNotesCommands commands(&app(), nullptr);
  struct Case {
    double stored;
    const char* item;
    double written;
  };
  const Case cases[] = {
      {1.0, "Zoom In", 1.1},  {1.3, "Zoom In", 1.5},  {1.3, "Zoom Out", 1.1},
      {2.0, "Zoom In", 2.0},  {0.8, "Zoom Out", 0.8}, {1.75, "Actual Size", 1.0},
      {0.9, "Zoom Out", 0.8}, {1.1, "Zoom In", 1.25},
  };
  for (const Case& c : cases) {
    app().settings().set(SettingKeys::editorZoom, c.stored);
    commands.perform(c.item, {});
    EXPECT_DOUBLE_EQ(app().settings().snapshot().editorZoom, c.written)
        << c.item << " from " << c.stored;
  }
  // Written without a command, as a value between the steps can be in the settings. Since it snaps
  // to 1.0, there is nothing to reset.
  app().settings().set(SettingKeys::editorZoom, 1.04);
  EXPECT_FALSE(commands.isEnabled("Actual Size", {})) << "1.04 snaps to 1.0";

  commands.perform("Typewriter Mode", {});
  EXPECT_TRUE(app().settings().snapshot().typewriterMode);
  EXPECT_EQ(commands.isChecked("Typewriter Mode", {}), true);
  commands.perform("Typewriter Mode", {});
  EXPECT_FALSE(app().settings().snapshot().typewriterMode);
}

TEST(CaptureShortcutTest, TheCaptureComboBecomesTheItemsShortcutWhenItNamesALetterOrDigit) {
  TempDir temp;
  UserDefaults defaults(temp.path() / "defaults", "test");
  CaptureSettings settings(defaults, false);
  // Turned on first, so that a missing shortcut in the table is due to the key and not to the
  // switch.
  settings.setShortcutEnabled(true);
  struct Case {
    KeyCombo combo;
    std::optional<QKeySequence> shortcut;
  };
  const Case cases[] = {
      {KeyCombo::defaultCombo(), QKeySequence("Ctrl+Alt+Meta+N")},
      // Control is Ctrl and Command is Super, as the shortcut is grabbed.
      {{18, KeyCombo::control | KeyCombo::shift}, QKeySequence("Ctrl+Shift+1")},
      {{45, KeyCombo::control | KeyCombo::option}, QKeySequence("Ctrl+Alt+N")},
      {{122, KeyCombo::command}, std::nullopt},  // a function key has no name
  };
  for (const Case& c : cases) {
    settings.setCombo(c.combo);
    EXPECT_EQ(KivoNotesCommands::captureShortcut(&settings), c.shortcut) << c.combo.keyCode;
  }
  settings.setCombo(KeyCombo::defaultCombo());
  // The default combo has a name, so the missing shortcut comes from the switch alone.
  settings.setShortcutEnabled(false);
  EXPECT_EQ(KivoNotesCommands::captureShortcut(&settings), std::nullopt);
}

// Records the texts a widget draws, as they reach the paint engine.
class DrawnTexts final : public QPaintDevice {
 public:
  QStringList texts;
  // Painting asks for the engine through a const method but changes it, which is why engine_ is
  // mutable.
  QPaintEngine* paintEngine() const override { return &engine_; }

 protected:
  // Qt reads the size and resolution of the surface from here. At 96 dpi and a pixel ratio of 1,
  // coordinates are not scaled.
  int metric(PaintDeviceMetric metric) const override {
    switch (metric) {
      case PdmWidth:
        return 1000;
      case PdmHeight:
        return 2000;
      case PdmDepth:
        return 32;
      case PdmDpiX:
      case PdmDpiY:
      case PdmPhysicalDpiX:
      case PdmPhysicalDpiY:
        return 96;
      case PdmDevicePixelRatio:
        return 1;
      case PdmDevicePixelRatioScaled:
        // Qt takes this ratio as an integer multiplied by a fixed scale, so a ratio of 1 is the
        // scale itself.
        return static_cast<int>(devicePixelRatioFScale());
      default:
        return 1000;
    }
  }

 private:
  struct Engine final : QPaintEngine {
    // Claims all features so that QPainter hands drawing over as it is, without emulating parts of
    // it. Text then arrives in drawTextItem and not as shapes.
    explicit Engine(DrawnTexts& owner) : QPaintEngine(AllFeatures), owner(owner) {}
    // Must be true, or the painter would not become active and no text would arrive.
    bool begin(QPaintDevice*) override { return true; }
    bool end() override { return true; }
    void updateState(const QPaintEngineState&) override {}
    void drawPixmap(const QRectF&, const QPixmap&, const QRectF&) override {}
    void drawPolygon(const QPointF*, int, PolygonDrawMode) override {}
    void drawPolygon(const QPoint*, int, PolygonDrawMode) override {}
    void drawPath(const QPainterPath&) override {}
    void drawImage(const QRectF&, const QImage&, const QRectF&, Qt::ImageConversionFlags) override {
    }
    // The one call that records; lines, fills and images are dropped by the empty overrides around
    // it.
    void drawTextItem(const QPointF&, const QTextItem& item) override {
      owner.texts << item.text();
    }
    Type type() const override { return User; }
    DrawnTexts& owner;
  };
  // Only binds a reference to the device under construction; nothing is drawn through it until the
  // device is complete.
  mutable Engine engine_{*this};
};

// The File menu draws the capture shortcut in the words the Capture settings use, not in Qt's.
TEST_F(MenuCommandsTest, TheFileMenuShowsTheCaptureShortcutInTheDesktopsWords) {
  // These are the settings the scenes were given, set before the window and its menus exist.
  captureSettings_->setShortcutEnabled(true);
  captureSettings_->setCombo(KeyCombo::defaultCombo());
  MainWindowHost* window = scenes().openMainWindow();
  settle();
  QMenuBar* bar = window->findChild<QMenuBar*>();
  ASSERT_NE(bar, nullptr);
  QMenu& file = *menuTitled(*bar, "File");
  QAction* capture = itemTitled(file, "Capture Thought");
  ASSERT_NE(capture, nullptr);
  // The action itself keeps Qt's modifiers, with Meta for Super. Only the drawn words differ, so
  // the shortcut still matches the keys pressed.
  EXPECT_EQ(capture->shortcut(),
            QKeySequence(Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier | Qt::Key_N));
  // popup returns at once, unlike exec, so the test can go on with the menu open.
  file.popup(QPoint(0, 0));
  settle();
  DrawnTexts drawn;
  // Draws the open menu onto the recorder, which gives the words a person sees instead of the
  // action's text.
  file.render(&drawn);
  EXPECT_TRUE(drawn.texts.contains("Ctrl+Alt+Super+N")) << drawn.texts.join(" | ").toStdString();
  EXPECT_FALSE(drawn.texts.join(" ").contains("Meta")) << drawn.texts.join(" | ").toStdString();
  EXPECT_TRUE(drawn.texts.contains("Ctrl+W")) << "other shortcuts keep their words";
  // Nothing of the longer words is cut: the menu leaves room for them.
  const QFontMetrics metrics(file.font());
  // The width must hold the label and the shortcut side by side, with at least 24 pixels to spare.
  EXPECT_GE(file.width(), metrics.horizontalAdvance("Capture Thought") +
                              metrics.horizontalAdvance("Ctrl+Alt+Super+N") + 24);
  saveScreenshot(file.grab(), "file-menu-capture-shortcut.png");
  file.hide();
}

TEST_F(MenuCommandsTest, EachMainWindowHasAMenuBarWhoseItemsActOnThatWindow) {
  MainWindowHost* window = scenes().openMainWindow();
  settle();
  ASSERT_NE(window->state(), nullptr);
  QMenuBar* bar = window->findChild<QMenuBar*>();
  ASSERT_NE(bar, nullptr);
  QStringList titles;
  for (QAction* action : bar->actions()) titles << plainText(action);
  EXPECT_EQ(titles, (QStringList{"File", "Edit", "Format", "View", "Note", "Window", "Help"}));
  QMenu& file = *menuTitled(*bar, "File");

  // Edit holds the pasteboard items, then "Paste From" with its one item.
  QStringList editItems;
  for (QAction* action : menuTitled(*bar, "Edit")->actions())
    if (!action->isSeparator()) editItems << plainText(action);
  // indexOf gives -1 for a missing title, so the two checks also prove that both items exist, in
  // this order.
  const auto paste = editItems.indexOf("Paste");
  ASSERT_GE(paste, 0);
  ASSERT_GT(editItems.indexOf("Paste From"), paste);
  QMenu* pasteFrom = menuTitled(*menuTitled(*bar, "Edit"), "Paste From");
  ASSERT_NE(pasteFrom, nullptr);
  ASSERT_EQ(pasteFrom->actions().size(), 1);
  EXPECT_EQ(plainText(pasteFrom->actions().front()), "Code");

  // New Note makes a note in this window and shows it.
  const std::int64_t notes = count("SELECT count(*) FROM note");
  QAction* newNoteItem = itemTitled(file, "New Note");
  ASSERT_NE(newNoteItem, nullptr);
  EXPECT_EQ(newNoteItem->shortcut(), QKeySequence("Ctrl+N"));
  ASSERT_TRUE(newNoteItem->isEnabled());
  newNoteItem->trigger();
  settle();
  EXPECT_EQ(count("SELECT count(*) FROM note"), notes + 1);
  // The note must not only be stored: the window has to focus it and have it as its whole
  // selection.
  const auto focused = window->state()->model().focusedNoteID();
  ASSERT_TRUE(focused.has_value());
  EXPECT_EQ(window->state()->model().selectedNoteIDs(), std::set<std::string>{*focused});

  // Empty Trash… waits for something in the trash, then only asks for confirmation.
  QAction* emptyTrash = itemTitled(file, "Empty Trash…");
  EXPECT_FALSE(emptyTrash->isEnabled());
  // A closed menu leaves its shortcuts to the rules checked when they act.
  emit file.aboutToHide();
  settle();
  // With the menu closed the item is enabled although the trash is empty, so that its shortcut is
  // not blocked by an old state. Triggering it then checks the rule and asks nothing.
  EXPECT_TRUE(emptyTrash->isEnabled());
  emptyTrash->trigger();
  EXPECT_EQ(window->state()->pendingConfirmation(), std::nullopt) << "nothing to empty";
  const std::string trashed = newNote("# Old");
  app().environment().store().trash({trashed}, clock_.now());
  // The note was trashed through the store and not by this window, so the window's model is told
  // to read again.
  window->state()->model().refresh();
  // Looking the item up again sends aboutToShow, which evaluates whether it is enabled against the
  // new trash.
  emptyTrash = itemTitled(file, "Empty Trash…");
  ASSERT_TRUE(emptyTrash->isEnabled());
  emptyTrash->trigger();
  EXPECT_EQ(window->state()->pendingConfirmation(), DestructiveAction::emptyTrash);
  // The note is still in the trash: the command only asked, and nothing is deleted before the
  // answer.
  EXPECT_EQ(count("SELECT count(*) FROM note WHERE location = 'trash'"), 1);
  window->state()->setPendingConfirmation(std::nullopt);

  // The title ends in the application's display name, so it is put together here the same way.
  QAction* quit = itemTitled(file, "Quit " + QGuiApplication::applicationDisplayName());
  ASSERT_NE(quit, nullptr);
  EXPECT_EQ(quit->shortcut(), QKeySequence("Ctrl+Q"));

  // The layout items act on this window; Float on Top is for note windows.
  QMenu& view = *menuTitled(*bar, "View");
  QAction* editorOnly = itemTitled(view, "Show Editor Only");
  ASSERT_TRUE(editorOnly->isEnabled());
  editorOnly->trigger();
  EXPECT_EQ(window->state()->layout(), MainWindowLayout::editorOnly);
  itemTitled(view, "Show Tags, Notes and Editor")->trigger();
  EXPECT_EQ(window->state()->layout(), MainWindowLayout::all);
  // Zoom In has a second shortcut, as plus shares its key with the equals sign on many keyboards
  // and would otherwise need Shift.
  EXPECT_EQ(itemTitled(view, "Zoom In")->shortcuts(),
            (QList<QKeySequence>{QKeySequence::ZoomIn, QKeySequence("Ctrl+=")}));
  QMenu& windowMenu = *menuTitled(*bar, "Window");
  EXPECT_FALSE(itemTitled(windowMenu, "Float on Top")->isEnabled());
  EXPECT_EQ(itemTitled(windowMenu, "Main Window")->shortcut(), QKeySequence("Ctrl+\\"));
  QMenu& edit = *menuTitled(*bar, "Edit");
  EXPECT_TRUE(itemTitled(edit, "Search Notes")->isEnabled());

  // The window's undo manager names what Undo would undo.
  UndoManager& undo = *window->state()->undoManager();
  // Undoing registers the redo, as every undoable command does.
  undo.registerUndo(this, [&undo, this] { undo.registerUndo(this, [] {}); });
  undo.setActionName("Pin");
  // Closes the group, so that the registered step and its name form one finished action that can
  // be undone.
  undo.endUndoGrouping();
  settle();
  // The action's name is part of the item's title, so the item is found only if the menu took it
  // from this window's undo manager.
  QAction* undoItem = itemTitled(edit, "Undo Pin");
  ASSERT_NE(undoItem, nullptr);
  EXPECT_TRUE(undoItem->isEnabled());
  undoItem->trigger();
  // The single step is used up. Undoing it registered the opposite step, which the menu now offers
  // as Redo Pin.
  EXPECT_FALSE(undo.canUndo());
  EXPECT_NE(itemTitled(edit, "Redo Pin"), nullptr);

  // What a person sees with the File menu open.
  window->resize(1100, 700);
  window->show();
  settle();
  file.popup(bar->mapToGlobal(bar->actionGeometry(bar->actions().front()).bottomLeft()));
  settle();
  // The grab holds the window alone, because an open menu is a window of its own. The menu is
  // therefore painted over it below its title.
  QPixmap shot = window->grab();
  {
    QPainter painter(&shot);
    painter.drawPixmap(bar->actionGeometry(bar->actions().front()).bottomLeft() + bar->pos(),
                       file.grab());
  }
  saveScreenshot(shot, "main-window-file-menu.png");
  file.hide();
}

TEST_F(MenuCommandsTest, AMentionLinkedInANoteWindowIsUndoneAndRedoneFromItsEditMenu) {
  const std::string target = newNote("# Target");
  const std::string source = newNote("# Source\nSee Target here");
  NoteWindowHost* window = scenes().openNoteWindow(target);
  settle();
  ASSERT_NE(window->state(), nullptr);
  NoteWindowState& state = *window->state();
  EXPECT_EQ(state.title(), "Target");
  QMenu& edit = *menuTitled(*window->findChild<QMenuBar*>(), "Edit");
  // With nothing to undo the title is the bare "Undo", without an action name.
  EXPECT_FALSE(itemTitled(edit, "Undo")->isEnabled());

  // A mention that cannot be linked beeps and leaves nothing to undo.
  Mention gone;
  gone.noteId = "0190f0a0-0000-7000-8000-000000000000";
  EXPECT_FALSE(state.linkMention(gone, target));
  // Counted by the hook the fixture puts in place of the real beep.
  EXPECT_EQ(beeps_, 1);
  EXPECT_FALSE(state.undoManager()->canUndo());

  const Backlinks links = NoteLinks(app().environment().store()).backlinks(target);
  // "Target" in the source note is plain text, so it is listed as a mention and not as a link.
  ASSERT_EQ(links.unlinked.size(), 1u);
  ASSERT_TRUE(state.linkMention(links.unlinked[0].mentions.at(0), target));
  // Reads the note from the store at each call, so the checks see what was saved and not a
  // window's copy.
  const auto text = [&] { return app().environment().store().note(source)->text; };
  EXPECT_EQ(text(), "# Source\nSee [[Target]] here");
  settle();
  // Found by its full title, which proves that linking registered a named step with this window's
  // undo manager.
  QAction* undo = itemTitled(edit, "Undo Link Mention");
  ASSERT_NE(undo, nullptr);
  undo->trigger();
  EXPECT_EQ(text(), "# Source\nSee Target here");
  settle();
  QAction* redo = itemTitled(edit, "Redo Link Mention");
  ASSERT_NE(redo, nullptr);
  redo->trigger();
  EXPECT_EQ(text(), "# Source\nSee [[Target]] here");
  settle();
  // After the redo the step can be undone again, so the cycle does not end after one round.
  EXPECT_NE(itemTitled(edit, "Undo Link Mention"), nullptr);
}

TEST_F(MenuCommandsTest, ANoteWindowAppliesFloatingWhenItGetsItsWindowAndOnEveryWrite) {
  const std::string id = newNote("# Float");
  // Built without a host or scenes, so that the test decides when the state gets its window.
  auto state =
      std::make_shared<NoteWindowState>(app().environment(), id, std::nullopt, std::nullopt);
  state->setFloating(true);
  QWidget window;
  EXPECT_FALSE(window.windowFlags() & Qt::WindowStaysOnTopHint);
  // Floating was set while there was no window, so attaching has to apply the stored value.
  state->attachWindow(&window);
  EXPECT_TRUE(window.windowFlags() & Qt::WindowStaysOnTopHint);
  EXPECT_EQ(state->commandState(), (WindowCommandState{false, false, true, false}));
  // Clears the flag behind the state's back. The state still holds true, so a setter that skipped
  // equal values would leave the window not floating.
  window.setWindowFlag(Qt::WindowStaysOnTopHint, false);
  state->setFloating(true);
  EXPECT_TRUE(window.windowFlags() & Qt::WindowStaysOnTopHint) << "the same value applies again";
  state->setFloating(false);
  EXPECT_FALSE(window.windowFlags() & Qt::WindowStaysOnTopHint);

  // Closing twice closes once; the owner's close work decides when the close finishes.
  int closes = 0;
  NoteWindowState::Finish finish;
  // Keeps the finish callback instead of calling it, as an owner with work still to do would.
  state->onClose = [&](QtEditorBridgeController*, NoteWindowState::Finish done) {
    ++closes;
    finish = std::move(done);
  };
  // Registers the note as open under this state, so that the end of the close can be seen.
  app().environment().setOpenNotes({id}, state.get());
  state->close();
  state->close();
  EXPECT_EQ(closes, 1);
  // The close has begun but is not finished, so the note still counts as open; only finish()
  // releases it.
  EXPECT_EQ(app().environment().openNoteIds(), std::set<std::string>{id});
  finish();
  EXPECT_TRUE(app().environment().openNoteIds().empty());
}

TEST_F(MenuCommandsTest, ALongTitleIsCutAtItsEndInTheBarAndKeptWholeInTheWindowTitle) {
  const std::string title(200, 'w');
  const std::string id = newNote("# " + title);
  NoteWindowHost* window = scenes().openNoteWindow(id);
  // Narrow enough that 200 wide letters cannot fit in the bar.
  window->resize(400, 500);
  settle();
  ASSERT_NE(window->noteWindow(), nullptr);
  ElidedTitle& bar = *window->noteWindow()->titleView();
  EXPECT_EQ(bar.fullText().toStdString(), title);
  // The cut text ends in the single ellipsis character, while fullText still gives the whole
  // title.
  EXPECT_TRUE(bar.text().endsWith(QChar(0x2026))) << bar.text().toStdString();
  EXPECT_LT(bar.text().size(), 200);
  EXPECT_EQ(window->windowTitle(), shownTitle(title));
}

// Every menu and item is reachable from the keyboard: each has a letter of its own within its
// menu, Alt with a bar letter and F10 open a menu, and no two items, nor any item and a bar
// letter, share a shortcut; none needs Super, which the desktop keeps for itself.
TEST_F(MenuCommandsTest, EveryMenuIsReachableFromTheKeyboardWithUniqueLettersAndShortcuts) {
  // Checks the tables themselves first: a letter must occur in its title, since it is marked
  // there, and may not repeat within a menu. Upper and lower case count as the same letter.
  for (const auto& [menu, table] : MenuMnemonics::tables()) {
    std::set<QChar> letters;
    for (const auto& [title, letter] : table) {
      EXPECT_TRUE(title.contains(letter, Qt::CaseInsensitive))
          << menu.toStdString() << " ▸ " << title.toStdString();
      EXPECT_TRUE(letters.insert(letter.toLower()).second)
          << menu.toStdString() << " ▸ " << title.toStdString() << " repeats its letter";
    }
  }
  // A literal ampersand is doubled and the mnemonic mark is a single one. The reading functions
  // must tell the two apart: here the mnemonic is r, not the character after "Find ".
  EXPECT_EQ(MenuMnemonics::marked("Find & Replace", 'r'), "Find && &Replace");
  EXPECT_EQ(MenuMnemonics::plain("Find && &Replace"), "Find & Replace");
  EXPECT_EQ(MenuMnemonics::mnemonic("Find && &Replace"), QChar('r'));

  const std::string id = newNote("# Keys\n");
  MainWindowHost* main = scenes().openMainWindow();
  NoteWindowHost* note = scenes().openNoteWindow(id);
  settle();
  for (QWidget* window : {static_cast<QWidget*>(main), static_cast<QWidget*>(note)}) {
    SCOPED_TRACE(window->metaObject()->className());
    QMenuBar* bar = window->findChild<QMenuBar*>();
    ASSERT_NE(bar, nullptr);
    // Starts empty for each window, as two windows may use the same shortcuts; only a clash within
    // one window counts.
    std::map<QKeySequence, QString> owners;
    // Keeps an action met twice from being reported as clashing with itself.
    std::set<const QAction*> seen;
    // A std::function, because the walk calls itself by name for each submenu.
    std::function<void(const QList<QAction*>&, const QString&)> walk =
        [&](const QList<QAction*>& actions, const QString& path) {
          // Made anew on each call, so letters need to differ only within one menu.
          std::map<QChar, QStringList> letters;
          int items = 0;
          for (QAction* action : actions)
            if (!action->isSeparator() && !action->text().isEmpty()) ++items;
          // Only a menu longer than the alphabet shares letters, two items to a letter at most.
          const int share = items > 26 ? 2 : 1;
          for (QAction* action : actions) {
            if (action->isSeparator() || action->text().isEmpty()) continue;
            const QString title = path + " ▸ " + plainText(action);
            const QChar letter = MenuMnemonics::mnemonic(action->text());
            EXPECT_FALSE(letter.isNull()) << title.toStdString() << " has no letter";
            if (!letter.isNull()) {
              QStringList& holders = letters[letter];
              holders << title;
              EXPECT_LE(holders.size(), share) << holders.join(", ").toStdString() << " share '"
                                               << QString(letter).toStdString() << "'";
            }
            if (path.isEmpty()) {
              // The path is empty only for the bar itself. Its Alt combinations go into the same
              // map as the shortcuts, so that an item using one of them later shows up as a clash.
              owners.emplace(QKeySequence(Qt::AltModifier | Qt::Key(letter.toUpper().unicode())),
                             title);
            }
            if (seen.insert(action).second) {
              for (const QKeySequence& keys : action->shortcuts()) {
                const QString text = keys.toString();
                // The capture shortcut is the desktop's own global one, Super included.
                if (plainText(action) != "Capture Thought") {
                  EXPECT_FALSE(text.contains("Meta"))
                      << title.toStdString() << ": " << text.toStdString();
                }
                // When the keys are already taken, emplace changes nothing and points at the
                // holder, so the message can name both items.
                const auto [at, fresh] = owners.emplace(keys, title);
                EXPECT_TRUE(fresh) << title.toStdString() << " and " << at->second.toStdString()
                                   << " share " << text.toStdString();
              }
            }
            if (QMenu* menu = action->menu()) {
              // Fills and evaluates the menu as opening it would, so that items made on demand are
              // walked too.
              emit menu->aboutToShow();
              // Printing is off unless the variable is set; it changes nothing in the checks.
              if (qEnvironmentVariableIsSet("KIVO_DUMP_MENUS")) {
                std::string line = title.toStdString() + " :";
                for (QAction* a : menu->actions())
                  if (!a->isSeparator())
                    line += " [" + plainText(a).toStdString() + "|" +
                            a->shortcut().toString().toStdString() + "]";
                std::printf("%s\n", line.c_str());
              }
              walk(menu->actions(), title);
            }
          }
        };
    walk(bar->actions(), QString());
    // Guards against a walk that found hardly anything and so had nothing to complain about.
    EXPECT_GT(owners.size(), 40u);

    // F10 and Alt with a bar letter open their menus.
    window->show();
    // The key presses below need a shown and active window.
    QApplication::setActiveWindow(window);
    settle();
    QTest::keyClick(window, Qt::Key_F10);
    settle();
    ASSERT_NE(bar->activeAction(), nullptr);
    // F10 must pick the first menu of the bar and also open it.
    EXPECT_EQ(bar->activeAction(), bar->actions().front());
    EXPECT_TRUE(bar->actions().front()->menu()->isVisible());
    // Escape goes to the menu and then to the bar, so that the bar gives up the keyboard and Alt+V
    // is tried from a fresh start.
    QTest::keyClick(bar->actions().front()->menu(), Qt::Key_Escape);
    QTest::keyClick(bar, Qt::Key_Escape);
    settle();
    QMenu* view = menuTitled(*bar, "View");
    ASSERT_NE(view, nullptr);
    QTest::keyClick(window, Qt::Key_V, Qt::AltModifier);
    settle();
    EXPECT_TRUE(view->isVisible()) << "Alt+V opens View";
    // Closed before the next window is tested, as an open menu would take its key presses.
    view->hide();
    settle();
  }
}

}  // namespace
}  // namespace kivo::test
