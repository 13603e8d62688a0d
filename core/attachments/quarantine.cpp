#include "attachments/quarantine.h"

#include <sys/xattr.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "foundation/log.h"
#include "foundation/timestamp.h"

namespace kivo {
namespace {

const std::string& attributeName() {
  static const std::string name(kQuarantineAttribute);
  return name;
}

}  // namespace

std::optional<QuarantineProperties> readQuarantine(const std::filesystem::path& path) noexcept {
  try {
    std::string value;
    for (int attempt = 0; attempt < 4; ++attempt) {
      ssize_t size = ::getxattr(path.c_str(), attributeName().c_str(), nullptr, 0);
      if (size < 0) return std::nullopt;
      value.resize(static_cast<std::size_t>(size));
      ssize_t read = ::getxattr(path.c_str(), attributeName().c_str(), value.data(), value.size());
      if (read >= 0) {
        value.resize(static_cast<std::size_t>(read));
        auto properties = QuarantineProperties::parse(value, nullptr, false);
        if (properties.is_discarded() || !properties.is_object()) return std::nullopt;
        return properties;
      }
      // The attribute grew between the two calls: ask for its size again.
      if (errno != ERANGE) return std::nullopt;
    }
  } catch (...) {
  }
  return std::nullopt;
}

QuarantineProperties newQuarantine(const Clock& clock) {
  QuarantineProperties properties = QuarantineProperties::object();
  properties[std::string(kLSQuarantineAgentNameKey)] = "Kivo Notes";
  properties[std::string(kLSQuarantineAgentBundleIdentifierKey)] = "com.saltfernstudio.morvelin";
  properties[std::string(kLSQuarantineTypeKey)] = std::string(kLSQuarantineTypeOtherDownload);
  properties[std::string(kLSQuarantineTimeStampKey)] = formatTimestamp(clock.now());
  return properties;
}

void applyQuarantine(const QuarantineProperties& properties,
                     const std::filesystem::path& path) noexcept {
  try {
    std::string value = properties.dump();
    if (::setxattr(path.c_str(), attributeName().c_str(), value.data(), value.size(), 0) == 0)
      return;
    Log::of("store").error("attachment quarantine not set: " + path.string() + ": " +
                           std::strerror(errno));
  } catch (const std::exception& e) {
    Log::of("store").error(std::string("attachment quarantine not set: ") + e.what());
  }
}

QuarantineProperties inheritQuarantine(const std::optional<std::filesystem::path>& source,
                                       const Clock& clock) {
  if (source) {
    if (auto properties = readQuarantine(*source); properties && !properties->empty())
      return *properties;
  }
  return newQuarantine(clock);
}

void ensureQuarantine(const std::filesystem::path& path, const Clock& clock) noexcept {
  if (readQuarantine(path)) return;
  try {
    applyQuarantine(newQuarantine(clock), path);
  } catch (const std::exception& e) {
    Log::of("store").error(std::string("attachment quarantine not set: ") + e.what());
  }
}

}  // namespace kivo
