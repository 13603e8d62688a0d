#pragma once

#include <optional>
#include <string_view>

namespace kivo {

// How a note was captured; stored by its raw value in note.captureSource.
enum class CaptureSource { share, voice, lockscreen, shortcut, command, mcp };

std::string_view rawValue(CaptureSource source) noexcept;
// The source with exactly this raw value, or nullopt.
std::optional<CaptureSource> captureSourceFromRaw(std::string_view raw) noexcept;

}  // namespace kivo
