// Showing another note while the page still sends the typing of the one before, with the real
// page in an offscreen window.
#include <gtest/gtest.h>

#include <QString>
#include <QTest>
#include <algorithm>
#include <chrono>
#include <string>

#include "app/page_test_support.h"
#include "editorhost/qt_editor_bridge_controller.h"
#include "foundation/log.h"

namespace kivo {
namespace {

using test::spinUntil;

class NoteSwitchPageTest : public test::EditorPageTest {
 protected:
  std::int64_t noteCount() {
    return test::scalar<std::int64_t>(environment_->database(), "SELECT count(*) FROM note")
        .value_or(-1);
  }
  // `count` keys of words ten keys long.
  static QString words(int count) {
    QString keys;
    for (int i = 0; i < count; ++i) keys += i % 10 == 9 ? QChar(' ') : QChar('a' + i % 26);
    return keys;
  }
};

// 1,800 characters typed into a note, and the next note shown while some of them are still on
// their way to the host: they all belong to the note they were typed into, and nothing makes a
// copy of it. Once they went to a copy, the note kept only what was acknowledged before the
// switch.
TEST_F(NoteSwitchPageTest, TypingRightUpToASwitchStaysInItsNote) {
  const std::string typedInto = insert("X ");
  const std::string next = insert("Y");
  QtEditorBridgeController& editor = openPage(typedInto, 2);
  const std::int64_t notes = noteCount();
  const QString keys = words(1800);
  const std::string expected = "X " + keys.toStdString();

  // Typed at the pace the page takes keys, as a person types.
  const int chunk = 200;
  const int last = 50;
  for (int at = 0; at + last < keys.size(); at += chunk) {
    const int length = std::min<int>(chunk, keys.size() - last - at);
    type(keys.mid(at, length));
    ASSERT_TRUE(spinUntil(
        [&] { return inspect().value("text", "") == expected.substr(0, 2 + at + length); }));
  }
  const std::string before = expected.substr(0, expected.size() - last);
  ASSERT_TRUE(spinUntil([&] { return editor.session()->text() == before; }));
  // The last keys, and what the page sends about them held on their way to the host: their
  // batch has left the page but not reached the host when the next note comes, as a note window
  // shows it, the editor first, then the environment, which releases every session no editor
  // holds.
  ASSERT_TRUE(evaluate("(function(){var t=qt.webChannelTransport,s=t.send,held=[];"
                       "t.send=function(m){held.push(m);};"
                       "window.__held=function(){return held.length;};"
                       "window.__release=function(){t.send=s;held.splice(0).forEach("
                       "function(m){s.call(t,m);});};return true;})()")
                  .toBool());
  type(keys.right(last));
  ASSERT_TRUE(spinUntil([&] {
    return inspect().value("text", "") == expected && evaluate("window.__held()").toInt() > 0;
  }));
  ASSERT_NE(editor.session()->text(), expected) << "the last batch reached the host";
  editor.showNote(next);
  environment_->setOpenNotes({next}, this);
  ASSERT_TRUE(evaluate("window.__release(); true").toBool());
  ASSERT_TRUE(spinUntil([&] {
    return inspect().value("noteId", "") == next && !editor.hasPendingDeliveries(next) &&
           !editor.recoverySourceSession();
  }));
  environment_->setOpenNotes({next}, this);
  environment_->flushAllSessions();

  EXPECT_EQ(storedText(typedInto), expected);
  EXPECT_EQ(noteCount(), notes) << "a copy of the note was made";
  EXPECT_EQ(storedText(next), "Y");
  EXPECT_EQ(inspect().value("text", ""), "Y");
  EXPECT_FALSE(editor.status().recoveryError());
}

// A burst typed faster than the page takes keys, another note shown and the first shown again
// while the page is still catching up, and more typing: the page hands the typing it could not
// send over whole, and the note takes it as the editor's own edit. Every key is in the note, no
// copy of it is made, and the editor goes on taking keys. The copy used to hold the typing, and
// the note only what was acknowledged before the switch.
TEST_F(NoteSwitchPageTest, SwitchingBackDuringABurstKeepsTheTypingInTheNote) {
  const std::string typedInto = insert("X ");
  const std::string other = insert("Y");
  QtEditorBridgeController& editor = openPage(typedInto, 2);
  const std::int64_t notes = noteCount();
  const QString keys = words(150);
  ScopedLogCapture log;

  type(keys);
  // As the main window switches notes: the environment first, then the editor.
  environment_->setOpenNotes({other}, this);
  editor.showNote(other);
  test::spinFor(std::chrono::milliseconds(30));
  environment_->setOpenNotes({typedInto}, this);
  editor.showNote(typedInto);
  const std::string expected = "X " + keys.toStdString();
  ASSERT_TRUE(spinUntil([&] {
    return !editor.hasPendingDeliveries(typedInto) && !editor.hasPendingDeliveries(other) &&
           editor.session()->text() == expected && inspect().value("text", "") == expected;
  })) << "page: "
      << inspect().value("text", "") << "\nnote: " << editor.session()->text();
  EXPECT_EQ(noteCount(), notes) << "a copy of the note was made";

  type("!");
  EXPECT_TRUE(spinUntil([&] { return editor.session()->text() == expected + "!"; }));
  environment_->flushAllSessions();
  EXPECT_EQ(storedText(typedInto), expected + "!");
  EXPECT_EQ(storedText(other), "Y");
  EXPECT_EQ(noteCount(), notes);
  EXPECT_EQ(log.count(LogLevel::error, "loadNote failed"), 0u);
  EXPECT_FALSE(editor.status().recoveryError());
}

// The page stops answering while it shows one note and another is asked for: the view is loaded
// again and shows that note as its session has it, keys reach no page until it does, and the
// editor goes on with the notes as before. It used to stay without an answer for good.
TEST_F(NoteSwitchPageTest, APageThatStopsAnsweringComesBackWithTheNote) {
  const std::string first = insert("First ");
  const std::string second = insert("Second ");
  QtEditorBridgeController& editor = openPage(first, 6);
  dynamic_cast<QtEditorPage&>(editor.page()).deliveryTimeout = std::chrono::seconds(1);
  type("typed");
  ASSERT_TRUE(spinUntil([&] { return editor.session()->text() == "First typed"; }));

  // From now on the page takes every message and answers none.
  ASSERT_TRUE(evaluate("window.__morvelin.deliver = function () {}; true").toBool());
  ScopedLogCapture log;
  environment_->setOpenNotes({second}, this);
  editor.showNote(second);
  ASSERT_TRUE(spinUntil([&] { return editor.unansweredRestarts() == 1; }));
  EXPECT_FALSE(editor.webView()->takesKeys);
  QTest::keyClicks(surface(), "lost");
  ASSERT_TRUE(spinUntil([&] {
    return editor.isEditorReady() && !editor.hasPendingDeliveries(second) &&
           inspect().value("text", "") == "Second ";
  }));
  EXPECT_EQ(editor.unansweredRestarts(), 0);
  EXPECT_TRUE(editor.webView()->takesKeys);
  EXPECT_TRUE(editor.status().isEditable());
  EXPECT_EQ(log.count(LogLevel::fault, "the editor page stopped answering"), 1u);

  editor.selectRange(7, 7);
  type("again");
  EXPECT_TRUE(spinUntil([&] { return editor.session()->text() == "Second again"; }));
  environment_->setOpenNotes({first}, this);
  editor.showNote(first);
  EXPECT_TRUE(spinUntil([&] { return inspect().value("text", "") == "First typed"; }));
  environment_->flushAllSessions();
  EXPECT_EQ(storedText(first), "First typed");
  EXPECT_EQ(storedText(second), "Second again");
  EXPECT_FALSE(editor.status().recoveryError());
  screenshot("editor-back-after-no-answer.png");
}

}  // namespace
}  // namespace kivo
