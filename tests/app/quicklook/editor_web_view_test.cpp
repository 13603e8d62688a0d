// The editor's web view: its context menu is rewritten through the editor host before it
// opens, with the reminder items only while the host offers them, and nothing enabled once the
// host is gone.
#include "editorhost/editor_web_view.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <memory>
#include <vector>

#include "app/app_test_support.h"
#include "app/editorhost/recording_page.h"
#include "editorhost/qt_editor_bridge_controller.h"

namespace kivo {
namespace {

namespace fs = std::filesystem;
using test::RecordingPage;

// A submenu is listed under its own title, because the action that opens it carries that text. Its
// entries are not looked into.
QStringList titles(const QMenu& menu) {
  QStringList found;
  for (const QAction* action : menu.actions())
    if (!action->isSeparator()) found << action->text();
  return found;
}

// Asks for both a submenu and the title, so a plain item named Format does not pass. Gives null
// when there is none, which both tests check before they go on.
QMenu* formatSubmenu(const QMenu& menu) {
  for (const QAction* action : menu.actions())
    if (action->menu() && action->text() == "Format") return action->menu();
  return nullptr;
}

class EditorWebViewTest : public test::EnvironmentTest {
 protected:
  EditorWebViewTest() {
    make();
    fs::create_directories(temp_.path() / "NoPage");
    controller_ = test::editorOnRecordingPage(*environment_, temp_.path() / "NoPage", page_);
  }
  ~EditorWebViewTest() override {
    // The handler is reached through a free function and outlives the fixture, while the one set
    // by the first test refers to that test's locals. It is cleared before the controller goes, so
    // that no later call can reach them.
    editorReminderHandler().reset();
    controller_.reset();
    runUntilIdle();
    // Objects given to deleteLater go when control is back in an event loop, which need not happen
    // between two tests. Sending those events here deletes them now, whichever object they are
    // for.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }

  void showNote() {
    const std::string id = insert("Groceries\nmilk");
    controller_->showNote(id);
    controller_->handleScriptMessage(R"({"type":"ready","version":5})");
    runUntilIdle();
  }
  // The page's standard menu as the view gets it: its edit items and a browser item.
  void standardMenu(QMenu& menu, StandardMenuActions& actions, KivoNotesWebView& view) {
    menu.addAction(view.pageAction(QWebEnginePage::Back));
    menu.addAction(view.pageAction(QWebEnginePage::Copy));
    // Back is both in the menu and on the unwanted list, so its absence afterwards shows that the
    // list was obeyed.
    actions.unwanted.push_back(view.pageAction(QWebEnginePage::Back));
  }

  RecordingPage* page_ = nullptr;
  std::shared_ptr<QtEditorBridgeController> controller_;
};

TEST_F(EditorWebViewTest, TheMenuGetsFormatAndTheRemindersWhileTheHostOffersThem) {
  showNote();
  KivoNotesWebView& view = *controller_->webView();
  EXPECT_EQ(view.quickLook.data(), &controller_->attachments().quickLook());
  std::vector<ReminderKind> reminded;
  struct Case {
    const char* what;
    bool handler;
    bool reminders;
  };
  for (const Case& c :
       std::vector<Case>{{"no reminder handler", false, false}, {"with the handler", true, true}}) {
    // The handler stays set once the second case has set it, so the case without a handler has to
    // come first.
    if (c.handler) {
      editorReminderHandler() = [&](QtEditorBridgeController& editor, ReminderKind kind) {
        EXPECT_EQ(&editor, controller_.get());
        reminded.push_back(kind);
      };
    }
    QMenu menu;
    StandardMenuActions actions;
    standardMenu(menu, actions, view);
    QMenu* customized = nullptr;
    view.onContextMenu = [&](QMenu* shown) { customized = shown; };
    view.customizeContextMenu(menu, actions);
    // The hook refers to a local of this round and the view lives on, so it is taken off before
    // the round ends.
    view.onContextMenu = nullptr;
    EXPECT_EQ(customized, &menu) << c.what;  // told last, with the rewritten menu
    const QStringList shown = titles(menu);
    EXPECT_FALSE(shown.contains(view.pageAction(QWebEnginePage::Back)->text())) << c.what;
    ASSERT_NE(formatSubmenu(menu), nullptr) << c.what;
    EXPECT_EQ(shown.contains("Remind Me About This Line…"), c.reminders) << c.what;
    EXPECT_EQ(shown.contains("Remind Me About This Note…"), c.reminders) << c.what;
    for (QAction* action : menu.actions())
      if (action->text() == "Remind Me About This Note…") action->trigger();
  }
  // The first round has no such item to trigger and the second triggers it once, so the list holds
  // a single entry of kind note.
  EXPECT_EQ(reminded, std::vector<ReminderKind>{ReminderKind::note});
}

TEST_F(EditorWebViewTest, WithTheHostGoneTheMenuOpensWithNothingEnabled) {
  showNote();
  // With a handler set, the reminder items missing below are due to the missing host and not to a
  // missing handler.
  editorReminderHandler() = [](QtEditorBridgeController&, ReminderKind) { FAIL(); };
  // A view that outlives its host keeps the hooks, which then find nobody.
  auto view = std::make_unique<KivoNotesWebView>();
  // The hooks are copied first, since the controller's own view can no longer be asked for them
  // after the reset.
  view->editorHooks = controller_->webView()->editorHooks;
  view->quickLook = controller_->webView()->quickLook;
  controller_.reset();
  runUntilIdle();
  EXPECT_TRUE(view->quickLook.isNull());

  QMenu menu;
  StandardMenuActions actions;
  standardMenu(menu, actions, *view);
  view->customizeContextMenu(menu, actions);
  QMenu* format = formatSubmenu(menu);
  ASSERT_NE(format, nullptr);
  EXPECT_FALSE(titles(menu).contains("Remind Me About This Line…"));
  EXPECT_FALSE(titles(menu).contains("Remind Me About This Note…"));
  int items = 0;
  // The search goes down through nested submenus. Separators and the actions that merely open a
  // submenu are passed over, as they perform nothing.
  for (QAction* action : format->findChildren<QAction*>()) {
    if (action->isSeparator() || action->menu()) continue;
    ++items;
    EXPECT_FALSE(action->isEnabled()) << action->text().toStdString();
    action->trigger();  // nobody to perform it: nothing happens
  }
  // Without this count an empty submenu would pass, its loop having checked nothing.
  EXPECT_GT(items, 0);
}

}  // namespace
}  // namespace kivo
