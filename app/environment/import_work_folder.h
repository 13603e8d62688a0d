#pragma once

#include <cstddef>
#include <filesystem>

#include "foundation/app_paths.h"

namespace kivo {

// Where imports unpack and convert what they bring in: a folder of the library's own, readable by
// its user only, instead of the shared system temporary folder where other users could look in or
// plant links. A killed import leaves its work there, and the next launch removes it.
struct ImportWorkFolder {
  ImportWorkFolder() = delete;

  static constexpr std::string_view kName = "Imports";

  static std::filesystem::path path(const AppPaths& paths) { return paths.root / kName; }

  // The folder, made (0700) when missing and kept private when it is there. Throws FileError when
  // it cannot be made or is not a folder of its own (a link is refused, never followed).
  static std::filesystem::path ensure(const AppPaths& paths);

  // Removes everything an earlier import left in the folder, never through a link; the number of
  // items that could not be removed. Only while no import runs (at launch).
  static std::size_t removeLeftovers(const AppPaths& paths) noexcept;
};

}  // namespace kivo
