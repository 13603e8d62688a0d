#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "db/observation_token.h"

namespace kivo {

// Tells every process of this user that the library changed. A post touches a per-user channel
// file; observers watch its folder with inotify. The notification carries no data.
class ChangeNotifier final {
 public:
  static constexpr const char* defaultChannel = "com.saltfernstudio.morvelin.db-changed";

  // A notifier on `channel` in the default folder: $XDG_RUNTIME_DIR, or the user's cache
  // folder when that is not set.
  explicit ChangeNotifier(std::string channel);
  ChangeNotifier(std::string channel, std::filesystem::path folder);

  const std::string& channel() const noexcept { return channel_; }
  const std::filesystem::path& channelFile() const noexcept { return file_; }

  // Posts the notification; called after a write transaction has committed. Failures are
  // logged, never thrown: the data is committed either way.
  void post() const;

  // Calls `handler` once for each notification delivered until the token is cancelled or
  // destroyed. The handler runs on a watcher thread of its own; it must hand its work to its
  // own queue or to the main thread. Throws FileError when the folder cannot be watched.
  ObservationToken observe(std::function<void()> handler) const;

  static std::filesystem::path defaultFolder();

 private:
  std::string channel_;
  std::filesystem::path folder_;
  std::filesystem::path file_;
};

}  // namespace kivo
