#include "db/change_notifier.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>

#include "foundation/durable_file.h"
#include "foundation/environment_path.h"
#include "foundation/log.h"

namespace kivo {
namespace {

// Makes the folder when missing (mode 0700, only for this user).
void ensureFolder(const std::filesystem::path& folder) {
  std::error_code ec;
  if (std::filesystem::is_directory(folder, ec)) return;
  std::filesystem::create_directories(folder, ec);
  if (ec) throw FileError("create folder", folder, ec.value());
  ::chmod(folder.c_str(), 0700);
}

struct Watcher {
  int inotifyFd = -1;
  int stopFd = -1;
  std::thread thread;
  ~Watcher() {
    if (inotifyFd >= 0) ::close(inotifyFd);
    if (stopFd >= 0) ::close(stopFd);
  }
};

void watch(Watcher& watcher, const std::string& name, const std::function<void()>& handler) {
  alignas(inotify_event) char buffer[sizeof(inotify_event) + NAME_MAX + 1];
  pollfd fds[2] = {{watcher.inotifyFd, POLLIN, 0}, {watcher.stopFd, POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      Log("library").error(std::string("change notifier stopped: ") + std::strerror(errno));
      return;
    }
    if (fds[1].revents != 0) return;
    ssize_t length = ::read(watcher.inotifyFd, buffer, sizeof buffer);
    if (length < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return;
    }
    for (char* p = buffer; p < buffer + length;) {
      auto* event = reinterpret_cast<inotify_event*>(p);
      if (event->len > 0 && name == event->name) handler();
      p += sizeof(inotify_event) + event->len;
    }
  }
}

}  // namespace

ChangeNotifier::ChangeNotifier(std::string channel)
    : ChangeNotifier(std::move(channel), defaultFolder()) {}

ChangeNotifier::ChangeNotifier(std::string channel, std::filesystem::path folder)
    : channel_(std::move(channel)), folder_(std::move(folder)) {
  if (!isSafeFileName(channel_)) throw FileError("use channel", channel_, EINVAL);
  file_ = folder_ / channel_;
}

std::filesystem::path ChangeNotifier::defaultFolder() {
  if (auto runtime = environmentPath("XDG_RUNTIME_DIR"); !runtime.empty()) return runtime;
  if (auto cache = environmentPath("XDG_CACHE_HOME"); !cache.empty()) return cache / "kivonotes";
  if (auto home = environmentPath("HOME"); !home.empty()) return home / ".cache" / "kivonotes";
  return std::filesystem::temp_directory_path() / ("kivonotes-" + std::to_string(::getuid()));
}

void ChangeNotifier::post() const {
  try {
    ensureFolder(folder_);
  } catch (const std::exception& error) {
    Log("library").error(std::string("change notification not posted: ") + error.what());
    return;
  }
  // Closing a file opened for writing is the event observers wait for.
  int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd < 0) {
    Log("library").error("change notification not posted: " + file_.string() + ": " +
                         std::strerror(errno));
    return;
  }
  ::futimens(fd, nullptr);
  ::close(fd);
}

ObservationToken ChangeNotifier::observe(std::function<void()> handler) const {
  ensureFolder(folder_);
  auto watcher = std::make_shared<Watcher>();
  watcher->inotifyFd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (watcher->inotifyFd < 0) throw FileError("watch", folder_, errno);
  if (::inotify_add_watch(watcher->inotifyFd, folder_.c_str(), IN_CLOSE_WRITE | IN_ONLYDIR) < 0)
    throw FileError("watch", folder_, errno);
  watcher->stopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (watcher->stopFd < 0) throw FileError("watch", folder_, errno);
  std::string name = channel_;
  watcher->thread = std::thread(
      [watcher, name, handler = std::move(handler)] { watch(*watcher, name, handler); });
  return ObservationToken([watcher] {
    std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(watcher->stopFd, &one, sizeof one);
    // Cancelled from inside its own handler: the thread ends by itself after the handler.
    if (watcher->thread.get_id() == std::this_thread::get_id()) {
      watcher->thread.detach();
    } else {
      watcher->thread.join();
    }
  });
}

}  // namespace kivo
