/*
 * Finds the program's resources folder, reads the JSON information file in it, and derives from
 * that file which build is running, its identifiers and its feature switches. Questions about the
 * running process go through one cached copy of the file, so their answers stay fixed until
 * restart, while functions handed a ResourceBundle read the file again on each call. A value of
 * the wrong type counts as missing, which leads to production, the built-in team or an unavailable
 * feature. A missing resources folder ends the process instead.
 */
#include "foundation/app_identity.h"

#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include "foundation/container_identifier.h"
#include "foundation/durable_file.h"
#include "foundation/log.h"

namespace kivo {
namespace fs = std::filesystem;

namespace {

// The kernel's link names the running binary whatever the working directory or argv[0] say. An
// empty path means the link could not be read.
fs::path executableFolder() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : exe.parent_path();
}

// The first candidate that is a folder wins, and its contents are not checked, so the order
// matters. A binary in /usr/bin tries /usr/bin/resources, then /usr/share/kivonotes/resources, and
// then the compiled-in folders, if defined.
ResourceBundle findCoreResources() {
  std::vector<fs::path> candidates;
  if (fs::path exe = executableFolder(); !exe.empty()) {
    candidates.push_back(exe / "resources");
    // <prefix>/bin/kivonotes next to <prefix>/share/kivonotes/resources
    candidates.push_back(exe.parent_path() / "share" / "kivonotes" / "resources");
  }
#ifdef KIVO_BUILD_RESOURCES
  candidates.push_back(KIVO_BUILD_RESOURCES);
#endif
#ifdef KIVO_SOURCE_RESOURCES
  candidates.push_back(KIVO_SOURCE_RESOURCES);
#endif
  for (const auto& candidate : candidates) {
    std::error_code ec;
    // With the error code, a candidate that cannot be examined is passed over instead of throwing.
    if (fs::is_directory(candidate, ec)) return ResourceBundle{candidate};
  }
  Log("app").fault("unable to find bundle named KivoNotesCore_KivoNotesCore");
  std::abort();
}

// Read once on first use. The static also keeps alive the values that lookUp points into.
const std::optional<nlohmann::json>& mainInformation() {
  static const std::optional<nlohmann::json> information = ResourceBundle::main().information();
  return information;
}

// The pointer reaches into the dictionary and must not outlive it. A key holding JSON null gives a
// non-null pointer, so callers still test the type.
const nlohmann::json* lookUp(const std::optional<nlohmann::json>& dictionary,
                             std::string_view key) {
  if (!dictionary || !dictionary->is_object()) return nullptr;
  auto it = dictionary->find(key);
  return it == dictionary->end() ? nullptr : &*it;
}

// Exactly ten ASCII capitals or digits: "ABCDE12345" passes, "abcde12345" does not.
bool isAcceptableTeamIdentifier(std::string_view candidate) {
  if (candidate.size() != 10) return false;
  for (char c : candidate)
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

// Only the exact text "YES" or a JSON true switches on; "yes", "true" and the number 1 all read as
// off.
bool readsAsSwitchOn(const nlohmann::json* value) {
  if (value == nullptr) return false;
  if (value->is_string()) return value->get_ref<const std::string&>() == "YES";
  if (value->is_boolean()) return value->get<bool>();
  return false;
}

bool isContainerPiece(std::string_view piece) {
  if (piece.empty()) return false;
  for (char c : piece) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

// Needs the prefix and at least two non-empty pieces after it. "iCloud.com.example" gives "com"
// and "example" and passes; "iCloud.notes" has one piece and fails; "iCloud.com.example." fails on
// the empty piece after its last dot.
bool isValidContainerIdentifier(std::string_view text) {
  constexpr std::string_view kPrefix = "iCloud.";
  if (!text.starts_with(kPrefix)) return false;
  // CloudKit refuses longer container identifiers.
  if (text.size() > 255) return false;
  std::string_view rest = text.substr(kPrefix.size());
  std::size_t pieces = 0;
  for (;;) {
    // Without a further dot this is npos, so substr takes the whole remainder as the last piece.
    std::size_t dot = rest.find('.');
    if (!isContainerPiece(rest.substr(0, dot))) return false;
    ++pieces;
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  return pieces >= 2;
}

std::optional<nlohmann::json> ResourceBundle::information() const {
  std::optional<std::string> bytes;
  try {
    bytes = readFileIfExists(folder / kInformationFileName);
  } catch (const FileError& error) {
    // Only a failed read is logged; a missing or malformed file gives nullopt silently.
    Log("app").error(error.what());
    return std::nullopt;
  }
  if (!bytes) return std::nullopt;
  // With exceptions off, malformed text yields a discarded value, which is not an object and so
  // fails the next test.
  auto parsed = nlohmann::json::parse(*bytes, nullptr, /*allow_exceptions=*/false);
  if (!parsed.is_object()) return std::nullopt;
  return parsed;
}

const ResourceBundle& ResourceBundle::main() { return coreResourceBundle(); }

const ResourceBundle& coreResourceBundle() {
  static const ResourceBundle bundle = findCoreResources();
  return bundle;
}

std::optional<AppIdentity> AppIdentity::fromRawValue(std::string_view raw) {
  if (raw == "production") return AppIdentity(production);
  if (raw == "dev") return AppIdentity(dev);
  return std::nullopt;
}

std::string_view AppIdentity::rawValue() const {
  return value_ == dev ? std::string_view("dev") : std::string_view("production");
}

// Without a text identifier the build counts as production.
AppIdentity AppIdentity::current() {
  std::optional<std::string> identifier;
  if (const auto* value = lookUp(mainInformation(), bundleIdentifierInformationKey);
      value != nullptr && value->is_string())
    identifier = value->get<std::string>();
  return isDevelopmentBundleIdentifier(identifier) ? dev : production;
}

bool AppIdentity::isDevelopmentBundleIdentifier(const std::optional<std::string>& identifier) {
  if (!identifier) return false;
  std::string_view id = *identifier;
  if (id == kDevBundleIdentifier) return true;
  // The dot keeps longer words apart: a suffix of ".dev.share" is a development build,
  // ".developer" is not. The size test must come before the index.
  return id.starts_with(kDevBundleIdentifier) && id.size() > kDevBundleIdentifier.size() &&
         id[kDevBundleIdentifier.size()] == '.';
}

std::string AppIdentity::bundleIdentifier() const {
  return std::string(value_ == dev ? kDevBundleIdentifier : kProductionBundleIdentifier);
}

std::string AppIdentity::shareBundleIdentifier() const { return bundleIdentifier() + ".share"; }

// AppPaths::libraryURL appends this name to the base folder, so the two builds keep separate
// libraries. Changing a name would make the build look in a different folder.
std::string AppIdentity::libraryFolderName() const {
  return value_ == dev ? "Kivo Notes Dev" : "Kivo Notes";
}

std::string AppIdentity::appGroupIdentifier() const { return appGroupIdentifier(teamIdentifier()); }

// The suffix says "notes" where the bundle identifier says "kivonotes", so it cannot be built from
// bundleIdentifier().
std::string AppIdentity::appGroupIdentifier(std::string_view team) const {
  return std::string(team) +
         (value_ == dev ? ".com.saltfernstudio.notes.dev" : ".com.saltfernstudio.notes");
}

std::string AppIdentity::keychainAccessGroup() const {
  return keychainAccessGroup(teamIdentifier());
}

std::string AppIdentity::keychainAccessGroup(std::string_view team) const {
  return std::string(team) + "." + bundleIdentifier();
}

// The two lists share no scheme, so a link's scheme tells which build it belongs to.
std::vector<std::string> AppIdentity::urlSchemes() const {
  if (value_ == dev) return {"kivonotes-dev", "morvelin-dev"};
  return {"kivonotes", "morvelin"};
}

const std::string& AppIdentity::teamIdentifier() {
  static const std::string team = [] {
    // The entitlements are an object nested in the information file; without it the resolver gets
    // nullopt and goes on to the information key.
    const auto* entitlements = lookUp(mainInformation(), ResourceBundle::kEntitlementsKey);
    return resolveTeamIdentifier(
        entitlements ? std::optional<nlohmann::json>(*entitlements) : std::nullopt,
        mainInformation());
  }();
  return team;
}

std::string AppIdentity::resolveTeamIdentifier(const std::optional<nlohmann::json>& entitlements,
                                               const std::optional<nlohmann::json>& information) {
  if (const auto* value = lookUp(entitlements, applicationIdentifierEntitlement);
      value != nullptr && value->is_string()) {
    const auto& text = value->get_ref<const std::string&>();
    // The team is the part before the first dot: "ABCDE12345.com.example.app" gives "ABCDE12345".
    // Text without a dot, or with an unacceptable first part, falls through to the information
    // key.
    if (auto dot = text.find('.'); dot != std::string::npos) {
      std::string candidate = text.substr(0, dot);
      if (isAcceptableTeamIdentifier(candidate)) return candidate;
    }
  }
  if (const auto* value = lookUp(information, teamIdentifierInformationKey);
      value != nullptr && value->is_string()) {
    const auto& candidate = value->get_ref<const std::string&>();
    if (isAcceptableTeamIdentifier(candidate)) return candidate;
  }
  return std::string(kBuiltInTeamIdentifier);
}

// Reads the file on each call; to ask several questions, load the information once and use the
// other overloads.
bool ReleaseFeatures::syncSetupAvailable(const ResourceBundle& bundle) {
  return syncSetupAvailable(bundle.information());
}

bool ReleaseFeatures::syncSetupAvailable(const std::optional<nlohmann::json>& information) {
  return readsAsSwitchOn(lookUp(information, syncSetupAvailableKey));
}

std::optional<std::string> ReleaseFeatures::cloudKitContainer(const ResourceBundle& bundle) {
  return cloudKitContainer(bundle.information());
}

std::optional<std::string> ReleaseFeatures::cloudKitContainer(
    const std::optional<nlohmann::json>& information) {
  const auto* value = lookUp(information, cloudKitContainerKey);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  const auto& text = value->get_ref<const std::string&>();
  // A malformed identifier is reported as no container, which also turns iCloudSyncAvailable off.
  if (!isValidContainerIdentifier(text)) return std::nullopt;
  return text;
}

bool ReleaseFeatures::iCloudSyncAvailable(const ResourceBundle& bundle) {
  return iCloudSyncAvailable(bundle.information());
}

bool ReleaseFeatures::iCloudSyncAvailable(const std::optional<nlohmann::json>& information) {
  // The switch alone is not enough: "YES" without a valid container still means unavailable.
  if (!cloudKitContainer(information)) return false;
  return readsAsSwitchOn(lookUp(information, iCloudSyncAvailableKey));
}

namespace {

// The text is returned as it stands, so an empty string comes back as an empty string, not as
// nullopt.
std::optional<std::string> informationText(const std::optional<nlohmann::json>& information,
                                           std::string_view key) {
  const auto* value = lookUp(information, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

}  // namespace

std::optional<std::string> ReleaseFeatures::syncServiceURL(const ResourceBundle& bundle) {
  return syncServiceURL(bundle.information());
}

std::optional<std::string> ReleaseFeatures::syncServiceURL(
    const std::optional<nlohmann::json>& information) {
  return informationText(information, syncServiceURLKey);
}

std::optional<std::string> ReleaseFeatures::objectStorageHostSuffix(const ResourceBundle& bundle) {
  return objectStorageHostSuffix(bundle.information());
}

std::optional<std::string> ReleaseFeatures::objectStorageHostSuffix(
    const std::optional<nlohmann::json>& information) {
  return informationText(information, objectStorageHostSuffixKey);
}

}  // namespace kivo
