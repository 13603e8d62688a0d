#include "foundation/user_defaults.h"

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "foundation/app_identity.h"
#include "foundation/durable_file.h"
#include "foundation/log.h"

namespace kivo {

namespace {

const Log& preferencesLog() { return Log::of("preferences"); }

// Preferences are the user's own: nobody else reads them.
constexpr mode_t kFileMode = 0600;
constexpr std::size_t kMaxFileBytes = 4 * 1024 * 1024;

}  // namespace

std::optional<nlohmann::json> UserDefaults::decode(std::string_view bytes) {
  nlohmann::json values = nlohmann::json::parse(bytes, nullptr, /*allow_exceptions=*/false);
  if (!values.is_object()) return std::nullopt;
  return values;
}

UserDefaults::UserDefaults(std::filesystem::path folder, std::string domain)
    : folder_(std::move(folder)), domain_(std::move(domain)) {
  const std::filesystem::path file = fileURL();
  std::optional<std::string> bytes;
  std::string reason;
  try {
    bytes = readFileIfExists(file, kMaxFileBytes);
    if (!bytes) return;
    if (auto decoded = decode(*bytes)) {
      values_ = std::move(*decoded);
      return;
    }
    reason = "not a JSON object";
  } catch (const std::exception& error) {
    reason = error.what();
  }
  readable_ = false;
  const std::filesystem::path aside = file.string() + ".unreadable";
  std::error_code error;
  std::filesystem::rename(file, aside, error);
  preferencesLog().error("preferences " + file.string() + " are unreadable (" + reason +
                         "); using the defaults" +
                         (error ? std::string(", and they could not be moved aside: ") +
                                      error.message()
                                : ", kept as " + aside.filename().string()));
}

std::filesystem::path UserDefaults::preferencesFolder(const Environment& environment) {
  auto found = environment.find("XDG_CONFIG_HOME");
  if (found != environment.end() && !found->second.empty() && found->second[0] == '/') {
    return std::filesystem::path(found->second).lexically_normal() / "kivonotes";
  }
  return AppPaths::homeDirectory(environment) / ".config" / "kivonotes";
}

UserDefaults UserDefaults::standard() {
  return UserDefaults(preferencesFolder(processEnvironment()),
                      AppIdentity::current().bundleIdentifier());
}

std::filesystem::path UserDefaults::fileURL() const { return folder_ / (domain_ + ".json"); }

std::optional<nlohmann::json> UserDefaults::object(std::string_view key) const {
  auto found = values_.find(key);
  if (found == values_.end()) return std::nullopt;
  return *found;
}

std::optional<bool> UserDefaults::boolean(std::string_view key) const {
  auto found = values_.find(key);
  if (found == values_.end() || !found->is_boolean()) return std::nullopt;
  return found->get<bool>();
}

std::optional<std::string> UserDefaults::string(std::string_view key) const {
  auto found = values_.find(key);
  if (found == values_.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

std::vector<std::string> UserDefaults::keys() const {
  std::vector<std::string> keys;
  for (auto it = values_.begin(); it != values_.end(); ++it) keys.push_back(it.key());
  return keys;
}

void UserDefaults::set(std::string_view key, nlohmann::json value) {
  nlohmann::json next = values_;
  next[std::string(key)] = std::move(value);
  save(next);
  values_ = std::move(next);
}

void UserDefaults::remove(std::string_view key) {
  if (!values_.contains(key)) return;
  nlohmann::json next = values_;
  next.erase(std::string(key));
  save(next);
  values_ = std::move(next);
}

void UserDefaults::save(const nlohmann::json& values) const {
  std::error_code error;
  std::filesystem::create_directories(folder_, error);
  if (error) throw FileError("create folder", folder_, error.value());
  writeFileDurably(fileURL(), values.dump(2) + "\n", kFileMode);
}

}  // namespace kivo
