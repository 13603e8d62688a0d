#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "clouddb/cloud_payload_sealer.h"
#include "cloudpublish/cloud_publisher.h"
#include "db/app_database.h"
#include "syncwire/sync_wire.h"
#include "test_support/db_test_support.h"

using namespace kivo;

namespace {

const SymmetricKey kKey = SymmetricKey::random();

TEST(CloudPayloadSealer, SemanticIdsMeetAcrossDevicesOfOneKeyAndNowhereElse) {
  const std::string setting =
      CloudPayloadSealer::semanticID(SyncEntityType::setting, "editor.fontSize", kKey);
  ASSERT_EQ(setting.size(), 66u);
  EXPECT_EQ(setting.rfind("m-", 0), 0u);
  EXPECT_TRUE(SyncWire::isValidIdentifier(setting));
  EXPECT_EQ(setting.find_first_not_of("0123456789abcdef", 2), std::string::npos);

  // Two devices, each its own library, the same vault key.
  AppDatabase phone = AppDatabase::inMemory();
  AppDatabase laptop = AppDatabase::inMemory();
  const SyncDirty dirty{SyncEntityType::setting, "editor.fontSize", 1, false};
  const auto idOn = [&](const AppDatabase& db, const SymmetricKey& key) {
    return db.write([&](Connection& c) { return CloudPublisher::entityID(dirty, key, c); });
  };
  EXPECT_EQ(idOn(phone, kKey), setting);
  EXPECT_EQ(idOn(laptop, kKey), setting);
  EXPECT_NE(idOn(AppDatabase::inMemory(), SymmetricKey::random()), setting);
  EXPECT_NE(CloudPayloadSealer::semanticID(SyncEntityType::tagPreference, "editor.fontSize", kKey),
            setting);

  for (SyncEntityType type : {SyncEntityType::note, SyncEntityType::attachment}) {
    EXPECT_EQ(CloudPayloadSealer::semanticID(type, "local-1", kKey), "local-1");
    EXPECT_EQ(phone.write([&](Connection& c) {
      return CloudPublisher::entityID({type, "local-1", 1, false}, kKey, c);
    }),
              "local-1");
  }
}

TEST(CloudPublisher, ATagKeepsItsEntityIdAndANewRowWithTheOldPathTakesItOver) {
  AppDatabase db = AppDatabase::inMemory();
  const auto entityID = [&](const char* localId) {
    return db.write([&](Connection& c) {
      return CloudPublisher::entityID({SyncEntityType::tagPreference, localId, 1, false}, kKey, c);
    });
  };
  const auto owners = [&] {
    return test::textColumn(db,
                            "SELECT localId || '=' || entityId FROM sync_entity_state WHERE "
                            "entityType='tagPreference' ORDER BY localId");
  };
  const std::string byPath =
      CloudPayloadSealer::semanticID(SyncEntityType::tagPreference, "work", kKey);

  test::exec(db, "INSERT INTO tag(id,pathKey,displayPath) VALUES('t1','work','Work')");
  EXPECT_EQ(entityID("t1"), byPath);
  // Renamed: the entity stays the one the cloud knows.
  test::exec(db, "UPDATE tag SET pathKey='play', displayPath='Play' WHERE id='t1'");
  EXPECT_EQ(entityID("t1"), byPath);

  // Deleted, and a new row gets the old path: it takes the old row's entity over.
  test::exec(db, "DELETE FROM tag WHERE id='t1'");
  test::exec(db, "INSERT INTO tag(id,pathKey,displayPath) VALUES('t2','work','Work')");
  EXPECT_EQ(entityID("t2"), byPath);
  EXPECT_EQ(owners(), std::vector<std::string>{"t2=" + byPath});

  // A row that is gone and never mapped goes by its local id.
  EXPECT_EQ(entityID("t9"),
            CloudPayloadSealer::semanticID(SyncEntityType::tagPreference, "t9", kKey));
}

}  // namespace
