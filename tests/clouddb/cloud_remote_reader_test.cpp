#include "clouddb/cloud_remote_reader.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "crypto/crypto_envelope.h"
#include "crypto/crypto_error.h"
#include "db/store_error.h"
#include "syncwire/sync_wire.h"

using namespace kivo;

namespace {

const SymmetricKey kVaultKey = SymmetricKey::random();
const CloudPayloadSealer kSealer("A", kVaultKey);
const std::string kBlob(64, 'a');

SyncNotePayload note(const std::string& id = "n1") {
  SyncNotePayload payload;
  payload.id = id;
  payload.text = "# Hello\nworld #work";
  payload.title = "Hello";
  payload.createdAt = payload.modifiedAt = 1'767'000'000'000;
  payload.location = "notes";
  payload.directTags = {"work"};
  return payload;
}

SyncAttachmentPayload attachment() {
  SyncAttachmentPayload payload;
  payload.id = "a1";
  payload.noteId = "n1";
  payload.filename = "photo.png";
  payload.blobHash = kBlob;
  payload.cipherBytes = 1093;
  payload.fileBytes = 1000;
  payload.fileHash = std::string(64, 'b');
  payload.createdAt = payload.updatedAt = 1'767'000'000'000;
  return payload;
}

CryptoEnvelope envelope(const std::function<void(CryptoEnvelope&)>& change = {}) {
  CryptoEnvelope made;
  made.salt = std::string(16, 's');
  made.iterations = CryptoEnvelope::minimumIterations;
  made.wrappedVaultKey = std::string(60, 'w');
  if (change) change(made);
  return made;
}

template <class T>
std::string json(const T& payload) {
  return makeSyncJSONEncoder().encode(toJSON(payload));
}

std::string outcome(const std::function<SyncRemoteValue()>& read) {
  try {
    const SyncRemoteValue value = read();
    return std::holds_alternative<SyncRemoteValue::Deleted>(value.value) ? "deleted" : "read";
  } catch (const SyncProtocolError& error) {
    if (error.kind() == SyncProtocolError::Kind::invalidPayload) return "invalidPayload";
    if (error.kind() == SyncProtocolError::Kind::unsupportedVersion) return "unsupportedVersion";
    return "protocol";
  } catch (const StoreError& error) {
    return error.kind() == StoreError::Kind::invalidTag ? "invalidTag" : "store";
  } catch (const CryptoError& error) {
    return "crypto";
  } catch (const std::exception& error) {
    return error.what();
  }
}

TEST(CloudRemoteReader, OpensEachTypeAndRefusesAValueThatIsNotTheRecordsOwn) {
  struct Case {
    const char* name;
    SyncEntityType type;
    std::string plaintext;
    std::optional<std::vector<std::string>> blobs;
    const char* expected;
    std::string sealedFor = "e1";
  };
  const std::string longSource(1024, 's');
  SyncNotePayload withSnapshot = note("e1");
  SyncAttachmentPayload snapshot = attachment();
  snapshot.id = "a1";
  snapshot.noteId = "e1";
  withSnapshot.attachmentIds = {"a1"};
  withSnapshot.attachmentNames = std::map<std::string, std::string>{{"a1", "photo.png"}};
  withSnapshot.attachmentSnapshots = std::map<std::string, SyncAttachmentPayload>{{"a1", snapshot}};
  SyncNotePayload badTag = note("e1");
  badTag.pinnedTags = {"  "};
  SyncAttachmentPayload ownAttachment = attachment();
  ownAttachment.id = "e1";
  const auto envelopeCase = [](const char* name, const std::function<void(CryptoEnvelope&)>& change,
                               const char* expected) {
    return Case{name, SyncEntityType::keyBundle,
                json(SyncLockEnvelopePayload{1, envelope(change).encode()}), std::nullopt,
                expected};
  };
  const std::vector<Case> cases = {
      {"note", SyncEntityType::note, json(note("e1")), std::vector<std::string>{}, "read"},
      {"note of another id", SyncEntityType::note, json(note("n2")), std::nullopt,
       "invalidPayload"},
      {"snapshot blob not listed", SyncEntityType::note, json(withSnapshot),
       std::vector<std::string>{"c"}, "invalidPayload"},
      {"snapshot without a blob check", SyncEntityType::note, json(withSnapshot), std::nullopt,
       "read"},
      {"pinned tag that is no tag", SyncEntityType::note, json(badTag), std::nullopt, "invalidTag"},
      {"attachment", SyncEntityType::attachment, json(ownAttachment),
       std::vector<std::string>{kBlob}, "read"},
      {"attachment blob not listed", SyncEntityType::attachment, json(ownAttachment),
       std::vector<std::string>{}, "invalidPayload"},
      {"tag preference version 2", SyncEntityType::tagPreference,
       json(SyncTagPreferencePayload{2, "work", {}, false, {}}), std::nullopt,
       "unsupportedVersion"},
      {"tag preference path", SyncEntityType::tagPreference,
       json(SyncTagPreferencePayload{1, " ", {}, false, {}}), std::nullopt, "invalidTag"},
      {"external reference version 2", SyncEntityType::externalRef,
       json(SyncExternalRefPayload{2, "bear", "x", {}, {}, {}, {}, {}, {}}), std::nullopt,
       "invalidPayload"},
      {"source of 1024 bytes", SyncEntityType::externalRef,
       json(SyncExternalRefPayload{1, longSource, "x", {}, {}, {}, {}, {}, {}}), std::nullopt,
       "read"},
      {"source of 1025 bytes", SyncEntityType::externalRef,
       json(SyncExternalRefPayload{1, longSource + "s", "x", {}, {}, {}, {}, {}, {}}), std::nullopt,
       "invalidPayload"},
      {"empty external id", SyncEntityType::externalRef,
       json(SyncExternalRefPayload{1, "bear", "", {}, {}, {}, {}, {}, {}}), std::nullopt,
       "invalidPayload"},
      envelopeCase("100000 iterations", {}, "read"),
      envelopeCase(
          "10000000 iterations", [](CryptoEnvelope& e) { e.iterations = 10'000'000; }, "read"),
      envelopeCase(
          "99999 iterations", [](CryptoEnvelope& e) { e.iterations = 99'999; }, "invalidPayload"),
      envelopeCase(
          "10000001 iterations", [](CryptoEnvelope& e) { e.iterations = 10'000'001; },
          "invalidPayload"),
      envelopeCase(
          "15-byte salt", [](CryptoEnvelope& e) { e.salt.pop_back(); }, "invalidPayload"),
      envelopeCase(
          "59-byte wrapped key", [](CryptoEnvelope& e) { e.wrappedVaultKey.pop_back(); },
          "invalidPayload"),
      envelopeCase(
          "another kdf", [](CryptoEnvelope& e) { e.kdf = "scrypt"; }, "invalidPayload"),
      {"sealed for another entity", SyncEntityType::note, json(note("e1")), std::nullopt, "crypto",
       "e2"},
  };
  const CloudRemoteReader reader(kSealer);
  for (const Case& c : cases) {
    const std::string sealed = kSealer.seal(c.plaintext, c.type, c.sealedFor);
    EXPECT_EQ(outcome([&] { return reader.decodeValue(sealed, c.type, "e1", c.blobs); }),
              c.expected)
        << c.name;
  }
  for (const SyncEntityType type : {SyncEntityType::note, SyncEntityType::keyBundle})
    EXPECT_EQ(outcome([&] {
                return reader.decodeValue(kSealer.sealDeletion(42, type, "e1"), type, "e1", {});
              }),
              "deleted");
  // The envelope is kept as it was sealed, not encoded again.
  const std::string spaced = " " + envelope().encode();
  const auto value = reader.decodeValue(
      kSealer.seal(json(SyncLockEnvelopePayload{1, spaced}), SyncEntityType::keyBundle, "e1"),
      SyncEntityType::keyBundle, "e1", {});
  EXPECT_EQ(std::get<SyncRemoteValue::LockEnvelope>(value.value).envelope, spaced);
}

TEST(CloudRemoteReader, SameContentComparesPayloadsNotTheirSpelling) {
  const CloudRemoteReader reader(kSealer);
  const std::string sorted = json(note("e1"));
  // The same members, written in reverse order.
  const nlohmann::json members = nlohmann::json::parse(sorted);
  std::string reversed = "{";
  for (auto it = members.items().begin(); it != members.items().end(); ++it) {
    const std::string member = nlohmann::json(it.key()).dump() + ":" + it.value().dump();
    reversed = reversed == "{" ? "{" + member : "{" + member + "," + reversed.substr(1);
  }
  reversed += "}";
  ASSERT_NE(reversed, sorted);
  const auto read = [&](const std::string& text) {
    return reader.decodeValue(kSealer.seal(text, SyncEntityType::note, "e1"), SyncEntityType::note,
                              "e1", std::nullopt);
  };
  EXPECT_TRUE(CloudRemoteReader::sameContent(read(sorted), read(reversed)));
  SyncNotePayload other = note("e1");
  other.title = "Other";
  EXPECT_FALSE(CloudRemoteReader::sameContent(read(sorted), read(json(other))));
  EXPECT_FALSE(CloudRemoteReader::sameContent(read(sorted), {attachment()}));
  EXPECT_TRUE(
      CloudRemoteReader::sameContent({SyncRemoteValue::Deleted{}}, {SyncRemoteValue::Deleted{}}));
  EXPECT_FALSE(CloudRemoteReader::sameContent({SyncRemoteValue::LockEnvelope{"a"}},
                                              {SyncRemoteValue::LockEnvelope{"b"}}));
}

}  // namespace
