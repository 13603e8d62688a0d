// A locked note in a note window of the running application, with the real editor page: the
// window asks for the notes password where the note would show, and shows the note once given.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QTest>
#include <exception>
#include <optional>
#include <string>

#include "app/menu_test_support.h"
#include "appmodel/note_window_host.h"
#include "appmodel/quick_open_commands.h"
#include "mainwindow/main_window_test_support.h"
#include "notewindow/note_window.h"
#include "notewindow/window_states.h"
#include "privacyui/locked_note_pane.h"
#include "privacyui/password_text_field.h"
#include "vault/note_vault.h"

namespace kivo::test {
namespace {

// The item of that title in the window's menu or one of its submenus, evaluated as it is when
// the menu opens.
QAction* menuItem(QWidget& window, const QString& menu, const QString& title) {
  QMenu* opened = menuTitled(*window.findChild<QMenuBar*>(), menu);
  return opened != nullptr ? itemTitled(*opened, title) : nullptr;
}

class LockedNoteWindowTest : public MainWindowAppTest {
 protected:
  NoteVault& vault() { return environment().vault(); }
  std::int64_t isLocked(const std::string& id) {
    return *scalar<std::int64_t>(environment().database(), "SELECT isLocked FROM note WHERE id = ?",
                                 id);
  }
  // The note window of the note, once it exists.
  static NoteWindowHost* noteWindowOf(const std::string& noteId) {
    NoteWindowHost* found = nullptr;
    pumpUntil([&] {
      for (QWidget* widget : QApplication::topLevelWidgets()) {
        auto* host = qobject_cast<NoteWindowHost*>(widget);
        if (host != nullptr && host->state() != nullptr && host->state()->noteId() == noteId &&
            host->noteWindow() != nullptr)
          found = host;
      }
      return found != nullptr;
    });
    return found;
  }
};

TEST_F(LockedNoteWindowTest, ALockedNoteOpenedFromQuickOpenInANoteWindowUnlocksThere) {
  ASSERT_NO_FATAL_FAILURE(launchInFront());
  std::optional<std::exception_ptr> made;
  vault().createPassword("pw", [&](std::exception_ptr error) { made = error; });
  ASSERT_TRUE(pumpUntil([&] { return made.has_value(); }));
  ASSERT_EQ(*made, nullptr);
  const std::string id = create("# Journal\nprivate words\n");
  model().selectNotes({id});
  settle();

  // Note ▸ Privacy ▸ "Lock Note", then "Lock Now".
  QAction* lock = menuItem(host(), "Note", "Lock Note");
  ASSERT_NE(lock, nullptr);
  ASSERT_TRUE(lock->isEnabled());
  lock->trigger();
  ASSERT_TRUE(pumpUntil([&] { return isLocked(id) == 1; }));
  QAction* lockNow = menuItem(host(), "Note", "Lock Now");
  ASSERT_NE(lockNow, nullptr);
  ASSERT_TRUE(lockNow->isEnabled());
  lockNow->trigger();
  ASSERT_TRUE(pumpUntil([&] { return vault().access() == nullptr; }));

  // Quick open, Ctrl+Return: the note in a window of its own.
  list().listView().setFocus();
  ASSERT_TRUE(pumpUntil([&] { return QApplication::focusWidget() == &list().listView(); }));
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_O, Qt::ControlModifier);
  QuickOpenController& quickOpen = app().quickOpenCommands().quickOpen();
  ASSERT_TRUE(quickOpen.isShown());
  ASSERT_TRUE(pumpUntil([&] { return !quickOpen.model()->isLoading(); }));
  QTest::keyClicks(quickOpen.panel()->field(), "Journal");
  ASSERT_TRUE(pumpUntil([&] {
    const auto& results = quickOpen.model()->results();
    return !results.empty() && results.front().title == "Journal";
  }));
  QTest::keyClick(quickOpen.panel()->field(), Qt::Key_Return, Qt::ControlModifier);
  NoteWindowHost* window = noteWindowOf(id);
  ASSERT_NE(window, nullptr);

  // The window asks for the password where the note would show.
  NoteWindow& view = *window->noteWindow();
  LockedNotePane* pane = nullptr;
  ASSERT_TRUE(pumpUntil([&] {
    pane = qobject_cast<LockedNotePane*>(view.overlay());
    return pane != nullptr;
  })) << "the locked note's window shows no locked-note pane";
  EXPECT_FALSE(view.editorShows());
  LockedNoteView& locked = *pane->view();
  EXPECT_EQ(locked.titleLabel()->text(), "Journal");
  QStringList texts;
  for (QLabel* label : locked.findChildren<QLabel*>())
    if (label->isVisibleTo(&locked)) texts << label->text();
  EXPECT_TRUE(texts.contains("This note is locked.")) << texts.join(" | ").toStdString();
  EXPECT_TRUE(locked.passwordField()->isVisibleTo(&locked));
  EXPECT_EQ(locked.unlockButton()->text(), "Unlock");
  EXPECT_TRUE(window->grab().save(QStringLiteral(KIVO_TEST_OUTPUT "/locked-note-window.png")));

  // The password given there shows the note in that window.
  QTest::keyClicks(locked.passwordField(), "pw");
  locked.unlockButton()->click();
  ASSERT_TRUE(pumpUntil([&] {
    const auto session = window->state()->editor->session();
    return view.editorShows() && session && session->text() == "# Journal\nprivate words\n" &&
           window->state()->editor->status().showsNote();
  })) << "the note did not show after the unlock";
  EXPECT_NE(vault().access(), nullptr);
  EXPECT_EQ(view.overlay(), nullptr);
  EXPECT_TRUE(window->grab().save(QStringLiteral(KIVO_TEST_OUTPUT "/unlocked-note-window.png")));
}

}  // namespace
}  // namespace kivo::test
