#pragma once

#include <filesystem>

namespace kivo {

// Shows a file or folder in the desktop's file manager, selected in its folder; where no file
// manager answers, opens the folder itself (a file's own folder).
void showInFiles(const std::filesystem::path& item);

}  // namespace kivo
