#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QMenu>
#include <QMenuBar>
#include <QMimeData>
#include <QScopeGuard>
#include <QTextDocument>

#include "app/copyas/rtf_text.h"
#include "app/page_test_support.h"
#include "commands/copy_as_commands.h"
#include "copyas/copy_as.h"
#include "copyas/rich_text.h"
#include "export/plain_text_export.h"
#include "foundation/log.h"
#include "mainwindow/main_window_test_support.h"
#include "menus/menu_mnemonics.h"
#include "notelist/note_list_texts.h"
#include "privacy/locked_note_access.h"
#include "rendering/shared_renderer.h"
#include "vault/note_vault.h"

namespace kivo::test {
namespace {

std::string clipboardData(const char* type) {
  const QMimeData* data = QGuiApplication::clipboard()->mimeData();
  return data != nullptr ? data->data(type).toStdString() : std::string();
}

// The real application, offscreen: copies of its notes through the shared renderer.
class CopyAsAppTest : public MainWindowAppTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(launch());
    QGuiApplication::clipboard()->setText("before");
  }

  // A copy with counters in place of the beep and the banner.
  CopyAs counted() {
    CopyAs copy = mainWindowCopyAs(state());
    copy.beep = [this] { ++beeps_; };
    copy.notifyLocked = [this](std::int64_t n) { locked_.push_back(n); };
    return copy;
  }
  CopyAs::Outcome run(CopyAsFormat format, const CopyTarget& target) {
    std::optional<CopyAs::Outcome> outcome;
    counted().copy(format, target, std::make_shared<CopyTask>(),
                   [&](CopyAs::Outcome o) { outcome = o; });
    EXPECT_TRUE(pumpUntil([&] { return outcome.has_value(); }, std::chrono::seconds(120)));
    return outcome.value_or(CopyAs::Outcome{});
  }
  void lockNote(const std::string& id) {
    exec(environment().database(), "UPDATE note SET isLocked = 1 WHERE id = ?", id);
  }
  NoteRenderer& renderer() { return environmentRenderer(environment()).renderer(); }
  // Until a copy started from a command has ended: its turn of the main thread has run, and a
  // render it asked for has answered and that answer has been handled.
  void waitForStartedCopy() {
    ASSERT_TRUE(runPostedTasks(environment().main()));
    ASSERT_TRUE(pumpUntil([&] { return !renderer().isBusy(); }, std::chrono::seconds(120)));
    ASSERT_TRUE(runPostedTasks(environment().main()));
  }

  int beeps_ = 0;
  std::vector<std::int64_t> locked_;
};

TEST_F(CopyAsAppTest, MarkdownAndHTMLOfTwoNotes) {
  const std::string a = create("# Alpha\nfirst *note*\n");
  const std::string b = create("Beta\nsecond");
  EXPECT_EQ(run(CopyAsFormat::markdown, CopyTarget::notes({a, b})), (CopyAs::Outcome{true, 0}));
  EXPECT_EQ(clipboardData("text/plain"), "# Alpha\nfirst *note*\n\n\nBeta\nsecond");
  EXPECT_EQ(clipboardData("text/html"), "");

  EXPECT_EQ(run(CopyAsFormat::html, CopyTarget::notes({a, b})), (CopyAs::Outcome{true, 0}));
  const std::string html = clipboardData("text/html");
  EXPECT_EQ(clipboardData("text/plain"), html);
  const auto separator = html.find("\n<hr>\n");
  ASSERT_NE(separator, std::string::npos) << html;
  EXPECT_NE(html.substr(0, separator).find("Alpha"), std::string::npos);
  EXPECT_NE(html.substr(separator).find("second"), std::string::npos);
  EXPECT_EQ(html.find("<!doctype"), std::string::npos);
  EXPECT_EQ(html.find("mv-export"), std::string::npos);
  EXPECT_EQ(beeps_, 0);
}

TEST_F(CopyAsAppTest, RichTextReadsBackWithAccentsAndBold) {
  const std::string a = create("Caf\xC3\xA9s one\nwith **loud** word");
  const std::string b = create("Second note\nplain words");
  EXPECT_EQ(run(CopyAsFormat::richText, CopyTarget::notes({a, b})), (CopyAs::Outcome{true, 0}));
  const std::string rtf = clipboardData("text/rtf");
  EXPECT_EQ(clipboardData("application/rtf"), rtf);
  const std::string plain = testing::rtfAsPlainText(rtf);
  // pandoc's own reader drops the character after an escaped one, so the words are found apart.
  EXPECT_NE(plain.find("Caf\xC3\xA9"), std::string::npos) << plain;
  EXPECT_NE(plain.find("one with loud word"), std::string::npos) << plain;
  EXPECT_NE(plain.find("plain words"), std::string::npos) << plain;
  EXPECT_NE(testing::rtfAsMarkdown(rtf).find("**loud**"), std::string::npos);
  EXPECT_EQ(clipboardData("text/plain"),
            PlainTextExport::convert("Caf\xC3\xA9s one\nwith **loud** word") + "\n\n" +
                PlainTextExport::convert("Second note\nplain words"));
  const std::string html = clipboardData("text/html");
  EXPECT_EQ(html.rfind("<!doctype html><html><head><meta charset=\"utf-8\"></head><body>", 0), 0u);
  EXPECT_NE(html.find("\n<hr>\n"), std::string::npos);
}

TEST_F(CopyAsAppTest, LockedNotesAreSkippedAndCounted) {
  const std::string a = create("Open one");
  const std::string b = create("Closed one");
  const std::string c = create("Open two");
  const std::string gone = create("Gone");
  lockNote(b);
  exec(environment().database(), "DELETE FROM note WHERE id = ?", gone);
  EXPECT_EQ(run(CopyAsFormat::markdown, CopyTarget::notes({a, b, gone, c})),
            (CopyAs::Outcome{true, 1}));
  EXPECT_EQ(clipboardData("text/plain"), "Open one\n\nOpen two");
  EXPECT_EQ(locked_, std::vector<std::int64_t>{1});

  // All locked: the count, a beep, and the clipboard as it was.
  lockNote(a);
  lockNote(c);
  QGuiApplication::clipboard()->setText("kept");
  EXPECT_EQ(run(CopyAsFormat::html, CopyTarget::notes({a, b, c})), (CopyAs::Outcome{false, 3}));
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "kept");
  EXPECT_EQ(locked_, (std::vector<std::int64_t>{1, 3}));
  EXPECT_EQ(beeps_, 1);
  // A note that no longer exists is no count; nothing to copy beeps.
  EXPECT_EQ(run(CopyAsFormat::markdown, CopyTarget::notes({gone})), (CopyAs::Outcome{false, 0}));
  EXPECT_EQ(beeps_, 2);
}

TEST_F(CopyAsAppTest, TheListSelectionShowsTheBanner) {
  const std::string a = create("First");
  const std::string b = create("Second");
  const std::string c = create("Third");
  lockNote(b);
  state().copySelection(CopyAsFormat::markdown, {a, b, c, "not-in-the-list"});
  ASSERT_TRUE(pumpUntil([] { return QGuiApplication::clipboard()->text() != "before"; }));
  ASSERT_TRUE(model().banner().has_value());
  EXPECT_EQ(bannerMessage(*model().banner()), "1 locked note was not copied");
  const QString text = QGuiApplication::clipboard()->text();
  EXPECT_EQ(text.count("\n\n"), 1);
  EXPECT_TRUE(text.contains("First") && text.contains("Third") && !text.contains("Second"));
}

TEST_F(CopyAsAppTest, TheNoteListsMenuCopiesTheNotesItWasOpenedOn) {
  const std::string a = create("Listed first");
  const std::string b = create("Listed second");
  std::unique_ptr<QMenu> menu(list().contextMenu({a, b}));
  ASSERT_NE(menu, nullptr);
  QMenu* copyAs = nullptr;
  for (QAction* action : menu->actions())
    if (MenuMnemonics::plain(action->text()) == "Copy As") copyAs = action->menu();
  ASSERT_NE(copyAs, nullptr);
  ASSERT_EQ(copyAs->actions().size(), 3);
  EXPECT_TRUE(copyAs->actions().at(0)->isEnabled());
  copyAs->actions().at(0)->trigger();
  ASSERT_TRUE(pumpUntil([] { return QGuiApplication::clipboard()->text() != "before"; }));
  std::string expected;
  for (const auto& item : model().items())
    if (item.id == a || item.id == b)
      expected += (expected.empty() ? "" : "\n\n") + environment().store().note(item.id)->text;
  EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), expected);
}

TEST_F(CopyAsAppTest, ANewerCopyStopsARenderingCopyQuietly) {
  const std::string a = create("Rendered slowly");
  ScopedLogCapture log;
  CopyAs copy = counted();
  const auto first = copy.start(CopyAsFormat::html, CopyTarget::notes({a}));
  ASSERT_TRUE(pumpUntil([&] { return renderer().isBusy(); }));
  const auto second = copy.start(CopyAsFormat::markdown, CopyTarget::notes({a}));
  ASSERT_TRUE(pumpUntil([&] { return first->isFinished() && second->isFinished(); }));
  EXPECT_TRUE(first->isCancelled());
  EXPECT_EQ(clipboardData("text/plain"), "Rendered slowly");
  EXPECT_EQ(clipboardData("text/html"), "");
  EXPECT_EQ(log.count(LogLevel::error, "copy as failed"), 0u);
  EXPECT_EQ(beeps_, 0);
}

// The environment alone, with a lock that opens when asked, and the real renderer.
class CopyAsLockTest : public EnvironmentTest {
 protected:
  CopyAsLockTest() {
    AppEnvironment::Inputs in = inputs();
    in.authenticator = std::make_shared<YesAuthenticator>();
    environment_ = std::make_unique<AppEnvironment>(std::move(in));
  }
  bool pump(const std::function<bool()>& done) {
    return pumpUntil(
        [&] {
          runUntilIdle();
          return done();
        },
        std::chrono::seconds(120));
  }
};

TEST_F(CopyAsLockTest, TheApplicationLockingDuringARenderStopsTheCopyQuietly) {
  AppEnvironment& environment = *environment_;
  const std::string id = insert("Rendered while the application locks");
  AppLock& lock = environment.appLock();
  lock.setEnabled(true, [](AppLock::EnableResult) {});
  main_.runUntilIdle();
  ASSERT_TRUE(lock.isEnabled());
  QGuiApplication::clipboard()->setText("kept");
  int beeps = 0;
  ScopedLogCapture log;
  const CopyAs copy{&environment,
                    &environmentRenderer(environment),
                    QGuiApplication::clipboard(),
                    [&] { ++beeps; },
                    [](std::int64_t) {},
                    [] {}};
  std::optional<CopyAs::Outcome> outcome;
  const auto run = [&](CopyAsFormat format) {
    outcome.reset();
    copy.copy(format, CopyTarget::notes({id}), std::make_shared<CopyTask>(),
              [&](CopyAs::Outcome o) { outcome = o; });
  };
  // The copy takes the renderer's turn before it returns; locking at once cannot miss a render
  // that a loaded page would finish within one turn of the event loop.
  run(CopyAsFormat::richText);
  ASSERT_TRUE(environmentRenderer(environment).renderer().isBusy());
  ASSERT_FALSE(outcome.has_value());
  lock.lockNow();
  ASSERT_TRUE(pump([&] { return outcome.has_value(); }));
  EXPECT_EQ(*outcome, (CopyAs::Outcome{false, 0}));
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "kept");
  for (const auto& entry : log.entries())
    EXPECT_TRUE(entry.category != "app" || entry.level < LogLevel::error) << entry.message;
  EXPECT_EQ(beeps, 0);

  // Locked and unlocked again while rendering: the content rendered before is not written.
  lock.unlock();
  main_.runUntilIdle();
  ASSERT_FALSE(lock.isLocked());
  run(CopyAsFormat::html);
  ASSERT_TRUE(environmentRenderer(environment).renderer().isBusy());
  ASSERT_FALSE(outcome.has_value());
  lock.lockNow();
  lock.unlock();
  main_.runUntilIdle();
  ASSERT_TRUE(pump([&] { return outcome.has_value(); }));
  EXPECT_EQ(*outcome, (CopyAs::Outcome{false, 0}));
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "kept");

  // Left alone, the same copy writes.
  run(CopyAsFormat::html);
  ASSERT_TRUE(pump([&] { return outcome.has_value(); }));
  EXPECT_EQ(*outcome, (CopyAs::Outcome{true, 0}));
  EXPECT_NE(QGuiApplication::clipboard()->text().indexOf("application locks"), -1);
  EXPECT_EQ(beeps, 0);

  // Rich text is converted on the worker, not on the main thread; the application locking
  // meanwhile still stops the write.
  const QString before = QGuiApplication::clipboard()->text();
  runUntilIdle();
  run(CopyAsFormat::richText);
  ASSERT_TRUE(pumpUntil([&] {
    main_.runUntilIdle();
    return !environmentRenderer(environment).renderer().isBusy() && !worker_.tasks.empty();
  }));
  EXPECT_FALSE(outcome.has_value());
  lock.lockNow();
  ASSERT_TRUE(pump([&] { return outcome.has_value(); }));
  EXPECT_EQ(*outcome, (CopyAs::Outcome{false, 0}));
  EXPECT_EQ(QGuiApplication::clipboard()->text(), before);
  EXPECT_EQ(beeps, 0);
}

TEST_F(CopyAsAppTest, AReversedEditorSelectionCopiesTheSameText) {
  const std::string text =
      "ab\xF0\x9F\x98\x80"
      "cd";  // an emoji is two UTF-16 units
  EXPECT_EQ(CopyAs::selectedText(text, {5, 1}), CopyAs::selectedText(text, {1, 5}));
  EXPECT_EQ(CopyAs::selectedText(text, {5, 1}),
            "b\xF0\x9F\x98\x80"
            "c");
  EXPECT_EQ(CopyAs::selectedText(text, {3, 1}), "b\xF0\x9F\x98\x80");  // half a pair: all of it
  EXPECT_EQ(CopyAs::selectedText(text, {40, 2}),
            "\xF0\x9F\x98\x80"
            "cd");
  EXPECT_EQ(CopyAs::selectedText(text, {40, 90}), std::nullopt);
  EXPECT_EQ(CopyAs::selectedText(text, {2, 2}), std::nullopt);

  // The selection copies only its own text, in every format.
  const std::string a = create("Keep this part only");
  EXPECT_EQ(run(CopyAsFormat::markdown, CopyTarget::selection(a, "this part")),
            (CopyAs::Outcome{true, 0}));
  EXPECT_EQ(clipboardData("text/plain"), "this part");
  EXPECT_EQ(run(CopyAsFormat::html, CopyTarget::selection(a, "this part")),
            (CopyAs::Outcome{true, 0}));
  EXPECT_EQ(clipboardData("text/html").find("Keep"), std::string::npos);
  EXPECT_NE(clipboardData("text/html").find("this part"), std::string::npos);
}

TEST_F(CopyAsAppTest, TheFocusedEditorsSelectionWinsInEitherDirection) {
  const std::string a = create("Keep this part only");
  model().selectNotes({a});
  ASSERT_TRUE(pumpUntil(
      [&] {
        return state().editor && state().editor->session() &&
               state().editor->session()->noteId() == a;
      },
      std::chrono::seconds(60)));
  host().activateWindow();
  ASSERT_TRUE(pumpUntil([&] {
    if (QWidget* view = state().bridge().editorView()) view->setFocus(Qt::MouseFocusReason);
    state().bridge().updateFocus();
    return state().bridge().isEditorFocused();
  }));
  EditorStatus& status = state().editor->status();
  status.setSelection(SelectionRange{14, 5});
  EXPECT_TRUE(state().canCopy());
  EXPECT_EQ(state().copyTarget(), CopyTarget::selection(a, "this part"));
  status.setSelection(SelectionRange{5, 14});
  EXPECT_EQ(state().copyTarget(), CopyTarget::selection(a, "this part"));
  // Empty, or wholly beyond the text: the list's selection.
  status.setSelection(SelectionRange{7, 7});
  EXPECT_EQ(state().copyTarget(), CopyTarget::notes({a}));
  status.setSelection(SelectionRange{90, 95});
  EXPECT_EQ(state().copyTarget(), CopyTarget::notes({a}));
}

// A locked note unlocked to be read shows its text in the editor; a selection of it still never
// reaches the clipboard, in any format.
TEST_F(CopyAsAppTest, ASelectionInALockedNoteIsSkippedAndCounted) {
  NoteVault& vault = environment().vault();
  std::optional<std::exception_ptr> made;
  vault.createPassword("pw", [&](std::exception_ptr error) { made = error; });
  ASSERT_TRUE(pumpUntil([&] { return made.has_value(); }, std::chrono::seconds(60)));
  ASSERT_EQ(*made, nullptr);
  const std::string a = create("Keep this secret part");
  vault.access()->lockNote(a);
  model().selectNotes({a});
  ASSERT_TRUE(pumpUntil(
      [&] {
        return state().editor && state().editor->session() &&
               state().editor->session()->noteId() == a &&
               state().editor->session()->text() == "Keep this secret part";
      },
      std::chrono::seconds(60)));
  host().activateWindow();
  ASSERT_TRUE(pumpUntil([&] {
    if (QWidget* view = state().bridge().editorView()) view->setFocus(Qt::MouseFocusReason);
    state().bridge().updateFocus();
    return state().bridge().isEditorFocused();
  }));
  state().editor->status().setSelection(SelectionRange{10, 21});
  ASSERT_TRUE(state().canCopy());
  const std::optional<CopyTarget> target = state().copyTarget();
  ASSERT_EQ(target, CopyTarget::selection(a, "secret part"));

  for (const CopyAsFormat format : allCopyAsFormats) {
    SCOPED_TRACE(CopyAsCommands::title(format));
    EXPECT_EQ(run(format, *target), (CopyAs::Outcome{false, 1}));
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "before");
  }
  EXPECT_EQ(locked_, (std::vector<std::int64_t>{1, 1, 1}));
  EXPECT_EQ(beeps_, 3);

  // Chosen from the Edit menu: the banner says so, and the clipboard keeps what it had.
  CommandFocus focus;
  focus.mainWindow = &state();
  CopyAsCommands::copy(&app(), focus, CopyAsFormat::html);
  ASSERT_TRUE(pumpUntil([&] { return model().banner().has_value(); }));
  EXPECT_EQ(bannerMessage(*model().banner()), "1 locked note was not copied");
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "before");
}

TEST_F(CopyAsAppTest, ANoteWindowCopiesItsOwnNoteWithoutABanner) {
  const std::string a = create("In its own window");
  ASSERT_TRUE(app().openNoteWindow(a));
  ASSERT_TRUE(pumpUntil([&] { return !app().liveNoteWindows().empty(); }));
  NoteWindowState* window = app().liveNoteWindows().front();
  ASSERT_TRUE(pumpUntil([&] { return window->noteExists(); }));
  CommandFocus focus;
  focus.noteWindow = window;
  EXPECT_TRUE(CopyAsCommands::canCopy(focus));
  EXPECT_FALSE(CopyAsCommands::canCopy(CommandFocus{}));
  EXPECT_EQ(window->copyTarget(), CopyTarget::notes({a}));
  CopyAsCommands::copy(&app(), focus, CopyAsFormat::markdown);
  ASSERT_TRUE(
      pumpUntil([] { return QGuiApplication::clipboard()->text() == "In its own window"; }));

  // Locked there, it is skipped; the main window shows no banner for it.
  lockNote(a);
  QGuiApplication::clipboard()->setText("kept");
  for (const CopyAsFormat format : {CopyAsFormat::markdown, CopyAsFormat::html}) {
    SCOPED_TRACE(CopyAsCommands::title(format));
    CopyAsCommands::copy(&app(), focus, format);
    ASSERT_NO_FATAL_FAILURE(waitForStartedCopy());
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "kept");
    EXPECT_FALSE(model().banner().has_value());
  }
  // Without the application model nothing is copied.
  CopyAsCommands::copy(nullptr, focus, CopyAsFormat::markdown);
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "kept");
}

// Another program reads the HTML without KaTeX's style sheet, which alone hides one of the two
// forms KaTeX gives a formula: a reader of plain HTML (Qt's own) shows each formula once, as
// its symbols, with neither the TeX source nor a second, drawn copy.
TEST_F(CopyAsAppTest, HTMLShowsEachFormulaOnceInAProgramWithoutTheMathStyles) {
  const std::string a = create("Area $\\pi r^2$ here\n$$\n\\frac{a}{b}\n$$\nend");
  ASSERT_EQ(run(CopyAsFormat::html, CopyTarget::notes({a})), (CopyAs::Outcome{true, 0}));
  const std::string html = clipboardData("text/html");
  QTextDocument reader;
  reader.setHtml(QString::fromStdString(html));
  const std::string shown = reader.toPlainText().toStdString();
  struct Count {
    const char* text;
    std::size_t times;
  };
  const Count counts[] = {{"Area", 1}, {"π", 1}, {"\\pi", 0}, {"\\frac", 0}, {"end", 1}};
  for (const Count& c : counts) {
    std::size_t times = 0;
    for (auto at = shown.find(c.text); at != std::string::npos; at = shown.find(c.text, at + 1))
      ++times;
    EXPECT_EQ(times, c.times) << c.text << " in:\n" << shown << "\nfrom:\n" << html;
  }
  EXPECT_EQ(html.find("katex-html"), std::string::npos) << html;
  EXPECT_NE(html.find("<math"), std::string::npos) << html;
}

TEST_F(CopyAsAppTest, HTMLFragmentsAreCutFromTheExportMainElement) {
  using F = std::optional<std::string>;
  EXPECT_EQ(CopyAs::documentFragment("x<main class=\"mv-export\">\n<p>a</p>\n\n</main>y"),
            F("<p>a</p>\n"));
  EXPECT_EQ(CopyAs::documentFragment("<main class=\"mv-export\">\n</main>"), F(""));
  EXPECT_EQ(CopyAs::documentFragment("<main class=\"mv-export\"><p>a</p></main>"), std::nullopt);
  EXPECT_EQ(CopyAs::documentFragment("</main><main class=\"mv-export\">\n"), std::nullopt);
  EXPECT_EQ(CopyAs::documentFragment("<main class=\"mv-export\">\n<p>a</p>"), std::nullopt);
}

// Without pandoc the "Rich Text" items say what they need and cannot be chosen; a copy asked for
// all the same beeps and logs what is missing. With pandoc back they read as before.
TEST_F(CopyAsAppTest, WithoutPandocTheRichTextItemsSayWhatTheyNeed) {
  const std::string a = create("Rich words");
  model().selectNotes({a});
  ASSERT_TRUE(pumpUntil([&] { return !model().selectedNoteIDs().empty(); }));
  QMenu* edit = nullptr;
  for (QAction* top : host().findChild<QMenuBar*>()->actions())
    if (MenuMnemonics::plain(top->text()) == "Edit") edit = top->menu();
  ASSERT_NE(edit, nullptr);
  const auto copyAsItems = [&](QMenu* menu) {
    std::vector<std::pair<std::string, bool>> items;
    for (QAction* action : menu->actions())
      if (MenuMnemonics::plain(action->text()) == "Copy As")
        for (QAction* item : action->menu()->actions())
          items.emplace_back(MenuMnemonics::plain(item->text()).toStdString(), item->isEnabled());
    return items;
  };
  const auto editItems = [&] {
    emit edit->aboutToShow();
    return copyAsItems(edit);
  };
  const auto listItems = [&] {
    std::unique_ptr<QMenu> menu(list().contextMenu({a}));
    return copyAsItems(menu.get());
  };
  using Items = std::vector<std::pair<std::string, bool>>;
  const Items offered{{"Markdown", true}, {"HTML", true}, {"Rich Text", true}};
  const Items missing{{"Markdown", true}, {"HTML", true}, {"Rich Text (needs pandoc)", false}};
  EXPECT_EQ(editItems(), offered);
  EXPECT_EQ(listItems(), offered);

  RichText::converter().program = QStringLiteral("kivo-no-such-converter");
  const auto restore = qScopeGuard([] { RichText::converter() = RichText::Converter{}; });
  EXPECT_EQ(editItems(), missing);
  EXPECT_EQ(listItems(), missing);
  for (QAction* action : edit->actions())
    if (MenuMnemonics::plain(action->text()) == "Copy As") {
      action->menu()->popup(host().mapToGlobal(QPoint(40, 40)));
      QCoreApplication::processEvents();
      EXPECT_TRUE(action->menu()->grab().save(QString(KIVO_TEST_OUTPUT) +
                                              "/copy-as-without-pandoc.png"));
      action->menu()->hide();
    }
  ScopedLogCapture log;
  EXPECT_EQ(run(CopyAsFormat::richText, CopyTarget::notes({a})), (CopyAs::Outcome{false, 0}));
  EXPECT_EQ(beeps_, 1);
  EXPECT_EQ(log.count(LogLevel::error, "copy as failed: rich text needs pandoc, which is not "
                                       "installed"),
            1u);
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "before");

  RichText::converter() = RichText::Converter{};
  EXPECT_EQ(editItems(), offered);
}

// Edit ▸ "Copy As" with its items, kept directly below Copy.
TEST_F(CopyAsAppTest, CopyAsSitsDirectlyBelowCopy) {
  QMenu* edit = nullptr;
  for (QAction* top : host().findChild<QMenuBar*>()->actions())
    if (MenuMnemonics::plain(top->text()) == "Edit") edit = top->menu();
  ASSERT_NE(edit, nullptr);
  settle();
  const auto titles = [edit] {
    QStringList list;
    for (QAction* action : edit->actions()) list << MenuMnemonics::plain(action->text());
    return list;
  };
  const QStringList before = titles();
  const qsizetype copy = before.indexOf("Copy");
  ASSERT_GE(copy, 0);
  EXPECT_EQ(before.value(copy + 1), "Copy As") << before.join(", ").toStdString();
  QAction* copyAs = edit->actions().at(copy + 1);
  QStringList items;
  for (QAction* item : copyAs->menu()->actions()) {
    items << MenuMnemonics::plain(item->text());
    EXPECT_TRUE(item->shortcut().isEmpty());
  }
  EXPECT_EQ(items, (QStringList{"Markdown", "HTML", "Rich Text"}));

  // Put above Cut, or at the end, it comes back at once.
  edit->removeAction(copyAs);
  edit->insertAction(edit->actions().at(before.indexOf("Cut")), copyAs);
  EXPECT_EQ(titles(), before);
  edit->removeAction(copyAs);
  edit->addAction(copyAs);
  EXPECT_EQ(titles(), before);
  EXPECT_FALSE(CopyAsCommands::moveCopyAsItem(*edit));

  // One without a submenu stays where it is.
  QAction* plain = new QAction("Copy As", edit);
  edit->insertAction(edit->actions().first(), plain);
  EXPECT_EQ(edit->actions().first(), plain);
  EXPECT_EQ(titles().mid(1), before);

  // Enabled with selected notes, and a person's copy lands on the clipboard.
  const std::string a = create("From the menu");
  model().selectNotes({a});
  ASSERT_TRUE(pumpUntil([&] { return state().canCopy(); }));
  emit edit->aboutToShow();
  EXPECT_TRUE(copyAs->isEnabled());
  edit->removeAction(plain);
  edit->grab().save(QString(KIVO_TEST_OUTPUT) + "/copy-as-edit-menu.png");
  copyAs->menu()->grab().save(QString(KIVO_TEST_OUTPUT) + "/copy-as-submenu.png");
  copyAs->menu()->actions().at(0)->trigger();
  ASSERT_TRUE(pumpUntil([] { return QGuiApplication::clipboard()->text() == "From the menu"; }));
  model().selectNotes({});
  ASSERT_TRUE(pumpUntil([&] { return !state().canCopy(); }));
  emit edit->aboutToShow();
  EXPECT_FALSE(copyAs->isEnabled());
}

}  // namespace
}  // namespace kivo::test
