#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "foundation/clock.h"

namespace kivo {

// The mark that says a file came from outside: a JSON object of the properties below (or
// whatever another writer stored), kept in one `user.` extended attribute of the file.
using QuarantineProperties = nlohmann::ordered_json;

inline constexpr std::string_view kQuarantineAttribute = "user.kivonotes.quarantine";
inline constexpr std::string_view kLSQuarantineAgentNameKey = "LSQuarantineAgentName";
inline constexpr std::string_view kLSQuarantineAgentBundleIdentifierKey =
    "LSQuarantineAgentBundleIdentifier";
inline constexpr std::string_view kLSQuarantineTypeKey = "LSQuarantineType";
inline constexpr std::string_view kLSQuarantineTimeStampKey = "LSQuarantineTimeStamp";
inline constexpr std::string_view kLSQuarantineTypeOtherDownload = "LSQuarantineTypeOtherDownload";

// The file's mark; nullopt when it has none or it cannot be read.
std::optional<QuarantineProperties> readQuarantine(const std::filesystem::path& path) noexcept;

// This application's own mark, stamped with the clock's time.
QuarantineProperties newQuarantine(const Clock& clock = SystemClock::shared());

// Sets the mark; a file system that refuses it is logged and the file stays unmarked.
void applyQuarantine(const QuarantineProperties& properties,
                     const std::filesystem::path& path) noexcept;

// The source's mark when it has a non-empty one, else a new mark.
QuarantineProperties inheritQuarantine(const std::optional<std::filesystem::path>& source,
                                       const Clock& clock = SystemClock::shared());

// Marks the file unless it already carries a mark; an existing mark is never replaced.
void ensureQuarantine(const std::filesystem::path& path,
                      const Clock& clock = SystemClock::shared()) noexcept;

}  // namespace kivo
