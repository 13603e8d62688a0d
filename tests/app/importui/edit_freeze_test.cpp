#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <vector>

#include "app/app_environment_test_access.h"
#include "app/app_test_support.h"
#include "app/editorhost/recording_page.h"
#include "editorhost/qt_editor_bridge_controller.h"
#include "environment/library_operation_gate.h"
#include "foundation/log.h"

namespace kivo {
namespace {
namespace fs = std::filesystem;
using Host = HostToEditorMessage;
using test::RecordingPage;

TEST(LibraryOperationGateTest, CountsOperationsAndTellsObserversOnlyOfChanges) {
  LibraryOperationGate gate;
  int told = 0;
  const auto token = gate.observe([&] { ++told; });
  gate.begin();
  EXPECT_EQ(gate.active(), 1);
  EXPECT_EQ(told, 1);
  gate.end();
  gate.end();  // no begin of its own
  EXPECT_EQ(gate.active(), 0);
  EXPECT_EQ(told, 2);

  gate.setActive(0);
  EXPECT_EQ(told, 2);
  gate.setActive(-3);
  EXPECT_EQ(gate.active(), 0);
  EXPECT_EQ(told, 2);

  gate.stopObserving(token);
  gate.begin();
  EXPECT_EQ(told, 2);
}

class EditFreezeTest : public test::EnvironmentTest {
 protected:
  EditFreezeTest() {
    make();
    fs::create_directories(temp_.path() / "NoPage");
  }
  ~EditFreezeTest() override {
    editors_.clear();
    main_.runUntilIdle();
  }

  struct Editor {
    std::shared_ptr<QtEditorBridgeController> controller;
    RecordingPage* page = nullptr;

    void post(const nlohmann::json& message) { controller->handleScriptMessage(message.dump()); }
    std::size_t loads() { return page->all<Host::LoadNote>().size(); }
  };

  Editor& open(const std::string& noteId) {
    auto page = std::make_unique<RecordingPage>();
    Editor editor;
    editor.page = page.get();
    QtEditorBridgeController::Options options;
    options.page = std::move(page);
    options.editorResources = temp_.path() / "NoPage";
    editor.controller = QtEditorBridgeController::make(*environment_, std::move(options));
    editor.page->setWebView(editor.controller->webView());
    editor.controller->showNote(noteId);
    editor.post({{"type", "ready"}, {"version", 5}});
    editors_.push_back(editor);
    return editors_.back();
  }

  static nlohmann::json changes(const std::string& noteId, std::int64_t base) {
    return {{"type", "changes"},
            {"noteId", noteId},
            {"txId", "frozen-tx"},
            {"baseRevision", base},
            {"revision", base + 1},
            {"changeSet", nlohmann::json::array({6, nlohmann::json::array({0, "x"})})}};
  }

  std::deque<Editor> editors_;  // references stay valid as editors are added
};

TEST_F(EditFreezeTest, AnEditorThatDroppedAnEditReloadsWhenTheFreezeEndsEvenPastItsReloadLimit) {
  const std::string typed = insert("Typed\n");
  const std::string quiet = insert("Quiet\n");
  Editor& typing = open(typed);
  Editor& idle = open(quiet);
  main_.runUntilIdle();
  const std::int64_t revision = typing.controller->session()->revision();

  AppEnvironmentTestAccess(*environment_).editsFrozen() = true;
  typing.post(changes(typed, revision));
  // Selection messages still reach the host while frozen.
  typing.post({{"type", "selection"}, {"noteId", typed}, {"anchor", 1}, {"head", 2}});
  EXPECT_TRUE(typing.controller->refusedWhileFrozen());
  EXPECT_FALSE(idle.controller->refusedWhileFrozen());
  EXPECT_EQ(typing.controller->session()->revision(), revision);
  // Reloads that the page never acknowledged: the host would refuse one more.
  for (int i = 0; i < 5; ++i) {
    typing.controller->reloadNote("test");
    main_.runUntilIdle();
  }
  ASSERT_GE(typing.controller->reloadsWithoutAck(), 5);

  const std::size_t typingLoads = typing.loads();
  const std::size_t idleLoads = idle.loads();
  ScopedLogCapture log;
  environment_->thawEdits();
  main_.runUntilIdle();

  EXPECT_FALSE(environment_->editsFrozen());
  EXPECT_FALSE(typing.controller->refusedWhileFrozen());
  EXPECT_EQ(typing.loads(), typingLoads + 1);
  EXPECT_EQ(typing.controller->reloadsWithoutAck(), 1);
  EXPECT_EQ(idle.loads(), idleLoads);
  EXPECT_EQ(log.count(LogLevel::notice, "edit refused during a restore"), 1u);
  EXPECT_EQ(storedText(typed), "Typed\n");

  // Thawing what is not frozen does nothing.
  environment_->thawEdits();
  main_.runUntilIdle();
  EXPECT_EQ(typing.loads(), typingLoads + 1);
}

}  // namespace
}  // namespace kivo
