// The sync records and the checks the transport applies before it sends or trusts anything,
// without a service: mutation rules, entity invariants, decoding strictness, credentials, the
// transport's error, Retry-After, the signing string, the page and push answer rules, renewed
// tokens and base URLs.
#include "syncwire/sync_protocol.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <tuple>
#include <typeinfo>
#include <vector>

#include "crypto/digest.h"
#include "crypto/protocol_labels.h"
#include "crypto/symmetric_key.h"
#include "sync/http_sync_transport.h"
#include "sync/sync_payloads.h"
#include "sync/sync_transport_records.h"
#include "syncwire/sync_plain_text.h"
#include "syncwire/sync_request_signing.h"
#include "syncwire/sync_wire.h"

namespace kivo {
namespace {

using nlohmann::json;
using Kind = SyncProtocolError::Kind;

const std::string kHashA(64, 'a');
const std::string kHashB(64, 'b');

SyncMutation inlineMutation(std::string id = "m-1") {
  return SyncMutation::make(std::move(id), SyncEntityType::note, "note-1", 4, false,
                            SyncWire::base64URLEncode("sealed"), std::nullopt, {});
}

SyncEntity entityOf(SyncMutation m, std::int64_t sequence) {
  const std::int64_t revision = m.parentRevision + 1;
  return SyncEntity{std::move(m), revision, sequence, 1'700'000'000'000};
}

template <class F>
Kind protocolErrorOf(F&& f) {
  try {
    f();
  } catch (const SyncProtocolError& e) {
    return e.kind();
  }
  ADD_FAILURE() << "no SyncProtocolError";
  return Kind::invalidPayload;
}

template <class F>
SyncHTTPError::Kind httpErrorOf(F&& f) {
  try {
    f();
  } catch (const SyncHTTPError& e) {
    return e.kind();
  }
  ADD_FAILURE() << "no SyncHTTPError";
  return SyncHTTPError::Kind::server;
}

TEST(SyncWireRules, IdentifiersHashesAndAssociatedData) {
  EXPECT_NO_THROW(SyncWire::validateIdentifier(std::string(128, 'a')));
  for (const std::string& bad : {std::string(129, 'a'), std::string(), std::string("caf\xC3\xA9"),
                                 std::string("a.b"), std::string("a b")})
    EXPECT_EQ(protocolErrorOf([&] { SyncWire::validateIdentifier(bad); }), Kind::invalidIdentifier)
        << bad;
  EXPECT_NO_THROW(SyncWire::validateHash(SyncWire::contentHash("")));
  for (const std::string& bad : {std::string(64, 'A'), std::string(63, 'a'), std::string(65, 'a'),
                                 std::string(63, 'a') + "g"})
    EXPECT_EQ(protocolErrorOf([&] { SyncWire::validateHash(bad); }), Kind::invalidHash) << bad;
  EXPECT_EQ(SyncWire::contentHash(""),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

  EXPECT_EQ(SyncWire::associatedData("acct", SyncEntityType::tagPreference, "t-1"),
            std::string(ProtocolLabels::sync) + "acct:tagPreference:t-1:1");
  EXPECT_EQ(protocolErrorOf([] { SyncWire::associatedData("a b", SyncEntityType::note, "n"); }),
            Kind::invalidIdentifier);
  EXPECT_EQ(protocolErrorOf([] { SyncWire::associatedData("a", SyncEntityType::note, ""); }),
            Kind::invalidIdentifier);
}

TEST(SyncWireRules, EntityTypesHaveTheirWireNames) {
  const std::vector<std::pair<SyncEntityType, std::string>> names = {
      {SyncEntityType::note, "note"},
      {SyncEntityType::attachment, "attachment"},
      {SyncEntityType::tagPreference, "tagPreference"},
      {SyncEntityType::setting, "setting"},
      {SyncEntityType::externalRef, "externalRef"},
      {SyncEntityType::keyBundle, "keyBundle"}};
  for (const auto& [type, name] : names) {
    EXPECT_EQ(SyncWire::entityTypeName(type), name);
    EXPECT_EQ(SyncWire::entityType(name), type);
  }
  EXPECT_EQ(SyncWire::entityType("Note"), std::nullopt);
}

TEST(SyncMutationRules, EachRuleInItsOrder) {
  struct Case {
    const char* name;
    std::function<void(SyncMutation&)> change;
    std::optional<Kind> error;
  };
  const std::string maxInline = SyncWire::base64URLEncode(std::string(262'144, 'x'));
  const std::string overInline = SyncWire::base64URLEncode(std::string(262'145, 'x'));
  std::vector<std::string> thousand;
  for (int i = 0; i < 1001; ++i) thousand.push_back(SyncWire::contentHash(std::to_string(i)));
  const std::vector<Case> cases = {
      {"valid", [](SyncMutation&) {}, std::nullopt},
      {"highest parent", [](SyncMutation& m) { m.parentRevision = 9'007'199'254'740'990; },
       std::nullopt},
      {"parent 2^53-1", [](SyncMutation& m) { m.parentRevision = 9'007'199'254'740'991; },
       Kind::invalidRevision},
      {"negative parent", [](SyncMutation& m) { m.parentRevision = -1; }, Kind::invalidRevision},
      {"format 2 and a bad id, id first",
       [](SyncMutation& m) {
         m.payloadFormat = 2;
         m.mutationId = "bad id";
       },
       Kind::invalidIdentifier},
      {"bad entity id", [](SyncMutation& m) { m.entityId = ""; }, Kind::invalidIdentifier},
      {"format 2", [](SyncMutation& m) { m.payloadFormat = 2; }, Kind::unsupportedVersion},
      {"1000 blob refs",
       [&](SyncMutation& m) { m.blobRefs.assign(thousand.begin(), thousand.begin() + 1000); },
       std::nullopt},
      {"1001 blob refs", [&](SyncMutation& m) { m.blobRefs = thousand; }, Kind::invalidPayload},
      {"repeated blob ref",
       [](SyncMutation& m) {
         m.blobRefs = {kHashA, kHashA};
       },
       Kind::invalidPayload},
      {"upper-case blob ref", [](SyncMutation& m) { m.blobRefs = {std::string(64, 'A')}; },
       Kind::invalidHash},
      {"inline at the limit", [&](SyncMutation& m) { m.ciphertext = maxInline; }, std::nullopt},
      {"inline past the limit", [&](SyncMutation& m) { m.ciphertext = overInline; },
       Kind::invalidPayload},
      {"padded ciphertext", [](SyncMutation& m) { m.ciphertext = "YQ=="; }, Kind::invalidEncoding},
      {"payload ref not among blob refs",
       [](SyncMutation& m) {
         m.ciphertext.reset();
         m.payloadRef = kHashA;
         m.blobRefs = {kHashB};
       },
       Kind::invalidPayload},
      {"payload ref among blob refs",
       [](SyncMutation& m) {
         m.ciphertext.reset();
         m.payloadRef = kHashA;
         m.blobRefs = {kHashB, kHashA};
       },
       std::nullopt},
      {"both payloads",
       [](SyncMutation& m) {
         m.payloadRef = kHashA;
         m.blobRefs = {kHashA};
       },
       Kind::invalidPayload},
      {"no payload", [](SyncMutation& m) { m.ciphertext.reset(); }, Kind::invalidPayload},
      {"tombstone with its proof", [](SyncMutation& m) { m.tombstone = true; }, std::nullopt},
      {"tombstone with a blob ref",
       [](SyncMutation& m) {
         m.tombstone = true;
         m.blobRefs = {kHashA};
       },
       Kind::invalidPayload},
      {"tombstone with a payload ref",
       [](SyncMutation& m) {
         m.tombstone = true;
         m.payloadRef = kHashA;
         m.blobRefs = {kHashA};
       },
       Kind::invalidPayload},
  };
  for (const Case& c : cases) {
    SyncMutation m = inlineMutation();
    c.change(m);
    // What the service stored is held to the same rules.
    if (c.error) {
      EXPECT_EQ(protocolErrorOf([&] { SyncMutation::validate(m); }), *c.error) << c.name;
      EXPECT_EQ(protocolErrorOf([&] { SyncMutation::validateStored(m); }), *c.error) << c.name;
    } else {
      EXPECT_NO_THROW(SyncMutation::validate(m)) << c.name;
      EXPECT_NO_THROW(SyncMutation::validateStored(m)) << c.name;
    }
  }
}

// A deletion without its proof is no change a device may send; one the service stored before
// deletions carried proofs still decodes, for its reader to refuse.
TEST(SyncMutationRules, ADeletionWithoutProofIsNeverSentButDecodesAsStored) {
  SyncMutation bare = inlineMutation();
  bare.tombstone = true;
  bare.ciphertext.reset();
  EXPECT_EQ(protocolErrorOf([&] { SyncMutation::validate(bare); }), Kind::invalidPayload);
  EXPECT_NO_THROW(SyncMutation::validateStored(bare));
  const SyncEntity stored{bare, bare.parentRevision + 1, 3, 0};
  EXPECT_EQ(SyncEntity::fromText(stored.wireText()), stored);
}

TEST(SyncMutationCoding, NineKeysInOrderWithNullsAndLenientOptionals) {
  const SyncMutation m = SyncMutation::make("m", SyncEntityType::keyBundle, "lock-vault", 0, true,
                                            std::nullopt, std::nullopt, {});
  EXPECT_EQ(m.toJSON().dump(),
            R"({"mutationId":"m","entityType":"keyBundle","entityId":"lock-vault",)"
            R"("parentRevision":0,"tombstone":true,"payloadFormat":1,"ciphertext":null,)"
            R"("payloadRef":null,"blobRefs":[]})");
  json omitted = json::parse(m.toJSON().dump());
  omitted.erase("ciphertext");
  omitted.erase("payloadRef");
  EXPECT_EQ(SyncMutation::fromJSON(omitted), m);

  for (const char* key : {"mutationId", "entityType", "entityId", "parentRevision", "tombstone",
                          "payloadFormat", "blobRefs"}) {
    json missing = omitted;
    missing.erase(key);
    EXPECT_THROW(SyncMutation::fromJSON(missing), SyncDecodingError) << key;
  }
  json unknownType = omitted;
  unknownType["entityType"] = "lockEnvelope";
  EXPECT_THROW(SyncMutation::fromJSON(unknownType), SyncDecodingError);
  json fractional = omitted;
  fractional["parentRevision"] = 1.5;
  EXPECT_THROW(SyncMutation::fromJSON(fractional), SyncDecodingError);
}

// Texts are looked at eight bytes at a time: every byte JSON escapes or refuses is found
// wherever it stands, in a whole word or in the bytes after the last.
TEST(SyncEntityCoding, PlainTextIsFoundAtEveryPlace) {
  const std::string base = "AZaz09-_~ !#[]{}:,/";  // 19 bytes: two words and three more
  for (const char plain : {'\x20', '\x21', '\x23', '\x5b', '\x5d', '\x7e', '/'})
    for (std::size_t at = 0; at < base.size(); ++at) {
      std::string text = base;
      text[at] = plain;
      EXPECT_TRUE(isPlainJSONText(text)) << int(plain) << " at " << at;
    }
  for (const char escaped : {'\x00', '\x01', '\x1f', '"', '\\', '\x7f', '\x80', '\xc3', '\xff'})
    for (std::size_t at = 0; at < base.size(); ++at) {
      std::string text = base;
      text[at] = escaped;
      EXPECT_FALSE(isPlainJSONText(text)) << int(escaped) << " at " << at;
      EXPECT_FALSE(isPlainJSONText(std::string_view(text).substr(at))) << int(escaped);
    }
  EXPECT_TRUE(isPlainJSONText(""));
}

// The written texts are compared as text (the shadow and the outbox hold them, and a receipt is
// their hash): each must be what the JSON library writes, for any value a record can hold.
TEST(SyncEntityCoding, TextsAreWhatTheLibraryWrites) {
  SyncMutation blob = SyncMutation::make("m-2", SyncEntityType::attachment, "att-1", 0, false,
                                         std::nullopt, kHashA, {kHashB, kHashA});
  SyncMutation tombstone = SyncMutation::make("m-3", SyncEntityType::tagPreference, "m-tag", 7,
                                              true, std::nullopt, std::nullopt, {});
  // Decoded records are not validated: any text and number reaches the writers.
  SyncMutation odd = inlineMutation("quote\"back\\slash");
  odd.entityId = "tab\tnew\nline\x01\x1f del\x7f";
  odd.ciphertext = "caf\xc3\xa9 \xe2\x82\xac / \xf0\x9f\x93\x9d";
  odd.blobRefs = {"", "\b\f\r"};
  odd.parentRevision = -5;
  odd.payloadFormat = std::numeric_limits<std::int64_t>::min();
  std::vector<SyncEntity> entities = {
      entityOf(inlineMutation(), 1),
      entityOf(blob, 9'007'199'254'740'991),
      entityOf(tombstone, 42),
      SyncEntity{odd, std::numeric_limits<std::int64_t>::max(), -1, 0},
  };
  for (const SyncEntity& entity : entities) {
    EXPECT_EQ(entity.wireText(), entity.toJSON().dump()) << entity.mutation.mutationId;
    EXPECT_EQ(entity.mutation.wireText(), entity.mutation.toJSON().dump())
        << entity.mutation.mutationId;
    EXPECT_EQ(entity.sortedText(), makeSyncJSONEncoder().encode(json(entity.toJSON())))
        << entity.mutation.mutationId;
  }
  // Broken UTF-8 is refused as the library refuses it.
  SyncEntity broken = entities[0];
  broken.mutation.entityId = "\xc3(";
  EXPECT_THROW((void)broken.toJSON().dump(), json::type_error);
  EXPECT_THROW((void)broken.wireText(), json::type_error);
  EXPECT_THROW((void)broken.mutation.wireText(), json::type_error);
  EXPECT_THROW((void)broken.sortedText(), json::type_error);
}

// The service keeps a mutation's text as it was pushed and writes the entity after it: in any
// form of a JSON object the text is, the entity is that object with its three numbers; any other
// text is refused with nothing written.
TEST(SyncEntityCoding, AnEntityIsWrittenAfterItsMutationsTextInAnyForm) {
  const SyncEntity entity = entityOf(inlineMutation(), 2);
  const std::string canonical = entity.mutation.wireText();
  const std::string numbers = "\"revision\":" + std::to_string(entity.revision) +
                              ",\"sequence\":2,\"receivedAt\":1700000000000}";
  const struct {
    const char* name;
    std::string text;
    std::optional<std::string> written;
  } cases[] = {
      {"as a device writes it", canonical, entity.wireText()},
      {"white space around it", " \n" + canonical + " \t\r\n", " \n" + entity.wireText()},
      {"an empty object", "{ }", "{ " + numbers},  // too short to read back as an entity
      {"no object", "[1]", std::nullopt},
      {"a brace alone", "}", std::nullopt},
      {"white space alone", " \n", std::nullopt},
      {"an object cut short", canonical.substr(0, canonical.size() - 1), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out = "[";
    if (c.written) {
      SyncEntity::appendWireText(out, c.text, entity.revision, 2, entity.receivedAt);
      EXPECT_EQ(out, "[" + *c.written);
      if (c.text != "{ }") {
        EXPECT_EQ(SyncEntity::fromText(out.substr(1)), entity) << "read back";
      }
    } else {
      EXPECT_THROW(SyncEntity::appendWireText(out, c.text, entity.revision, 2, entity.receivedAt),
                   SyncDecodingError);
      EXPECT_EQ(out, "[");
    }
  }
}

TEST(SyncEntityCoding, InvariantsCheckedOnEveryDecode) {
  const SyncEntity good = entityOf(inlineMutation(), 9'007'199'254'740'991);
  EXPECT_EQ(SyncEntity::fromJSON(json::parse(good.toJSON().dump())), good);

  const std::vector<std::pair<const char*, std::function<void(json&)>>> broken = {
      {"revision parent + 2", [](json& e) { e["revision"] = 6; }},
      {"sequence 0", [](json& e) { e["sequence"] = 0; }},
      {"sequence 2^53", [](json& e) { e["sequence"] = 9'007'199'254'740'992; }},
      {"receivedAt -1", [](json& e) { e["receivedAt"] = -1; }},
  };
  for (const auto& [name, change] : broken) {
    json e = json::parse(good.toJSON().dump());
    change(e);
    EXPECT_EQ(protocolErrorOf([&] { SyncEntity::fromJSON(e); }), Kind::invalidRevision) << name;
  }
  json invalidMutation = json::parse(good.toJSON().dump());
  invalidMutation["payloadFormat"] = 2;
  EXPECT_EQ(protocolErrorOf([&] { SyncEntity::fromJSON(invalidMutation); }),
            Kind::unsupportedVersion);
}

TEST(SyncMutationResultCoding, StatusesAndOptionalEntities) {
  const SyncMutationResult result{"m-1", SyncMutationResult::Status::missingBlob, std::nullopt,
                                  entityOf(inlineMutation(), 3)};
  const json encoded = json::parse(result.toJSON().dump());
  EXPECT_EQ(encoded["status"], "missing_blob");
  EXPECT_FALSE(encoded.contains("entity"));
  EXPECT_EQ(SyncMutationResult::fromJSON(encoded), result);
  for (const char* status : {"accepted", "conflict", "missing_blob", "mutation_reused"})
    EXPECT_NO_THROW(SyncMutationResult::fromJSON({{"mutationId", "m"}, {"status", status}}));
  const json upper = {{"results", {{{"mutationId", "m"}, {"status", "ACCEPTED"}}}}};
  EXPECT_THROW(SyncPushResult::fromJSON(upper), SyncDecodingError);
}

TEST(SyncCredentialsCoding, SixKeysInOrderStrictlyRead) {
  const SyncCredentials c{"acct", "dev", "YQ", "Yg", 10, 20};
  EXPECT_EQ(c.toJSON().dump(),
            R"({"accountId":"acct","deviceId":"dev","accessToken":"YQ","refreshToken":"Yg",)"
            R"("accessExpiresAt":10,"refreshExpiresAt":20})");
  json extra = json::parse(c.toJSON().dump());
  extra["other"] = true;
  EXPECT_EQ(SyncCredentials::fromJSON(extra), c);
  json missing = extra;
  missing.erase("refreshExpiresAt");
  EXPECT_THROW(SyncCredentials::fromJSON(missing), SyncDecodingError);
}

TEST(SyncHTTPErrorEquality, ServerValuesCompareAllThreeFields) {
  EXPECT_EQ(SyncHTTPError::server(401, "session_expired"),
            SyncHTTPError::server(401, "session_expired"));
  EXPECT_FALSE(SyncHTTPError::server(401, "session_expired") ==
               SyncHTTPError::server(401, "session_expired", 0.0));
  EXPECT_FALSE(SyncHTTPError::server(401, "a") == SyncHTTPError::server(401, "b"));
  EXPECT_FALSE(SyncHTTPError::server(500, "a") == SyncHTTPError::server(503, "a"));
  EXPECT_EQ(SyncHTTPError::invalidEndpoint(), SyncHTTPError::invalidEndpoint());
  EXPECT_FALSE(SyncHTTPError::invalidEndpoint() == SyncHTTPError::server(0, ""));
  EXPECT_FALSE(SyncHTTPError::invalidEndpoint() == SyncHTTPError::invalidResponse());
}

TEST(RetryAfter, OnlyAWholeFiniteNumberNotBelowZero) {
  const std::vector<std::pair<std::optional<std::string>, std::optional<double>>> cases = {
      {"1.5", 1.5},
      {"30", 30.0},
      {"0", 0.0},
      {"1e2", 100.0},
      {"0x10", 16.0},
      {" 30", std::nullopt},
      {"30 ", std::nullopt},
      {"Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt},
      {"inf", std::nullopt},
      {"nan", std::nullopt},
      {"-1", std::nullopt},
      {"1e400", std::nullopt},
      {"", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& [header, seconds] : cases)
    EXPECT_EQ(HTTPSyncTransport::retryAfterSeconds(header), seconds) << header.value_or("(none)");
}

TEST(SigningString, SevenLinesOverTheRequest) {
  const std::string text =
      syncSigningString("GET", "/v1/sync/pull?after=7", 1'700'000'000'123,
                        "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b", "token", "");
  const std::string expected = std::string(ProtocolLabels::request) +
                               "\nGET\n/v1/sync/pull?after=7\n1700000000123\n"
                               "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b\n" +
                               sha256Hex("token") +
                               "\ne3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  EXPECT_EQ(text, expected);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 6);
}

TEST(PullPageRules, FollowTheGivenCursor) {
  auto page = [](std::vector<std::int64_t> sequences, std::int64_t cursor, bool hasMore) {
    SyncPullResult p;
    int i = 0;
    for (std::int64_t s : sequences)
      p.changes.push_back(entityOf(inlineMutation("m" + std::to_string(i++)), s));
    p.cursor = cursor;
    p.hasMore = hasMore;
    return p;
  };
  const std::vector<std::tuple<const char*, std::int64_t, SyncPullResult, bool>> cases = {
      {"3 and 7 after 2", 2, page({3, 7}, 7, false), true},
      {"empty at the cursor", 2, page({}, 2, false), true},
      {"empty with more", 2, page({}, 2, true), false},
      {"empty past the cursor", 2, page({}, 3, false), false},
      {"5 and 5", 2, page({5, 5}, 5, false), false},
      {"last differs from cursor", 2, page({3, 7}, 8, false), false},
      {"sequence at the given cursor", 3, page({3}, 3, false), false},
      {"cursor below the given one", 5, page({}, 4, false), false},
      {"cursor past 2^53-1", 0, page({}, 9'007'199'254'740'992, false), false},
      {"more with changes", 0, page({1}, 1, true), true},
  };
  for (const auto& [name, after, p, accepted] : cases) {
    if (accepted)
      EXPECT_NO_THROW(HTTPSyncTransport::checkPullPage(after, p)) << name;
    else
      EXPECT_EQ(httpErrorOf([&] { HTTPSyncTransport::checkPullPage(after, p); }),
                SyncHTTPError::Kind::invalidResponse)
          << name;
  }
  SyncPullResult large = page({}, 501, false);
  for (std::int64_t s = 1; s <= 501; ++s) large.changes.push_back(entityOf(inlineMutation(), s));
  EXPECT_THROW(HTTPSyncTransport::checkPullPage(0, large), SyncHTTPError);
  large.changes.pop_back();
  large.cursor = 500;
  EXPECT_NO_THROW(HTTPSyncTransport::checkPullPage(0, large));
}

// What decoding a text gives: the record's text, or the error's type and message.
template <class T>
std::string decodedOrError(std::string_view text, T (*decode)(std::string_view)) {
  try {
    return "record " + decode(text).toJSON().dump();
  } catch (const std::exception& e) {
    return std::string("error ") + typeid(e).name() + " " + e.what();
  }
}

template <class T>
T parsedThenDecoded(std::string_view text) {
  return T::fromJSON(parseSyncJSON(text));
}

// Pages and push answers written as the records write them are read straight from their text;
// any other text, and any text that is not a valid answer, gives what the JSON parser and
// fromJSON give.
TEST(SyncAnswerText, OwnFormReadDirectlyAnyOtherAsTheParserReadsIt) {
  using S = SyncMutationResult::Status;
  const SyncEntity inlined = entityOf(inlineMutation("m-1"), 3);
  const SyncEntity blob =
      entityOf(SyncMutation::make("m-2", SyncEntityType::attachment, "att-1", 6, false,
                                  std::nullopt, kHashA, {kHashB, kHashA}),
               9'007'199'254'740'991);
  const SyncEntity tombstone = entityOf(SyncMutation::make("m-3", SyncEntityType::setting, "m-s", 0,
                                                           true, std::nullopt, std::nullopt, {}),
                                        4);
  const SyncPullResult page{{inlined, tombstone, blob}, 9'007'199'254'740'991, true};
  const SyncPushResult answer{{{"m-1", S::accepted, inlined, inlined},
                               {"m-2", S::conflict, std::nullopt, blob},
                               {"m-3", S::missingBlob, std::nullopt, std::nullopt},
                               {"m-4", S::mutationReused, std::nullopt, tombstone}}};
  for (const SyncPullResult& own : {page, SyncPullResult{{}, 7, false}})
    EXPECT_EQ(SyncPullResult::fromCanonicalText(own.toJSON().dump()), own);
  for (const SyncPushResult& own : {answer, SyncPushResult{}})
    EXPECT_EQ(SyncPushResult::fromCanonicalText(own.toJSON().dump()), own);

  const auto replaced = [](std::string text, std::string_view from, std::string_view to) {
    const std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
  };
  // One record as the library stores it.
  for (const SyncEntity& entity : page.changes) {
    EXPECT_EQ(SyncMutation::fromCanonicalText(entity.mutation.wireText()), entity.mutation);
    EXPECT_EQ(SyncEntity::fromText(entity.wireText()), entity);
  }
  const std::string mutationText = inlined.mutation.wireText();
  for (const std::string& text :
       {json::parse(mutationText).dump(), json::parse(mutationText).dump(1),
        replaced(mutationText, ",\"payloadRef\":null", ""), mutationText + "\n",
        replaced(mutationText, "\"note\"", "\"lockEnvelope\""), mutationText.substr(1)}) {
    EXPECT_FALSE(SyncMutation::fromCanonicalText(text)) << text;
    EXPECT_EQ(decodedOrError(text, &SyncMutation::fromText),
              decodedOrError(text, &parsedThenDecoded<SyncMutation>))
        << text;
  }
  const std::string entityText = inlined.wireText();
  for (const std::string& text :
       {json::parse(entityText).dump(1), replaced(entityText, "\"revision\":5", "\"revision\":6"),
        replaced(entityText, "1700000000000}", "1700000000000,\"extra\":0}")})
    EXPECT_EQ(decodedOrError(text, &SyncEntity::fromText),
              decodedOrError(text, &parsedThenDecoded<SyncEntity>))
        << text;

  const std::string pageText = page.toJSON().dump();
  const std::string answerText = answer.toJSON().dump();
  const std::vector<std::pair<const char*, std::string>> pages = {
      {"spaces", json::parse(pageText).dump(1)},
      {"keys sorted", json::parse(pageText).dump()},
      {"escaped id", replaced(pageText, "\"note-1\"", "\"note\\u002d1\"")},
      {"escaped slash", replaced(pageText, "\"m-s\"", "\"m\\/s\"")},
      {"non-ASCII id", replaced(pageText, "\"note-1\"", "\"n\xc3\xb6te\"")},
      {"ciphertext left out", replaced(pageText, "\"ciphertext\":null,", "")},
      {"another key", replaced(pageText, "\"hasMore\"", "\"extra\":1,\"hasMore\"")},
      {"key twice", replaced(pageText, "\"hasMore\":true", "\"hasMore\":true,\"hasMore\":false")},
      {"space at the end", pageText + " "},
      {"text after", pageText + "x"},
      {"cut short", pageText.substr(0, pageText.size() - 1)},
      {"unknown type", replaced(pageText, "\"setting\"", "\"lockEnvelope\"")},
      {"type in capitals", replaced(pageText, "\"note\"", "\"NOTE\"")},
      {"leading zero", replaced(pageText, "\"sequence\":3,", "\"sequence\":03,")},
      {"fraction", replaced(pageText, "\"sequence\":3,", "\"sequence\":3.0,")},
      {"negative", replaced(pageText, "\"receivedAt\":1700000000000", "\"receivedAt\":-1")},
      {"seventeen digits",
       replaced(pageText, "\"sequence\":3,", "\"sequence\":10000000000000000,")},
      {"past 2^64", replaced(pageText, "\"sequence\":3,", "\"sequence\":99999999999999999999,")},
      {"wrong revision", replaced(pageText, "\"revision\":5,", "\"revision\":6,")},
      {"second change wrong", replaced(pageText, "\"revision\":1,", "\"revision\":2,")},
      {"wrong type", replaced(pageText, "\"tombstone\":true", "\"tombstone\":1")},
      {"cursor as text", replaced(pageText, "\"cursor\":9007199254740991", "\"cursor\":\"1\"")},
  };
  for (const auto& [name, text] : pages) {
    const bool invalid = name == std::string_view("wrong revision") ||
                         name == std::string_view("second change wrong");
    if (!invalid) {
      EXPECT_FALSE(SyncPullResult::fromCanonicalText(text)) << name;
    }
    EXPECT_EQ(decodedOrError(text, &SyncPullResult::fromText),
              decodedOrError(text, &parsedThenDecoded<SyncPullResult>))
        << name;
  }
  // An entity that breaks a rule in the own form is refused as fromJSON refuses it.
  EXPECT_THROW(
      SyncPullResult::fromCanonicalText(replaced(pageText, "\"revision\":5,", "\"revision\":6,")),
      SyncProtocolError);

  const std::vector<std::pair<const char*, std::string>> answers = {
      {"spaces", json::parse(answerText).dump(1)},
      {"entity as null", replaced(answerText, "\"status\":\"conflict\",",
                                  "\"status\":\"conflict\",\"entity\":null,")},
      {"current before entity",
       replaced(SyncPushResult{{{"m-1", S::accepted, inlined, std::nullopt}}}.toJSON().dump(),
                "\"entity\":", "\"current\":" + inlined.toJSON().dump() + ",\"entity\":")},
      {"status in capitals", replaced(answerText, "\"accepted\"", "\"ACCEPTED\"")},
      {"unknown status", replaced(answerText, "\"conflict\"", "\"conflicted\"")},
      {"escaped status", replaced(answerText, "\"conflict\"", "\"conflic\\u0074\"")},
      {"another key", replaced(answerText, "\"status\":\"missing_blob\"",
                               "\"status\":\"missing_blob\",\"note\":1")},
      {"text after", answerText + "]"},
      {"no results", "{}"},
      {"not JSON", "{\"results\":[{]}"},
  };
  for (const auto& [name, text] : answers) {
    EXPECT_FALSE(SyncPushResult::fromCanonicalText(text)) << name;
    EXPECT_EQ(decodedOrError(text, &SyncPushResult::fromText),
              decodedOrError(text, &parsedThenDecoded<SyncPushResult>))
        << name;
  }
}

// A push's body as the client writes it is read straight from its text, each mutation beside
// its own text, which is its wire text; a body in any other form is left to the JSON parser.
TEST(SyncPushText, ClientsBodyReadDirectlyEachMutationWithItsWireText) {
  const std::vector<SyncMutation> mutations = {
      inlineMutation("m-1"),
      SyncMutation::make("m-2", SyncEntityType::attachment, "att-1", 6, false, std::nullopt, kHashA,
                         {kHashB, kHashA}),
      SyncMutation::make("m-3", SyncEntityType::setting, "m-s", 0, true,
                         SyncWire::base64URLEncode("proof"), std::nullopt, {})};
  for (const std::vector<SyncMutation>& list :
       {mutations, std::vector<SyncMutation>{mutations[1]}, std::vector<SyncMutation>{}}) {
    const std::string body = SyncPushText::bodyOf(list);
    const std::optional<SyncPushText> read = SyncPushText::fromCanonicalText(body);
    ASSERT_TRUE(read) << body;
    EXPECT_EQ(read->mutations, list);
    ASSERT_EQ(read->texts.size(), list.size());
    for (std::size_t i = 0; i < list.size(); ++i) {
      EXPECT_EQ(read->texts[i], list[i].wireText());
      EXPECT_TRUE(read->texts[i].data() >= body.data() &&
                  read->texts[i].data() + read->texts[i].size() <= body.data() + body.size());
    }
  }

  const std::string body = SyncPushText::bodyOf(mutations);
  const auto replaced = [&](std::string_view from, std::string_view to) {
    std::string text = body;
    const std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
  };
  const std::vector<std::pair<const char*, std::string>> others = {
      {"spaces", json::parse(body).dump(1)},
      {"keys sorted", json::parse(body).dump()},
      {"another key", replaced("{\"mutations\"", "{\"extra\":1,\"mutations\"")},
      {"another key in a mutation", replaced("\"blobRefs\":[]}", "\"blobRefs\":[],\"x\":1}")},
      {"payload reference left out", replaced(",\"payloadRef\":null", "")},
      {"escaped id", replaced("\"note-1\"", "\"note\\u002d1\"")},
      {"non-ASCII id", replaced("\"note-1\"", "\"n\xc3\xb6te\"")},
      {"leading zero", replaced("\"parentRevision\":4", "\"parentRevision\":04")},
      {"unknown type", replaced("\"setting\"", "\"lockEnvelope\"")},
      {"a mutation as text", replaced("[{", "[\"{")},
      {"space at the end", body + " "},
      {"text after", body + "x"},
      {"cut short", body.substr(0, body.size() - 1)},
      {"no mutations", "{}"},
  };
  for (const auto& [name, text] : others)
    EXPECT_FALSE(SyncPushText::fromCanonicalText(text)) << name;
}

TEST(PushAnswerRules, OneMatchingResultPerMutation) {
  const std::vector<SyncMutation> sent = {inlineMutation("m-1"), inlineMutation("m-2")};
  using S = SyncMutationResult::Status;
  auto accepted = [&](std::size_t i) {
    return SyncMutationResult{sent[i].mutationId, S::accepted, entityOf(sent[i], 1), std::nullopt};
  };
  SyncMutation changed = sent[1];
  changed.parentRevision += 1;
  const std::vector<std::tuple<const char*, SyncPushResult, bool>> cases = {
      {"both accepted", {{accepted(0), accepted(1)}}, true},
      {"conflict without entity", {{accepted(0), {"m-2", S::conflict, {}, {}}}}, true},
      {"one result short", {{accepted(0)}}, false},
      {"ids swapped", {{accepted(1), accepted(0)}}, false},
      {"accepted without entity", {{accepted(0), {"m-2", S::accepted, {}, {}}}}, false},
      {"entity differs in one field",
       {{accepted(0), {"m-2", S::accepted, entityOf(changed, 1), {}}}},
       false},
  };
  for (const auto& [name, answer, ok] : cases) {
    if (ok)
      EXPECT_NO_THROW(HTTPSyncTransport::checkPushAnswer(sent, answer)) << name;
    else
      EXPECT_EQ(httpErrorOf([&] { HTTPSyncTransport::checkPushAnswer(sent, answer); }),
                SyncHTTPError::Kind::invalidResponse)
          << name;
  }
}

TEST(RenewedTokens, CanonicalThirtyTwoBytesInTimeOrder) {
  const SyncCredentials current{"acct", "dev", "old", "old", 0, 1};
  const std::string token = SyncWire::base64URLEncode(std::string(32, '\x07'));
  auto tokens = [&](std::string access, std::int64_t accessAt, std::int64_t refreshAt) {
    return json{{"accessToken", access},
                {"refreshToken", token},
                {"accessExpiresAt", accessAt},
                {"refreshExpiresAt", refreshAt}};
  };
  const SyncCredentials renewed =
      HTTPSyncTransport::renewedCredentials(tokens(token, 2000, 3000), current, 1000);
  EXPECT_EQ(renewed, (SyncCredentials{"acct", "dev", token, token, 2000, 3000}));

  auto invalidResponse = [&](const json& answer) {
    return httpErrorOf([&] { HTTPSyncTransport::renewedCredentials(answer, current, 1000); }) ==
           SyncHTTPError::Kind::invalidResponse;
  };
  EXPECT_TRUE(invalidResponse(tokens(SyncWire::base64URLEncode(std::string(31, 'a')), 2000, 3000)));
  EXPECT_TRUE(invalidResponse(tokens(SyncWire::base64URLEncode(std::string(33, 'a')), 2000, 3000)));
  EXPECT_TRUE(invalidResponse(tokens(token, 3000, 3000)));
  EXPECT_TRUE(invalidResponse(tokens(token, 1000, 3000)));
  json missing = tokens(token, 2000, 3000);
  missing.erase("refreshExpiresAt");
  EXPECT_TRUE(invalidResponse(missing));
  EXPECT_EQ(protocolErrorOf([&] {
              HTTPSyncTransport::renewedCredentials(tokens(token + "=", 2000, 3000), current, 1000);
            }),
            Kind::invalidEncoding);
}

TEST(TransportRecords, DevicesAndKeyBundlesReadStrictly) {
  const json device = {
      {"id", "d-1"}, {"encryptedName", "AA"}, {"createdAt", 1}, {"lastSeen", 2}, {"extra", true}};
  EXPECT_EQ(SyncDeviceInfo::fromJSON(device), (SyncDeviceInfo{"d-1", "AA", 1, 2, std::nullopt}));
  json revoked = device;
  revoked["revokedAt"] = nullptr;
  EXPECT_EQ(SyncDeviceInfo::fromJSON(revoked).revokedAt, std::nullopt);
  revoked["revokedAt"] = 3;
  EXPECT_EQ(SyncDeviceInfo::fromJSON(revoked).revokedAt, 3);
  json noLastSeen = device;
  noLastSeen.erase("lastSeen");
  EXPECT_THROW(SyncDeviceInfo::fromJSON(noLastSeen), SyncDecodingError);

  AccountKeyEnvelope envelope;
  envelope.accountId = "acct";
  envelope.wrappedMasterKey = envelope.wrappedVaultKey = envelope.recoveryPublicKey = "AA";
  EXPECT_EQ(SyncKeyBundle::fromJSON({{"envelope", envelope.toJSON()}, {"revision", 4}}),
            (SyncKeyBundle{envelope, 4}));
  EXPECT_THROW(SyncKeyBundle::fromJSON({{"envelope", envelope.toJSON()}, {"revision", "4"}}),
               SyncDecodingError);
}

class EmptyStore final : public SyncCredentialStore {
 public:
  std::optional<SyncCredentials> loadCredentials() override { return std::nullopt; }
  void saveCredentials(const SyncCredentials&) override {}
};

TEST(TransportEndpoint, OnlyAnHttpsOriginIsAccepted) {
  auto make = [](const std::string& url) {
    HTTPSyncTransport(url, Ed25519PrivateKey(SymmetricKey::random()),
                      std::make_shared<EmptyStore>());
  };
  for (const char* good : {"https://h", "https://h/", "https://127.0.0.1:8443", "https://h:1/"})
    EXPECT_NO_THROW(make(good)) << good;
  for (const char* bad : {"http://h", "https://h/x", "https://h/?q", "https://h/?", "https://h#f",
                          "https://u@h", "https://u:p@h/", "HTTPS://h", "https://", "h"})
    EXPECT_EQ(httpErrorOf([&] { make(bad); }), SyncHTTPError::Kind::invalidEndpoint) << bad;
}

TEST(TransportClosed, EveryRequestNeedsASessionAfterClose) {
  HTTPSyncTransport transport("https://h", Ed25519PrivateKey(SymmetricKey::random()),
                              std::make_shared<EmptyStore>());
  EXPECT_EQ(httpErrorOf([&] { transport.validCredentials(); }),
            SyncHTTPError::Kind::authenticationRequired);
  transport.close();
  transport.close();
  EXPECT_EQ(httpErrorOf([&] { transport.pull(0); }), SyncHTTPError::Kind::authenticationRequired);
  // The local checks come first.
  EXPECT_EQ(protocolErrorOf([&] { transport.pull(-1); }), Kind::invalidRevision);
}

}  // namespace
}  // namespace kivo
