#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kivo {

// The file calls of the capture lock guards. Renames and deletions work on the folder's
// descriptor, so that an item is always named within its own folder. Tests replace it to fail
// or stop the calls at chosen points.
class CaptureFiles {
 public:
  virtual ~CaptureFiles() = default;

  // The names in a folder; FileError when it cannot be listed.
  virtual std::vector<std::string> list(const std::filesystem::path& folder) = 0;
  // Whether anything is at `path`, without following a link; false on any error.
  virtual bool exists(const std::filesystem::path& path) = 0;
  // The size of the file at `path`, without following a link; nothing when it cannot be read.
  virtual std::optional<std::uintmax_t> size(const std::filesystem::path& path) = 0;
  virtual void rename(const std::filesystem::path& folder, const std::string& from,
                      const std::string& to) = 0;
  // Deletes an entry of the folder; a folder goes with everything in it.
  virtual void remove(const std::filesystem::path& folder, const std::string& name) = 0;
  // The content of a regular file; nothing when it cannot be read.
  virtual std::optional<std::string> read(const std::filesystem::path& path) = 0;
  // Replaces the file in one step (a temporary file, then a rename over it).
  virtual void writeDurably(const std::filesystem::path& path, std::string_view bytes) = 0;
  // Deletes an empty folder.
  virtual void removeFolder(const std::filesystem::path& folder) = 0;

  static std::shared_ptr<CaptureFiles> live();
};

}  // namespace kivo
