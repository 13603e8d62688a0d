#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/app_identity.h"

namespace kivo {

// The information key of the name the application shows for itself.
inline constexpr const char* kDisplayNameInformationKey = "KIVONOTES_DisplayName";

// The display name: the information key's text when something other than spaces and tabs is
// left after trimming them (the untrimmed text is used); otherwise the build's own name.
std::string appDisplayName(const std::optional<nlohmann::json>& information, AppIdentity identity);
// The same for the running program.
std::string appDisplayName();

// The title of a main or note window, in the one form every such window uses: what it shows,
// then the application's name, as the desktop lists windows; the name alone for a window that
// shows nothing it may tell (the application lock) or nothing yet.
std::string appWindowTitle(std::string_view shown);

}  // namespace kivo
