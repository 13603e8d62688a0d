#pragma once

#include <filesystem>

namespace kivo {

// Whether the file is a recording worth attaching to a note: a regular file that opens as a
// media file with an audio stream whose sample rate is above 0 and whose duration or frame
// count is above 0. Any error answers false.
bool isUsableRecordingFile(const std::filesystem::path& file) noexcept;

}  // namespace kivo
