// Typing in an open note while a restore runs changes nothing in the library; once the restore
// ends, the editor loads the note again.
#include <gtest/gtest.h>

#include "app/app_test_support.h"
#include "app/backupui/backup_fixture.h"
#include "app/editorhost/recording_page.h"
#include "backupui/backup_model.h"
#include "editorhost/qt_editor_bridge_controller.h"

namespace kivo {
namespace {
namespace fs = std::filesystem;
using Host = HostToEditorMessage;
using test::pumpUntil;

// Holds a restore half way between two latches: the runner opens started_ and then blocks on
// release_, while the test thread acts on the editor. This works only because the runner is on
// another thread than the test.
class RestoreFreezeTest : public test::EnvironmentTest {
 protected:
  RestoreFreezeTest() {
    make();
    fs::create_directories(temp_.path() / "NoPage");
  }
  // The order matters. Opening release_ first frees a runner still blocked after a failed
  // assertion; the model then goes while the latches its runner uses still exist, since as later
  // members they would otherwise be destroyed before it.
  ~RestoreFreezeTest() override {
    release_.open();
    model_.reset();
    controller_.reset();
    main_.runUntilIdle();
  }
  void post(const nlohmann::json& message) { controller_->handleScriptMessage(message.dump()); }

  std::shared_ptr<QtEditorBridgeController> controller_;
  test::RecordingPage* page_ = nullptr;
  std::unique_ptr<BackupModel> model_;
  test::Latch started_, release_;
};

TEST_F(RestoreFreezeTest, EditsDuringARestoreAreRefusedAndTheEditorReloadsAfterwards) {
  const std::string id = insert("Typed\n");
  controller_ = test::editorOnRecordingPage(*environment_, temp_.path() / "NoPage", page_);
  controller_->showNote(id);
  post({{"type", "ready"}, {"version", 5}});
  main_.runUntilIdle();
  // The edit below is based on this revision, so a stale base cannot be why it is refused.
  const std::int64_t revision = controller_->session()->revision();

  BackupModel::Options backup;
  // The path need not exist, as verify and restoreRunner are replaced and neither reads it.
  backup.openPanel = [](BackupModel::PanelResult done) { done(fs::path("/b.kivonotes-backup")); };
  backup.verify = [](const LibraryBackup&, const fs::path&) { return BackupSummary{}; };
  backup.restoreRunner = [this](const LibraryBackup&, const fs::path&, BackupRestoreMode,
                                const auto&, const auto&, const std::function<void()>& commit,
                                std::stop_token) -> BackupRestoreResult {
    started_.open();
    release_.wait();
    // Commits without replacing any note, so the stored text can differ afterwards only if the
    // edit got through.
    commit();
    return {0, 1, std::nullopt};
  };
  model_ = std::make_unique<BackupModel>(*environment_, std::move(backup));
  model_->beginRestore();
  ASSERT_TRUE(
      pumpUntil(main_, [&] { return model_->phase().kind == BackupModel::Phase::Kind::review; }));
  model_->restore();
  started_.wait();
  ASSERT_TRUE(environment_->editsFrozen());

  // The change set keeps the 6 characters of "Typed\n" and inserts "x" after them; applied, it
  // would give "Typed\nx" and raise the revision by one.
  post({{"type", "changes"},
        {"noteId", id},
        {"txId", "during-restore"},
        {"baseRevision", revision},
        {"revision", revision + 1},
        {"changeSet", nlohmann::json::array({6, nlohmann::json::array({0, "x"})})}});
  main_.runUntilIdle();
  EXPECT_TRUE(controller_->refusedWhileFrozen());
  EXPECT_EQ(controller_->session()->revision(), revision);
  // Counted while the restore is still held, so that a higher count later proves a load that came
  // after it.
  const std::size_t loads = page_->all<Host::LoadNote>().size();

  release_.open();
  ASSERT_TRUE(
      pumpUntil(main_, [&] { return model_->phase().kind == BackupModel::Phase::Kind::restored; }));
  EXPECT_FALSE(environment_->editsFrozen());
  // The refused edit is dropped, not applied late once the freeze ends.
  EXPECT_EQ(storedText(id), "Typed\n");
  EXPECT_GT(page_->all<Host::LoadNote>().size(), loads);
  EXPECT_FALSE(controller_->refusedWhileFrozen());
}

}  // namespace
}  // namespace kivo
