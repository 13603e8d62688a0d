#pragma once

#include <array>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

namespace kivo {

// The appearance the user chose for the application.
enum class AppearanceMode { system, light, dark };

inline constexpr std::array<AppearanceMode, 3> kAppearanceModeCases{
    AppearanceMode::system, AppearanceMode::light, AppearanceMode::dark};

std::string_view rawValue(AppearanceMode mode) noexcept;
// The mode with exactly this raw value ("system", "light", "dark"), or nullopt.
std::optional<AppearanceMode> appearanceModeFromRaw(std::string_view raw) noexcept;

// JSON form: the raw value as a string. Decoding throws EditorDecodingError for anything else.
nlohmann::ordered_json toJson(AppearanceMode mode);
AppearanceMode appearanceModeFromJson(const nlohmann::json& json);

}  // namespace kivo
