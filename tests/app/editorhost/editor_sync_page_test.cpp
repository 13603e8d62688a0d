// The editor and its note in step with the real page, offscreen, on the manual clock: drift is
// noticed and repaired, a locked note's text leaves the page, a freeze answers the page's
// checksum, completions reach the page's list, and the look paints light and dark.
#include <gtest/gtest.h>

#include <QApplication>
#include <QEventLoop>
#include <QTest>
#include <QVBoxLayout>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWidget>
#include <chrono>
#include <filesystem>
#include <functional>

#include "app/page_test_support.h"
#include "common/qt_main_executor.h"
#include "crypto/digest.h"
#include "editorhost/qt_editor_bridge_controller.h"
#include "foundation/log.h"

namespace kivo {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test::spinFor;
using test::spinUntil;

bool logged(const ScopedLogCapture& log, const std::string& message) {
  for (const auto& entry : log.entries())
    if (entry.message == message) return true;
  return false;
}

class EditorSyncPageTest : public test::EditorPageTest {
 protected:
  EditorSyncPageTest() : EditorPageTest(/*realTime=*/false) {}

  QtEditorBridgeController& open(const std::string& noteId) {
    QtEditorBridgeController::Options options;
    options.checksumInterval = 5s;
    return openPage(noteId, 0, std::move(options), QSize(640, 360));
  }

  QVariant evaluate(const std::string& script) {
    return EditorPageTest::evaluate(QString::fromStdString(script));
  }
  // Counts the messages of `type` the host delivers to the page from now on.
  void countDeliveries(const std::string& type) {
    evaluate("(function(){var m=window.__morvelin,d=m.deliver;m.delivered=0;"
             "m.deliver=function(id,json){if(JSON.parse(json).type===" +
             nlohmann::json(type).dump() + ")m.delivered+=1;return d(id,json);};return true;})()");
  }
  // Read after every delivery the host sent before: they run in the page in order.
  int delivered() { return evaluate("window.__morvelin.delivered").toInt(); }
};

TEST_F(EditorSyncPageTest, APageThatDriftsIsReloadedWithinOneChecksumInterval) {
  const std::string id = insert("Alpha");
  QtEditorBridgeController& editor = open(id);
  const std::int64_t revision = editor.session()->revision();
  type("x");
  ASSERT_TRUE(spinUntil([&] { return inspect().value("revision", -1) == revision + 1; }));

  // The document changes under the page's own reporting: no changes message is posted.
  evaluate(
      "(function(){var v=document.querySelector('.cm-content').cmTile.root.view;"
      "v.update([v.state.update({changes:{from:0,insert:'drift '}})]);})()");
  const std::string typed = editor.session()->text();
  ASSERT_EQ(inspect().at("text"), "drift " + typed);
  ScopedLogCapture log;
  clock_.advance(5s);
  ASSERT_TRUE(spinUntil([&] {
    return logged(log, "checksum mismatch for note " + id + " at revision " +
                           std::to_string(revision + 1) + "; reloading");
  }));
  EXPECT_TRUE(logged(log, "reloading note " + id + ": checksum mismatch"));
  ASSERT_TRUE(spinUntil([&] { return inspect().value("text", "") == typed; }));
  EXPECT_EQ(editor.session()->text(), typed);

  // Idle since: the next interval asks nothing.
  countDeliveries("requestChecksum");
  clock_.advance(5s);
  ASSERT_TRUE(test::runPostedTasks(qtMain_));
  EXPECT_EQ(delivered(), 0);
  EXPECT_EQ(log.count(LogLevel::error, "checksum mismatch"), 1u);
  EXPECT_FALSE(editor.changedSinceChecksum());
}

TEST_F(EditorSyncPageTest, ALockedNoteLeavesThePageOnAConfirmedClear) {
  const std::string id = insert("Secret words");
  QtEditorBridgeController& editor = open(id);
  auto session = editor.session();
  editor.detachSession(session, true);
  bool cleared = false;
  editor.waitUntilCleared([&] { cleared = true; });
  // No manual time passes: the page itself confirms.
  ASSERT_TRUE(spinUntil([&] { return cleared; }));
  EXPECT_EQ(editor.failClosedResets(), 0);
  const nlohmann::json page = inspect();
  EXPECT_EQ(page.at("text"), "");
  EXPECT_EQ(page.at("noteId"), "");
  clock_.advance(3s);
  ASSERT_TRUE(test::runPostedTasks(qtMain_));
  EXPECT_EQ(editor.failClosedResets(), 0);
}

TEST_F(EditorSyncPageTest, AFreezeAnswersWithThePagesChecksum) {
  const std::string id = insert("Frozen text");
  QtEditorBridgeController& editor = open(id);
  std::optional<std::optional<FrozenForClose>> answer;
  editor.freezeForClose(id, [&](std::optional<FrozenForClose> frozen) { answer = frozen; });
  ASSERT_TRUE(spinUntil([&] { return answer.has_value(); }));
  ASSERT_TRUE(*answer);
  EXPECT_TRUE((*answer)->ok);
  EXPECT_EQ((*answer)->noteId, id);
  EXPECT_EQ((*answer)->sha256, sha256Hex("Frozen text"));

  std::optional<bool> inSync;
  editor.confirmInSync([&](bool value) { inSync = value; });
  ASSERT_TRUE(spinUntil([&] { return inSync.has_value(); }));
  EXPECT_TRUE(*inSync);
}

TEST_F(EditorSyncPageTest, TypingATagOffersTheLibrarysTagsAndInsertsTheChosenOne) {
  insert("Projects #projects\n");
  insert("Prose #prose\n");
  const std::string id = insert("Draft ");
  QtEditorBridgeController& editor = open(id);
  editor.selectRange(6, 6);
  type("#pro");
  const auto labels = [&] {
    return evaluate(
               "JSON.stringify(Array.from(document.querySelectorAll('.cm-tooltip-autocomplete li "
               ".cm-completionLabel'),function(e){return e.textContent;}))")
        .toString()
        .toStdString();
  };
  ASSERT_TRUE(spinUntil([&] {
    const auto shown = nlohmann::json::parse(labels(), nullptr, false);
    return shown.is_array() && shown.size() == 2;
  })) << labels();
  const auto shown = nlohmann::json::parse(labels());
  EXPECT_EQ(std::set<std::string>(shown.begin(), shown.end()),
            (std::set<std::string>{"projects", "prose"}));
  spinFor(300ms);  // drawn, and taking keys: the list ignores them a moment after it opened
  screenshot("editor-completions.png");
  // "projects" is used as often as "prose" and sorts first: it is the selected item.
  QWidget* view = editor.webView();
  QTest::keyClick(view->focusProxy() ? view->focusProxy() : view, Qt::Key_Return);
  ASSERT_TRUE(spinUntil([&] { return inspect().value("text", "") == "Draft #projects "; }))
      << inspect().dump();
  // The tag now in the text shows its icon from the table sent at ready.
  ASSERT_TRUE(spinUntil([&] {
    return evaluate(
               "(function(){var i=document.querySelector('.cm-content img.mv-tag-icon');"
               "return !!i&&i.complete&&i.naturalWidth>0;})()")
        .toBool();
  }));
  spinFor(300ms);
  screenshot("editor-tag-icon.png");
}

TEST_F(EditorSyncPageTest, TheEditorPaintsLightAndDarkFromTheFirstFrame) {
  const std::string id = insert("# Look\n\nThe editor in the light theme and the dark one.\n");
  QtEditorBridgeController& editor = open(id);
  spinFor(300ms);
  EXPECT_FALSE(evaluate("!!document.getElementById('mv-boot')").toBool());  // settled
  screenshot("editor-light.png");

  Settings::Snapshot dark;
  dark.appearanceMode = AppearanceMode::dark;
  const EditorLook look = AppearanceController::resolve(dark, SystemAppearance{}, {}).second;
  ASSERT_EQ(look.appearance, EditorAppearance::dark);
  editor.applyLook(look);
  ASSERT_TRUE(spinUntil(
      [&] { return evaluate("document.documentElement.style.colorScheme").toString() == "dark"; }));
  ASSERT_TRUE(spinUntil([&] { return inspect()["settings"].value("appearance", "") == "dark"; }));
  spinFor(300ms);
  screenshot("editor-dark.png");

  // The next document the view loads starts dark.
  const QWebEngineScript boot =
      editor.webView()->page()->scripts().find(QStringLiteral("mv-boot")).value(0);
  EXPECT_TRUE(boot.sourceCode().contains(QStringLiteral("r.style.colorScheme=\"dark\";")));
}

}  // namespace
}  // namespace kivo
