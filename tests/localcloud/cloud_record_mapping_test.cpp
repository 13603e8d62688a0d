#include "clouddb/cloud_record_mapping.h"

#include <gtest/gtest.h>

#include <fstream>

#include "clouddb/cloud_database_gateway.h"
#include "localcloud/cloud_world.h"
#include "test_support/error_of.h"

namespace kivo::test {
namespace {

TEST(CloudRecordMapping, RefusesTheFirstFieldItsTypeDoesNotAllow) {
  auto record = entityRecord("x");
  record.fields["zeta"] = CloudValue::integer(1);
  record.fields["alpha"] = CloudValue::integer(1);
  try {
    CloudRecordMapping::checkFields(record);
    ADD_FAILURE() << "extra fields passed";
  } catch (const CloudRecordMappingError& error) {
    EXPECT_EQ(error, CloudRecordMappingError::fieldNotAllowed("Entity", "alpha"));
    EXPECT_EQ(error.outcomeCode(), "fieldNotAllowed:Entity.alpha");
  }
  CloudRecord bundle{"k.bundle", CloudRecordType::keyBundle, {{"rev", CloudValue::integer(2)}}, {}};
  EXPECT_NO_THROW(CloudRecordMapping::checkFields(bundle));
  bundle.fields["cipher"] = CloudValue::bytes("x");
  EXPECT_THROW(CloudRecordMapping::checkFields(bundle), CloudRecordMappingError);
}

TEST(CloudRecordMapping, TheSystemFieldsEnvelopeIsCompactSortedAndOfVersionOne) {
  auto bytes = CloudRecordMapping::SystemFields::encode("e.note.1", "t7");
  EXPECT_EQ(bytes, R"({"name":"e.note.1","tag":"t7","v":1})");
  auto decoded = CloudRecordMapping::SystemFields::decode(bytes);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->name, "e.note.1");
  EXPECT_EQ(decoded->tag, "t7");
  for (const char* unreadable :
       {R"({"name":"n","tag":"t","v":2})", R"({"name":"n","tag":"t"})",
        R"({"name":"n","tag":1,"v":1})", R"({"name":"n","tag":"t","v":1,"x":0})", "[]", "not json"})
    EXPECT_FALSE(CloudRecordMapping::SystemFields::decode(unreadable)) << unreadable;
}

TEST(CloudRecordMapping, ZonesAndAssetBytes) {
  EXPECT_TRUE(CloudRecordMapping::inBlobZone("b.hash.0"));
  EXPECT_FALSE(CloudRecordMapping::inBlobZone("e.note.b"));
  EXPECT_EQ(CloudRecordMapping::blobZoneName("KivoNotes"), "KivoNotesBlobs");
  TempDir dir;
  auto file = dir.path() / "a.bin";
  std::ofstream(file, std::ios::binary) << "12345";
  CloudRecord record{"b.h.0",
                     CloudRecordType::blobPart,
                     {{"asset", CloudValue::asset(file)}, {"v", CloudValue::integer(1)}},
                     {}};
  EXPECT_EQ(CloudRecordMapping::assetBytes(record), 5);
  record.fields["asset"] = CloudValue::asset(dir.path() / "gone");
  EXPECT_EQ(CloudRecordMapping::assetBytes(record), 0) << "an unreadable file counts 0";
}

TEST(CloudGatewayErrors, EveryKindOfTheDatabaseBecomesOneSyncError) {
  using Kind = LocalCloudError::Kind;
  using Sync = CloudSyncError;
  struct Case {
    Kind kind;
    CloudSyncError expected;
  };
  for (const auto& [kind, expected] : std::vector<Case>{
           {Kind::accountUnavailable, Sync::of(Sync::Kind::unauthenticated)},
           {Kind::zoneDeleted, Sync::of(Sync::Kind::zoneNotFound)},
           {Kind::tokenExpired, Sync::failed("changeTokenExpired")},
           {Kind::quotaExceeded, Sync::of(Sync::Kind::quotaExceeded)},
           {Kind::limitExceeded, Sync::of(Sync::Kind::limitExceeded)},
           {Kind::retryLater, Sync::of(Sync::Kind::offline)},
           {Kind::assetNotAvailable, Sync::failed("assetNotAvailable")},
           {Kind::database, Sync::failed("database")},
           {Kind::io, Sync::failed("io")},
       })
    EXPECT_EQ(cloudSyncError(LocalCloudError(kind, "x")), expected) << static_cast<int>(kind);
  EXPECT_EQ(cloudSyncError(Sync::of(Sync::Kind::fenced)), Sync::of(Sync::Kind::fenced));
  EXPECT_EQ(cloudSyncError(std::runtime_error("x")), Sync::failed("error"));

  EXPECT_EQ(retryAfterSeconds(LocalCloudError(Kind::retryLater, "x", 30)), 30.0);
  EXPECT_FALSE(retryAfterSeconds(LocalCloudError(Kind::retryLater, "busy")));
  EXPECT_TRUE(isZoneGone(LocalCloudError(Kind::zoneDeleted, "x")));
  EXPECT_FALSE(isZoneGone(LocalCloudError(Kind::tokenExpired, "x")));
  EXPECT_TRUE(isChangeTokenExpired(LocalCloudError(Kind::tokenExpired, "x")));
  EXPECT_FALSE(isChangeTokenExpired(Sync::failed("changeTokenExpired")));
}

// The folder's database is written by other programs too: an asset named by anything but text is
// an asset that is not there, for a fetch of changes as for a fetch by name.
TEST(CloudGatewayFetch, AnAssetNamedByNoTextIsNotAvailable) {
  for (const std::string reference : {"5", "null", "[\"asset:x\"]", "{}"}) {
    SCOPED_TRACE(reference);
    LocalWorld world;
    CloudDevice device;
    device.gateway = world.gateway(device);
    device.gateway->prepare();
    RecordingSink before;
    device.gateway->fetchChanges(before);
    const std::string fields =
        R"({"asset":{"asset":{"_0":)" + reference + R"(}},"v":{"int":{"_0":1}}})";
    world.database().write({{"KivoNotes", "e.note.a", "Entity", fields, {}, std::nullopt}}, 0);
    RecordingSink sink;
    EXPECT_EQ(errorOf<CloudSyncError>([&] { device.gateway->fetchChanges(sink); }),
              CloudSyncError::failed("assetNotAvailable"));
    EXPECT_EQ(errorOf<CloudSyncError>([&] { device.gateway->fetchRecords({"e.note.a"}, {}); }),
              CloudSyncError::failed("assetNotAvailable"));
  }
}

}  // namespace
}  // namespace kivo::test
