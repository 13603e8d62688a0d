#pragma once

#include <filesystem>
#include <string>

#include "foundation/durable_file.h"

namespace kivo {

// An exclusive flock on folder/fileName, held until the descriptor closes: it keeps a read of
// the keyring and the store that depends on it together across processes. The folder is made
// 0700 when missing; a symbolic link, another owner's folder or one that others may enter is
// refused. Throws FileError.
UniqueFd lockKeyringFile(const std::filesystem::path& folder, const std::string& fileName);

}  // namespace kivo
