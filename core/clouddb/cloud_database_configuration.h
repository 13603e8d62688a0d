#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/app_identity.h"
#include "foundation/container_identifier.h"

namespace kivo {

// The CloudKit container and record zone of iCloud sync, as this build's information file names
// them. A build without a valid container, or with iCloud sync switched off, has none.
struct CloudDatabaseConfiguration {
  static constexpr std::string_view infoKey = ReleaseFeatures::cloudKitContainerKey;
  static constexpr std::string_view defaultZoneName = "KivoNotes";

  std::string containerIdentifier;
  std::string zoneName;

  // The zone beside the record zone that holds the blob parts.
  std::string blobZoneName() const { return zoneName + "Blobs"; }

  static bool isValidContainerIdentifier(std::string_view text) {
    return kivo::isValidContainerIdentifier(text);
  }
  // Through the release switches, so that the keys are read in one place.
  static std::optional<CloudDatabaseConfiguration> fromInfo(
      const std::optional<nlohmann::json>& information);
  static std::optional<CloudDatabaseConfiguration> fromBundle(const ResourceBundle& bundle);

  bool operator==(const CloudDatabaseConfiguration&) const = default;
};

}  // namespace kivo
