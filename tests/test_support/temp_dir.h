#pragma once

#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kivo::test {

// A private folder removed with everything in it when the object goes away.
class TempDir {
 public:
  TempDir() {
    if (const char* tmp = std::getenv("TMPDIR")) tmpdir_ = tmp;
    std::string pattern = (std::filesystem::temp_directory_path() / "kivo-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    // A test that pointed TMPDIR inside this folder gets it back, so the next one can make its own.
    const char* tmp = std::getenv("TMPDIR");
    const std::string inside = path_.string() + "/";
    if (tmp != nullptr && (tmp == path_.string() || std::string_view(tmp).starts_with(inside))) {
      if (tmpdir_) {
        ::setenv("TMPDIR", tmpdir_->c_str(), 1);
      } else {
        ::unsetenv("TMPDIR");
      }
    }
    std::error_code ec;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  std::optional<std::string> tmpdir_;  // TMPDIR when this folder was made
};

}  // namespace kivo::test
