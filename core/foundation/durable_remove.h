#pragma once

#include <filesystem>
#include <functional>

#include "foundation/durable_file.h"

namespace kivo {

// Removes the file at `file` so that the removal survives a crash: unlink, then `syncFolder` on
// its folder. False when nothing was there, and then nothing is synced. FileError ("remove") for
// any other failure of the unlink; a failed sync throws what `syncFolder` throws, the file gone.
bool removeFileDurably(
    const std::filesystem::path& file,
    const std::function<void(const std::filesystem::path& folder)>& syncFolder = fsyncDirectory);

}  // namespace kivo
