#include "cloudsyncui/cloud_sync_services.h"

#include <sys/stat.h>

#include <system_error>

#include "clouddb/cloud_database_gateway.h"
#include "clouddb/cloud_sync_state.h"
#include "cloudkeys/keyring_cloud_key_seed_store.h"
#include "crypto/digest.h"
#include "foundation/log.h"

namespace kivo {

namespace fs = std::filesystem;

namespace {

const Log& appLog() { return Log::of("app"); }

[[noreturn]] void signedOut() { throw CloudSyncError::of(CloudSyncError::Kind::unauthenticated); }

// The gateway with the store it writes through, which must outlive it.
struct HeldGateway {
  explicit HeldGateway(CloudSyncStore held) : store(std::move(held)) {}
  CloudSyncStore store;
  std::unique_ptr<LocalCloudGateway> gateway;
};

}  // namespace

// ---- the inert gateway

CloudAccountState UnavailableCloudGateway::prepare() { signedOut(); }
CloudAccountState UnavailableCloudGateway::accountState() noexcept {
  return CloudAccountState::of(CloudAccountState::Kind::couldNotDetermine);
}
void UnavailableCloudGateway::save(const std::vector<CloudSave>&) { signedOut(); }
void UnavailableCloudGateway::fetchChanges(CloudChangeSink&) { signedOut(); }
std::map<std::string, CloudRecord> UnavailableCloudGateway::fetchRecords(
    const std::vector<std::string>&, const std::optional<std::vector<std::string>>&) {
  signedOut();
}
void UnavailableCloudGateway::deleteRecords(const std::vector<std::string>&) { signedOut(); }
void UnavailableCloudGateway::deleteZones() { signedOut(); }
void UnavailableCloudGateway::resetZones(const std::string&) { signedOut(); }
std::int64_t UnavailableCloudGateway::remainingRecordCount() { signedOut(); }

CloudSyncGatewayParts CloudSyncGatewayParts::inert() {
  return {std::make_shared<UnavailableCloudGateway>(), [] {}, {}};
}

std::string cloudKeychainNamespace(const AppPaths& paths) {
  return "mac-" + sha256Hex(standardizedPath(paths.root).string()).substr(0, 16);
}

// ---- the live services

fs::path CloudSyncServices::gatewayPinDirectory(const AppPaths& paths) {
  return paths.root / pinFolderName;
}

std::optional<fs::path> CloudSyncServices::cloudFolder(bool buildOffersSync,
                                                       const Environment& environment) {
  fs::path folder;
  if (auto named = environment.find(cloudFolderKey);
      named != environment.end() && !named->second.empty()) {
    folder = named->second;
  } else if (buildOffersSync) {
    folder = AppPaths::applicationSupportURL(environment) / defaultCloudFolderName;
  } else {
    return std::nullopt;
  }
  const Log& log = appLog();
  if (!folder.is_absolute()) {
    log.fault("Shared-folder sync is off: the cloud folder is not an absolute path");
    return std::nullopt;
  }
  folder = standardizedPath(folder);
  std::error_code error;
  if (!fs::exists(folder, error)) {
    fs::create_directories(folder, error);
    if (!error && ::chmod(folder.c_str(), 0700) != 0)
      error = std::error_code(errno, std::generic_category());
  }
  if (error || !fs::is_directory(folder, error)) {
    log.fault("Shared-folder sync is off: the cloud folder cannot be used: " +
              (error ? error.message() : std::string("not a folder")));
    return std::nullopt;
  }
  return folder;
}

CloudSyncGatewayParts CloudSyncServices::makeGateway(
    const std::optional<CloudDatabaseConfiguration>& configuration, const fs::path& folder,
    const CloudSyncGatewayRequest& request) {
  if (!configuration) return CloudSyncGatewayParts::inert();
  CloudDatabaseGateway::Options options;
  options.zoneName = configuration->zoneName;
  try {
    options.persistedState = request.store.loadEngineState();
  } catch (const std::exception&) {
    // A fetch from the start costs time, not data.
  }
  options.pinDirectory = gatewayPinDirectory(request.paths);
  std::error_code ignored;
  fs::create_directories(options.pinDirectory, ignored);
  options.maxBatchItems = 100;
  auto held = std::make_shared<HeldGateway>(request.store);
  try {
    held->gateway = std::make_unique<LocalCloudGateway>(folder, held->store, std::move(options));
  } catch (const std::exception& error) {
    appLog().fault(std::string("the cloud folder could not be opened: ") + error.what());
    return CloudSyncGatewayParts::inert();
  }
  LocalCloudGateway* gateway = held->gateway.get();
  // Changes of other libraries arrive as the folder's own events, so no notification is taken.
  return {std::shared_ptr<CloudGateway>(held, gateway),
          [held, gateway] { gateway->cancelOperations(); },
          {}};
}

CloudSyncServices CloudSyncServices::live(const ResourceBundle& bundle,
                                          const Environment& environment) {
  CloudSyncServices services;
  const bool buildOffers = ReleaseFeatures::iCloudSyncAvailable(bundle);
  const std::optional<fs::path> folder = cloudFolder(buildOffers, environment);
  if (folder) {
    std::optional<CloudDatabaseConfiguration> configuration =
        CloudDatabaseConfiguration::fromBundle(bundle);
    if (!configuration) {
      const std::optional<std::string> container = ReleaseFeatures::cloudKitContainer(bundle);
      configuration = CloudDatabaseConfiguration{
          container && CloudDatabaseConfiguration::isValidContainerIdentifier(*container)
              ? *container
              : std::string(localContainer),
          std::string(CloudDatabaseConfiguration::defaultZoneName)};
    }
    services.configuration = std::move(configuration);
  }
  services.gateway = [configuration = services.configuration,
                      folder = folder.value_or(fs::path())](const CloudSyncGatewayRequest& request) {
    return makeGateway(configuration, folder, request);
  };
  services.keychain = [](const std::string& nameSpace) {
    auto store = std::make_shared<KeyringCloudKeySeedStore>(
        nameSpace, AppIdentity::current().keychainAccessGroup());
    return CloudKeyringParts{store, store};
  };
  return services;
}

}  // namespace kivo
