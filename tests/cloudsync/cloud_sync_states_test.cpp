#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "clouddb/cloud_error_policy.h"
#include "cloudkeys/cloud_key_error.h"
#include "cloudsync/cloud_sync_fixture.h"
#include "db/vault_intake_locked_notes_mismatch.h"

namespace kivo {
namespace {

using Kind = CloudSyncState::Kind;

class CloudSyncStatesTest : public test::CoordinatorTest {
 protected:
  std::int64_t generation() { return CloudSyncStore(db_).readGeneration(); }

  void quarantine(const std::string& name, const std::string& reason, bool ignored) {
    db_.write([&](Connection& c) {
      CloudSyncStore::upsertQuarantine(c, {name, reason, 1, "{}"}, {}, clock_.now());
    });
    if (ignored) exec("UPDATE ck_quarantine SET ignoredByUser=1 WHERE recordName=?", name);
  }

  template <class E>
  std::optional<CloudSyncState> translate(const E& error) {
    return coordinator().stateForError(std::make_exception_ptr(error));
  }
};

TEST_F(CloudSyncStatesTest, TheAccountCheckFencesOnlyABoundLibraryThatLostItsAccount) {
  struct Case {
    const char* name;
    LocalCloudAccountStatus status;
    const char* storedHash;  // "user" for the signed-in user's hash
    bool alreadyGated;
    std::optional<CloudSyncState> expected;
    bool gatedAfter;
    std::int64_t generationsAdded;
  };
  const std::optional<CloudSyncState> none;
  const Case cases[] = {
      {"signed out, never bound", LocalCloudAccountStatus::noAccount, nullptr, false,
       of(Kind::signedOutOfICloud), false, 0},
      {"signed out, bound", LocalCloudAccountStatus::noAccount, "user", false,
       of(Kind::signedOutOfICloud), true, 1},
      {"signed out, bound, fence closed already", LocalCloudAccountStatus::noAccount, "user", true,
       of(Kind::signedOutOfICloud), true, 0},
      {"restricted, bound", LocalCloudAccountStatus::restricted, "user", false,
       of(Kind::restricted), true, 1},
      {"restricted, never bound", LocalCloudAccountStatus::restricted, nullptr, false,
       of(Kind::restricted), false, 0},
      {"temporarily unavailable", LocalCloudAccountStatus::temporarilyUnavailable, "user", false,
       of(Kind::waitingForICloud), false, 0},
      {"another user", LocalCloudAccountStatus::available, "other-hash", false,
       CloudSyncState::accountChanged("other-hash"), true, 1},
      {"the same user", LocalCloudAccountStatus::available, "user", false, none, false, 0},
      // Lifting the gate starts a new generation, so that nothing prepared while closed lands.
      {"the same user lifts a closed fence", LocalCloudAccountStatus::available, "user", true, none,
       false, 1},
      {"first bind, preparing not allowed", LocalCloudAccountStatus::available, nullptr, false,
       none, false, 0},
  };
  const std::string user = userHash();
  // The zones exist, so that a confirmation does not start a generation by creating them.
  gateway_->prepare();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    coordinator_.reset();
    cloud_.setAccount({LocalCloudAccountStatus::available, "_user"});
    exec("UPDATE ck_state SET fenced=0, cloudUserHash=? WHERE id=1",
         c.storedHash == nullptr ? std::optional<std::string>()
                                 : std::optional<std::string>(
                                       std::string(c.storedHash) == "user" ? user : c.storedHash));
    if (c.alreadyGated) coordinator().fence().advanceGeneration();
    cloud_.setAccount({c.status, "_user"});
    const std::int64_t before = generation();
    const std::int64_t zonesMade = cloud_.callCount(InMemoryCloudDatabase::Operation::createZones);

    EXPECT_EQ(coordinator().checkAccount(false), c.expected);
    EXPECT_EQ(coordinator().fence().gated(), c.gatedAfter);
    EXPECT_EQ(generation() - before, c.generationsAdded);
    // Only a confirmed user gets the gateway prepared.
    if (c.storedHash == nullptr) {
      EXPECT_EQ(cloud_.callCount(InMemoryCloudDatabase::Operation::createZones), zonesMade);
    }
  }
}

TEST_F(CloudSyncStatesTest, AFirstBindPreparesTheGatewayOnlyWhenAllowed) {
  EXPECT_EQ(coordinator().checkAccount(true), std::nullopt);
  EXPECT_GT(cloud_.callCount(InMemoryCloudDatabase::Operation::createZones), 0);
}

TEST_F(CloudSyncStatesTest, TheRestingStateNamesTheFirstThingLeftUndone) {
  EXPECT_EQ(coordinator().restingState(), CloudSyncState::upToDate(clock_.now()));

  // Rows the person set aside do not count.
  quarantine("e.note.a", "payload:invalid", true);
  quarantine("e.note.b", "version:2", true);
  EXPECT_EQ(coordinator().restingState().kind(), Kind::upToDate);

  quarantine("e.note.c", "payload:invalid", false);
  quarantine("e.note.d", "payload:authentication", false);
  EXPECT_EQ(coordinator().restingState(), CloudSyncState::itemsUnreadable(2));
  quarantine("e.note.e", "version:3", false);
  EXPECT_EQ(coordinator().restingState(), of(Kind::needsAppUpdate));

  exec("DELETE FROM ck_quarantine");
  quarantine("e.note.f", "payload:unsupported", false);
  EXPECT_EQ(coordinator().restingState(), of(Kind::needsAppUpdate));

  // Two locked notes that the notes key does not open, and nothing else pending.
  exec("DELETE FROM ck_quarantine");
  coordinator().setUnopenableLockedNotes(2);
  EXPECT_EQ(coordinator().restingState(), CloudSyncState::failed("vaultPartial:2"));

  exec("INSERT INTO ck_missing VALUES('note','m1',1,'inc','2026-01-01 00:00:00.000','gone')");
  EXPECT_EQ(coordinator().restingState(), CloudSyncState::itemsMissingInCloud(1));

  // A removed zone comes before everything else.
  exec("UPDATE ck_state SET zoneState='removed', zoneRemovedReason='purged' WHERE id=1");
  EXPECT_EQ(coordinator().restingState(), CloudSyncState::zoneRemoved(ZoneRemoval::purged));
}

TEST_F(CloudSyncStatesTest, ErrorsBecomeTheStateAPersonShouldSeeAndUnknownOnesAreRethrown) {
  EXPECT_EQ(translate(CloudKeyHold(of(Kind::needsRecoveryKey))), of(Kind::needsRecoveryKey));
  EXPECT_EQ(translate(VaultIntakeLockedNotesMismatch(3)),
            CloudSyncState::failed("vaultMismatch:3"));
  EXPECT_EQ(translate(Cancelled()), of(Kind::paused));
  EXPECT_EQ(translate(CloudSyncStoreError::staleAccountGeneration(2, 1)), of(Kind::paused));
  EXPECT_EQ(translate(CloudSyncStoreError::accountFenced()), of(Kind::paused));
  EXPECT_EQ(translate(CloudKeySeedStoreError::unavailable({})), of(Kind::keychainUnavailable));
  EXPECT_EQ(translate(CloudKeyError::keychainUnavailable({})), of(Kind::keychainUnavailable));
  EXPECT_EQ(translate(CloudKeyError(CloudKeyError::Kind::creationIncomplete)),
            CloudSyncState::failed("keys"));

  EXPECT_EQ(translate(CloudSyncError::of(CloudSyncError::Kind::quotaExceeded)),
            of(Kind::quotaFull));
  EXPECT_EQ(coordinator().retry(),
            CloudErrorDecision::Retry::onForegroundOrEvery(CloudErrorPolicy::quotaRetryInterval));
  EXPECT_EQ(translate(CloudSyncError::of(CloudSyncError::Kind::offline)).value().kind(),
            Kind::offline);
  EXPECT_EQ(coordinator().retry().kind, CloudErrorDecision::Retry::Kind::after);

  EXPECT_THROW(translate(CloudKeyError(CloudKeyError::Kind::invalidRecoveryKey)), CloudKeyError);
  EXPECT_THROW(translate(CloudSyncStoreError::accountConflict()), CloudSyncStoreError);
  EXPECT_THROW(translate(std::runtime_error("disk")), std::runtime_error);
}

TEST_F(CloudSyncStatesTest, AnInjectedCrashTearsTheCoordinatorDownAndIsRethrown) {
  coordinator().acquireOwnerLock();
  EXPECT_THROW(translate(CrashInjected("cycle.afterFetch")), CrashInjected);
  // The lock went with the tear-down: another holder may take it.
  EXPECT_NO_THROW(CloudSyncOwnerLock::acquire(paths_.root));
}

}  // namespace
}  // namespace kivo
