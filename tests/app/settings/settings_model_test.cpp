#include "settings/settings_model.h"

#include <gtest/gtest.h>

#include "db/app_database.h"
#include "foundation/main_executor.h"
#include "test_support/db_test_support.h"
#include "test_support/settings_test_support.h"
#include "test_support/temp_dir.h"
#include "test_support/waiting_executor.h"

namespace kivo::test {
namespace {

class SettingsModelTest : public ::testing::Test {
 protected:
  SettingsModelTest() : db_(temp_.path() / "library.sqlite") {}

  SettingsModel& model() {
    if (!model_) {
      model_ = std::make_unique<SettingsModel>(db_, main_);
      token_ = model_->observe([this] { ++changes_; });
    }
    return *model_;
  }

  TempDir temp_;
  // Outlives the database, whose observation thread may still be posting to it.
  WaitingExecutor main_;
  AppDatabase db_;
  std::unique_ptr<SettingsModel> model_;
  ObservationToken token_;
  int changes_ = 0;
};

TEST_F(SettingsModelTest, StoredRowsThatDoNotDecodeGiveTheDefaultsAndAnUnreadableTableToo) {
  storeSetting(db_, "typography", "{\"fontSize\": ");
  storeSetting(db_, "appearanceMode", "\"sepia\"");
  storeSetting(db_, "noteSort", "42");
  EXPECT_EQ(model().snapshot(), Settings::Snapshot{});

  model_.reset();
  exec(db_, "DROP TABLE setting");
  SettingsModel unreadable(db_, main_);
  EXPECT_EQ(unreadable.snapshot(), Settings::Snapshot{});
  unreadable.set(SettingKeys::typewriterMode, true);
  EXPECT_FALSE(unreadable.snapshot().typewriterMode) << "a failed write leaves the snapshot";
}

TEST_F(SettingsModelTest, AWriteStoresOneRowAndAnEqualWriteTellsNobody) {
  model().set(SettingKeys::noteSort, NoteSort::titleAscending);
  EXPECT_EQ(model().snapshot().noteSort, NoteSort::titleAscending);
  EXPECT_EQ(scalar<std::string>(db_, "SELECT value FROM setting WHERE key='noteSort'"),
            "\"titleAscending\"");
  EXPECT_EQ(changes_, 1);
  main_.runAfter(main_.posted());
  EXPECT_EQ(changes_, 1) << "the observation's own delivery of the write is silent";

  model().set(SettingKeys::noteSort, NoteSort::titleAscending);
  main_.runAfter(main_.posted());
  EXPECT_EQ(changes_, 1);
}

TEST_F(SettingsModelTest, ADeliveryReadBeforeTheModelsNextWriteDoesNotBringTheOlderValueBack) {
  model();
  const int posted = main_.posted();
  model().set(SettingKeys::bearCLIPath, std::string("~/bearcli"));
  // The first write's delivery, read on the database's thread, waits while the field is cleared.
  ASSERT_TRUE(main_.awaitPosted(posted + 1));
  model().set(SettingKeys::bearCLIPath, std::string());
  EXPECT_EQ(changes_, 2);
  main_.runAfter(posted + 1);
  EXPECT_EQ(model().snapshot().bearCLIPath, "");
  ASSERT_TRUE(main_.runAfter(posted + 2));
  EXPECT_EQ(model().snapshot().bearCLIPath, "");
  EXPECT_EQ(changes_, 2) << "no older value was told in between";
}

TEST_F(SettingsModelTest, ChangesMadeElsewhereInTheProcessReachTheSnapshot) {
  model();
  const int posted = main_.posted();
  Settings(db_).setTypewriterMode(true);
  ASSERT_TRUE(main_.runAfter(posted + 1));
  EXPECT_TRUE(model().snapshot().typewriterMode);
  EXPECT_EQ(changes_, 1);

  // A binding reads the snapshot and writes its one key.
  auto binding = model().binding(&Settings::Snapshot::typewriterMode, SettingKeys::typewriterMode);
  EXPECT_TRUE(binding.get());
  binding.set(false);
  EXPECT_FALSE(Settings(db_).typewriterMode());
  EXPECT_FALSE(binding.get());

  // Released, the model stores nothing more.
  model_.reset();
  Settings(db_).setTypewriterMode(true);
  main_.runAfter(main_.posted());
}

}  // namespace
}  // namespace kivo::test
