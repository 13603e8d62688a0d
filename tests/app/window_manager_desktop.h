#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace kivo::test {

// An X server of the test's own with a real window manager on it (Openbox, which places new
// windows where there is room instead of centring them, and answers activation requests as
// desktops do), and a session bus. All end with the test process, also when it aborts. `ready()`
// is false when any is missing or did not start; DISPLAY names the server once it is.
class WindowManagerDesktop {
 public:
  explicit WindowManagerDesktop(const std::string& screen = "1024x768x24") {
    const std::string number =
        startReporting({"Xvfb", "-displayfd", "", "-nolisten", "tcp", "-screen", "0", screen});
    // A session bus of its own: without one, the first D-Bus client on this display would
    // launch a bus for it and leave it behind.
    const std::string bus =
        startReporting({"dbus-daemon", "--session", "--nofork", "--print-address="});
    if (bus.empty()) return;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.c_str(), 1);
    if (number.empty()) return;
    display_ = ":" + number;
    ::setenv("DISPLAY", display_.c_str(), 1);
    ::unsetenv("WAYLAND_DISPLAY");
    connection_ = xcb_connect(display_.c_str(), nullptr);
    if (xcb_connection_has_error(connection_) != 0) return;
    root_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
    if (start({"openbox", "--sm-disable"}, -1) <= 0) return;
    // Ready once it names itself on the root window, as a window manager does.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      if (windowProperty(root_, "_NET_SUPPORTING_WM_CHECK") != 0) {
        ready_ = true;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ~WindowManagerDesktop() {
    if (connection_ != nullptr) xcb_disconnect(connection_);
    for (auto pid = pids_.rbegin(); pid != pids_.rend(); ++pid) {
      ::kill(*pid, SIGTERM);
      ::waitpid(*pid, nullptr, 0);
    }
  }
  WindowManagerDesktop(const WindowManagerDesktop&) = delete;
  WindowManagerDesktop& operator=(const WindowManagerDesktop&) = delete;

  bool ready() const { return ready_; }
  const std::string& display() const { return display_; }

  // The window the window manager made active, as it tells pagers and taskbars.
  std::uint32_t activeWindow() { return windowProperty(root_, "_NET_ACTIVE_WINDOW"); }

 private:
  std::uint32_t windowProperty(std::uint32_t window, const char* name) {
    xcb_intern_atom_reply_t* atom = xcb_intern_atom_reply(
        connection_, xcb_intern_atom(connection_, 0, std::strlen(name), name), nullptr);
    if (atom == nullptr) return 0;
    xcb_get_property_reply_t* reply = xcb_get_property_reply(
        connection_, xcb_get_property(connection_, 0, window, atom->atom, XCB_ATOM_WINDOW, 0, 1),
        nullptr);
    std::free(atom);
    std::uint32_t value = 0;
    if (reply != nullptr && xcb_get_property_value_length(reply) == 4)
      std::memcpy(&value, xcb_get_property_value(reply), 4);
    std::free(reply);
    return value;
  }
  // Starts the program and reads the line it writes to a descriptor of its own: an empty
  // argument, or one ending in "=", gets that descriptor's number.
  std::string startReporting(std::vector<std::string> args) {
    int fds[2];
    if (::pipe(fds) != 0) return {};
    for (std::string& arg : args)
      if (arg.empty() || arg.back() == '=') arg += std::to_string(fds[1]);
    const pid_t pid = start(std::move(args), fds[1]);
    ::close(fds[1]);
    std::string line;
    pollfd wait{fds[0], POLLIN, 0};
    char c;
    while (pid > 0 && ::poll(&wait, 1, 10'000) == 1 && ::read(fds[0], &c, 1) == 1 && c != '\n')
      line += c;
    ::close(fds[0]);
    return line;
  }
  // Starts the program, ended when this process ends; `keep` stays open in the child.
  pid_t start(std::vector<std::string> args, int keep) {
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (::getppid() != parent) ::_exit(1);
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
      if (keep >= 0) ::fcntl(keep, F_SETFD, 0);
      std::vector<char*> argv;
      for (std::string& arg : args) argv.push_back(arg.data());
      argv.push_back(nullptr);
      ::execvp(argv[0], argv.data());
      ::_exit(127);
    }
    if (pid > 0) pids_.push_back(pid);
    return pid;
  }

  std::vector<pid_t> pids_;
  std::string display_;
  xcb_connection_t* connection_ = nullptr;
  std::uint32_t root_ = 0;
  bool ready_ = false;
};

}  // namespace kivo::test
