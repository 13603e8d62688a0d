// Three devices of one account through the real server, playing seeded random histories (those
// of the local service's test) and the histories found failing, with its blobs in its own folder
// and in an S3-compatible store; bench/sync_histories.sh runs long ones of both.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "blob_server.h"
#include "server_library.h"
#include "syncengine/cutting_relay.h"
#include "syncengine/found_histories.h"
#include "syncengine/random_history.h"
#include "syncengine/recovery_sign_in.h"
#include "sync/account_keys.h"
#include "sync/recovery_key.h"
#include "sync/sync_enrollment.h"
#include "test_support/temp_dir.h"

namespace kivo::test {
namespace {

int fromEnvironment(const char* name, int fallback) {
  const char* value = std::getenv(name);
  return value && *value ? std::stoi(value) : fallback;
}

// A new identity of the account signed in by its recovery words, and the keys they open. A long
// run recovers from this one address far more often an hour than the server lets anyone try:
// each recovery begins with that address's count gone.
std::pair<ServerAccount::Device, AccountKeys> signInAs(ServerFixture& fixture, BlobServer& server,
                                                       const std::string& words) {
  PgConnection(fixture.database()).exec("DELETE FROM rate_limit WHERE scope LIKE 'recovery%'", {});
  const WordsSignIn in = signInByWords(server.url(), server.serviceOptions(), words);
  return {ServerAccount::Device{in.deviceId, in.seed, in.recovered.credentials}, in.recovered.keys};
}

// A device of the account whose library is at `root`; its new computers go into `folder`.
std::unique_ptr<HistoryDevice> historyDevice(ServerFixture& fixture, BlobServer& server,
                                             const ServerAccount& account, const std::string& words,
                                             const ServerAccount::Device& device,
                                             const std::filesystem::path& root,
                                             const std::filesystem::path& folder,
                                             const std::optional<AccountKeys>& recovered = {}) {
  // An object store reached by its host name, through a relay that a history cuts.
  HttpsClientOptions blobOptions = server.blobOptions();
  const std::shared_ptr<CuttingRelay> relay = relayConnections(blobOptions);
  auto library = std::make_unique<ServerLibrary>(account, device, server.url(), root,
                                                 server.serviceOptions(), server.blobHostSuffix(),
                                                 blobOptions);
  if (recovered) library->http->certifyDevice(*recovered);
  auto inner = library->http;
  // The account removes the device in the server's database; it joins again as a new one.
  auto deviceId = std::make_shared<std::string>(device.deviceId);
  LibraryDevice<ServerLibrary>::Membership membership{
      [&fixture, accountId = account.accountId, deviceId](ServerLibrary&) {
        PgConnection connection(fixture.database());
        PgTransaction tx(connection);
        ServerStore(tx).revokeDevice(accountId, *deviceId, nowMilliseconds());
        tx.commit();
      },
      [&server, account, deviceId, blobOptions](ServerLibrary& library) -> std::shared_ptr<SyncTransport> {
        const ServerAccount::Device renewed = ServerAccount(account).join();
        *deviceId = renewed.deviceId;
        library.http = std::make_shared<HTTPSyncTransport>(
            server.url(), Ed25519PrivateKey(renewed.seed),
            std::make_shared<MemoryCredentialStore>(renewed.credentials), server.serviceOptions());
        library.blobs = std::make_shared<SyncBlobTransfer>(library.db, library.paths, library.http,
                                                           server.blobHostSuffix(), blobOptions);
        return library.http;
      },
      // The device signs in by the recovery words under a new identity, which the keys the
      // words open certify, as the application does.
      [&fixture, &server, words, deviceId, blobOptions](ServerLibrary& library) {
        const auto [signedIn, keys] = signInAs(fixture, server, words);
        *deviceId = signedIn.deviceId;
        library.http = std::make_shared<HTTPSyncTransport>(
            server.url(), Ed25519PrivateKey(signedIn.seed),
            std::make_shared<MemoryCredentialStore>(signedIn.credentials), server.serviceOptions());
        library.http->certifyDevice(keys);
        library.blobs = std::make_shared<SyncBlobTransfer>(library.db, library.paths, library.http,
                                                           server.blobHostSuffix(), blobOptions);
        return std::pair<std::shared_ptr<SyncTransport>, SymmetricKey>(library.http, keys.vaultKey);
      }};
  auto played = std::make_unique<LibraryDevice<ServerLibrary>>(
      std::move(library), inner, account.accountId, account.vaultKey, std::move(membership));
  if (relay) played->blobCut = [relay](std::int64_t bytes) { relay->arm(bytes); };
  played->newcomer = [&fixture, &server, account, words, folder] {
    const std::filesystem::path root =
        folder / ("new-" + newUUIDv7(std::chrono::system_clock::now()));
    seedNewLibrary(root);
    const auto [signedIn, keys] = signInAs(fixture, server, words);
    return historyDevice(fixture, server, account, words, signedIn, root, folder, keys);
  };
  return played;
}

HistoryPlayer::MakeDevices threeDevices(ServerFixture& fixture, BlobServer& server, TempDir& temp) {
  auto finished = std::make_shared<FinishedHistories>(
      temp.path(), [&server](const std::string& account) { server.removeObjectsOf(account); });
  return [&, finished](int history) {
    const std::filesystem::path folder = finished->begin(history);
    ServerAccount account(fixture);
    finished->playedBy(history, account.accountId);
    // The account's keys sealed for its recovery words, as its first device leaves them.
    const AccountKeys keys = AccountKeys::generate(account.accountId);
    account.vaultKey = keys.vaultKey;
    const RecoveryKey recovery = RecoveryKey::generate();
    {
      PgConnection connection(fixture.database());
      PgTransaction tx(connection);
      ServerStore store(tx);
      store.storeKeyBundle(account.accountId, keys.makeEnvelope(recovery).toJSON().dump(), 1);
      store.setRecoveryLocator(account.accountId, AccountKeys::recoveryLocatorDigest(recovery));
      tx.commit();
    }
    const std::string words = recovery.words();
    std::vector<std::unique_ptr<HistoryDevice>> devices;
    for (int d = 0; d < 3; ++d)
      devices.push_back(historyDevice(fixture, server, account, words, account.join(),
                                      folder / ("d" + std::to_string(d)), folder));
    return devices;
  };
}

class ServerHistoryTest : public ::testing::TestWithParam<Backend> {
 protected:
  // `check` plays its histories on three fresh devices at a time, through a server of the
  // backend under test.
  void play(const std::function<void(HistoryPlayer&)>& check) {
    ServerFixture fixture;
    TempDir temp;
    BlobServer server(fixture, GetParam(), temp.path());
    HistoryPlayer player(3, threeDevices(fixture, server, temp));
    check(player);
  }
};

TEST_P(ServerHistoryTest, ThreeDevicesThroughTheServerConverge) {
  play([](HistoryPlayer& player) {
    player.check(static_cast<std::uint64_t>(fromEnvironment("KIVO_SYNC_HISTORY_SEED", 1)),
                 fromEnvironment("KIVO_SYNC_HISTORIES", 3),
                 fromEnvironment("KIVO_SYNC_HISTORY_LENGTH", 60));
  });
}

// The histories that once failed (found_histories.h), through the real server.
TEST_P(ServerHistoryTest, FoundHistoriesConverge) {
  play(expectFoundHistoriesConverge);
}

// Transfers of pictures to and from the object store broken off amid their bytes, through the
// real server; blobs at the server's own address go through no relay.
TEST_P(ServerHistoryTest, APictureTransferCutAmidItsBytesIsFinishedByALaterRun) {
  if (GetParam() == Backend::ownAddress) GTEST_SKIP() << "no object store to cut the way to";
  play(expectCutPictureTransfersFinished);
}

// A device that signs in by the recovery words through the real server syncs on with what it
// wrote before.
TEST_P(ServerHistoryTest, ADeviceSigningInByTheRecoveryWordsSyncsOnWithWhatItWrote) {
  play(expectRecoveredDevicesSyncOn);
}

// A computer that never had the library joins mid-history by the recovery words through the
// real server, and ends with everything.
TEST_P(ServerHistoryTest, ANewComputerJoiningByTheRecoveryWordsEndsWithEverything) {
  play(expectNewComputersJoinWithEverything);
}

INSTANTIATE_TEST_SUITE_P(Backends, ServerHistoryTest,
                         ::testing::Values(Backend::ownAddress, Backend::s3Path), backendName);

}  // namespace
}  // namespace kivo::test
