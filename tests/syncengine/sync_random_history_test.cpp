// Three devices of one account through the local sync service, playing seeded random histories.
// KIVO_SYNC_HISTORIES, KIVO_SYNC_HISTORY_LENGTH and KIVO_SYNC_HISTORY_SEED make a longer run
// (bench/sync_histories.sh); a failure prints its seed and a shortest history that fails.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "cutting_relay.h"
#include "engine_fixture.h"
#include "found_histories.h"
#include "foundation/uuid_v7.h"
#include "gettingstarted/getting_started_notes.h"
#include "random_history.h"
#include "recovery_sign_in.h"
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

// The account removes a device through the service; the device joins again under a new identity
// of the account, its library as it was.
// The device's transport and blobs renewed for a new identity.
std::shared_ptr<SyncTransport> connectAs(SyncTestService& service, EngineLibrary& library,
                                         const HttpsClientOptions& blobOptions) {
  library.http = std::make_shared<HTTPSyncTransport>(
      service.url(),
      Ed25519PrivateKey(SymmetricKey(SyncWire::base64URLDecode(library.spec.signingSeed))),
      std::make_shared<MemoryCredentialStore>(
          SyncCredentials::fromJSON(nlohmann::json::parse(library.spec.credentials))),
      service.clientOptions());
  library.transport = std::make_shared<RecordingTransport>(library.http);
  library.blobs = std::make_shared<SyncBlobTransfer>(library.db, library.paths, library.http,
                                                     kObjectHostSuffix, blobOptions);
  return library.transport;
}

// A new identity of the account signed in by its recovery words, as `spec` of a library at
// `root`, and the keys the words open.
std::pair<DeviceSpec, AccountKeys> signInAs(SyncTestService& service, const std::string& words,
                                            const std::string& accountId, const std::string& root) {
  const WordsSignIn in = signInByWords(service.url(), service.clientOptions(), words);
  return {DeviceSpec{root, accountId, in.deviceId,
                     SyncWire::base64URLEncode(in.recovered.keys.vaultKey.bytes()),
                     SyncWire::base64URLEncode(in.seed.bytes()),
                     in.recovered.credentials.toJSON().dump()},
          in.recovered.keys};
}

// The device signs in by the account's recovery words, as a person does on a computer that
// lost its sign-in: a new identity, and the keys the words open.
std::pair<std::shared_ptr<SyncTransport>, SymmetricKey> recoverByWords(
    SyncTestService& service, EngineLibrary& library, const std::string& words,
    const HttpsClientOptions& blobOptions) {
  auto [spec, keys] = signInAs(service, words, library.spec.accountId, library.spec.root);
  library.spec = std::move(spec);
  std::shared_ptr<SyncTransport> transport = connectAs(service, library, blobOptions);
  // As the application does once the keys are back: the service takes this device's requests
  // only with the account key's word for it.
  library.http->certifyDevice(keys);
  return {transport, keys.vaultKey};
}

// An account whose keys are sealed for its recovery words on the service.
struct WordsAccount {
  explicit WordsAccount(SyncTestService& service)
      : keys(AccountKeys::generate(newUUIDv7(std::chrono::system_clock::now()))),
        words(RecoveryKey::generate().words()),
        account(service, keys.accountID, keys.vaultKey) {
    service.control("POST", "/test/accounts",
                    {{"accountId", keys.accountID},
                     {"envelope", keys.makeEnvelope(RecoveryKey::fromWords(words)).toJSON()},
                     {"recoveryLocator", AccountKeys::recoveryLocator(RecoveryKey::fromWords(words))}});
  }
  AccountKeys keys;
  std::string words;
  EngineAccount account;
};

LibraryDevice<EngineLibrary>::Membership membership(SyncTestService& service,
                                                    const EngineAccount& account,
                                                    const std::string& words,
                                                    const HttpsClientOptions& blobOptions) {
  return {[&service](EngineLibrary& library) {
            service.control("POST", "/test/revoke",
                            {{"accountId", library.spec.accountId},
                             {"deviceId", library.spec.deviceId}});
          },
          [&service, account, blobOptions](EngineLibrary& library) -> std::shared_ptr<SyncTransport> {
            library.spec = EngineAccount(account).join(library.spec.root);
            return connectAs(service, library, blobOptions);
          },
          [&service, words, blobOptions](EngineLibrary& library) {
            return recoverByWords(service, library, words, blobOptions);
          }};
}

// A device of the account with its library at `spec`, whose new computers go into `folder`.
std::unique_ptr<HistoryDevice> historyDevice(SyncTestService& service, const EngineAccount& account,
                                             const std::string& words, const DeviceSpec& spec,
                                             const std::filesystem::path& folder,
                                             const std::optional<AccountKeys>& recovered = {}) {
  auto library = std::make_unique<EngineLibrary>(service, spec);
  if (recovered) library->http->certifyDevice(*recovered);
  // The object store through a relay of the device's own, which a history cuts.
  HttpsClientOptions blobOptions = objectStoreOptions(service);
  const std::shared_ptr<CuttingRelay> relay = relayConnections(blobOptions);
  library->blobs = std::make_shared<SyncBlobTransfer>(library->db, library->paths, library->http,
                                                      kObjectHostSuffix, blobOptions);
  auto inner = library->transport;
  auto device = std::make_unique<LibraryDevice<EngineLibrary>>(
      std::move(library), inner, spec.accountId, account.vaultKey,
      membership(service, account, words, blobOptions));
  device->blobCut = [relay](std::int64_t bytes) { relay->arm(bytes); };
  device->newcomer = [&service, account, words, folder] {
    const std::filesystem::path root = folder / ("new-" + newUUIDv7(std::chrono::system_clock::now()));
    seedNewLibrary(root);
    const auto [joined, keys] = signInAs(service, words, account.accountId, root.string());
    return historyDevice(service, account, words, joined, folder, keys);
  };
  return device;
}

HistoryPlayer::MakeDevices threeDevices(SyncTestService& service, TempDir& temp) {
  auto finished = std::make_shared<FinishedHistories>(temp.path(), [](const std::string& account) {
    std::filesystem::remove_all(std::filesystem::path(std::getenv("KIVO_SYNC_SERVICE_DIR")) /
                                "objects" / ("blobs" + std::string(kObjectHostSuffix)) / account);
  });
  return [&, finished](int history) {
    const std::filesystem::path folder = finished->begin(history);
    WordsAccount made(service);
    finished->playedBy(history, made.keys.accountID);
    std::vector<std::unique_ptr<HistoryDevice>> devices;
    for (int d = 0; d < 3; ++d)
      devices.push_back(historyDevice(service, made.account, made.words,
                                      made.account.join(folder / ("d" + std::to_string(d))), folder));
    return devices;
  };
}

TEST(SyncRandomHistoryTest, ThreeDevicesThroughTheLocalServiceConverge) {
  SyncTestService service;
  TempDir temp;
  HistoryPlayer player(3, threeDevices(service, temp));
  player.check(static_cast<std::uint64_t>(fromEnvironment("KIVO_SYNC_HISTORY_SEED", 1)),
               fromEnvironment("KIVO_SYNC_HISTORIES", 6),
               fromEnvironment("KIVO_SYNC_HISTORY_LENGTH", 60));
}

// Histories that once failed, cut down to their shortest (found_histories.h).
TEST(SyncRandomHistoryTest, FoundHistoriesConverge) {
  SyncTestService service;
  TempDir temp;
  HistoryPlayer player(3, threeDevices(service, temp));
  expectFoundHistoriesConverge(player);
}

// A tag renamed on one device while deleted on another: every device keeps the one note, with the
// new name, and no conflict copy that differs from it only in that tag.
TEST(SyncRandomHistoryTest, ATagRenamedOnOneDeviceWhileDeletedOnAnotherMakesNoCopy) {
  using K = HistoryOp::Kind;
  const std::vector<HistoryOp> ops = {
      {K::create, 0, 0, 1, 0, false}, {K::create, 0, 1, 1, 0, false}, {K::sync, 0},
      {K::sync, 1},                   {K::renameTag, 0, 0, 1, 2, false},
      {K::deleteTag, 1, 0, 1, 0, false}, {K::sync, 0}, {K::sync, 1}};
  SyncTestService service;
  TempDir temp;
  HistoryPlayer player(3, threeDevices(service, temp));
  ASSERT_FALSE(player.play(ops).has_value());
  for (const auto& device : player.played()) {
    device->db().read([](Connection& c) {
      EXPECT_EQ(c.selectOne<std::int64_t>("SELECT COUNT(*) FROM note"), 2);
      EXPECT_EQ(c.selectOne<std::int64_t>(
                    "SELECT COUNT(*) FROM note_tag nt JOIN tag t ON t.id=nt.tagId "
                    "WHERE t.pathKey='t2'"),
                2);
    });
  }
}

// A device the account removes is refused while it goes on being used, and what it wrote
// meanwhile reaches every device once it joins again as a new one, its library as it was.
TEST(SyncRandomHistoryTest, ADeviceRemovedAndJoiningAgainKeepsWhatItWroteMeanwhile) {
  using K = HistoryOp::Kind;
  using steps::op;
  const std::vector<HistoryOp> ops = {
      op(0, K::create, 0, 1),      op(0, K::sync),          op(1, K::sync),
      op(1, K::remove),            op(1, K::edit, 0, 2),    op(1, K::create, 1, 0),
      op(1, K::pin, 1, 0, 0, true), op(1, K::sync),         op(0, K::editLine, 0, 0, 1),
      op(0, K::sync),              op(1, K::rejoin),        op(1, K::sync),
      op(0, K::sync)};
  SyncTestService service;
  TempDir temp;
  HistoryPlayer player(3, threeDevices(service, temp));
  const std::optional<std::string> failure = player.play(ops);
  EXPECT_FALSE(failure) << failure.value_or("");
}

// Another process (the command-line tool) rewrites a note on its own connection between any
// two steps of a run that pulls another device's edit of the same note and pushes: the write
// is kept, in the note or beside it, on every device.
TEST(SyncRandomHistoryTest, AWriteByAnotherProcessDuringARunIsKept) {
  using K = HistoryOp::Kind;
  using steps::op;
  SyncTestService service;
  TempDir temp;
  HistoryPlayer player(3, threeDevices(service, temp));
  for (int request = 1; request <= 6; ++request) {
    const std::vector<HistoryOp> ops = {
        op(0, K::create, 0, 1), op(0, K::create, 1, 2), op(0, K::sync), op(1, K::sync),
        op(1, K::editLine, 0, 0, 1), op(1, K::edit, 1, 3), op(1, K::sync),
        op(0, K::edit, 1, 0), op(0, K::writeDuring, 0, 2, request), op(1, K::sync)};
    const std::optional<std::string> failure = player.play(ops);
    EXPECT_FALSE(failure) << "written before request " << request << ": " << failure.value_or("");
  }
}

// A device signs in again by the account's recovery words (found_histories.h).
TEST(SyncRandomHistoryTest, ADeviceSigningInByTheRecoveryWordsSyncsOnWithWhatItWrote) {
  SyncTestService service;
  TempDir temp;
  HistoryPlayer player(3, threeDevices(service, temp));
  expectRecoveredDevicesSyncOn(player);
}

// A computer that never had the library joins mid-history by the recovery words
// (found_histories.h).
TEST(SyncRandomHistoryTest, ANewComputerJoiningByTheRecoveryWordsEndsWithEverything) {
  SyncTestService service;
  TempDir temp;
  HistoryPlayer player(3, threeDevices(service, temp));
  expectNewComputersJoinWithEverything(player);
}

// Another process rewrites a note between the run's commit of the version it pulled of that note
// and the run's next step, the pulled version rewriting the same line or another: the write is
// kept on every device, in the note or beside it.
TEST(SyncRandomHistoryTest, AWriteByAnotherProcessAmidARunsCommitsIsKept) {
  using K = HistoryOp::Kind;
  using steps::op;
  const std::vector<std::pair<const char*, HistoryOp>> pulled = {
      {"its last line", op(1, K::edit, 0, 3)}, {"another line", op(1, K::editLine, 0, 0, 1)}};
  SyncTestService service;
  TempDir temp;
  HistoryPlayer player(3, threeDevices(service, temp));
  for (const auto& [edited, edit] : pulled)
    for (int commit = 1; commit <= 2; ++commit) {
      const std::vector<HistoryOp> ops = {
          op(0, K::create, 0, 1), op(0, K::create, 1, 2), op(0, K::sync), op(1, K::sync),
          edit, op(1, K::edit, 1, 0), op(1, K::sync), op(0, K::writeInApply, 0, 2, commit),
          op(2, K::sync), op(1, K::sync)};
      const std::optional<std::string> failure = player.play(ops);
      EXPECT_FALSE(failure) << "pulled " << edited << ", written at commit " << commit << ": "
                            << failure.value_or("");
    }
}

// The comparison itself: each field it compares, changed on one device after all settled, is
// reported.
TEST(SyncRandomHistoryTest, TheComparisonReportsADifferenceInEachField) {
  using K = HistoryOp::Kind;
  using steps::op;
  // Notes with a nested tag, a pin within a tag, a global pin, a picture, and a locked note with
  // a picture, on every device; and one that all took, then deleted for good on the first.
  const std::vector<HistoryOp> ops = {
      op(0, K::starters),           op(1, K::starters),
      op(0, K::create, 0, 4),       op(0, K::create, 1, 0),        op(0, K::attach, 0),
      op(0, K::pinInTag, 0, 0, 0, true), op(0, K::pin, 1, 0, 0, true), op(0, K::create, 2, 1),
      op(0, K::lock, 2),            op(0, K::attach, 2),           op(0, K::create, 3, 0),
      op(0, K::sync),               op(1, K::sync),                op(2, K::sync),
      op(0, K::deleteForever, 3),   op(0, K::sync)};
  const auto sql = [](std::string text) {
    return [text](HistoryDevice& device) {
      device.db().write([&](Connection& c) { c.execute(text); });
    };
  };
  const std::string note0 = "(SELECT id FROM note WHERE title='Note 0')";
  const std::string note1 = "(SELECT id FROM note WHERE title='Note 1')";
  const std::string locked = "(SELECT id FROM note WHERE isLocked)";
  static constexpr const char* kPlantedCopy = "0f0e0d0c-0b0a-5908-8706-050403020100";
  struct Case {
    const char* field;
    std::function<void(HistoryDevice&)> plant;
    const char* reported;  // in the failure
  };
  const std::vector<Case> cases = {
      {"place", sql("UPDATE note SET location='archive' WHERE id=" + note1), "only in"},
      {"global pin", sql("UPDATE note SET isPinnedGlobal=0 WHERE id=" + note1), "note|"},
      {"text", sql("UPDATE note SET text=text||' planted' WHERE id=" + note1), "planted"},
      {"lock", sql("UPDATE note SET isLocked=1 WHERE id=" + note1), "note|"},
      {"tag", sql("UPDATE tag SET iconName='star' WHERE pathKey='t3' OR pathKey='t0'"), "tag|"},
      {"note tag", sql("UPDATE note_tag SET isDirect=1-isDirect WHERE noteId=" + note0),
       "note tag|"},
      {"pin within a tag", sql("DELETE FROM note_pin"), "note tag|"},
      {"picture row", sql("UPDATE attachment SET deletedAt='2026-01-01 00:00:00.000' WHERE noteId=" + note0),
       "attachment|"},
      {"picture file",
       [&](HistoryDevice& device) {
         const std::string noteId = device.db().read([&](Connection& c) {
           return *c.selectOne<std::string>("SELECT id FROM note WHERE title='Note 0'");
         });
         for (const auto& file : std::filesystem::directory_iterator(
                  device.paths().attachmentsURL() / noteId))
           std::ofstream(file.path(), std::ios::binary | std::ios::trunc) << "planted";
       },
       "attachment|"},
      {"locked picture row", sql("UPDATE attachment SET deletedAt='2026-01-01 00:00:00.000' WHERE noteId=" + locked),
       "locked picture row|"},
      {"envelope", sql("UPDATE crypto_envelope SET envelope=envelope||'x'"), "envelope|"},
  };
  SyncTestService service;
  TempDir temp;
  HistoryPlayer player(3, threeDevices(service, temp));
  ASSERT_FALSE(player.play(ops).has_value()) << "the history itself converges";
  for (const Case& c : cases) {
    player.plantBeforeComparing(
        [&](std::vector<std::unique_ptr<HistoryDevice>>& devices) { c.plant(*devices[1]); });
    const std::optional<std::string> failure = player.play(ops);
    ASSERT_TRUE(failure.has_value()) << c.field << " planted on one device went unseen";
    EXPECT_NE(failure->find(c.reported), std::string::npos) << c.field << ": " << *failure;
  }
  // What a person meant, undone alike on every device: agreement alone cannot see it.
  const auto removeFiles = [](HistoryDevice& device) {
    for (const auto& folder : std::filesystem::directory_iterator(device.paths().attachmentsURL()))
      for (const auto& file : std::filesystem::directory_iterator(folder.path()))
        std::filesystem::remove(file.path());
  };
  const std::vector<Case> everywhere = {
      {"picture file", removeFiles, "without its file"},
      {"picture row",
       sql("UPDATE attachment SET deletedAt='2026-01-01 00:00:00.000' WHERE noteId=" + note0),
       "without a live row"},
      {"untouched starter note",
       sql("UPDATE note SET text=text||' planted' WHERE id='" + GettingStartedNotes::noteIds()[0] + "'"),
       "rewritten nowhere"},
      {"lock", sql("UPDATE note SET isLocked=0, text='# Note 2 planted' WHERE isLocked"),
       "ends readable without the password"},
      {"conflict copy of the same text",
       [&](HistoryDevice& device) {
         const std::string copy = kPlantedCopy;
         sql("INSERT INTO note(id, text, title, titleKey, createdAt, modifiedAt) SELECT '" + copy +
             "', text, title, titleKey, createdAt, modifiedAt FROM note WHERE title='Note 1'")(
             device);
         sql("INSERT INTO sync_conflict SELECT '" + copy + "', id, 'planted', 1 FROM note WHERE "
             "title='Note 1' AND id<>'" + copy + "'")(device);
       },
       "holds its text"},
  };
  // The note deleted for good back in the trash of the device that deleted it, where the
  // comparison leaves a trashed note alone.
  player.plantBeforeComparing([&](std::vector<std::unique_ptr<HistoryDevice>>& devices) {
    devices[0]->db().write([](Connection& c) {
      c.executeScript(
        "CREATE TEMP TABLE planted AS SELECT * FROM note WHERE title='Note 1'; UPDATE planted SET "
        "id=(SELECT entityId FROM sync_shadow WHERE entityType='note' AND entityId NOT IN "
        "(SELECT id FROM note)), location='trash', trashedAt=modifiedAt, isPinnedGlobal=0; "
        "INSERT INTO note SELECT * FROM planted; DROP TABLE planted");
    });
  });
  const std::optional<std::string> back = player.play(ops);
  ASSERT_TRUE(back.has_value()) << "a note deleted for good coming back went unseen";
  EXPECT_NE(back->find("deleted for good by device 0"), std::string::npos) << *back;
  for (const Case& c : everywhere) {
    player.plantBeforeComparing([&](std::vector<std::unique_ptr<HistoryDevice>>& devices) {
      for (const auto& device : devices) c.plant(*device);
    });
    const std::optional<std::string> failure = player.play(ops);
    ASSERT_TRUE(failure.has_value()) << c.field << " undone on every device went unseen";
    EXPECT_NE(failure->find(c.reported), std::string::npos) << c.field << ": " << *failure;
  }
}

// A picture too large to go inline whose upload, or download on another device, breaks off
// amid its bytes (in the handshake, the request, the answer) is finished by a later run: every
// device ends with its file.
TEST(SyncRandomHistoryTest, APictureTransferCutAmidItsBytesIsFinishedByALaterRun) {
  SyncTestService service;
  TempDir temp;
  HistoryPlayer player(3, threeDevices(service, temp));
  expectCutPictureTransfersFinished(player);
}

}  // namespace
}  // namespace kivo::test
