#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "foundation/app_identity.h"

namespace kivo {

// The information key of the name the application shows for itself.
inline constexpr const char* kDisplayNameInformationKey = "KIVONOTES_DisplayName";

// The display name: the information key's text when something other than spaces and tabs is
// left after trimming them (the untrimmed text is used); otherwise the build's own name.
std::string appDisplayName(const std::optional<nlohmann::json>& information, AppIdentity identity);
// The same for the running program.
std::string appDisplayName();

}  // namespace kivo
