// The ways out the Sync tab offers for held notes passwords and notes locked with another one.
#include <gtest/gtest.h>

#include "app/sync/sync_controller_fixture.h"
#include "sync/sync_queue.h"
#include "syncui/sync_controller.h"
#include "syncui/sync_settings_texts.h"

namespace kivo {
namespace {

// The account's notes password that did not pass its check against the notes locked here is
// told with the way out that settles it, typing it, and its Protected Note Changes are shown;
// this computer's own password is neither offered nor sent over it. A note locked with another
// notes password says so.
TEST_F(SyncControllerTest, ANotesPasswordThatFailedItsCheckIsTypedNeverSentOver) {
  controller();
  const AppDatabase db = environment_->database();
  // This computer sent a notes password of its own before: it has a version of its own.
  test::exec(db,
             "INSERT INTO sync_entity_state(entityType,localId,entityId) "
             "VALUES('keyBundle','lock-vault','m-keys')");
  using Reason = SyncHeldEntity::Reason;
  const SyncHeldEntity failed{SyncEntityType::keyBundle, "m-keys", Reason::unreadable,
                              std::nullopt};
  EXPECT_EQ(SyncController::heldTexts(db, {failed}, {}, {}),
            std::vector<std::string>{
                "The notes password waits: the account\u2019s notes password did not pass its "
                "check against the notes locked on this computer, and this computer\u2019s own "
                "password is never sent over it. Enter the account\u2019s notes password under "
                "Protected Note Changes."});
  EXPECT_TRUE(SyncController::heldItemsOf(db, {failed}).empty());
  EXPECT_EQ(SyncController::heldItemsOf(db, {{SyncEntityType::keyBundle, "m-keys",
                                              Reason::olderVersion, std::nullopt}}),
            (std::vector<SyncController::HeldItem>{{SyncEntityType::keyBundle, "m-keys",
                                                    "The notes password", false,
                                                    SyncController::HeldItem::Way::setAside}}));
  EXPECT_FALSE(SyncQueue(db).resendLocal(SyncEntityType::keyBundle, "m-keys"));
  EXPECT_EQ(db.read([](Connection& c) {
              return c.selectOne<std::int64_t>("SELECT COUNT(*) FROM sync_dirty");
            }),
            std::optional<std::int64_t>(0));

  const SyncHeldEntity locked{SyncEntityType::note, "n-away", Reason::otherNotesPassword,
                              std::nullopt};
  EXPECT_EQ(SyncController::heldTexts(db, {locked}, {}, {}),
            std::vector<std::string>{"A note from another device" +
                                     std::string(sync_settings_texts::kHeldOtherNotesPassword)});
}

}  // namespace
}  // namespace kivo
