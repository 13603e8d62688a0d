#include "sync/sync_payloads.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "foundation/base64.h"

#include "syncwire/sync_wire.h"
#include "test_support/error_of.h"
#include "test_support/file_bytes.h"
#include "test_support/store_fixture.h"

namespace kivo {
namespace {

using nlohmann::json;

TEST(SyncWireTest, Base64URLIsUnpaddedAndDecodesOnlyItsCanonicalForm) {
  EXPECT_EQ(SyncWire::base64URLEncode(std::string("\xFB\xFF", 2)), "-_8");
  EXPECT_EQ(SyncWire::base64URLDecode("-_8"), std::string("\xFB\xFF", 2));
  EXPECT_EQ(SyncWire::base64URLDecode("TU5DMQ"), "MNC1");
  const auto rejected = [](const std::string& text) {
    for (const auto& decode : std::vector<std::function<void()>>{
             [&] { SyncWire::base64URLDecode(text); },
             [&] { SyncWire::base64URLDecodedSize(text); }}) {
      auto error = test::errorOf<SyncProtocolError>(decode);
      if (!error || error->kind() != SyncProtocolError::Kind::invalidEncoding) return false;
    }
    return true;
  };
  for (const char* text : {"", "TU5DMQ==", "+/8", "TU5DMR", "TU5DMQF", "a", "TU5DMQa", "TU5D MQ"})
    EXPECT_TRUE(rejected(text)) << text;
  // Every length and byte against the padded alphabet's form; a last digit carrying a bit past
  // the bytes is another text for the same bytes, and refused.
  for (std::size_t length = 0; length < 70; ++length) {
    std::string bytes;
    for (std::size_t i = 0; i < length; ++i) bytes.push_back(static_cast<char>(i * 37 + length));
    std::string expected = base64Encode(bytes);
    std::erase(expected, '=');
    std::replace(expected.begin(), expected.end(), '+', '-');
    std::replace(expected.begin(), expected.end(), '/', '_');
    const std::string text = SyncWire::base64URLEncode(bytes);
    ASSERT_EQ(text, expected) << length;
    if (length == 0) continue;
    EXPECT_EQ(SyncWire::base64URLDecode(text), bytes) << length;
    EXPECT_EQ(SyncWire::base64URLDecodedSize(text), length) << length;
    if (length % 3 != 0) {
      std::string other = text;
      // A canonical last digit is even, and the one after it in the alphabet its neighbour.
      other.back() = static_cast<char>(other.back() + 1);
      EXPECT_TRUE(rejected(other)) << other;
    }
  }
}

TEST(SyncWireTest, IdentifiersAreShortPlainWords) {
  for (const std::string& id : {std::string("a"), std::string("note_1-X"), std::string(128, 'a')})
    EXPECT_NO_THROW(SyncWire::validateIdentifier(id)) << id;
  for (const std::string& id : {std::string(), std::string(129, 'a'), std::string("a.b"),
                                std::string("a/b"), std::string("\xC3\xA9")})
    EXPECT_THROW(SyncWire::validateIdentifier(id), SyncProtocolError) << id;
}

TEST(SyncWireTest, EncoderSortsKeysAndKeepsSlashes) {
  EXPECT_EQ(makeSyncJSONEncoder().encode(json{{"b", "x/y"}, {"a", 1}}), "{\"a\":1,\"b\":\"x/y\"}");
}

TEST(SyncWireTest, FileDigestStreamsTheBytes) {
  test::TempDir dir;
  test::putBytes(dir.path() / "f", "abc");
  EXPECT_EQ(sha256OfFile(dir.path() / "f"),
            std::make_pair(
                std::string("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"),
                std::uint64_t{3}));
  std::stop_source stop;
  stop.request_stop();
  EXPECT_THROW(sha256OfFile(dir.path() / "f", stop.get_token()), Cancelled);
}

TEST(SyncSettingPayloadTest, OnlySyncedKeysWithFittingValues) {
  EXPECT_EQ(SyncSettingPayload::syncedKeys().size(), 8u);
  const std::vector<std::pair<SyncSettingPayload, bool>> cases{
      {{1, "hideMarkdown", "true"}, true},     {{1, "noteSort", "\"titleAscending\""}, true},
      {{1, "tagPosition", "\"top\""}, true},   {{1, "startNoteTemplate", "\"Daily\""}, true},
      {{2, "hideMarkdown", "true"}, false},    {{1, "appLockEnabled", "true"}, false},
      {{1, "hideMarkdown", "\"yes\""}, false}, {{1, "noteSort", "\"sideways\""}, false},
      {{1, "autocomplete", "{"}, false},
  };
  for (const auto& [payload, valid] : cases) {
    if (valid)
      EXPECT_NO_THROW(SyncSettingPayload::validate(payload)) << payload.key << payload.value;
    else
      EXPECT_THROW(SyncSettingPayload::validate(payload), SyncProtocolError)
          << payload.key << payload.value;
  }
}

class SyncNotePayloadTest : public test::StoreTest {};

TEST_F(SyncNotePayloadTest, LoadsANoteAndRoundTripsItsJSON) {
  insert("n1", "Hello #a/b", at(1));
  exec(
      "INSERT INTO attachment(id,noteId,filename,filenameKey,createdAt,updatedAt) "
      "VALUES('x','n1','p.png','p.png',?,?)",
      at(1), at(1));
  exec(
      "INSERT INTO attachment(id,noteId,filename,filenameKey,createdAt,updatedAt,deletedAt) "
      "VALUES('y','n1','q.png','q.png',?,?,?)",
      at(1), at(1), at(2));
  const auto payload =
      db_.read([](Connection& c) { return SyncNotePayload::load("n1", false, c); });
  ASSERT_TRUE(payload);
  EXPECT_EQ(payload->directTags, std::vector<std::string>{"a/b"});
  EXPECT_EQ(payload->attachmentIds, std::vector<std::string>{"x"});
  EXPECT_EQ(payload->createdAt, 1'765'000'001'000);
  EXPECT_NO_THROW(SyncNotePayload::validate(*payload));
  const json encoded = toJSON(*payload);
  EXPECT_FALSE(encoded.contains("trashedAt"));
  EXPECT_EQ(syncPayloadFromJSON<SyncNotePayload>(encoded), *payload);
  EXPECT_FALSE(db_.read([](Connection& c) { return SyncNotePayload::load("none", false, c); }));

  exec("INSERT INTO external_ref(source,externalId,noteId) VALUES('bear','B-1','n1')");
  const auto ref = db_.read([](Connection& c) {
    return SyncRemoteValue::loadLocal({SyncEntityType::externalRef, "[\"bear\",\"B-1\"]"}, c);
  });
  ASSERT_TRUE(ref);
  EXPECT_EQ(ref->json,
            "{\"externalId\":\"B-1\",\"noteId\":\"n1\",\"source\":\"bear\",\"version\":1}");
  EXPECT_THROW(db_.read([](Connection& c) {
    return SyncRemoteValue::loadLocal({SyncEntityType::externalRef, "\"bear\""}, c);
  }),
               SyncDecodingError);

  struct Case {
    const char* name;
    std::function<void(SyncNotePayload&)> change;
  };
  const std::vector<Case> broken{
      {"version", [](SyncNotePayload& p) { p.version = 2; }},
      {"identifier", [](SyncNotePayload& p) { p.id = "a.b"; }},
      {"text", [](SyncNotePayload& p) { p.text = std::string(500'001, 'x'); }},
      {"repeated attachment", [](SyncNotePayload& p) { p.attachmentIds.push_back("x"); }},
      {"name without id", [](SyncNotePayload& p) { (*p.attachmentNames)["z"] = "z.png"; }},
      {"bad name", [](SyncNotePayload& p) { (*p.attachmentNames)["x"] = ".."; }},
      {"date", [](SyncNotePayload& p) { p.modifiedAt = std::int64_t{1} << 60; }},
      {"sealed but unlocked", [](SyncNotePayload& p) { p.encryptedPayload = "MNC1"; }},
  };
  for (const Case& c : broken) {
    SyncNotePayload changed = *payload;
    c.change(changed);
    EXPECT_THROW(SyncNotePayload::validate(changed), Error) << c.name;
  }
  for (const char* field : {"id", "isLocked", "directTags"}) {
    json missing = encoded;
    missing.erase(field);
    EXPECT_THROW(syncPayloadFromJSON<SyncNotePayload>(missing), SyncDecodingError) << field;
  }
  json wrong = encoded;
  wrong["createdAt"] = "1";
  EXPECT_THROW(syncPayloadFromJSON<SyncNotePayload>(wrong), SyncDecodingError);
}

}  // namespace
}  // namespace kivo
