// File ▸ "Print…" in the real application: which note it prints, the dialog answered into a
// PDF file, and the failures that beep or alert.
#include <gtest/gtest.h>
#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-page.h>

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QMessageBox>
#include <QPrinter>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "commands/print_commands.h"
#include "foundation/log.h"
#include "mainwindow/main_window_test_support.h"
#include "menus/menu_mnemonics.h"
#include "rendering/shared_renderer.h"
#include "test_support/db_test_support.h"
#include "test_support/session_test_support.h"

namespace kivo::test {
namespace {

namespace fs = std::filesystem;

// Prints through the launched application and reads the result back as text from the PDF. The
// renderer's `askForPrinter` is replaced by an answer that points the printer at a file, so a
// print, a beep and an alert can be told apart without a dialog or a printer. The outcome comes
// some time after the menu item is triggered, so the tests pump events until it shows. The text of
// all pages is joined, and a file that cannot be loaded yet gives an empty string, which lets a
// wait poll a PDF still being written.
std::string pdfText(const fs::path& file) {
  std::unique_ptr<poppler::document> document(poppler::document::load_from_file(file.string()));
  if (!document) return {};
  std::string text;
  for (int i = 0; i < document->pages(); ++i) {
    std::unique_ptr<poppler::page> page(document->create_page(i));
    if (!page) continue;
    const auto bytes = page->text().to_utf8();
    text.append(bytes.begin(), bytes.end());
  }
  return text;
}

class PrintAppTest : public MainWindowAppTest {
 protected:
  // The launch comes first because the beep handler is set on the launched application; if it
  // fails, the rest is skipped. The earlier log sink is kept for TearDown.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(launchInFront());
    app().beep = [this] { ++beeps_; };
    previousSink_ = Log::setSink([this](LogLevel, std::string_view category, std::string_view m) {
      // The lock lets lines arrive from another thread while `loggedWith` reads. Category "app"
      // and message "print failed: x" are stored as "app: print failed: x".
      std::lock_guard lock(logMutex_);
      logged_.push_back(std::string(category) + ": " + std::string(m));
    });
  }
  // The sink captures this fixture, so it must be replaced before the fixture is destroyed.
  void TearDown() override { Log::setSink(previousSink_); }

  QAction* printItem() { return namedItem(host(), "printNote"); }
  // Opens File so that the item is evaluated, as a person would before choosing it.
  bool itemEnabled() { return enabledOnceShown(host(), "printNote"); }
  // The dialog, answered with a PDF file; counts how often it was asked.
  void answerDialogInto(const fs::path& file) {
    sharedNoteRenderer(environment()).askForPrinter =
        [this, file](QWidget* window, QPrinter& printer, std::function<void(bool)> answer) {
          ++dialogs_;
          dialogWindow_ = window;
          printer.setOutputFormat(QPrinter::PdfFormat);
          printer.setOutputFileName(QString::fromStdString(file.string()));
          // Answers at once, as if the person had accepted the dialog.
          answer(true);
        };
  }
  bool loggedWith(const std::string& start) {
    std::lock_guard lock(logMutex_);
    for (const auto& line : logged_)
      if (line.rfind(start, 0) == 0) return true;
    return false;
  }
  // Waits twice: until the editor shows this note in its own session, then until the bridge
  // reports the focus. Setting focus on the web view alone does not mean that the page has
  // reported it. Call it within ASSERT_NO_FATAL_FAILURE, since a failed wait only leaves this
  // method.
  void focusEditorOn(const std::string& noteId) {
    model().selectNotes({noteId});
    ASSERT_TRUE(pumpUntil([&] {
      return state().editor && state().editor->session() &&
             state().editor->session()->noteId() == noteId && state().editor->status().showsNote();
    }));
    state().editor->webView()->setFocus();
    ASSERT_TRUE(pumpUntil([&] { return state().bridge().isEditorFocused(); }));
  }

  int beeps_ = 0;
  int dialogs_ = 0;
  QWidget* dialogWindow_ = nullptr;
  Log::Sink previousSink_;
  std::mutex logMutex_;
  std::vector<std::string> logged_;
};

TEST_F(PrintAppTest, TheItemIsEnabledForExactlyOneUnlockedSelectedNote) {
  const std::string a = create("Alpha\ntext");
  const std::string b = create("Beta\ntext");
  const std::string locked = create("Secret\ntext");
  exec(environment().database(), "UPDATE note SET isLocked = 1 WHERE id = ?", locked);
  // The lock is written straight to the database, so the list has to pick it up before the cases
  // select the note.
  ASSERT_TRUE(pumpUntil([&] {
    for (const auto& item : model().items())
      if (item.id == locked) return item.isLocked;
    return false;
  }));
  ASSERT_NE(printItem(), nullptr);
  EXPECT_EQ(MenuMnemonics::plain(printItem()->text()), "Print…");
  EXPECT_EQ(printItem()->shortcut(), QKeySequence("Ctrl+P"));
  // With the list focused the selection decides the target; a focused editor would put its own
  // note first.
  list().setFocus();
  struct Case {
    const char* what;
    std::set<std::string> selected;
    bool enabled;
  };
  // The enabled case stands between two disabled ones, so the item has to change in both
  // directions.
  const std::vector<Case> cases{
      {"two notes", {a, b}, false},
      {"one note", {a}, true},
      {"a locked note", {locked}, false},
      {"nothing", {}, false},
  };
  for (const Case& c : cases) {
    model().selectNotes(c.selected);
    ASSERT_TRUE(pumpUntil([&] { return model().selectedNoteIDs() == c.selected; })) << c.what;
    // The result is ignored on purpose: this only gives the item time to catch up, and the check
    // below reports a failure with the name of the case.
    pumpUntil([&] { return itemEnabled() == c.enabled; }, std::chrono::seconds(5));
    EXPECT_EQ(itemEnabled(), c.enabled) << c.what;
  }
}

TEST_F(PrintAppTest, WithTheEditorFocusedTheEditedNotePrintsWithItsTags) {
  const std::string other = create("Other note\nnot this one");
  const std::string edited = create("Printed page\nHello printer #travel");
  ASSERT_NO_FATAL_FAILURE(focusEditorOn(edited));
  // Selecting another note as well leaves the edited one the target.
  model().selectNotes({edited, other});
  ASSERT_TRUE(pumpUntil([&] { return model().selectedNoteIDs().size() == 2; }));
  // Changing the selection can take the focus from the editor, and the edited note is the target
  // only while the editor has it.
  if (!state().bridge().isEditorFocused()) state().editor->webView()->setFocus();
  ASSERT_TRUE(pumpUntil([&] { return state().bridge().isEditorFocused(); }));
  ASSERT_EQ(PrintCommands::target(&app(), KivoNotesCommands::focusOf(&host())), edited);

  const fs::path file = temp_.path() / "printed.pdf";
  answerDialogInto(file);
  ASSERT_TRUE(itemEnabled());
  printItem()->trigger();
  // The file can exist before it is complete, so the wait also asks for readable text.
  ASSERT_TRUE(pumpUntil([&] { return fs::exists(file) && !pdfText(file).empty(); }));
  const std::string text = pdfText(file);
  EXPECT_NE(text.find("Hello printer"), std::string::npos) << text;
  EXPECT_NE(text.find("#travel"), std::string::npos) << text;
  // The other note is selected too, so its text would appear here if the selection were printed.
  EXPECT_EQ(text.find("not this one"), std::string::npos) << text;
  EXPECT_EQ(dialogs_, 1);
  EXPECT_EQ(dialogWindow_, &host());
  EXPECT_EQ(beeps_, 0);
  EXPECT_EQ(host().findChild<QMessageBox*>("printFailedAlert"), nullptr);
}

TEST_F(PrintAppTest, APageThatDoesNotLoadIsLoggedAndShownInAnAlert) {
  const std::string id = create("Never rendered\ntext");
  // No time at all to load makes the page fail without needing a broken note.
  environment().renderer().timeouts.pageLoad = std::chrono::seconds(0);
  list().setFocus();
  model().selectNotes({id});
  ASSERT_TRUE(pumpUntil([&] { return itemEnabled(); }));
  answerDialogInto(temp_.path() / "never.pdf");
  printItem()->trigger();
  ASSERT_TRUE(pumpUntil([&] { return host().findChild<QMessageBox*>("printFailedAlert"); }));
  auto* alert = host().findChild<QMessageBox*>("printFailedAlert");
  EXPECT_EQ(alert->text(), "The note could not be printed");
  EXPECT_FALSE(alert->informativeText().isEmpty());
  EXPECT_TRUE(loggedWith("app: print failed: "));
  // The dialog answer was in place but never used: the page has to load before a printer is asked
  // for.
  EXPECT_EQ(dialogs_, 0);
  alert->grab().save(QString(KIVO_TEST_OUTPUT) + "/print-failed-alert.png");
  alert->accept();
}

TEST_F(PrintAppTest, ANoteLockedAfterThePressBeepsAndDoesNotPrint) {
  const std::string id = create("Soon locked\ntext");
  list().setFocus();
  model().selectNotes({id});
  ASSERT_TRUE(pumpUntil([&] { return itemEnabled(); }));
  const fs::path file = temp_.path() / "locked.pdf";
  answerDialogInto(file);
  // The item is enabled at the press, so its state cannot stop this print; the flow has to notice
  // the lock itself. No events are pumped before the update below.
  printItem()->trigger();
  // Locked before the flow reads the note.
  exec(environment().database(), "UPDATE note SET isLocked = 1 WHERE id = ?", id);
  ASSERT_TRUE(pumpUntil([&] { return beeps_ == 1; }));
  // Gives a late dialog, file or alert the chance to appear; without it the checks for their
  // absence could pass too early.
  settle();
  EXPECT_EQ(dialogs_, 0);
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(host().findChild<QMessageBox*>("printFailedAlert"), nullptr);
}

TEST_F(PrintAppTest, ANoteWindowPrintsItsNoteUntilTheNoteIsGone) {
  const std::string id = create("Window note\ntext");
  ASSERT_TRUE(app().openNoteWindow(id));
  NoteWindowState* window = nullptr;
  ASSERT_TRUE(pumpUntil([&] {
    for (NoteWindowState* each : app().liveNoteWindows())
      if (each->noteId() == id) window = each;
    return window != nullptr;
  }));
  CommandFocus focus;
  // The focus is filled in by hand, so the target is tested without the window having real focus.
  focus.noteWindow = window;
  EXPECT_EQ(PrintCommands::target(&app(), focus), id);
  EXPECT_EQ(PrintCommands::target(nullptr, focus), std::nullopt);  // no application model
  environment().store().deletePermanently({id});
  // The window state is still there after its note is deleted, so the target must follow
  // `noteExists` and not just the window's note ID.
  ASSERT_TRUE(pumpUntil([&] { return !window->noteExists(); }));
  EXPECT_EQ(PrintCommands::target(&app(), focus), std::nullopt);
}

TEST_F(PrintAppTest, UnsavedEditsInTheEditorArePrinted) {
  const std::string id = create("Draft\nfirst words");
  ASSERT_NO_FATAL_FAILURE(focusEditorOn(id));
  // Typed into the open session, not yet committed to the store.
  const auto session = environment().existingSession(id);
  ASSERT_NE(session, nullptr);
  session->apply("print-edit", session->revision(), appending(*session, " and the latest edit"));
  // Proves that the store still lacks the edit. If it were already saved, the PDF would contain it
  // either way and the test would show nothing.
  ASSERT_EQ(environment().store().note(id)->text.find("latest edit"), std::string::npos);
  const fs::path file = temp_.path() / "draft.pdf";
  answerDialogInto(file);
  ASSERT_TRUE(itemEnabled());
  printItem()->trigger();
  ASSERT_TRUE(pumpUntil([&] { return fs::exists(file) && !pdfText(file).empty(); }));
  EXPECT_NE(pdfText(file).find("the latest edit"), std::string::npos) << pdfText(file);
}

}  // namespace
}  // namespace kivo::test
