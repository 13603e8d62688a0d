// Who may change what the server keeps, on databases of its own: an account whose envelope was
// stored before envelopes were signed, on the database a server of the schema before device
// certificates left, takes its first signature only with the proof of its recovery key.
#include <gtest/gtest.h>

#include <chrono>

#include "crypto/curve25519.h"
#include "crypto/digest.h"
#include "foundation/clock.h"
#include "server/routes/sync_service.h"
#include "server/storage/pg_connection.h"
#include "server/storage/server_schema.h"
#include "server/storage/server_store.h"
#include "server_test_support.h"
#include "sync/account_keys.h"
#include "sync/recovery_key.h"
#include "syncwire/sync_account_proof.h"
#include "syncwire/sync_protocol.h"
#include "syncwire/sync_wire.h"
#include "test_support/unsigned_envelope.h"

namespace kivo::test {
namespace {

// The last step of the schema before device certificates.
constexpr int kBeforeCertificates = 7;

std::string publicKeyOf(const SymmetricKey& seed) {
  return SyncWire::base64URLEncode(Ed25519PrivateKey(seed).publicKey());
}

TEST(ServerUpgrade, AnUnsignedEnvelopeIsSignedFirstOnlyWithItsRecoveryKeysProof) {
  OwnDatabase own("upgrade_keys_test");
  const std::string account = "acct-upgrade";
  const AccountKeys keys = AccountKeys::generate(account);
  const RecoveryKey recovery = RecoveryKey::generate();
  const AccountKeyEnvelope legacy = test::unsignedEnvelope(keys, recovery);
  const SymmetricKey ownerSeed = SymmetricKey::random();
  const SymmetricKey retiredSeed = SymmetricKey::random();
  SyncCredentials owner;
  {
    // As the previous server left it: the account, its unsigned envelope, the owner's device
    // with a session, and a device revoked before the upgrade.
    PgConnection connection(own.conninfo);
    ServerSchema::migrate(connection, kBeforeCertificates);
    PgTransaction tx(connection);
    tx.exec("INSERT INTO account(id, created_at, key_envelope, key_revision) VALUES($1, 0, $2, 1)",
            {account, legacy.toJSON().dump()});
    for (const auto& [id, seed] : {std::pair{"owner", &ownerSeed}, {"retired", &retiredSeed}})
      tx.exec(
          "INSERT INTO device(account_id, id, signing_key, transfer_key, encrypted_name, "
          "created_at, last_seen) VALUES($1, $2, $3, $3, 'AA', 0, 0)",
          {account, std::string(id), publicKeyOf(*seed)});
    ServerStore store(tx);
    owner = SyncCredentials::fromJSON(nlohmann::json::parse(
        issueSession(store, SessionLifetimes{}, account, "owner", nowMilliseconds()).dump()));
    issueSession(store, SessionLifetimes{}, account, "retired", nowMilliseconds());
    tx.exec("UPDATE device SET revoked_at = 1 WHERE id = 'retired'");
    tx.commit();
  }
  PgConnection connection(own.conninfo);
  ServerSchema::migrate(connection);
  // A device that signed in after the upgrade, with the passkey but not the keys.
  const SymmetricKey newcomerSeed = SymmetricKey::random();
  SyncCredentials newcomer;
  {
    PgTransaction tx(connection);
    ServerStore store(tx);
    newcomer = registerDevice(store, account, "newcomer", newcomerSeed, /*certified=*/false);
    tx.commit();
  }
  PgPool pool(own.conninfo, 2);
  SystemClock clock;
  SyncService service(pool, SessionLifetimes{}, clock);
  const auto send = [&](const SyncCredentials& who, const SymmetricKey& seed,
                        const std::string& target, const nlohmann::json& body) {
    const ServiceAnswer answer = service.handle(
        signedRequest("192.0.2.7", who.accessToken, seed, "POST", target, body.dump()));
    return std::to_string(answer.status) + " " + answer.body;
  };
  const auto store = [&](const SyncCredentials& who, const SymmetricKey& seed,
                         const AccountKeys& signer, const std::optional<RecoveryKey>& proving) {
    const AccountKeyEnvelope signedEnvelope = signer.signEnvelope(legacy, 1);
    nlohmann::json body = {{"envelope", signedEnvelope.toJSON()}, {"parentRevision", 1}};
    if (proving)
      body[SyncAccountProof::recoveryProofMember] =
          AccountKeys::adoptionProof(signedEnvelope, *proving);
    return send(who, seed, "/v1/keys", body);
  };
  const std::string refused = R"(403 {"error":"account_key_required"})";

  // The owner's device held a session at the upgrade, as would a computer signed in with the
  // passkey and never paired: a session proves no keys. Signed with an account key of its own,
  // or another recovery key's proof, it would then remove the others.
  const AccountKeys its_own = AccountKeys::generate(account);
  EXPECT_EQ(store(owner, ownerSeed, its_own, std::nullopt), refused);
  EXPECT_EQ(store(owner, ownerSeed, keys, std::nullopt), refused);
  EXPECT_EQ(store(newcomer, newcomerSeed, its_own, RecoveryKey::generate()), refused);
  EXPECT_EQ(send(owner, ownerSeed, "/v1/devices/revoke",
                 {{"deviceId", "newcomer"},
                  {"signature",
                   its_own.signProof(SyncAccountProof::revocationText(account, "newcomer"))}}),
            refused);
  {
    PgTransaction tx(connection);
    ServerStore rows(tx);
    EXPECT_EQ(rows.keyBundle(account)->first, legacy.toJSON().dump());
  }

  // With the recovery key's proof the account's own key signs it, from the device that signed
  // in after the upgrade too, which then presents its certificate; from then on its changes are
  // taken and the uncertified owner's not.
  EXPECT_EQ(store(newcomer, newcomerSeed, keys, recovery), R"(200 {"revision":2})");
  const nlohmann::json certificate = SyncAccountProof::certificate(
      account, "newcomer", publicKeyOf(newcomerSeed), nowMilliseconds());
  EXPECT_EQ(send(newcomer, newcomerSeed, "/v1/devices/certificate",
                 {{"certificate", certificate},
                  {"signature", keys.signProof(SyncAccountProof::certificateText(certificate))}}),
            R"(200 {"ok":true})");
  const nlohmann::json push = {
      {"mutations",
       {SyncMutation::make(newUUIDv7(std::chrono::system_clock::now()), SyncEntityType::note,
                           "note-1", 0, false, SyncWire::base64URLEncode("sealed"), std::nullopt,
                           {})
            .toJSON()}}};
  EXPECT_EQ(send(owner, ownerSeed, "/v1/sync/push", push), refused);
  EXPECT_EQ(send(newcomer, newcomerSeed, "/v1/sync/push", push).substr(0, 4), "200 ");
}

// An envelope the previous build stored, signed before envelopes named the revision they replace
// and their locator: it is still handed out and opens, but sent again it replaces nothing; the
// account's keys sign it again for its revision.
TEST(ServerUpgrade, AnEnvelopeSignedBeforeEnvelopesWereBoundIsReadButNotTakenAgain) {
  OwnDatabase own("unbound_envelope_test");
  const std::string account = "acct-unbound";
  const AccountKeys keys = AccountKeys::generate(account);
  const RecoveryKey recovery = RecoveryKey::generate();
  AccountKeyEnvelope unbound = keys.makeEnvelope(recovery);
  unbound.parentRevision.reset();
  unbound.recoveryLocatorDigest.reset();
  unbound.signature.reset();
  unbound.signature = keys.signProof(SyncAccountProof::envelopeText(unbound.toJSON()));
  const SymmetricKey seed = SymmetricKey::random();
  SyncCredentials device;
  PgConnection connection(own.conninfo);
  ServerSchema::migrate(connection);
  {
    PgTransaction tx(connection);
    tx.exec(
        "INSERT INTO account(id, created_at, key_envelope, key_revision, recovery_locator) "
        "VALUES($1, 0, $2, 3, $3)",
        {account, unbound.toJSON().dump(), sha256Hex(AccountKeys::recoveryLocator(recovery))});
    ServerStore store(tx);
    device = registerDevice(store, account, "owner", seed);
    tx.commit();
  }
  PgPool pool(own.conninfo, 2);
  SystemClock clock;
  SyncService service(pool, SessionLifetimes{}, clock);
  const auto send = [&](const std::string& method, const nlohmann::json& body) {
    const ServiceAnswer answer =
        service.handle(signedRequest("192.0.2.8", device.accessToken, seed, method, "/v1/keys",
                                     body.is_null() ? "" : body.dump()));
    return std::make_pair(answer.status, nlohmann::json::parse(answer.body));
  };

  const auto [status, bundle] = send("GET", nullptr);
  ASSERT_EQ(status, 200);
  const AccountKeyEnvelope handedOut = AccountKeyEnvelope::fromJSON(bundle["envelope"]);
  EXPECT_EQ(handedOut, unbound);
  EXPECT_EQ(keys.openWithMasterKey(handedOut), keys);
  EXPECT_EQ(AccountKeys::openEnvelope(handedOut, recovery), keys);

  const auto stale = send("POST", {{"envelope", unbound.toJSON()}, {"parentRevision", 3}});
  EXPECT_EQ(stale.first, 409);
  EXPECT_EQ(stale.second, (nlohmann::json{{"error", "stale_envelope"}}));
  const AccountKeyEnvelope bound = keys.signEnvelope(unbound, 3);
  const auto taken = send("POST", {{"envelope", bound.toJSON()}, {"parentRevision", 3}});
  EXPECT_EQ(taken.first, 200);
  EXPECT_EQ(taken.second, (nlohmann::json{{"revision", 4}}));
  PgTransaction tx(connection);
  ServerStore rows(tx);
  EXPECT_EQ(rows.recoveryLocator(account), sha256Hex(AccountKeys::recoveryLocator(recovery)));
}

}  // namespace
}  // namespace kivo::test
