// Replacing the recovery key: proposals that send nothing, activation as the successor of the
// proposal's revision on the local sync service, another device's change in between, and the
// checks that stop an activation before any request.
#include "sync/sync_recovery_rotation.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "sync/account_key_error.h"
#include "sync/http_sync_transport.h"
#include "sync/sync_enrollment_support.h"

namespace kivo {
namespace {

using nlohmann::json;
using test::SyncTestService;

// Runs f and gives back the E it throws, or nullopt when it throws nothing. An exception of
// another type is not caught here and fails the test, so each use checks both that something was
// thrown and its type.
template <class E, class F>
std::optional<E> thrown(F&& f) {
  try {
    f();
  } catch (const E& e) {
    return e;
  }
  return std::nullopt;
}

// The expected value that the tests below compare whole errors against, through optional's
// equality.
const RecoveryRotationError kSuperseded(RecoveryRotationError::Kind::superseded);

// A key bundle in memory with the service's revision rule, counting the calls; `afterStore`
// lets another device act between the store and the fetch that follows it.
class MemoryRecoveryTransport final : public SyncRecoveryTransport {
 public:
  explicit MemoryRecoveryTransport(SyncKeyBundle bundle) : bundle_(std::move(bundle)) {}
  SyncKeyBundle fetchKeyBundle() override {
    calls.push_back("fetch");
    return bundle_;
  }
  // The call and its locator are recorded before the revision check, so a refused store shows up
  // in `calls` too. With the bundle held at revision 4, a store over parent 4 is accepted and
  // becomes revision 5, while one over parent 3 or 5 throws the 409.
  std::int64_t storeKeyBundle(const AccountKeyEnvelope& envelope, std::int64_t parentRevision,
                              const std::optional<std::string>& recoveryLocator,
                              const std::optional<std::string>&) override {
    calls.push_back("store");
    locator = recoveryLocator;
    if (parentRevision != bundle_.revision) throw SyncHTTPError::server(409, "revision_conflict");
    bundle_ = {envelope, parentRevision + 1};
    // The hook gets the held bundle by reference and may replace it. The return value is read
    // afterwards, so it is the revision the hook left behind, not always parentRevision + 1.
    if (afterStore) afterStore(bundle_);
    return bundle_.revision;
  }
  std::vector<std::string> calls;
  std::optional<std::string> locator;
  std::function<void(SyncKeyBundle&)> afterStore;

 private:
  SyncKeyBundle bundle_;
};

class SyncRecoveryRotationTest : public ::testing::Test {
 protected:
  // Declaration order matters: bundle_ is built from keys_ and words_, so both must come before
  // it. The tests in memory start at revision 4, and the fixture for the service sets its own
  // number.
  AccountKeys keys_ = AccountKeys::generate(test::newIdentifier());
  RecoveryKey words_ = RecoveryKey::generate();
  SyncKeyBundle bundle_{keys_.makeEnvelope(words_), 4};
};

TEST_F(SyncRecoveryRotationTest, AProposalIsNewWordsForTheSameKeys) {
  const PendingRecoveryRotation first = SyncRecoveryRotation::propose(keys_, bundle_);
  const PendingRecoveryRotation second = SyncRecoveryRotation::propose(keys_, bundle_);
  EXPECT_EQ(first.previousEnvelope, bundle_.envelope);
  EXPECT_EQ(first.parentRevision, 4);
  EXPECT_FALSE(first.confirmed);
  EXPECT_EQ(second.previousEnvelope, first.previousEnvelope);
  EXPECT_NE(second.words, first.words);
  EXPECT_NE(second.envelope, first.envelope);
  EXPECT_NE(first.words, words_.words());
  // The rotation changes the words, not the account keys: opening the new envelope with the new
  // words must give back equal keys, and the old words must fail on it.
  EXPECT_EQ(AccountKeys::openEnvelope(first.envelope, RecoveryKey::fromWords(first.words)), keys_);
  EXPECT_EQ(thrown<AccountKeyError>([&] { AccountKeys::openEnvelope(first.envelope, words_); }),
            AccountKeyError(AccountKeyError::Kind::invalidRecoveryKey));

  // Revisions whose successor would not be a safe integer, and bundles of other keys.
  for (const std::int64_t revision : {std::int64_t{0}, std::int64_t{-1}, 9'007'199'254'740'991})
    EXPECT_EQ(thrown<SyncProtocolError>([&] {
                // The value_or below supplies an error of another kind, so a proposal that throws
                // nothing fails the comparison instead of reading an empty optional.
                SyncRecoveryRotation::propose(keys_, {bundle_.envelope, revision});
              })
                  .value_or(SyncProtocolError::invalidHash())
                  .kind(),
              SyncProtocolError::Kind::invalidRevision)
        << revision;
  // The largest accepted revision: its successor, 9007199254740991 (2^53 - 1), is the last safe
  // integer. One higher, as in the loop above, and the successor would be 2^53.
  EXPECT_NO_THROW(SyncRecoveryRotation::propose(keys_, {bundle_.envelope, 9'007'199'254'740'990}));
  // Same account id and same words but freshly generated keys, so the refusal can only come from
  // the keys sealed inside the envelope.
  const AccountKeys otherVault = AccountKeys::generate(keys_.accountID);
  EXPECT_EQ(thrown<AccountKeyError>([&] {
              SyncRecoveryRotation::propose(keys_, {otherVault.makeEnvelope(words_), 4});
            }),
            AccountKeyError(AccountKeyError::Kind::invalidEnvelope));
}

TEST_F(SyncRecoveryRotationTest, ActivationNeedsConfirmedWordsThatOpenTheirEnvelope) {
  MemoryRecoveryTransport transport(bundle_);
  PendingRecoveryRotation rotation = SyncRecoveryRotation::propose(keys_, bundle_);
  // This rotation is complete except for the confirmation, so the missing confirmation alone must
  // stop it.
  const std::optional<RecoveryRotationError> unconfirmed =
      thrown<RecoveryRotationError>([&] { SyncRecoveryRotation::activate(rotation, transport); });
  ASSERT_TRUE(unconfirmed);
  EXPECT_EQ(unconfirmed->kind(), RecoveryRotationError::Kind::confirmationRequired);
  EXPECT_STREQ(unconfirmed->what(), "Save the new recovery words before activating them.");

  rotation.confirmed = true;
  // From here each variant is a copy of the confirmed rotation with one field spoiled. The other
  // fields stay good, so the error seen belongs to that field.
  PendingRecoveryRotation otherWords = rotation;
  otherWords.words = RecoveryKey::generate().words();
  EXPECT_EQ(thrown<AccountKeyError>([&] { SyncRecoveryRotation::activate(otherWords, transport); }),
            AccountKeyError(AccountKeyError::Kind::invalidRecoveryKey));
  PendingRecoveryRotation otherPrevious = rotation;
  // Sealed for the same account id and the same old words, but holding other keys.
  otherPrevious.previousEnvelope = AccountKeys::generate(keys_.accountID).makeEnvelope(words_);
  EXPECT_EQ(
      thrown<AccountKeyError>([&] { SyncRecoveryRotation::activate(otherPrevious, transport); }),
      AccountKeyError(AccountKeyError::Kind::invalidEnvelope));
  PendingRecoveryRotation badRevision = rotation;
  badRevision.parentRevision = 0;
  EXPECT_TRUE(
      thrown<SyncProtocolError>([&] { SyncRecoveryRotation::activate(badRevision, transport); }));
  // One transport served all four refused activations, so an empty list shows that none of them
  // even fetched.
  EXPECT_EQ(transport.calls, std::vector<std::string>{});

  // The new envelope goes with the new words' locator, by which a new device finds the account.
  SyncRecoveryRotation::activate(rotation, transport);
  // The expected locator is derived from the proposed words here, so a locator of the old words
  // would not pass.
  EXPECT_EQ(transport.locator,
            AccountKeys::recoveryLocator(RecoveryKey::fromWords(rotation.words)));
}

TEST_F(SyncRecoveryRotationTest, WhatTheServiceHoldsDecides) {
  PendingRecoveryRotation rotation = SyncRecoveryRotation::propose(keys_, bundle_);
  rotation.confirmed = true;
  // The same account keys under words that are neither the old nor the proposed ones, as another
  // device's rotation would leave them.
  AccountKeyEnvelope othersEnvelope = keys_.makeEnvelope(RecoveryKey::generate());
  // Differs only in its public key: not the envelope the proposal was made over.
  AccountKeyEnvelope samePartsOtherKey = bundle_.envelope;
  samePartsOtherKey.recoveryPublicKey = othersEnvelope.recoveryPublicKey;

  // `held` is what the first fetch returns, `calls` is the whole expected sequence of requests,
  // and an empty `afterStore` is skipped by the transport.
  struct Case {
    const char* name;
    SyncKeyBundle held;
    std::function<void(SyncKeyBundle&)> afterStore;
    std::vector<std::string> calls;
    bool superseded;
  };
  // Activation fetches first. If the held envelope is already the proposed one, it is done
  // whatever the revision, as with 9 in the second row. Otherwise both the previous envelope and
  // revision 4 must match before it stores, and a last fetch confirms the result. The rows that
  // fail on the first fetch must therefore show no store.
  const std::vector<Case> cases = {
      {"at the proposal's revision", bundle_, {}, {"fetch", "store", "fetch"}, false},
      {"already in force at any revision", {rotation.envelope, 9}, {}, {"fetch"}, false},
      {"moved on to another revision", {bundle_.envelope, 5}, {}, {"fetch"}, true},
      {"another envelope at the same revision", {othersEnvelope, 4}, {}, {"fetch"}, true},
      {"an envelope differing only in its public key", {samePartsOtherKey, 4}, {}, {"fetch"}, true},
      {"replaced right after the store",
       bundle_,
       [&](SyncKeyBundle& b) {
         // The store made revision 5 and this makes it 6 with other words. The store itself
         // succeeded, so only the fetch after it can reveal that the proposed words are not in
         // force.
         b = {othersEnvelope, b.revision + 1};
       },
       {"fetch", "store", "fetch"},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new transport for each row, because a store changes the held bundle and the calls add up.
    MemoryRecoveryTransport transport(c.held);
    transport.afterStore = c.afterStore;
    const std::optional<RecoveryRotationError> error =
        thrown<RecoveryRotationError>([&] { SyncRecoveryRotation::activate(rotation, transport); });
    // A row that should succeed expects nullopt. An error of another type would escape `thrown`
    // and fail the test as well.
    EXPECT_EQ(error, c.superseded ? std::optional(kSuperseded) : std::nullopt);
    EXPECT_EQ(transport.calls, c.calls);
  }

  // A refused store is the transport's error, not superseded.
  class RefusingTransport final : public SyncRecoveryTransport {
   public:
    explicit RefusingTransport(SyncKeyBundle b) : bundle(std::move(b)) {}
    // Returns the very bundle the proposal was made over, so activation passes its first check and
    // gets as far as the store.
    SyncKeyBundle fetchKeyBundle() override { return bundle; }
    std::int64_t storeKeyBundle(const AccountKeyEnvelope&, std::int64_t,
                                const std::optional<std::string>&,
                                const std::optional<std::string>&) override {
      throw SyncHTTPError::server(409, "revision_conflict");
    }
    SyncKeyBundle bundle;
  } refusing(bundle_);
  EXPECT_EQ(thrown<SyncHTTPError>([&] { SyncRecoveryRotation::activate(rotation, refusing); }),
            SyncHTTPError::server(409, "revision_conflict"));
}

// ---- On the local sync service

class SyncRecoveryRotationServiceTest : public SyncRecoveryRotationTest {
 protected:
  // The id and signing key are made with the struct, but the transport stays null until connect()
  // fills it.
  struct Device {
    std::string deviceId = test::newIdentifier();
    Ed25519PrivateKey signingKey{SymmetricKey::random()};
    std::unique_ptr<HTTPSyncTransport> transport;
  };

  // The account has to exist before devices can be added to it. The service numbers its first
  // envelope 1, so the copy held here is moved from 4 to 1 to match.
  void SetUp() override {
    service_.control("POST", "/test/accounts",
                     {{"accountId", keys_.accountID}, {"envelope", bundle_.envelope.toJSON()}});
    bundle_.revision = 1;
    connect(first_);
    connect(second_);
  }
  // Closes the transports while service_ is still running, since members are destroyed only after
  // TearDown.
  void TearDown() override {
    first_.transport->close();
    second_.transport->close();
  }

  // Registers the device's public keys under the account and builds its transport from the
  // credentials in the answer. The transfer key's private half is not kept.
  void connect(Device& device) {
    const json credentials = service_.control(
        "POST", "/test/devices",
        {{"accountId", keys_.accountID},
         {"deviceId", device.deviceId},
         {"signingKey", SyncWire::base64URLEncode(device.signingKey.publicKey())},
         {"transferKey", SyncWire::base64URLEncode(X25519PrivateKey::generate().publicKey())}});
    device.transport = std::make_unique<HTTPSyncTransport>(
        service_.url(), device.signingKey,
        std::make_shared<test::MemoryCredentialStore>(SyncCredentials::fromJSON(credentials)),
        service_.clientOptions());
  }

  // Lists this device's requests after seq as "METHOD path status", for example "GET /v1/keys
  // 200". Filtering by device keeps the other device's traffic out of the expected lists.
  std::vector<std::string> requestsSince(std::int64_t seq, const Device& device) {
    std::vector<std::string> out;
    const json log = service_.control("GET", "/test/requests?after=" + std::to_string(seq));
    for (const json& entry : log["requests"])
      if (entry["deviceId"] == device.deviceId)
        out.push_back(entry["method"].get<std::string>() + " " + entry["path"].get<std::string>() +
                      " " + std::to_string(entry["status"].get<int>()));
    return out;
  }

  // Which of these words open the envelope the service holds now.
  std::vector<bool> openers(const std::vector<std::string>& words) {
    // This fetch is itself logged as a request of first_, so callers read requestsSince before
    // calling openers, or take a new mark afterwards.
    const SyncKeyBundle held = first_.transport->fetchKeyBundle();
    std::vector<bool> out;
    for (const std::string& w : words)
      out.push_back(!thrown<AccountKeyError>(
          [&] { AccountKeys::openEnvelope(held.envelope, RecoveryKey::fromWords(w)); }));
    return out;
  }

  // Declared before the devices so that it is destroyed after their transports.
  SyncTestService service_;
  // The words that open the envelope the service holds. A test that stores under other words and
  // reads this again has to update it.
  std::string wordsInForce_ = words_.words();
  Device first_;
  Device second_;
};

TEST_F(SyncRecoveryRotationServiceTest, ActivationPublishesOnceOverTheProposalsRevision) {
  PendingRecoveryRotation rotation =
      SyncRecoveryRotation::propose(keys_, first_.transport->fetchKeyBundle());
  EXPECT_EQ(rotation.parentRevision, 1);
  // Taken after the proposal's own fetch, which would otherwise be counted. The same mark serves
  // both checks below, so the three requests listed later also cover the refused activation.
  const std::int64_t before = service_.lastRequest();
  EXPECT_TRUE(thrown<RecoveryRotationError>(
      [&] { SyncRecoveryRotation::activate(rotation, *first_.transport); }));
  EXPECT_EQ(requestsSince(before, first_), std::vector<std::string>{}) << "nothing was sent";

  rotation.confirmed = true;
  SyncRecoveryRotation::activate(rotation, *first_.transport);
  EXPECT_EQ(
      requestsSince(before, first_),
      (std::vector<std::string>{"GET /v1/keys 200", "POST /v1/keys 200", "GET /v1/keys 200"}));
  // Parent revision 1 gives revision 2, and the held envelope is exactly the proposed one.
  EXPECT_EQ(first_.transport->fetchKeyBundle(), (SyncKeyBundle{rotation.envelope, 2}));
  EXPECT_EQ(openers({words_.words(), rotation.words}), (std::vector<bool>{false, true}));

  // Once more, as after a lost answer: one fetch, no store.
  const std::int64_t again = service_.lastRequest();
  // The service is now at revision 2 while the rotation still names parent 1. It succeeds because
  // the fetched envelope is recognised before the revisions are compared.
  SyncRecoveryRotation::activate(rotation, *first_.transport);
  EXPECT_EQ(requestsSince(again, first_), std::vector<std::string>{"GET /v1/keys 200"});
}

// A rotation proposed before envelopes named the revision they replace and their locator is
// published signed again for its revision, with its words' locator, as the service takes it.
TEST_F(SyncRecoveryRotationServiceTest, ARotationProposedBeforeEnvelopesWereBoundIsPublishedBound) {
  PendingRecoveryRotation rotation =
      SyncRecoveryRotation::propose(keys_, first_.transport->fetchKeyBundle());
  rotation.confirmed = true;
  // A reference, so the edits below change the rotation that is activated.
  AccountKeyEnvelope& unbound = rotation.envelope;
  unbound.parentRevision.reset();
  unbound.recoveryLocatorDigest.reset();
  // The old signature is cleared before toJSON() is called, and the two bound fields before that,
  // so the new signature covers the envelope without them.
  unbound.signature.reset();
  unbound.signature = keys_.signProof(SyncAccountProof::envelopeText(unbound.toJSON()));

  // The returned envelope is the one in force. It names parent revision 1 and the locator digest,
  // which the proposed envelope lacked, so the checks below compare the service with this result
  // and not with rotation.envelope.
  const AccountKeyEnvelope inForce = SyncRecoveryRotation::activate(rotation, *first_.transport);
  EXPECT_EQ(inForce.parentRevision, 1);
  EXPECT_EQ(inForce.recoveryLocatorDigest,
            AccountKeys::recoveryLocatorDigest(RecoveryKey::fromWords(rotation.words)));
  EXPECT_EQ(first_.transport->fetchKeyBundle(), (SyncKeyBundle{inForce, 2}));
  EXPECT_EQ(openers({wordsInForce_, rotation.words}), (std::vector<bool>{false, true}));
  // Once more, as after a lost answer: one fetch, no store.
  const std::int64_t again = service_.lastRequest();
  // The retry has to recognise the bound envelope on the service as this rotation's own. Otherwise
  // it would report the proposal as superseded, as the revision has moved from 1 to 2.
  EXPECT_EQ(SyncRecoveryRotation::activate(rotation, *first_.transport), inForce);
  EXPECT_EQ(requestsSince(again, first_), std::vector<std::string>{"GET /v1/keys 200"});
}

TEST_F(SyncRecoveryRotationServiceTest, AnotherDevicesChangeInBetweenSupersedesTheProposal) {
  struct Case {
    const char* name;
    bool othersOwnWords;  // else it stores the bundle again, sealed anew for the same words
  };
  for (const Case& c : {Case{"another rotation", true}, Case{"the same words resealed", false}}) {
    SCOPED_TRACE(c.name);
    // Fetched anew for each row because both run on one service: the first row takes it from
    // revision 1 to 2, the second from 2 to 3.
    const SyncKeyBundle current = first_.transport->fetchKeyBundle();
    PendingRecoveryRotation mine = SyncRecoveryRotation::propose(keys_, current);
    mine.confirmed = true;
    // In the second row these are the words the first row left in force, so the words stay the
    // same and only the envelope and revision change. That must be enough to supersede the
    // proposal.
    const RecoveryKey held =
        c.othersOwnWords ? RecoveryKey::generate() : RecoveryKey::fromWords(wordsInForce_);
    // The revision is given twice: inside the envelope as the one it replaces, and to the store as
    // its parent.
    second_.transport->storeKeyBundle(keys_.makeEnvelope(held, current.revision), current.revision);

    const std::int64_t before = service_.lastRequest();
    const std::optional<RecoveryRotationError> error = thrown<RecoveryRotationError>(
        [&] { SyncRecoveryRotation::activate(mine, *first_.transport); });
    // Must stop the test on failure, because the next check dereferences the error.
    ASSERT_EQ(error, kSuperseded);
    EXPECT_STREQ(error->what(),
                 "Another device changed the recovery key. These proposed words were not "
                 "activated. Reconnect and try again.");
    // A single fetch and no store: the change is noticed before anything is sent that could
    // overwrite the other device's envelope.
    EXPECT_EQ(requestsSince(before, first_), std::vector<std::string>{"GET /v1/keys 200"});
    EXPECT_EQ(openers({held.words(), mine.words}), (std::vector<bool>{true, false}));
    // Carries the words now in force over to the next row.
    wordsInForce_ = held.words();
  }
}

}  // namespace
}  // namespace kivo
