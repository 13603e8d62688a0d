#include "clouddb/cloud_record.h"

#include <gtest/gtest.h>

#include <stop_token>
#include <thread>

#include "clouddb/cloud_gateway.h"
#include "syncwire/sync_wire.h"
#include "test_support/error_of.h"

namespace kivo {
namespace {

using test::errorOf;

CloudRecord manyFields() {
  CloudRecord record{"e.note.abc", CloudRecordType::entity, {}, std::string("sys\0tem", 7)};
  for (int i = 0; i < 40; ++i)
    record.fields["f" + std::to_string(39 - i)] = CloudValue::string("value " + std::to_string(i));
  record.fields["n"] = CloudValue::integer(-5);
  record.fields["b"] = CloudValue::bytes(std::string("\x00\xff/", 3));
  record.fields["l"] = CloudValue::strings({"x", "y"});
  record.fields["a"] = CloudValue::asset("/tmp/fetch 1/é.bin");
  return record;
}

TEST(CloudRecordJSON, AnOutcomeEncodesToTheSameSortedBytesEveryTime) {
  const CloudSaveOutcome outcome = CloudSaveOutcome::serverRecordChanged(manyFields());
  const std::string first = outcome.encodedJSON();
  EXPECT_EQ(outcome.encodedJSON(), first);
  EXPECT_EQ(CloudSaveOutcome::decodeJSON(first), outcome);
  EXPECT_EQ(CloudSaveOutcome::decodeJSON(first).encodedJSON(), first);
  // Keys in sorted order at every level: the record's own members, then its fields.
  EXPECT_EQ(first.find(R"({"serverRecordChanged":{"server":{"fields":{"a":)"), 0u) << first;
  EXPECT_LT(first.find(R"("fields")"), first.find(R"("name")"));
  EXPECT_LT(first.find(R"("name")"), first.find(R"("systemFields")"));
  EXPECT_LT(first.find(R"("systemFields")"), first.find(R"("type":"Entity")"));
  EXPECT_LT(first.find(R"("f0")"), first.find(R"("f1")"));
  EXPECT_NE(first.find(R"("asset":{"_0":"file:///tmp/fetch%201/%C3%A9.bin"})"), std::string::npos);
}

TEST(CloudRecordJSON, EveryOutcomeHasOneMemberNamedAfterItsCase) {
  using Kind = CloudSaveOutcome::Kind;
  const std::vector<std::pair<CloudSaveOutcome, std::string>> rows = {
      {CloudSaveOutcome::saved("ab"), R"({"saved":{"systemFields":"YWI="}})"},
      {CloudSaveOutcome::failed("ckError(7)"), R"json({"failed":{"code":"ckError(7)"}})json"},
      {CloudSaveOutcome::of(Kind::unknownItem), R"({"unknownItem":{}})"},
      {CloudSaveOutcome::of(Kind::quotaExceeded), R"({"quotaExceeded":{}})"},
      {CloudSaveOutcome::of(Kind::limitExceeded), R"({"limitExceeded":{}})"},
      {CloudSaveOutcome::of(Kind::zoneNotFound), R"({"zoneNotFound":{}})"},
      {CloudSaveOutcome::of(Kind::unauthenticated), R"({"unauthenticated":{}})"},
      {CloudSaveOutcome::of(Kind::offline), R"({"offline":{}})"},
      {CloudSaveOutcome::of(Kind::fenced), R"({"fenced":{}})"},
  };
  for (const auto& [outcome, json] : rows) {
    EXPECT_EQ(outcome.encodedJSON(), json);
    EXPECT_EQ(CloudSaveOutcome::decodeJSON(json), outcome);
  }
}

TEST(CloudRecordJSON, DecodingNeedsExactlyOneKnownCase) {
  for (const char* json :
       {R"({"offline":{},"quotaExceeded":{}})", R"({"saved":{"systemFields":""},"fenced":{}})",
        R"({"other":{}})", R"({})"}) {
    SCOPED_TRACE(json);
    auto error = errorOf<SyncDecodingError>([&] { CloudSaveOutcome::decodeJSON(json); });
    ASSERT_TRUE(error);
    EXPECT_NE(std::string(error->what()).find("Invalid number of keys found, expected one."),
              std::string::npos);
  }
  // Members of no known case are passed over.
  EXPECT_EQ(CloudSaveOutcome::decodeJSON(R"({"saved":{"systemFields":"YWI="},"note":1})"),
            CloudSaveOutcome::saved("ab"));
  for (
      const char* json :
      {R"({"saved":{}})", R"({"saved":{"systemFields":"***"}})", R"({"failed":{"code":3}})",
       "not json", R"({"serverRecordChanged":{"server":{"name":"x","type":"Other","fields":{}}}})",
       R"({"serverRecordChanged":{"server":{"name":"x","type":"Entity","fields":{"v":{"int":{"_0":"1"}}}}}})",
       R"({"serverRecordChanged":{"server":{"name":"x","type":"Entity","fields":{"a":{"asset":{"_0":"https://x/y"}}}}}})"}) {
    SCOPED_TRACE(json);
    EXPECT_TRUE(errorOf<SyncDecodingError>([&] { CloudSaveOutcome::decodeJSON(json); }));
  }
}

TEST(CloudRecordJSON, ARecordWithoutSystemFieldsOrFieldsReadsBackEqual) {
  const CloudRecord bare{"keybundle", CloudRecordType::keyBundle, {}, std::nullopt};
  EXPECT_EQ(bare.toJSON().dump(), R"({"fields":{},"name":"keybundle","type":"KeyBundle"})");
  EXPECT_EQ(CloudRecord::fromJSON(bare.toJSON()), bare);
  const CloudRecord many = manyFields();
  EXPECT_EQ(CloudRecord::fromJSON(parseSyncJSON(many.toJSON().dump())), many);
}

TEST(CloudRecordJSON, RawFieldsNameAssetsByTheirDigestNeverByPath) {
  CloudRecord record = manyFields();
  record.fields["cipherAsset"] = CloudValue::asset("/home/someone/.cache/fetch-77/payload");
  const std::string digest(64, 'c');
  const std::string raw = CloudRecord::rawFieldsJSON(record, {{"cipherAsset", digest}});
  EXPECT_EQ(raw.find("fetch"), std::string::npos);
  EXPECT_EQ(raw.find("file:"), std::string::npos);
  EXPECT_NE(raw.find(R"("cipherAsset":{"string":{"_0":"asset:)" + digest + "\"}}"),
            std::string::npos);
  EXPECT_NE(raw.find(R"("a":{"string":{"_0":"asset:"}})"), std::string::npos);

  // Another fetch of the same content, to another temporary file, gives the same bytes.
  record.fields["cipherAsset"] = CloudValue::asset("/home/someone/.cache/fetch-78/payload");
  record.fields["a"] = CloudValue::asset("/elsewhere");
  EXPECT_EQ(CloudRecord::rawFieldsJSON(record, {{"cipherAsset", digest}}), raw);

  record.fields["bad"] = CloudValue::string("\xff");
  EXPECT_TRUE(errorOf<CloudEncodingError>([&] { CloudRecord::rawFieldsJSON(record); }));
}

TEST(CloudRecordModel, ValuesAreEqualOnlyInTheSameCase) {
  EXPECT_NE(CloudValue::integer(-1), CloudValue::string("-1"));
  EXPECT_NE(CloudValue::string("x"), CloudValue::bytes("x"));
  EXPECT_EQ(CloudValue::asset("/a/b"), CloudValue::asset("/a/b"));
  EXPECT_EQ(cloudRecordType("BlobPart"), CloudRecordType::blobPart);
  EXPECT_FALSE(cloudRecordType("entity"));
  EXPECT_EQ(zoneRemoval("encryptedDataReset"), ZoneRemoval::encryptedDataReset);
  EXPECT_FALSE(zoneRemoval("Deleted"));
  EXPECT_EQ(CloudZoneState::removed(ZoneRemoval::purged),
            CloudZoneState::removed(ZoneRemoval::purged));
  EXPECT_NE(CloudZoneState::removed(ZoneRemoval::purged),
            CloudZoneState::removed(ZoneRemoval::deleted));
  EXPECT_NE(CloudAccountState::available("h"), CloudAccountState::available("g"));
  EXPECT_EQ(CloudIntakeError::pinMismatch("x"), CloudIntakeError::pinMismatch("x"));
  EXPECT_FALSE(CloudIntakeError::pinMismatch("x") == CloudIntakeError::notAnEntity("x"));
}

TEST(CloudRecordModel, SizeEstimateCountsNamesAndValuesButNotTheFileOrSystemFields) {
  CloudRecord bundle{"keybundle", CloudRecordType::keyBundle, {}, std::string(500, 's')};
  bundle.fields["v"] = CloudValue::integer(1);
  bundle.fields["account"] = CloudValue::string("account-1234");
  bundle.fields["rev"] = CloudValue::integer(0);
  bundle.fields["envelope"] = CloudValue::bytes(std::string(100, 'e'));
  EXPECT_EQ(CloudRecord::estimatedSize(bundle), 165);

  CloudRecord part{"p", CloudRecordType::blobPart, {}, std::nullopt};
  part.fields["asset"] = CloudValue::asset("/a/very/large/file");
  part.fields["l"] = CloudValue::strings({"ab", ""});
  EXPECT_EQ(CloudRecord::estimatedSize(part), 1 + 8 + (5 + 64) + (1 + 4 + 2));
}

TEST(CloudGatewayEvents, AReaderTakesEventsInOrderUntilTheStreamEnds) {
  CloudGatewayEventStream stream;
  stream.yield(CloudGatewayEvent::zoneRemoved(ZoneRemoval::purged));
  stream.yield(
      CloudGatewayEvent::accountChanged(CloudAccountState::of(CloudAccountState::Kind::noAccount)));
  EXPECT_EQ(stream.next(), CloudGatewayEvent::zoneRemoved(ZoneRemoval::purged));
  std::jthread late([&] { stream.yield(CloudGatewayEvent::remoteChange()); });
  EXPECT_EQ(stream.next()->kind, CloudGatewayEvent::Kind::accountChanged);
  EXPECT_EQ(stream.next(), CloudGatewayEvent::remoteChange());
  stream.finish();
  stream.yield(CloudGatewayEvent::remoteChange());
  EXPECT_FALSE(stream.next());

  CloudGatewayEventStream idle;
  std::stop_source stop;
  std::jthread stopper([&] { stop.request_stop(); });
  EXPECT_THROW(idle.next(stop.get_token()), Cancelled);
}

}  // namespace
}  // namespace kivo
