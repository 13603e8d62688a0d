// The editor host with the real page, in an offscreen window.
#include <gtest/gtest.h>

#include <QApplication>
#include <QEventLoop>
#include <QMenu>
#include <QTest>
#include <QVBoxLayout>
#include <QWebEngineScript>
#include <QWidget>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "app/page_test_support.h"
#include "appmodel/app_model.h"
#include "appmodel/note_window_host.h"
#include "common/qt_main_executor.h"
#include "editorhost/qt_editor_bridge_controller.h"
#include "foundation/app_identity.h"
#include "foundation/log.h"

namespace kivo {
namespace {
namespace fs = std::filesystem;

using test::spinUntil;

class PageIntegrationTest : public test::EditorPageTest {
 protected:
  QtEditorBridgeController& open(const std::string& noteId, std::optional<std::int64_t> caret) {
    QtEditorBridgeController::Options options;
    options.openExternally = [this](const QUrl& url) { opened_.push_back(url); };
    return openPage(noteId, caret, std::move(options));
  }

  std::string journalText(const std::string& noteId) {
    std::ifstream in(paths_.journalURL() / (noteId + ".jsonl"));
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  std::vector<QUrl> opened_;
};

TEST_F(PageIntegrationTest, TypingReachesTheJournalBeforeThePageHearsAcked) {
  const std::string id = insert("Alpha");
  QtEditorBridgeController& editor = open(id, 5);
  const nlohmann::json shown = inspect();
  ASSERT_TRUE(shown.is_object());
  EXPECT_EQ(shown.at("text"), "Alpha");
  EXPECT_EQ(shown.at("readOnly"), false);
  EXPECT_TRUE(editor.status().isEditable());
  const std::int64_t revision = editor.session()->revision();

  std::vector<std::string> order;
  std::optional<EditorToHostMessage::Changes> batch;
  editor.beforeReply = [&](const EditorToHostMessage& message, const nlohmann::json& reply) {
    const auto* changes = std::get_if<EditorToHostMessage::Changes>(&message.payload);
    if (!changes) return;
    batch = *changes;
    if (journalText(id).find(changes->txId) != std::string::npos) order.push_back("journaled");
    order.push_back(reply.dump());
  };
  type("x");
  ASSERT_TRUE(spinUntil([&] { return inspect().value("revision", -1) == revision + 1; }));
  const std::string acked = nlohmann::json{{"status", "acked"}, {"revision", revision + 1}}.dump();
  EXPECT_EQ(order, (std::vector<std::string>{"journaled", acked}));
  EXPECT_EQ(inspect().at("text"), "Alphax");
  screenshot("editor-alpha.png");

  // The same batch again is a duplicate.
  ASSERT_TRUE(batch);
  nlohmann::json again{{"type", "changes"},           {"noteId", id},
                       {"txId", batch->txId},         {"baseRevision", batch->baseRevision},
                       {"revision", batch->revision}, {"changeSet", batch->changeSet}};
  EXPECT_EQ(editor.handleScriptMessage(again.dump()).first,
            (nlohmann::json{{"status", "duplicate"}, {"revision", revision + 1}}));

  ASSERT_TRUE(spinUntil([&] { return storedText(id) == "Alphax"; }));
}

TEST_F(PageIntegrationTest, NotesThatMayNotChangeStayAsTheyAre) {
  const std::string trashed = insert("Trashed");
  const std::string readOnly = insert("Fixed");
  environment_->store().trash({trashed}, environment_->now());
  environment_->store().setReadOnly(readOnly, true);
  for (const std::string& id : {trashed, readOnly}) {
    SCOPED_TRACE(id);
    const std::string before = storedText(id);
    QtEditorBridgeController& editor = open(id, 0);
    EXPECT_EQ(inspect().at("readOnly"), true);
    EXPECT_FALSE(editor.status().isEditable());
    int posted = 0;
    editor.beforeReply = [&](const EditorToHostMessage&, const nlohmann::json&) { ++posted; };
    evaluate("window.__keysHandled = 0; window.addEventListener('keyup', () => {"
             " window.__keysHandled += 1; }, true); true");
    type("zz");
    // Whatever the keys made the page send left it while it handled them, ahead of its answer to
    // a question asked after that.
    ASSERT_TRUE(spinUntil([&] { return evaluate("window.__keysHandled").toInt() == 2; }));
    std::optional<bool> inSync;
    editor.confirmInSync([&](bool value) { inSync = value; });
    ASSERT_TRUE(spinUntil([&] { return inSync.has_value(); }));
    EXPECT_TRUE(*inSync);
    EXPECT_EQ(inspect().at("text"), before);
    EXPECT_EQ(posted, 0);
    EXPECT_EQ(journalText(id), "");
    EXPECT_EQ(storedText(id), before);
  }
}

TEST_F(PageIntegrationTest, ACrashedPageIsLoadedAgainWithItsNote) {
  const std::string id = insert("Survives a crash");
  QtEditorBridgeController& editor = open(id, 0);
  ScopedLogCapture log;
  editor.webView()->page()->triggerAction(QWebEnginePage::Stop);
  editor.webView()->load(QUrl("chrome://crash"));
  ASSERT_TRUE(spinUntil([&] {
    for (const auto& entry : log.entries())
      if (entry.message == "editor web content process terminated; reloading") return true;
    return false;
  }));
  ASSERT_TRUE(spinUntil([&] { return editor.isEditorReady() && editor.status().showsNote(); }));
  ASSERT_TRUE(spinUntil([&] { return inspect().value("text", "") == "Survives a crash"; }));
}

TEST_F(PageIntegrationTest, ClickedWebLinksOpenOutsideAndThePageStays) {
  const std::string id = insert("Links");
  QtEditorBridgeController& editor = open(id, 0);
  int clicks = 0;
  const auto click = [&](const std::string& href) {
    const std::string script =
        "(function(){var a=document.createElement('a');a.href=" + nlohmann::json(href).dump() +
        ";a.textContent='link';a.id='probe';a.style='position:fixed;left:0;top:0;width:80px;"
        "height:40px;display:block;z-index:99';a.addEventListener('click',function(){"
        "window.__probeClicks=(window.__probeClicks||0)+1;});document.body.appendChild(a);"
        "return true;})()";
    ASSERT_TRUE(evaluate(QString::fromStdString(script)).toBool());
    QTest::mouseClick(editor.webView()->focusProxy(), Qt::LeftButton, {}, QPoint(20, 20));
    ++clicks;
    ASSERT_TRUE(spinUntil([&] { return evaluate("window.__probeClicks").toInt() == clicks; }));
    evaluate("document.getElementById('probe').remove(); true");
  };
  click("https://example.org/page");
  ASSERT_TRUE(spinUntil([&] { return !opened_.empty(); }));
  EXPECT_EQ(opened_[0], QUrl("https://example.org/page"));
  click("file:///etc/passwd");
  click("mailto:someone@example.org");
  // The page asks for its navigations in the order of the clicks: once the web link clicked
  // after them opened, the two before it were decided.
  click("https://127.0.0.1/after");
  ASSERT_TRUE(spinUntil([&] { return opened_.size() >= 2; }));
  EXPECT_EQ(opened_, (std::vector<QUrl>{QUrl("https://example.org/page"),
                                        QUrl("https://127.0.0.1/after")}));
  EXPECT_EQ(editor.webView()->url(), editorPageURL());
  EXPECT_EQ(inspect().value("text", ""), "Links");
}

TEST_F(PageIntegrationTest, MathIsTypesetWithItsFontsAndATableAsksForItsMenu) {
  const std::string id =
      insert("Sums\nSquare $x^2$ and $\\badmacro$\n\n| a | b |\n| - | - |\n| 1 | 2 |\n\nEnd");
  QtEditorBridgeController& editor = open(id, 0);
  std::unique_ptr<QMenu> menu;
  editor.blockMenus().popUp = [&](QMenu* built, const CaretRect&) { menu.reset(built); };
  const auto evaluate = [&](const QString& script) {
    std::optional<QVariant> result;
    editor.webView()->page()->runJavaScript(script, QWebEngineScript::MainWorld,
                                            [&](const QVariant& value) { result = value; });
    spinUntil([&] { return result.has_value(); });
    return result.value_or(QVariant());
  };
  // The fonts come through the page's own scheme, as its style sheet names them.
  ASSERT_TRUE(spinUntil([&] {
    return evaluate(
               "Array.from(document.fonts).some((f) => f.family.startsWith('KaTeX') && "
               "f.status === 'loaded')")
        .toBool();
  })) << "no KaTeX font loaded";
  EXPECT_EQ(evaluate("document.querySelectorAll('.mv-math .katex').length").toInt(), 1);
  EXPECT_EQ(evaluate("document.querySelector('.mv-math-error').textContent").toString(),
            "$\\badmacro$");
  // Every KaTeX font the math uses is in, and the view has drawn with them.
  ASSERT_TRUE(spinUntil([&] {
    return evaluate("Array.from(document.fonts).every((f) => f.status !== 'loading')").toBool();
  }));
  spinUntil([] { return false; }, std::chrono::milliseconds(300));
  screenshot("editor-math-and-table.png");

  evaluate(
      "(() => { const cell = document.querySelectorAll('table.mv-table td')[1];"
      " const box = cell.getBoundingClientRect();"
      " cell.dispatchEvent(new MouseEvent('contextmenu', {bubbles: true, cancelable: true,"
      " clientX: box.left + 2, clientY: box.top + 2})); return true; })()");
  ASSERT_TRUE(spinUntil([&] { return menu != nullptr; })) << "the table asked for no menu";
  QStringList titles;
  for (QAction* action : menu->actions())
    if (!action->isSeparator()) titles << action->text();
  EXPECT_EQ(titles.front(), "Add Row");
  EXPECT_EQ(titles.back(), "Copy Table As");
}

// A note window of the application model shows its note in its own editor.
class NoteWindowEditorTest : public test::EnvironmentTest {
 protected:
  NoteWindowEditorTest()
      : qtMain_(QCoreApplication::instance()), defaults_(temp_.path() / "defaults", "test") {
    AppEnvironment::Inputs in = inputs();
    in.main = &qtMain_;
    in.clock = nullptr;
    in.worker = &threads_;
    app_ = std::make_unique<AppModel>(std::make_unique<AppEnvironment>(std::move(in)), defaults_,
                                      false);
    app_->makeEditor = [](AppEnvironment& environment) {
      return QtEditorBridgeController::make(environment, {});
    };
  }
  ~NoteWindowEditorTest() override {
    app_.reset();
    spinUntil([] { return false; }, std::chrono::milliseconds(50));
  }
  std::string insertNote(const std::string& text) {
    const std::string id = newUUIDv7(clock_.now());
    app_->environment().database().write([&](Connection& c) {
      return NoteRows::insertNote(c, id, text, clock_.now(), std::nullopt);
    });
    return id;
  }

  QtMainExecutor qtMain_;
  ThreadWorker threads_;
  UserDefaults defaults_;
  std::unique_ptr<AppModel> app_;
};

TEST_F(NoteWindowEditorTest, TheWindowShowsItsNoteAndLetsItGoWhenClosed) {
  const std::string id = insertNote("# Groceries\n\n- apples\n- bread\n");
  auto* window = new NoteWindowHost(app_.get(), id, [](const WindowRequest&) {});
  window->setAttribute(Qt::WA_DeleteOnClose);
  QPointer<NoteWindowHost> guard(window);
  window->show();
  ASSERT_NE(window->state(), nullptr);
  QtEditorBridgeController* editor = window->state()->editor.get();
  ASSERT_NE(editor, nullptr);
  ASSERT_TRUE(spinUntil([&] { return editor->isEditorReady() && editor->status().showsNote(); }));
  EXPECT_EQ(editor->session()->noteId(), id);
  EXPECT_EQ(app_->environment().openNoteIds(), std::set<std::string>{id});
  spinUntil([] { return false; }, std::chrono::milliseconds(300));
  const fs::path folder = fs::path(KIVO_TEST_OUTPUT) / "screenshots";
  fs::create_directories(folder);
  EXPECT_TRUE(window->grab().save(QString::fromStdString((folder / "note-window.png").string())));

  window->close();
  ASSERT_TRUE(spinUntil([&] { return guard.isNull(); }));
  EXPECT_TRUE(app_->environment().openNoteIds().empty());
  EXPECT_FALSE(app_->environment().existingSession(id));
}

}  // namespace
}  // namespace kivo
