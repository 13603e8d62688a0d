#pragma once

#include <array>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kivo {

// A resources folder with its information file ("Info.json": information keys and, under
// "KIVONOTES_Entitlements", the entitlements the build was signed with).
struct ResourceBundle {
  std::filesystem::path folder;

  bool operator==(const ResourceBundle&) const = default;

  static constexpr std::string_view kInformationFileName = "Info.json";
  static constexpr std::string_view kEntitlementsKey = "KIVONOTES_Entitlements";

  // The decoded information file; nullopt when it is missing or not a JSON object.
  std::optional<nlohmann::json> information() const;
  // The application's own resources, found once per process (see coreResourceBundle).
  static const ResourceBundle& main();
};

// The resources folder of the running program: beside the executable, under the install prefix,
// or (for tests and uninstalled tools) the build and source trees. Resolved once; a missing
// folder is a packaging fault and stops the process.
const ResourceBundle& coreResourceBundle();

// Which of the two side-by-side builds is running. Used like an enumeration:
// AppIdentity::production, AppIdentity::current().libraryFolderName().
class AppIdentity {
 public:
  enum Value { production, dev };

  constexpr AppIdentity(Value value) : value_(value) {}  // NOLINT: implicit on purpose
  constexpr Value value() const { return value_; }
  bool operator==(const AppIdentity&) const = default;

  static constexpr std::array<Value, 2> allCases{production, dev};
  static std::optional<AppIdentity> fromRawValue(std::string_view raw);
  std::string_view rawValue() const;

  static constexpr std::string_view kProductionBundleIdentifier = "com.saltfernstudio.kivonotes";
  static constexpr std::string_view kDevBundleIdentifier = "com.saltfernstudio.kivonotes.dev";
  static constexpr std::string_view syncKeychainService = "com.saltfernstudio.kivonotes.sync";
  static constexpr std::string_view noteVaultKeychainService =
      "com.saltfernstudio.kivonotes.note-vault";
  static constexpr std::string_view teamIdentifierInformationKey = "KIVONOTES_TeamID";
  static constexpr std::string_view applicationIdentifierEntitlement =
      "com.apple.application-identifier";
  static constexpr std::string_view bundleIdentifierInformationKey = "KIVONOTES_BundleIdentifier";

  // The identity of this build, from the bundle identifier in the information file.
  static AppIdentity current();
  static bool isDevelopmentBundleIdentifier(const std::optional<std::string>& bundleIdentifier);

  std::string bundleIdentifier() const;
  std::string shareBundleIdentifier() const;
  std::string libraryFolderName() const;
  std::string appGroupIdentifier() const;
  std::string appGroupIdentifier(std::string_view teamIdentifier) const;
  std::string keychainAccessGroup() const;
  std::string keychainAccessGroup(std::string_view teamIdentifier) const;
  std::vector<std::string> urlSchemes() const;

  // The developer team identifier of this process, resolved once.
  static const std::string& teamIdentifier();
  // The resolution itself: entitlement, then information key, then the built-in identifier.
  static std::string resolveTeamIdentifier(const std::optional<nlohmann::json>& entitlements,
                                           const std::optional<nlohmann::json>& information);
  static constexpr std::string_view kBuiltInTeamIdentifier = "KV7N2S4F9Q";

 private:
  Value value_;
};

// Build switches carried in the information keys.
struct ReleaseFeatures {
  static constexpr std::string_view syncSetupAvailableKey = "KIVONOTES_SyncSetupAvailable";
  static constexpr std::string_view cloudKitContainerKey = "KIVONOTES_CloudKitContainer";
  static constexpr std::string_view iCloudSyncAvailableKey = "KIVONOTES_ICloudSyncAvailable";

  static bool syncSetupAvailable(const ResourceBundle& bundle);
  static bool syncSetupAvailable(const std::optional<nlohmann::json>& information);
  static std::optional<std::string> cloudKitContainer(const ResourceBundle& bundle);
  static std::optional<std::string> cloudKitContainer(
      const std::optional<nlohmann::json>& information);
  static bool iCloudSyncAvailable(const ResourceBundle& bundle);
  static bool iCloudSyncAvailable(const std::optional<nlohmann::json>& information);

  // The sync service this build talks to; none when the key is missing or not text.
  static constexpr std::string_view syncServiceURLKey = "KIVONOTES_SyncServiceURL";
  static constexpr std::string_view objectStorageHostSuffixKey =
      "KIVONOTES_ObjectStorageHostSuffix";
  static std::optional<std::string> syncServiceURL(const ResourceBundle& bundle);
  static std::optional<std::string> syncServiceURL(
      const std::optional<nlohmann::json>& information);
  static std::optional<std::string> objectStorageHostSuffix(const ResourceBundle& bundle);
  static std::optional<std::string> objectStorageHostSuffix(
      const std::optional<nlohmann::json>& information);
};

}  // namespace kivo

template <>
struct std::hash<kivo::AppIdentity> {
  std::size_t operator()(const kivo::AppIdentity& identity) const noexcept {
    return std::hash<int>()(static_cast<int>(identity.value()));
  }
};
