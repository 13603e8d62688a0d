#pragma once

#include <filesystem>
#include <string_view>

namespace kivo {

// Writes a new file (mode 0600) of a backup's staging folder. No fsync: the folder is private,
// read back before it is zipped, removed afterwards, and a crash leaves only a leftover that
// the folder's cleanup removes; the archive itself is flushed.
void writeStagingFile(const std::filesystem::path& file, std::string_view bytes);

}  // namespace kivo
