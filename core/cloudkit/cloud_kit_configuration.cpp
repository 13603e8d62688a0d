#include "cloudkit/cloud_kit_configuration.h"

namespace kivo {

std::optional<CloudKitConfiguration> CloudKitConfiguration::fromInfo(
    const std::optional<nlohmann::json>& information) {
  if (!ReleaseFeatures::iCloudSyncAvailable(information)) return std::nullopt;
  auto container = ReleaseFeatures::cloudKitContainer(information);
  if (!container) return std::nullopt;
  return CloudKitConfiguration{*container, std::string(defaultZoneName)};
}

std::optional<CloudKitConfiguration> CloudKitConfiguration::fromBundle(
    const ResourceBundle& bundle) {
  return fromInfo(bundle.information());
}

}  // namespace kivo
