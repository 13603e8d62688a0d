#pragma once

#include <chrono>
#include <filesystem>
#include <optional>

namespace kivo {

// Puts a file that is never written again (an attachment, a file of an unpacked package) at
// `destination` as a second name of the same file: no bytes are copied, and removing a staging
// folder frees nothing. Copies where the two lie on different file systems or links are refused.
// A source that is not a regular file is refused.
void linkOrCopyStagingFile(const std::filesystem::path& source,
                           const std::filesystem::path& destination);

// Removes a staging or unpacking folder with a few threads, one share of its entries each: a
// package is thousands of small files, and removing them one by one is most of a restore's wait.
// Links inside are removed, never followed. What cannot be removed, or is not by `until`, stays
// for a later cleanup. Whether it is gone.
bool removeStagingTree(
    const std::filesystem::path& folder,
    std::optional<std::chrono::steady_clock::time_point> until = std::nullopt) noexcept;

}  // namespace kivo
