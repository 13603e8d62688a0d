#include "clouddb/cloud_database_configuration.h"

namespace kivo {

std::optional<CloudDatabaseConfiguration> CloudDatabaseConfiguration::fromInfo(
    const std::optional<nlohmann::json>& information) {
  if (!ReleaseFeatures::iCloudSyncAvailable(information)) return std::nullopt;
  auto container = ReleaseFeatures::cloudKitContainer(information);
  if (!container) return std::nullopt;
  return CloudDatabaseConfiguration{*container, std::string(defaultZoneName)};
}

std::optional<CloudDatabaseConfiguration> CloudDatabaseConfiguration::fromBundle(
    const ResourceBundle& bundle) {
  return fromInfo(bundle.information());
}

}  // namespace kivo
