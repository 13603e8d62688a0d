#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "foundation/error.h"

namespace kivo {

// Listing and removal of importers' work folders, relative to open folder descriptors and never
// following a symbolic link: a link in the tree is removed as a link, its target left alone.
struct TemporaryTree {
  TemporaryTree() = delete;

  // A folder listing stopped at the system error `code`.
  class ListingFailure : public Error {
   public:
    explicit ListingFailure(std::int32_t code);
    std::int32_t code() const noexcept { return code_; }

   private:
    std::int32_t code_;
  };

  // Removes `item` and everything below it, as much as can be removed. Nothing when the item is
  // gone afterwards (or was never there), otherwise the warning for the import report.
  static std::optional<std::string> remove(const std::filesystem::path& item) noexcept;

  // The names in the open folder `folderFd`, "." and ".." left out, in the system's order,
  // invalid UTF-8 replaced by U+FFFD. The caller's descriptor stays open and keeps its position.
  static std::vector<std::string> list(int folderFd);

  // Removes the item `name` of the open folder `parentFd`, whose status (not following a link)
  // is `status`; a folder is emptied first. Whether the item is gone.
  static bool removeItem(const std::string& name, int parentFd, const struct stat& status) noexcept;
};

namespace detail {

// The folder to open and the last component of `path`, trailing "/" ignored: ("a/b", "c") for
// "a/b/c/", (".", "c") for "c", ("/", "") for "/".
std::pair<std::filesystem::path, std::string> parentAndName(const std::filesystem::path& path);

}  // namespace detail

}  // namespace kivo
