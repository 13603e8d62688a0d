// Showing another note while the page still sends the typing of the one before, with the real
// page in an offscreen window.
#include <gtest/gtest.h>

#include <QString>
#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "app/page_test_support.h"
#include "editorhost/qt_editor_bridge_controller.h"

namespace kivo {
namespace {

using test::spinUntil;

class NoteSwitchPageTest : public test::EditorPageTest {
 protected:
  std::int64_t noteCount() {
    return test::scalar<std::int64_t>(environment_->database(), "SELECT count(*) FROM note")
        .value_or(-1);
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
  QString keys;
  for (int i = 0; i < 1800; ++i) keys += i % 10 == 9 ? QChar(' ') : QChar('a' + i % 26);
  const std::string expected = "X " + keys.toStdString();

  // Typed at the pace the page takes keys, as a person types.
  const int chunk = 200;
  const int last = 50;
  auto pace = std::chrono::milliseconds(0);
  for (int at = 0; at + last < keys.size(); at += chunk) {
    const int length = std::min<int>(chunk, keys.size() - last - at);
    const auto start = std::chrono::steady_clock::now();
    type(keys.mid(at, length));
    ASSERT_TRUE(spinUntil([&] {
      return inspect().value("text", "") == expected.substr(0, 2 + at + length);
    }));
    pace = std::max(pace, std::chrono::duration_cast<std::chrono::milliseconds>(
                              (std::chrono::steady_clock::now() - start) / length));
  }
  // The last keys, and the host busy while the page takes them: their batch is still on its
  // way when the next note comes, as a note window shows it, the editor first, then the
  // environment, which lets go of every session no editor holds.
  type(keys.right(last));
  std::this_thread::sleep_for(std::max(std::chrono::milliseconds(1000), 4 * last * pace));
  editor.showNote(next);
  environment_->setOpenNotes({next}, this);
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

}  // namespace
}  // namespace kivo
