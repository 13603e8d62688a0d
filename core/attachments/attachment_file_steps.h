#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kivo {
class FolderHandle;
}

// The file system steps of staging, finishing and recovering attachment batches.
namespace kivo::detail {

// The longest attachment file name, staged form included.
inline constexpr std::size_t kMaxAttachmentNameBytes = 255;

// Creates the folder and its missing parents; FileError "create folder" otherwise.
void createFolders(const std::filesystem::path& folder);
void removeIgnoringErrors(const std::filesystem::path& path) noexcept;
// Names in a folder, in listing order; nullopt when it cannot be listed.
std::optional<std::vector<std::string>> listFolder(const std::filesystem::path& folder) noexcept;
// Copies content, permissions and extended attributes (the quarantine mark among them) to a new
// file; an existing destination is an error.
void copyFileKeepingAttributes(const std::filesystem::path& from, const std::filesystem::path& to);
// The same between two folders held open, each file named inside its folder: no link is
// followed on either side.
void copyFileKeepingAttributes(const FolderHandle& fromFolder, std::string_view fromName,
                               const FolderHandle& toFolder, std::string_view toName);

}  // namespace kivo::detail
