// The revision a change was made on, sealed inside its payload: the queue seals it, the reader
// refuses a payload that came under another revision and still reads payloads sealed before
// the key existed; and a payload opens only for the account and entity it was sealed for.
#include <gtest/gtest.h>

#include "crypto/crypto_error.h"
#include "crypto/note_cipher.h"
#include "sync/sync_outbox_fixture.h"
#include "sync/sync_payload_reader.h"

namespace kivo::test {
namespace {

using PE = SyncProtocolError::Kind;

class NoBlobs final : public SyncBlobTransport {
 public:
  void upload(const std::vector<std::string>&, std::stop_token) override {}
  std::filesystem::path download(const std::string&, std::stop_token) override {
    throw std::logic_error("no download expected");
  }
};

class SyncSealedRevisionTest : public SyncOutboxTest {
 protected:
  SyncPayloadReader reader(const std::string& account = kAccount) const {
    return {account, key_, std::make_shared<NoBlobs>()};
  }
  // A tag preference entity of `revision` whose box holds `plaintext` as sealed for `account`.
  SyncEntity tagEntity(const std::string& plaintext, std::int64_t revision,
                       const std::string& account = kAccount, const std::string& id = "m-tag") {
    const std::string box = NoteCipher::seal(
        plaintext, key_, SyncWire::associatedData(account, SyncEntityType::tagPreference, id));
    return {SyncMutation::make("m-1", SyncEntityType::tagPreference, id, revision - 1, false,
                               SyncWire::base64URLEncode(box), std::nullopt, {}),
            revision, revision, 0};
  }
  static std::string tagPayload() {
    return makeSyncJSONEncoder().encode(toJSON(SyncTagPreferencePayload{1, "work", {}, false, {}}));
  }
  // The payload JSON of a queued mutation, as sealed.
  std::string sealedJSON(const SyncMutation& m) {
    return NoteCipher::open(SyncWire::base64URLDecode(*m.ciphertext), key_,
                            SyncWire::associatedData(kAccount, m.entityType, m.entityId));
  }
  template <class F>
  static std::optional<PE> protocolKind(F&& read) {
    try {
      read();
    } catch (const SyncProtocolError& error) {
      return error.kind();
    }
    return std::nullopt;
  }
};

TEST_F(SyncSealedRevisionTest, AChangeOpensOnlyUnderTheRevisionItWasSealedFor) {
  const std::string payload = tagPayload();
  struct Case {
    const char* name;
    std::string plaintext;
    std::optional<PE> refusal;
  };
  const std::string bound3 = SyncSealedRevision::bind(payload, 3);
  const std::string textual = "{\"parentRevision\":\"3\"," + payload.substr(1);
  const Case cases[] = {
      {"sealed before the key existed", payload, std::nullopt},
      {"sealed on the revision it comes after", bound3, std::nullopt},
      {"an older version", SyncSealedRevision::bind(payload, 2), PE::staleRevision},
      {"sealed on a later revision", SyncSealedRevision::bind(payload, 4), PE::staleRevision},
      {"a revision that is no number", textual, PE::invalidPayload},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SyncEntity entity = tagEntity(c.plaintext, 4);
    EXPECT_EQ(protocolKind([&] { (void)reader().read(entity); }), c.refusal);
  }
  EXPECT_EQ(SyncSealedRevision::bind("{}", 7), "{\"parentRevision\":7}");
  EXPECT_EQ(protocolKind([] { (void)SyncSealedRevision::bind("[1]", 7); }), PE::invalidPayload);
}

TEST_F(SyncSealedRevisionTest, TheQueueSealsTheRevisionEachChangeIsMadeOn) {
  enable();
  exec("INSERT INTO tag(id,pathKey,displayPath) VALUES('t1','work','work')");
  const std::vector<SyncMutation> first = drain();
  ASSERT_EQ(first.size(), 1u);
  const auto firstJSON = nlohmann::json::parse(sealedJSON(first[0]));
  EXPECT_EQ(SyncSealedRevision::read(firstJSON), 0);
  queue_.recordAccepted(accepted(first[0], 1));

  exec("UPDATE tag SET displayPath='Work' WHERE id='t1'");
  const std::vector<SyncMutation> second = drain();
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].parentRevision, 1);
  EXPECT_EQ(SyncSealedRevision::read(nlohmann::json::parse(sealedJSON(second[0]))), 1);

  // What the service stored for the second change reads; the first one's box under it does not.
  const SyncEntity stored = accepted(second[0], 2);
  EXPECT_EQ(std::get<SyncTagPreferencePayload>(reader().read(stored).value).path, "Work");
  SyncEntity replayed = stored;
  replayed.mutation.ciphertext = first[0].ciphertext;
  EXPECT_EQ(protocolKind([&] { (void)reader().read(replayed); }), PE::staleRevision);
}

TEST_F(SyncSealedRevisionTest, APayloadOpensOnlyForItsOwnAccountTypeAndEntity) {
  const std::string payload = SyncSealedRevision::bind(tagPayload(), 0);
  ASSERT_NO_THROW((void)reader().read(tagEntity(payload, 1)));
  struct Case {
    const char* name;
    SyncEntity entity;
    std::string readerAccount;
  };
  SyncEntity otherType = tagEntity(payload, 1);
  otherType.mutation.entityType = SyncEntityType::setting;
  SyncEntity otherId = tagEntity(payload, 1);
  otherId.mutation.entityId = "m-other";
  const Case cases[] = {
      {"sealed for another account", tagEntity(payload, 1, "acct-2"), kAccount},
      {"read for another account", tagEntity(payload, 1), "acct-2"},
      {"another entity type", otherType, kAccount},
      {"another entity", otherId, kAccount},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      (void)reader(c.readerAccount).read(c.entity);
      ADD_FAILURE() << "opened";
    } catch (const CryptoError& error) {
      EXPECT_EQ(error.kind(), CryptoError::Kind::tampered);
    }
  }
}

}  // namespace
}  // namespace kivo::test
