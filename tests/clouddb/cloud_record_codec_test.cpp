#include "clouddb/cloud_record_codec.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "test_support/error_of.h"

namespace kivo {
namespace {

using test::errorOf;

const std::string kHash(64, 'a');
const std::string kPartHash(64, 'b');

CloudEntityHeader noteHeader() {
  CloudEntityHeader header;
  header.entityType = SyncEntityType::note;
  header.entityId = "abc";
  header.inc = "i1";
  header.ver = 3;
  header.sid = "s2";
  header.sids = {"s2", "s1"};
  header.payload = CloudEntityPayload::inlineBytes("sealed");
  header.blobs = {kHash};
  return header;
}

CloudBlobPartHeader blobHeader() {
  // A blob of 5 MiB in parts of 2 MiB: three parts, this one the last.
  return {kHash, 2, 3, 2'097'152, 5'242'880, kPartHash, "/pins/part"};
}

CloudKeyBundleHeader bundleHeader() { return {"account-1", 0, std::string(100, 'e')}; }

struct Row {
  const char* name;
  CloudRecord (*base)();
  std::function<void(CloudRecord&)> change;
  std::string reason;
};

CloudRecord entity() { return CloudRecordCodec::encodeEntity(noteHeader()); }
CloudRecord blobPart() { return CloudRecordCodec::encodeBlobPart(blobHeader()); }
CloudRecord keyBundle() { return CloudRecordCodec::encodeKeyBundle(bundleHeader()); }

void set(CloudRecord& r, const std::string& key, CloudValue value) {
  r.fields.insert_or_assign(key, std::move(value));
}

// Each row breaks one rule of a valid record; the reader must give exactly that reason.
TEST(CloudRecordCodec, ReadersGiveTheFirstBrokenRuleAsTheirReason) {
  const std::vector<Row> rows = {
      {"unknown fields come first, sorted", entity,
       [](CloudRecord& r) {
         set(r, "zeta", CloudValue::integer(1));
         set(r, "alpha", CloudValue::integer(1));
         r.fields.erase("etype");
       },
       "unknown-field:alpha"},
      {"neither payload", entity, [](CloudRecord& r) { r.fields.erase("cipher"); },
       "missing-field:cipher"},
      {"both payloads", entity,
       [](CloudRecord& r) { set(r, "cipherAsset", CloudValue::asset("/p")); },
       "invalid-value:cipher"},
      {"inline payload one byte too long", entity,
       [](CloudRecord& r) { set(r, "cipher", CloudValue::bytes(std::string(204'801, 'x'))); },
       "invalid-value:cipher"},
      {"empty inline payload", entity,
       [](CloudRecord& r) { set(r, "cipher", CloudValue::bytes("")); }, "invalid-value:cipher"},
      {"asset payload of another kind", entity,
       [](CloudRecord& r) {
         r.fields.erase("cipher");
         set(r, "cipherAsset", CloudValue::string("/p"));
       },
       "field-shape:cipherAsset"},
      {"entity type in capitals", entity,
       [](CloudRecord& r) { set(r, "etype", CloudValue::string("Note")); }, "unknown-entity-type"},
      {"entity type as an int", entity,
       [](CloudRecord& r) { set(r, "etype", CloudValue::integer(1)); }, "field-shape:etype"},
      {"entity id with a dot", entity,
       [](CloudRecord& r) { set(r, "eid", CloudValue::string("a.b")); }, "invalid-value:eid"},
      {"incarnation of 65 bytes", entity,
       [](CloudRecord& r) { set(r, "inc", CloudValue::string(std::string(65, 'i'))); },
       "invalid-value:inc"},
      {"five superseded incarnations", entity,
       [](CloudRecord& r) {
         set(r, "incs", CloudValue::strings({"a", "b", "c", "d", "e"}));
       },
       "invalid-value:incs"},
      {"version 0", entity, [](CloudRecord& r) { set(r, "ver", CloudValue::integer(0)); },
       "invalid-value:ver"},
      {"version above 2^53 - 1", entity,
       [](CloudRecord& r) { set(r, "ver", CloudValue::integer(9'007'199'254'740'992)); },
       "invalid-value:ver"},
      {"attempt ids not led by the current one", entity,
       [](CloudRecord& r) {
         set(r, "sid", CloudValue::string("a"));
         set(r, "sids", CloudValue::strings({"b", "a"}));
       },
       "invalid-value:sids"},
      {"nine attempt ids", entity,
       [](CloudRecord& r) {
         set(r, "sids", CloudValue::strings({"s2", "b", "c", "d", "e", "f", "g", "h", "i"}));
       },
       "invalid-value:sids"},
      {"no attempt ids", entity, [](CloudRecord& r) { set(r, "sids", CloudValue::strings({})); },
       "invalid-value:sids"},
      {"blob hash in upper case", entity,
       [](CloudRecord& r) { set(r, "blobs", CloudValue::strings({std::string(64, 'A')})); },
       "invalid-value:blobs"},
      {"note abc named abd", entity, [](CloudRecord& r) { r.name = "e.note.abd"; },
       "name-mismatch"},
      {"blob part with a stray field", blobPart,
       [](CloudRecord& r) { set(r, "cipher", CloudValue::bytes("x")); }, "unknown-field:cipher"},
      {"blob hash too short", blobPart,
       [](CloudRecord& r) { set(r, "hash", CloudValue::string(std::string(63, 'a'))); },
       "invalid-value:hash"},
      {"four parts of the same sizes", blobPart,
       [](CloudRecord& r) { set(r, "parts", CloudValue::integer(4)); }, "invalid-value:totalBytes"},
      {"part size not whole MiB", blobPart,
       [](CloudRecord& r) { set(r, "partBytes", CloudValue::integer(1'572'864)); },
       "invalid-value:partBytes"},
      {"part 3 of 3", blobPart, [](CloudRecord& r) { set(r, "part", CloudValue::integer(3)); },
       "invalid-value:part"},
      {"nine parts", blobPart, [](CloudRecord& r) { set(r, "parts", CloudValue::integer(9)); },
       "invalid-value:parts"},
      {"part bytes as a file of another kind", blobPart,
       [](CloudRecord& r) { set(r, "asset", CloudValue::bytes("x")); }, "field-shape:asset"},
      {"blob part named for another index", blobPart,
       [](CloudRecord& r) { r.name = CloudRecordCodec::blobPartRecordName(kHash, 2'097'152, 1); },
       "name-mismatch"},
      {"key bundle with a stray field", keyBundle,
       [](CloudRecord& r) { set(r, "eid", CloudValue::string("x")); }, "unknown-field:eid"},
      {"key bundle named in capitals", keyBundle, [](CloudRecord& r) { r.name = "KeyBundle"; },
       "name-mismatch"},
      {"envelope of 65537 bytes", keyBundle,
       [](CloudRecord& r) { set(r, "envelope", CloudValue::bytes(std::string(65'537, 'e'))); },
       "invalid-value:envelope"},
      {"revision -1", keyBundle, [](CloudRecord& r) { set(r, "rev", CloudValue::integer(-1)); },
       "invalid-value:rev"},
      {"account missing", keyBundle, [](CloudRecord& r) { r.fields.erase("account"); },
       "missing-field:account"},
      {"version 2", keyBundle, [](CloudRecord& r) { set(r, "v", CloudValue::integer(2)); },
       "version:2"},
      {"version as a string", entity, [](CloudRecord& r) { set(r, "v", CloudValue::string("1")); },
       "field-shape:v"},
      {"no version", blobPart, [](CloudRecord& r) { r.fields.erase("v"); }, "missing-field:v"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CloudRecord record = row.base();
    row.change(record);
    auto rejection = errorOf<CloudRecordRejection>([&] { CloudRecordCodec::decode(record); });
    ASSERT_TRUE(rejection);
    EXPECT_EQ(rejection->reason().description(), row.reason);
  }
}

TEST(CloudRecordCodec, AcceptsTheValuesAtTheEdgesOfEachRule) {
  CloudRecord largest = entity();
  set(largest, "cipher", CloudValue::bytes(std::string(204'800, 'x')));
  set(largest, "ver", CloudValue::integer(9'007'199'254'740'991));
  set(largest, "incs", CloudValue::strings({}));
  const CloudEntityHeader read = std::get<CloudEntityHeader>(CloudRecordCodec::decode(largest));
  EXPECT_EQ(read.payload, CloudEntityPayload::inlineBytes(std::string(204'800, 'x')));
  EXPECT_TRUE(read.incs.empty());

  // The unknown type keeps the text found, though its reason's text leaves it out.
  CloudRecord other = entity();
  set(other, "etype", CloudValue::string("Note"));
  EXPECT_EQ(
      errorOf<CloudRecordRejection>([&] { CloudRecordCodec::decodeEntity(other); })->reason().text,
      "Note");

  EXPECT_EQ(std::get<CloudKeyBundleHeader>(CloudRecordCodec::decode(keyBundle())).rev, 0);
}

TEST(CloudRecordCodec, EveryValidHeaderSurvivesWritingAndReading) {
  CloudEntityHeader asAsset = noteHeader();
  asAsset.entityType = SyncEntityType::tagPreference;
  asAsset.payload = CloudEntityPayload::asset("/pins/e.tagPreference.abc/cipherAsset");
  asAsset.incs = {"old-1", "old_2"};
  asAsset.blobs.clear();
  for (const CloudEntityHeader& header : {noteHeader(), asAsset}) {
    const CloudRecord record = CloudRecordCodec::encodeEntity(header);
    EXPECT_FALSE(record.systemFields);
    EXPECT_EQ(std::get<CloudEntityHeader>(CloudRecordCodec::decode(record)), header);
  }
  EXPECT_EQ(CloudRecordCodec::encodeEntity(noteHeader()).name, "e.note.abc");
  EXPECT_EQ(std::get<CloudBlobPartHeader>(CloudRecordCodec::decode(blobPart())), blobHeader());
  EXPECT_EQ(std::get<CloudKeyBundleHeader>(CloudRecordCodec::decode(keyBundle())), bundleHeader());

  // The three parts of 5 MiB in 2 MiB parts are named with the unit 2 and indices 0 to 2.
  for (std::int64_t part = 0; part < 3; ++part) {
    CloudBlobPartHeader header = blobHeader();
    header.part = part;
    header.totalBytes = 5 * CloudRecordCodec::partUnitBytes;
    EXPECT_EQ(CloudRecordCodec::encodeBlobPart(header).name,
              "b." + kHash + ".2." + std::to_string(part));
    EXPECT_NO_THROW(CloudRecordCodec::decode(CloudRecordCodec::encodeBlobPart(header)));
  }
}

TEST(CloudRecordCodec, ReadsByTheRecordTypeNotByTheFields) {
  CloudRecord bundleAsEntity = keyBundle();
  bundleAsEntity.type = CloudRecordType::entity;
  EXPECT_EQ(errorOf<CloudRecordRejection>([&] { CloudRecordCodec::decode(bundleAsEntity); })
                ->reason()
                .description(),
            "unknown-field:account");
}

}  // namespace
}  // namespace kivo
