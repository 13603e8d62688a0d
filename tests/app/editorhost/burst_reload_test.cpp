// Bursts of keys at the pace of a paste-like input method, with note switches and the host's
// checksum questions among them, and the page loaded again at every moment of a burst: no key is
// lost without the person being told.
#include <gtest/gtest.h>

#include <QString>
#include <QTest>
#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "app/page_test_support.h"
#include "editorhost/qt_editor_bridge_controller.h"
#include "foundation/log.h"

namespace kivo {
namespace {

using namespace std::chrono_literals;
using test::spinFor;
using test::spinUntil;

class BurstReloadTest : public test::EditorPageTest {
 protected:
  static std::string dumpLog(const ScopedLogCapture& log) {
    std::string out;
    for (const auto& entry : log.entries()) out += "\n" + entry.message.substr(0, 200);
    return out;
  }
  QtEditorBridgeController& open(const std::string& noteId) {
    QtEditorBridgeController::Options options;
    // Asked often, so that questions come while keys are still on their way.
    options.checksumInterval = 250ms;
    return openPage(noteId, 2, std::move(options));
  }
  static QString words(int count, char first = 'a') {
    QString keys;
    for (int i = 0; i < count; ++i) keys += i % 10 == 9 ? QChar(' ') : QChar(first + i % 20);
    return keys;
  }
  // About 560 keys a second: one key every 1.8 ms, sent in groups of nine every 16 ms.
  void burst(const QString& keys) {
    controller_->focusEditor();
    spinFor(100ms);
    controller_->webView()->setFocus();
    for (int at = 0; at < keys.size(); at += 9) {
      QTest::keyClicks(surface(), keys.mid(at, 9));
      spinFor(16ms);
    }
  }
  std::int64_t noteCount() {
    return test::scalar<std::int64_t>(environment_->database(), "SELECT count(*) FROM note")
        .value_or(-1);
  }
};

// 1,800 keys at 560 a second while the host asks for the page's checksum every 250 ms, then the
// next note shown, and a second burst into it: the page and the host never disagree, the page
// never stops answering, and every key is in the note it was typed into. The page used to answer
// with the checksum of keys it had not yet sent, which the host took for drift and reloaded the
// page, dropping what it still held.
TEST_F(BurstReloadTest, BurstsWithChecksumsAndSwitchesKeepEveryKey) {
  const std::string first = insert("Ay");
  const std::string second = insert("Bee");
  QtEditorBridgeController& editor = open(first);
  const std::int64_t notes = noteCount();
  // A host slow with its disk: keys pile up in the page while each batch waits for its answer.
  editor.beforeApply = [](const EditorToHostMessage::Changes&, const NoteSession&) {
    std::this_thread::sleep_for(20ms);
  };
  ScopedLogCapture log;

  const QString keys = words(1800);
  burst(keys);
  environment_->setOpenNotes({second}, this);
  editor.showNote(second);
  ASSERT_TRUE(spinUntil(
      [&] {
        return inspect().value("noteId", "") == second && !editor.hasPendingDeliveries(second) &&
               !editor.recoverySourceSession();
      },
      60s));
  ASSERT_EQ(editor.session()->text(), "Bee");
  editor.selectRange(3, 3);
  ASSERT_TRUE(spinUntil([&] { return inspect()["selection"].value("head", -1) == 3; }));
  const QString more = words(900, 'A');
  burst(more);
  ASSERT_TRUE(
      spinUntil([&] { return editor.session()->text() == "Bee" + more.toStdString(); }, 60s))
      << "note: " << editor.session()->text()
      << "\nlost:" << log.count(LogLevel::fault, "stopped answering");
  environment_->flushAllSessions();

  EXPECT_EQ(storedText(first), "Ay" + keys.toStdString());
  EXPECT_EQ(storedText(second), "Bee" + more.toStdString());
  EXPECT_EQ(noteCount(), notes) << "a copy of a note was made";
  EXPECT_EQ(log.count(LogLevel::error, "checksum mismatch"), 0u);
  EXPECT_EQ(log.count(LogLevel::fault, "the editor page stopped answering"), 0u);
  EXPECT_FALSE(editor.status().recoveryError());
}

// The host's answers reach the page only once the test lets them, as when they wait behind a
// flood of keys in a busy page: the page goes on handing over what it takes in batches, each
// costing the host one journal write for many keys, and the note has all of it before any answer
// came back. The page used to send one batch and then hold every later key until its answer came.
TEST_F(BurstReloadTest, KeysGoToTheNoteInBatchesWhileTheAnswersAreLate) {
  const std::string id = insert("Ay");
  QtEditorBridgeController& editor = open(id);
  int writes = 0;
  editor.beforeApply = [&](const EditorToHostMessage::Changes&, const NoteSession&) { ++writes; };
  ASSERT_TRUE(evaluate("(function(){var t=qt.webChannelTransport,o=t.onmessage,held=[];"
                       "t.onmessage=function(m){held.push(m);};"
                       "window.__answer=function(){t.onmessage=o;held.splice(0).forEach("
                       "function(m){o.call(t,m);});};return true;})()")
                  .toBool());
  const QString keys = words(300);
  const auto started = std::chrono::steady_clock::now();
  burst(keys);
  ASSERT_TRUE(spinUntil([&] { return editor.session()->text() == "Ay" + keys.toStdString(); },
                        20s))
      << editor.session()->text().size() - 2 << " of " << keys.size() << " keys";
  // One write a tenth of a second at most, however long the burst took on this machine.
  const auto tenths = (std::chrono::steady_clock::now() - started) / 100ms;
  EXPECT_GE(writes, 2);
  EXPECT_LE(writes, tenths + 2) << "journal writes in " << tenths << " tenths of a second";
  EXPECT_LT(writes, keys.size() / 2) << "journal writes for " << keys.size() << " keys";
  // Once the answers arrive, the page and the note agree and nothing more is sent.
  ASSERT_TRUE(evaluate("window.__answer(); true").toBool());
  ASSERT_TRUE(spinUntil([&] { return inspect().value("text", "") == "Ay" + keys.toStdString(); }));
  const int sent = writes;
  spinFor(1s);
  EXPECT_EQ(writes, sent);
  environment_->flushAllSessions();
  EXPECT_EQ(storedText(id), "Ay" + keys.toStdString());
  EXPECT_FALSE(editor.status().recoveryError());
}

// The next note asked for while the page is still busy with keys, and the page slower to take
// the load than the host waits for an answer, even six times as slow: a page that goes on posting
// the keys it takes is behind, not stopped, however long that takes. The host used to give up on
// it after one wait (and later after four), took no more keys and loaded the page again, and the
// keys typed from then on were gone.
TEST_F(BurstReloadTest, APageBehindWithItsKeysIsWaitedFor) {
  const std::string first = insert("Ay");
  const std::string second = insert("Bee");
  QtEditorBridgeController& editor = open(first);
  dynamic_cast<QtEditorPage&>(editor.page()).deliveryTimeout = 1s;
  // The page takes the next load only once it is through the keys it was sent before it, as
  // behind a backlog of keys: it types them one a tenth of a second, then takes the load.
  const QString keys = words(60);
  ASSERT_TRUE(evaluate("(function(){var m=window.__morvelin,d=m.deliver,held=false,keys='" + keys +
                       "';m.deliver=function(id,json){if(!held&&JSON.parse(json).type==="
                       "'loadNote'){held=true;var i=0,t=setInterval(function(){if(i<keys.length)"
                       "{document.execCommand('insertText',false,keys[i++]);}else{clearInterval(t);"
                       "d(id,json);}},100);}else d(id,json);};return true;})()")
                  .toBool());
  ScopedLogCapture log;
  controller_->focusEditor();
  spinFor(100ms);
  environment_->setOpenNotes({second}, this);
  editor.showNote(second);
  ASSERT_TRUE(spinUntil(
      [&] {
        const nlohmann::json page = inspect();
        return page.is_object() && page.value("noteId", "") == second &&
               !editor.hasPendingDeliveries(second) && !editor.recoverySourceSession();
      },
      60s))
      << dumpLog(log);
  environment_->flushAllSessions();
  EXPECT_EQ(storedText(first), "Ay" + keys.toStdString());
  EXPECT_EQ(storedText(second), "Bee");
  EXPECT_EQ(log.count(LogLevel::error, "loadNote failed"), 0u) << dumpLog(log);
  EXPECT_EQ(log.count(LogLevel::fault, "the editor page stopped answering"), 0u);
  EXPECT_TRUE(editor.webView()->takesKeys);
  EXPECT_FALSE(editor.status().recoveryError());
}

// The next note asked for while the page takes 2 s to get to it: a moment after the switch the
// editor says the page is handing over the note switched away from (its pane covers it), the
// keys typed meanwhile reach neither note (the pane has not loaded the one it is for), and once
// the page shows the next note nothing is covered any more and it takes keys. The page used to
// show the old note, editable and uncovered, beside a list that had the next one selected.
TEST_F(BurstReloadTest, ASwitchThePageIsSlowToTakeCoversTheOldNoteAndTakesNoKeysMeanwhile) {
  const std::string first = insert("Ay");
  const std::string second = insert("Bee");
  QtEditorBridgeController& editor = open(first);
  ASSERT_TRUE(evaluate("(function(){var m=window.__morvelin,d=m.deliver,held=false;"
                       "m.deliver=function(id,json){if(!held&&JSON.parse(json).type==='loadNote'){"
                       "held=true;setTimeout(function(){d(id,json);},2000);}else d(id,json);};"
                       "return true;})()")
                  .toBool());
  controller_->focusEditor();
  spinFor(100ms);
  controller_->webView()->setFocus();
  environment_->setOpenNotes({second}, this);
  editor.showNote(second);
  EXPECT_FALSE(editor.status().handsOver()) << "covered before the page had a moment";
  bool covered = false;
  const QString keys = words(12);
  for (QChar key : keys) {
    QTest::keyClicks(surface(), QString(key));
    spinFor(100ms);
    covered = covered || (editor.status().handsOver() && !editor.status().showsOtherNote() &&
                          inspect().value("noteId", "") == first);
    EXPECT_FALSE(editor.webView()->takesKeys);
  }
  EXPECT_TRUE(covered);
  ASSERT_TRUE(spinUntil([&] {
    return inspect().value("noteId", "") == second && !editor.hasPendingDeliveries(second) &&
           !editor.recoverySourceSession();
  }));
  EXPECT_FALSE(editor.status().handsOver());
  EXPECT_TRUE(editor.webView()->takesKeys);
  environment_->flushAllSessions();
  EXPECT_EQ(storedText(first), "Ay");
  EXPECT_EQ(storedText(second), "Bee");
  EXPECT_EQ(inspect().value("text", ""), "Bee") << "what the pane shows is what the note keeps";

  // A switch the page takes at once is never covered.
  environment_->setOpenNotes({first}, this);
  editor.showNote(first);
  bool everCovered = false;
  ASSERT_TRUE(spinUntil([&] {
    everCovered = everCovered || editor.status().handsOver();
    return inspect().value("noteId", "") == first && !editor.hasPendingDeliveries(first);
  }));
  spinFor(400ms);
  EXPECT_FALSE(everCovered || editor.status().handsOver());
}

// The page stops answering with keys the host never got (its messages no longer reach the
// host): before it is loaded again the host takes the page's text into the note. When the page's
// process ends with keys just taken, the editor says from when typing may be missing. Both used
// to throw the keys away without a word.
TEST_F(BurstReloadTest, APageLoadedAgainGivesUpItsKeysFirstOrTheEditorSaysWhatWasLost) {
  const std::string id = insert("Ay");
  QtEditorBridgeController& editor = open(id);
  dynamic_cast<QtEditorPage&>(editor.page()).deliveryTimeout = 1s;
  type("typed");
  ASSERT_TRUE(spinUntil([&] { return editor.session()->text() == "Aytyped"; }));

  // From now on nothing the page posts reaches the host, and it answers no delivery.
  ASSERT_TRUE(evaluate("qt.webChannelTransport.send = function () {};"
                       "window.__morvelin.deliver = function () {}; true")
                  .toBool());
  ScopedLogCapture log;
  QTest::keyClicks(surface(), " and kept");
  ASSERT_TRUE(spinUntil([&] { return inspect().value("text", "") == "Aytyped and kept"; }));
  editor.reloadNote("test");
  ASSERT_TRUE(spinUntil([&] { return editor.unansweredRestarts() == 1; }));
  ASSERT_TRUE(spinUntil([&] {
    const nlohmann::json page = inspect();
    return editor.isEditorReady() && !editor.hasPendingDeliveries(id) && page.is_object() &&
           page.value("text", "") == "Aytyped and kept";
  })) << dumpLog(log);
  EXPECT_EQ(editor.session()->text(), "Aytyped and kept");
  EXPECT_EQ(log.count(LogLevel::fault, "the editor page stopped answering"), 1u);
  EXPECT_FALSE(editor.status().recoveryError());

  editor.selectRange(16, 16);
  type("!");
  ASSERT_TRUE(spinUntil([&] { return editor.session()->text() == "Aytyped and kept!"; }));
  editor.webContentProcessDidTerminate();
  ASSERT_TRUE(editor.status().recoveryError());
  const std::string told = *editor.status().recoveryError();
  EXPECT_TRUE(
      told.starts_with("The editor stopped responding and was started again. What was "
                       "typed in this note after "))
      << told;
  EXPECT_TRUE(told.ends_with(" was not saved.")) << told;
}

// The page's process ends long after the note last took keys, with keys sent to the page since
// that never reached the host: the editor says from when typing may be missing, and the log says
// why. It used to say so only when the note had taken keys in the last 10 s.
TEST_F(BurstReloadTest, APageGoneWithKeysTheNoteNeverTookSaysSo) {
  const std::string id = insert("Ay");
  QtEditorBridgeController& editor = open(id);
  type("typed");
  ASSERT_TRUE(spinUntil([&] { return editor.session()->text() == "Aytyped"; }));
  // From now on nothing the page posts reaches the host.
  ASSERT_TRUE(evaluate("qt.webChannelTransport.send = function () {}; true").toBool());
  spinFor(10500ms);
  QTest::keyClicks(surface(), " gone");
  ASSERT_TRUE(spinUntil([&] { return inspect().value("text", "") == "Aytyped gone"; }));
  ScopedLogCapture log;
  editor.webContentProcessDidTerminate();
  ASSERT_TRUE(editor.status().recoveryError());
  EXPECT_TRUE(editor.status().recoveryError()->ends_with(" was not saved."))
      << *editor.status().recoveryError();
  EXPECT_EQ(log.count(LogLevel::error, "editor web content process terminated"), 1u);
  EXPECT_EQ(log.count(LogLevel::error, "gave up no text"), 1u) << dumpLog(log);
  EXPECT_EQ(editor.session()->text(), "Aytyped");
}

// The next note asked for while the page neither takes the load nor answers the host's question
// after it, so that the page is loaded again: until it shows the next note the editor says the
// page shows another one (its pane covers it), and no longer once the page shows the next. The
// page used to show the note switched away from all the while, with the next one listed.
TEST_F(BurstReloadTest, WhileThePageIsLoadedAgainItsOldNoteIsNeverShownAsTheNextOne) {
  const std::string first = insert("Ay");
  const std::string second = insert("Bee");
  QtEditorBridgeController& editor = open(first);
  dynamic_cast<QtEditorPage&>(editor.page()).deliveryTimeout = 1s;
  ASSERT_TRUE(evaluate("(function(){var m=window.__morvelin,d=m.deliver;"
                       "m.deliver=function(id,json){var t=JSON.parse(json).type;"
                       "if(t!=='loadNote'&&t!=='requestChecksum')d(id,json);};return true;})()")
                  .toBool());
  ASSERT_FALSE(editor.status().showsOtherNote());
  ScopedLogCapture log;
  environment_->setOpenNotes({second}, this);
  editor.showNote(second);
  bool coveredWhileBehind = false;
  int shownUnsaid = 0;
  bool done = false;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!done && std::chrono::steady_clock::now() < deadline) {
    const nlohmann::json page = inspect();
    const std::string shown = page.is_object() ? page.value("noteId", "") : "";
    const bool loading = !editor.isEditorReady() || !editor.pageTakesKeys();
    if (shown == first && loading) {
      if (editor.status().showsOtherNote()) {
        coveredWhileBehind = true;
      } else {
        ++shownUnsaid;
      }
    }
    done = shown == second && !editor.hasPendingDeliveries(second);
    spinFor(5ms);
  }
  ASSERT_TRUE(done) << dumpLog(log);
  EXPECT_EQ(shownUnsaid, 0) << "times the page showed the old note unsaid";
  EXPECT_TRUE(coveredWhileBehind) << "the page was never seen behind" << dumpLog(log);
  EXPECT_EQ(log.count(LogLevel::fault, "the editor page stopped answering"), 1u) << dumpLog(log);
  EXPECT_FALSE(editor.status().showsOtherNote());
  EXPECT_TRUE(editor.webView()->takesKeys);
}

}  // namespace
}  // namespace kivo
