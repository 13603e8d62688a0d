#pragma once

#include <any>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "clouddb/cloud_database_configuration.h"
#include "clouddb/cloud_gateway.h"
#include "clouddb/cloud_sync_store.h"
#include "cloudkeys/cloud_key_seed_store.h"
#include "foundation/app_identity.h"
#include "foundation/app_paths.h"
#include "foundation/clock.h"

namespace kivo {

// What the gateway factory needs to build the gateway of one library.
struct CloudSyncGatewayRequest {
  CloudSyncStore store;
  AppPaths paths;
};

// What the coordinator of one library is built with. The parts keep their gateway alive.
struct CloudSyncGatewayParts {
  using RemoteNotificationHandler = std::function<bool(const std::map<std::string, std::any>&)>;

  std::shared_ptr<CloudGateway> gateway;
  // Cancels whatever the gateway has in flight; any thread.
  std::function<void()> cancelOperations;
  // Absent when the gateway has no use for push notifications.
  RemoteNotificationHandler handleRemoteNotification;

  // The stand-by of a build without a cloud configuration.
  static CloudSyncGatewayParts inert();
};

// Stands in for the cloud where there is none: never reaches anything, fails as signed out, and
// its events end at once.
class UnavailableCloudGateway final : public CloudGateway {
 public:
  UnavailableCloudGateway() { events_.finish(); }
  CloudAccountState prepare() override;
  CloudAccountState accountState() noexcept override;
  void save(const std::vector<CloudSave>& saves) override;
  void fetchChanges(CloudChangeSink& sink) override;
  std::map<std::string, CloudRecord> fetchRecords(
      const std::vector<std::string>& recordNames,
      const std::optional<std::vector<std::string>>& desiredKeys) override;
  void deleteRecords(const std::vector<std::string>& recordNames) override;
  void deleteZones() override;
  void resetZones(const std::string& expectedUserHash) override;
  std::int64_t remainingRecordCount() override;
  CloudGatewayEventStream& events() override { return events_; }

 private:
  CloudGatewayEventStream events_;
};

// The keyring name of a library's cloud keys: "mac-" and the first 16 hex digits of the SHA-256
// of the root path with "." and ".." removed and no trailing "/"; links are not followed.
std::string cloudKeychainNamespace(const AppPaths& paths);

// The keyring store of one library's key seeds, which is also its keyring probe.
struct CloudKeyringParts {
  std::shared_ptr<CloudKeySeedStore> seeds;
  std::shared_ptr<CloudKeyringProbe> probe;
};

// The outside facilities the iCloud sync controller builds its coordinator from, composed once at
// launch. The closures may be called from any thread.
struct CloudSyncServices {
  static constexpr double defaultDrainTimeout = 10;
  static constexpr const char* pinFolderName = "CloudGatewayPins";
  // Turns the feature on for one launch over a cloud folder on this computer.
  static constexpr const char* cloudFolderKey = "KIVONOTES_LOCAL_CLOUD_DIR";
  static constexpr const char* localContainer = "iCloud.com.saltfernstudio.kivonotes.local";
  static constexpr const char* defaultCloudFolderName = "Kivo Notes Cloud";

  // Absent when iCloud sync is not offered in this launch.
  std::optional<CloudDatabaseConfiguration> configuration;
  std::function<CloudSyncGatewayParts(const CloudSyncGatewayRequest&)> gateway;
  std::function<CloudKeyringParts(const std::string& nameSpace)> keychain;
  Clock* clock = &SystemClock::shared();
  double drainTimeout = defaultDrainTimeout;

  bool available() const noexcept { return configuration.has_value(); }

  // The build's answer, or the cloud folder the environment names: the services over that
  // folder, or none (a folder that cannot be used is logged and leaves the feature off).
  static CloudSyncServices live(const ResourceBundle& bundle, const Environment& environment);
  // The folder iCloud sync goes through in this launch, created 0700 when missing; none when
  // the feature is off or the folder cannot be used.
  static std::optional<std::filesystem::path> cloudFolder(bool buildOffersSync,
                                                          const Environment& environment);
  // With a configuration and a folder: the gateway over that folder with the library's
  // persisted engine state and its pin folder. Never throws: failures fall back as they are
  // logged, and without a configuration the parts are the inert ones.
  static CloudSyncGatewayParts makeGateway(
      const std::optional<CloudDatabaseConfiguration>& configuration,
      const std::filesystem::path& folder, const CloudSyncGatewayRequest& request);
  static std::filesystem::path gatewayPinDirectory(const AppPaths& paths);
};

}  // namespace kivo
