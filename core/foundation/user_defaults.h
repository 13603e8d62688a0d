#pragma once

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/app_paths.h"

namespace kivo {

// The user's preferences of one program (a defaults domain, named by a bundle identifier): one
// JSON object in "<folder>/<domain>.json". Read once when made; every change is written through
// the durable-file helper, at once or, for the soon forms, by a thread of the store's own. Main
// thread only.
class UserDefaults {
 public:
  // The values of a defaults file; nullopt when the bytes are not a JSON object.
  static std::optional<nlohmann::json> decode(std::string_view bytes);

  // A file that cannot be decoded is logged and moved aside as "<name>.unreadable" (replacing an
  // older one) before anything is written; the store then starts empty. A missing file is an
  // empty store.
  UserDefaults(std::filesystem::path folder, std::string domain);
  // The user's preferences of every build: $XDG_CONFIG_HOME/kivonotes (when absolute), else
  // ~/.config/kivonotes.
  static std::filesystem::path preferencesFolder(const Environment& environment);
  // This build's own domain in that folder.
  static UserDefaults standard();

  const std::filesystem::path& folder() const noexcept { return folder_; }
  const std::string& domain() const noexcept { return domain_; }
  std::filesystem::path fileURL() const;
  // Whether the file could be read (missing counts as read).
  bool wasReadable() const noexcept { return readable_; }

  std::optional<nlohmann::json> object(std::string_view key) const;
  // The stored value when it is of that type; nullopt when absent or of another type.
  std::optional<bool> boolean(std::string_view key) const;
  std::optional<std::string> string(std::string_view key) const;
  // Every key held, in the file's order.
  std::vector<std::string> keys() const;

  // Throw FileError when the file cannot be written; the value in memory is then unchanged.
  void set(std::string_view key, nlohmann::json value);
  void remove(std::string_view key);
  // The value changes at once and the file follows on the store's writer thread, so that the
  // caller never waits for the disk; a burst of changes ends in one file of the last values. A
  // write that fails is logged and the values stay as set. The forms above and the store's end
  // wait for what is pending.
  void setSoon(std::string_view key, nlohmann::json value);
  void removeSoon(std::string_view key);
  // Returns once every change made so far is on disk (or its write failed).
  void flush() const;

 private:
  struct Writer;

  void save(const nlohmann::json& values) const;
  // Hands the values as they are now to the writer thread.
  void saveSoon();

  std::filesystem::path folder_;
  std::string domain_;
  nlohmann::json values_ = nlohmann::json::object();
  bool readable_ = true;
  std::shared_ptr<Writer> writer_;
};

}  // namespace kivo
