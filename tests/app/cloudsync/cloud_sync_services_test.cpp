#include "cloudsyncui/cloud_sync_services.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "app/app_test_support.h"
#include "clouddb/cloud_coordinator_error.h"
#include "clouddb/cloud_sync_state.h"
#include "cloudsyncui/app_cloud_sync_library.h"
#include "foundation/log.h"

namespace kivo {
namespace {

TEST(CloudKeychainNamespaceTest, OneLibraryFolderGivesOneNameHoweverItIsSpelled) {
  const std::string plain = cloudKeychainNamespace(AppPaths{"/srv/lib"});
  EXPECT_TRUE(std::regex_match(plain, std::regex("mac-[0-9a-f]{16}"))) << plain;
  for (const char* spelling : {"/srv/./lib/", "/srv/lib/", "/srv/other/../lib"})
    EXPECT_EQ(cloudKeychainNamespace(AppPaths{spelling}), plain) << spelling;
  EXPECT_NE(cloudKeychainNamespace(AppPaths{"/srv/Lib"}), plain) << "letter case counts";
  EXPECT_NE(cloudKeychainNamespace(AppPaths{"/srv/lib2"}), plain);
}

TEST(UnavailableCloudGatewayTest, EverythingButTheAccountFailsAsSignedOutAndEventsEnd) {
  CloudSyncGatewayParts parts = CloudSyncGatewayParts::inert();
  EXPECT_FALSE(parts.handleRemoteNotification) << "nothing takes a remote notification";
  parts.cancelOperations();
  parts.cancelOperations();
  CloudGateway& gateway = *parts.gateway;
  struct FakeSink final : CloudChangeSink {
    void receive(const std::vector<CloudRecord>&, const std::vector<std::string>&) override {}
    void saveState(const std::string&) override {}
    void beginFullRefetch() override {}
    void finishFullRefetch() override {}
  } sink;
  const std::vector<std::pair<const char*, std::function<void()>>> calls = {
      {"prepare", [&] { gateway.prepare(); }},
      {"save", [&] { gateway.save({}); }},
      {"fetchChanges", [&] { gateway.fetchChanges(sink); }},
      {"fetchRecords", [&] { gateway.fetchRecords({"a"}, std::nullopt); }},
      {"deleteRecords", [&] { gateway.deleteRecords({"a"}); }},
      {"deleteZones", [&] { gateway.deleteZones(); }},
      {"resetZones", [&] { gateway.resetZones("user"); }},
  };
  for (int round = 0; round < 2; ++round) {
    for (const auto& [name, call] : calls) {
      SCOPED_TRACE(name);
      try {
        call();
        ADD_FAILURE() << "no error";
      } catch (const CloudSyncError& error) {
        EXPECT_EQ(error, CloudSyncError::of(CloudSyncError::Kind::unauthenticated));
      }
    }
    EXPECT_EQ(gateway.accountState(),
              CloudAccountState::of(CloudAccountState::Kind::couldNotDetermine));
    EXPECT_EQ(gateway.events().next(), std::nullopt) << "the events end at once";
  }
}

TEST(CloudSyncServicesTest, TheCloudFolderIsTheNamedOneOrTheBuildsAndAnUnusableOneIsOff) {
  test::TempDir temp;
  const std::filesystem::path named = temp.path() / "cloud" / "folder";
  const Environment home{{"HOME", temp.path().string()},
                         {"XDG_DATA_HOME", (temp.path() / "data").string()}};
  EXPECT_EQ(CloudSyncServices::cloudFolder(false, home), std::nullopt)
      << "off in a build without iCloud sync";
  Environment withFolder = home;
  withFolder[CloudSyncServices::cloudFolderKey] = named.string() + "/./";
  EXPECT_EQ(CloudSyncServices::cloudFolder(false, withFolder), named);
  struct stat info {};
  ASSERT_EQ(::stat(named.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_EQ(CloudSyncServices::cloudFolder(true, home),
            temp.path() / "data" / "Kivo Notes Cloud");

  ScopedLogCapture log;
  Environment relative = home;
  relative[CloudSyncServices::cloudFolderKey] = "relative/cloud";
  EXPECT_EQ(CloudSyncServices::cloudFolder(true, relative), std::nullopt);
  { std::ofstream(temp.path() / "a file") << "x"; }
  Environment notAFolder = home;
  notAFolder[CloudSyncServices::cloudFolderKey] = (temp.path() / "a file").string();
  EXPECT_EQ(CloudSyncServices::cloudFolder(true, notAFolder), std::nullopt);
  EXPECT_EQ(log.count(LogLevel::fault, "Shared-folder sync is off"), 2u);
}

TEST(AppCloudSyncLibraryTest, TheVerifiedBackupIsTheOneListedAtTheSamePlace) {
  const std::vector<LocalLibraryBackup> listed = {
      {"newest", {}, "/lib/Backups/b.morvelin-backup"},
      {"made", {}, "/lib/Backups/a.morvelin-backup"},
  };
  EXPECT_EQ(AppCloudSyncLibrary::verifiedBackupId(listed, "/lib/./Backups//a.morvelin-backup"),
            "made");
  for (const std::vector<LocalLibraryBackup>& list : {listed, std::vector<LocalLibraryBackup>{}}) {
    try {
      AppCloudSyncLibrary::verifiedBackupId(list, "/lib/Backups/c.morvelin-backup");
      ADD_FAILURE() << "another backup taken for the new one";
    } catch (const CloudCoordinatorError& error) {
      EXPECT_EQ(error.kind(), CloudCoordinatorError::Kind::backupNotVerified);
    }
  }
}

TEST(AppCloudSyncLibraryTest, JournalRecoveryLetsSyncGoOnOnlyWhenNothingWaits) {
  using KeyState = JournalRecoveryCoordinator::KeyState;
  struct Case {
    std::optional<KeyState> keyState;
    bool uncommitted;
    CloudJournalRecoveryState expected;
  };
  for (const Case& c : std::vector<Case>{
           {std::nullopt, false, CloudJournalRecoveryState::ready},
           {std::nullopt, true, CloudJournalRecoveryState::blocked},
           {KeyState::waitingForSyncKey, false, CloudJournalRecoveryState::waitingForKey},
           {KeyState::waitingForSyncKey, true, CloudJournalRecoveryState::waitingForKey},
           {KeyState::unlockRequired, false, CloudJournalRecoveryState::blocked},
       }) {
    EXPECT_EQ(AppCloudSyncLibrary::recoveryStateOf(c.keyState, c.uncommitted), c.expected);
  }
}

}  // namespace
}  // namespace kivo
