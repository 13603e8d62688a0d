#include "sync/sync_inbox.h"

#include <gtest/gtest.h>

#include "sync/sync_queue_error.h"
#include "test_support/db_test_support.h"
#include "test_support/error_of.h"

namespace kivo {
namespace {

SyncEntity entityAt(std::int64_t sequence, std::int64_t receivedAt = 1'000) {
  return {SyncMutation::make("m-" + std::to_string(sequence), SyncEntityType::setting,
                             "s-" + std::to_string(sequence), 0, false, "AA", std::nullopt, {}),
          1, sequence, receivedAt};
}

std::vector<SyncEntity> entitiesAt(std::initializer_list<std::int64_t> sequences) {
  std::vector<SyncEntity> out;
  for (std::int64_t s : sequences) out.push_back(entityAt(s));
  return out;
}

class SyncInboxTest : public ::testing::Test {
 protected:
  SyncInboxTest() : db_(AppDatabase::inMemory()), inbox_(db_) {
    test::exec(db_, "UPDATE sync_control SET accountId='acct-1' WHERE id=1");
  }
  std::int64_t rows() {
    return test::scalar<std::int64_t>(db_, "SELECT COUNT(*) FROM sync_inbox").value_or(-1);
  }
  AppDatabase db_;
  SyncInbox inbox_;
};

TEST_F(SyncInboxTest, SamePageTwiceFindsTheCursorMovedAndKeepsTheFirst) {
  inbox_.storePage(entitiesAt({3, 4}), 4, false, 0);
  EXPECT_EQ(test::errorOf<SyncInboxError>([&] {
              inbox_.storePage(entitiesAt({3, 4}), 4, false, 0);
            })->kind(),
            SyncInboxError::Kind::cursorChanged);
  EXPECT_EQ(test::scalar<std::int64_t>(db_, "SELECT sequence FROM sync_cursor"), 4);
  EXPECT_EQ(rows(), 2);
  EXPECT_EQ(inbox_.cursor(), 4);
  EXPECT_EQ(inbox_.pending(false, 10), entitiesAt({3, 4}));
}

TEST_F(SyncInboxTest, MalformedPagesAreRefusedBeforeAnyWrite) {
  std::vector<SyncEntity> full;
  for (std::int64_t s = 1; s <= 501; ++s) full.push_back(entityAt(s));
  const struct {
    const char* name;
    std::vector<SyncEntity> entities;
    std::int64_t cursor;
    bool hasMore;
    std::int64_t after;
  } cases[] = {
      {"repeated sequence", entitiesAt({5, 5}), 5, false, 2},
      {"falling sequence", entitiesAt({6, 5}), 6, false, 2},
      {"first at the start cursor", entitiesAt({2, 3}), 3, false, 2},
      {"cursor beyond the last", entitiesAt({5, 7}), 9, false, 2},
      {"sequence beyond the cursor", entitiesAt({5, 7}), 6, false, 2},
      {"501 entities", full, 501, false, 0},
      {"empty page with more", {}, 2, true, 2},
      {"empty page moving the cursor", {}, 3, false, 2},
      {"cursor above 2^53 - 1", {}, SyncWire::maxSafeInteger + 1, false, 2},
      {"negative start", {}, 0, false, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(test::errorOf<SyncInboxError>([&] {
                inbox_.storePage(c.entities, c.cursor, c.hasMore, c.after);
              })->kind(),
              SyncInboxError::Kind::invalidPage);
  }
  EXPECT_EQ(rows(), 0);
  EXPECT_EQ(inbox_.cursor(), 0);
  full.pop_back();
  inbox_.storePage(full, 500, true, 0);
  EXPECT_EQ(rows(), 500);
}

TEST_F(SyncInboxTest, EntityStoredAheadMeetsItsPageOnlyWhenIdentical) {
  inbox_.storeEntity(entityAt(4));
  EXPECT_EQ(inbox_.cursor(), 0);
  std::vector<SyncEntity> differing = entitiesAt({3, 4});
  differing[1].receivedAt = 2'000;
  EXPECT_EQ(
      test::errorOf<SyncInboxError>([&] { inbox_.storePage(differing, 4, false, 0); })->kind(),
      SyncInboxError::Kind::sequenceCollision);
  EXPECT_EQ(rows(), 1);
  EXPECT_EQ(inbox_.cursor(), 0);
  inbox_.storePage(entitiesAt({3, 4}), 4, false, 0);
  EXPECT_EQ(rows(), 2);
}

// What the shadow holds already (this device's own accepted mutations coming back) is not
// stored: the same revision when identical, and any older one; a newer revision or a differing
// one at the same revision is.
TEST_F(SyncInboxTest, WhatTheShadowHoldsIsNotStored) {
  const auto shadow = [&](const SyncEntity& entity) {
    test::exec(db_,
               "INSERT INTO sync_shadow(entityType,entityId,serverRevision,sequence,wireEntity) "
               "VALUES('setting',?,?,?,?)",
               entity.mutation.entityId, entity.revision, entity.sequence,
               bytesOf(entity.toJSON().dump()));
  };
  // The entity at `sequence`, at revision 2.
  const auto second = [](std::int64_t sequence) {
    SyncEntity entity = entityAt(sequence);
    entity.mutation = SyncMutation::make("m2-" + std::to_string(sequence), SyncEntityType::setting,
                                         entity.mutation.entityId, 1, false, "AA", std::nullopt, {});
    entity.revision = 2;
    return entity;
  };
  std::vector<SyncEntity> page = {entityAt(1), entityAt(2), second(3), entityAt(4)};
  shadow(page[0]);      // identical
  shadow(second(2));    // a newer revision
  shadow(entityAt(3));  // an older revision
  SyncEntity differing = page[3];
  differing.receivedAt = 2'000;
  shadow(differing);  // the same revision, not the same entity
  inbox_.storePage(page, 4, false, 0);
  EXPECT_EQ(inbox_.cursor(), 4);
  EXPECT_EQ(inbox_.pending(false, 10), (std::vector<SyncEntity>{page[2], page[3]}));
}

TEST_F(SyncInboxTest, NothingIsStoredWithoutAnAccount) {
  test::exec(db_, "UPDATE sync_control SET accountId=NULL");
  EXPECT_EQ(test::errorOf<SyncQueueError>([&] {
              inbox_.storePage(entitiesAt({1}), 1, false, 0);
            })->kind(),
            SyncQueueError::Kind::notEnabled);
  EXPECT_EQ(test::errorOf<SyncQueueError>([&] { inbox_.storeEntity(entityAt(1)); })->kind(),
            SyncQueueError::Kind::notEnabled);
  EXPECT_EQ(rows(), 0);
}

TEST_F(SyncInboxTest, PendingIsBoundedAndSkipsRowsWaitingForUnlock) {
  inbox_.storePage(entitiesAt({1, 2, 3}), 3, false, 0);
  test::exec(db_, "UPDATE sync_inbox SET waitingForUnlock=1 WHERE sequence=1");
  EXPECT_EQ(inbox_.pending(false, 10), entitiesAt({2, 3}));
  EXPECT_EQ(inbox_.pending(true, 0), entitiesAt({1}));
  EXPECT_EQ(inbox_.pending(true, 10'000).size(), 3u);
  EXPECT_EQ(inbox_.waitingForUnlockCount(), 1);
  // An empty page that does not move the cursor rewrites it and stores nothing.
  inbox_.storePage({}, 3, false, 3);
  EXPECT_EQ(inbox_.cursor(), 3);
}

}  // namespace
}  // namespace kivo
