#include "cloudsyncui/cloud_sync_services.h"

#include <sys/stat.h>

#include <system_error>

#include "cloudkeys/keychain_cloud_key_seed_store.h"
#include "cloudkit/cloud_database_gateway.h"
#include "cloudkit/cloud_sync_state.h"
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

CloudAccountState UnavailableCloudKitGateway::prepare() { signedOut(); }
CloudAccountState UnavailableCloudKitGateway::accountState() noexcept {
  return CloudAccountState::of(CloudAccountState::Kind::couldNotDetermine);
}
void UnavailableCloudKitGateway::save(const std::vector<CloudSave>&) { signedOut(); }
void UnavailableCloudKitGateway::fetchChanges(CloudChangeSink&) { signedOut(); }
std::map<std::string, CloudRecord> UnavailableCloudKitGateway::fetchRecords(
    const std::vector<std::string>&, const std::optional<std::vector<std::string>>&) {
  signedOut();
}
void UnavailableCloudKitGateway::deleteRecords(const std::vector<std::string>&) { signedOut(); }
void UnavailableCloudKitGateway::deleteZones() { signedOut(); }
void UnavailableCloudKitGateway::resetZones(const std::string&) { signedOut(); }
std::int64_t UnavailableCloudKitGateway::remainingRecordCount() { signedOut(); }

CloudSyncGatewayParts CloudSyncGatewayParts::inert() {
  return {std::make_shared<UnavailableCloudKitGateway>(), [] {}, {}};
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
    const std::optional<CloudKitConfiguration>& configuration, const fs::path& folder,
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
  return {std::shared_ptr<CloudKitGateway>(held, gateway),
          [held, gateway] { gateway->cancelOperations(); },
          {}};
}

CloudSyncServices CloudSyncServices::live(const ResourceBundle& bundle,
                                          const Environment& environment) {
  CloudSyncServices services;
  const bool buildOffers = ReleaseFeatures::iCloudSyncAvailable(bundle);
  const std::optional<fs::path> folder = cloudFolder(buildOffers, environment);
  if (folder) {
    std::optional<CloudKitConfiguration> configuration = CloudKitConfiguration::fromBundle(bundle);
    if (!configuration) {
      const std::optional<std::string> container = ReleaseFeatures::cloudKitContainer(bundle);
      configuration = CloudKitConfiguration{
          container && CloudKitConfiguration::isValidContainerIdentifier(*container)
              ? *container
              : std::string(localContainer),
          std::string(CloudKitConfiguration::defaultZoneName)};
    }
    services.configuration = std::move(configuration);
  }
  services.gateway = [configuration = services.configuration,
                      folder = folder.value_or(fs::path())](const CloudSyncGatewayRequest& request) {
    return makeGateway(configuration, folder, request);
  };
  services.keychain = [](const std::string& nameSpace) {
    auto store = std::make_shared<KeychainCloudKeySeedStore>(
        nameSpace, AppIdentity::current().keychainAccessGroup());
    return CloudKeychainParts{store, store};
  };
  return services;
}

}  // namespace kivo
