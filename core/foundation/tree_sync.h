#pragma once

#include <filesystem>

namespace kivo {

// fsync of a file, or of a folder with everything in it (contents first), so that a tree built
// in a staging place holds its bytes before it is renamed into view. Links are not followed.
// Throws FileError.
void fsyncTree(const std::filesystem::path& entry);

}  // namespace kivo
