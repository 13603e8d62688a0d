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

#include "test_support/temp_dir.h"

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
    // Its log goes to a cache of its own: the XDG_CACHE_HOME it would inherit may be a test's
    // folder, which the window manager would make again at its exit, after the test removed it.
    if (start({"env", "XDG_CACHE_HOME=" + (cache_.path() / "cache").string(), "openbox",
               "--sm-disable"},
              -1) <= 0)
      return;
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

  struct Rect {
    int x = 0, y = 0, width = 0, height = 0;
    bool contains(const Rect& other) const {
      return other.x >= x && other.y >= y && other.x + other.width <= x + width &&
             other.y + other.height <= y + height;
    }
  };
  // The area a window may take, as the window manager publishes it.
  Rect workArea() {
    const auto values = cardinals(root_, "_NET_WORKAREA", 4);
    if (values.size() < 4) return {};
    return {static_cast<int>(values[0]), static_cast<int>(values[1]), static_cast<int>(values[2]),
            static_cast<int>(values[3])};
  }
  // The client window the window manager manages whose title is `title`, alone or followed by
  // the application's name as Qt adds it on X11 ("Settings — Kivo Notes"); 0 while there is none.
  std::uint32_t clientTitled(const std::string& title) {
    for (std::uint32_t window : cardinals(root_, "_NET_CLIENT_LIST", 256, XCB_ATOM_WINDOW)) {
      const std::string name = text(window, "_NET_WM_NAME");
      if (name == title || name.starts_with(title + " — ")) return window;
    }
    return 0;
  }
  // Whether a pop-up (a menu) is on screen: a window the window manager leaves alone, mapped and
  // larger than the window manager's own 1 by 1 helpers.
  bool popupShown() {
    xcb_query_tree_reply_t* tree =
        xcb_query_tree_reply(connection_, xcb_query_tree(connection_, root_), nullptr);
    if (tree == nullptr) return false;
    const xcb_window_t* children = xcb_query_tree_children(tree);
    bool shown = false;
    for (int i = 0; i < xcb_query_tree_children_length(tree) && !shown; ++i) {
      xcb_get_window_attributes_reply_t* attributes = xcb_get_window_attributes_reply(
          connection_, xcb_get_window_attributes(connection_, children[i]), nullptr);
      xcb_get_geometry_reply_t* geometry =
          xcb_get_geometry_reply(connection_, xcb_get_geometry(connection_, children[i]), nullptr);
      shown = attributes != nullptr && geometry != nullptr && attributes->override_redirect &&
              attributes->map_state == XCB_MAP_STATE_VIEWABLE && geometry->width > 1 &&
              geometry->height > 1;
      std::free(attributes);
      std::free(geometry);
    }
    std::free(tree);
    return shown;
  }
  // The window with the frame the window manager drew round it; empty until it has framed it.
  Rect frameOf(std::uint32_t window) {
    const auto extents = cardinals(window, "_NET_FRAME_EXTENTS", 4);
    xcb_get_geometry_reply_t* geometry =
        xcb_get_geometry_reply(connection_, xcb_get_geometry(connection_, window), nullptr);
    xcb_translate_coordinates_reply_t* origin = xcb_translate_coordinates_reply(
        connection_, xcb_translate_coordinates(connection_, window, root_, 0, 0), nullptr);
    Rect frame;
    if (extents.size() == 4 && geometry != nullptr && origin != nullptr) {
      frame = {origin->dst_x - static_cast<int>(extents[0]),
               origin->dst_y - static_cast<int>(extents[2]),
               geometry->width + static_cast<int>(extents[0] + extents[1]),
               geometry->height + static_cast<int>(extents[2] + extents[3])};
    }
    std::free(geometry);
    std::free(origin);
    return frame;
  }

 private:
  std::uint32_t atom(const char* name) {
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
        connection_, xcb_intern_atom(connection_, 0, std::strlen(name), name), nullptr);
    const std::uint32_t value = reply != nullptr ? reply->atom : 0;
    std::free(reply);
    return value;
  }
  std::vector<std::uint32_t> cardinals(std::uint32_t window, const char* name, std::uint32_t count,
                                       std::uint32_t type = XCB_ATOM_CARDINAL) {
    xcb_get_property_reply_t* reply = xcb_get_property_reply(
        connection_, xcb_get_property(connection_, 0, window, atom(name), type, 0, count), nullptr);
    std::vector<std::uint32_t> values;
    if (reply != nullptr && reply->format == 32) {
      const auto* data = static_cast<const std::uint32_t*>(xcb_get_property_value(reply));
      values.assign(data, data + xcb_get_property_value_length(reply) / 4);
    }
    std::free(reply);
    return values;
  }
  std::string text(std::uint32_t window, const char* name) {
    xcb_get_property_reply_t* reply = xcb_get_property_reply(
        connection_,
        xcb_get_property(connection_, 0, window, atom(name), atom("UTF8_STRING"), 0, 256), nullptr);
    std::string value;
    if (reply != nullptr)
      value.assign(static_cast<const char*>(xcb_get_property_value(reply)),
                   static_cast<std::size_t>(xcb_get_property_value_length(reply)));
    std::free(reply);
    return value;
  }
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

  // First, so that it goes last: after the window manager has ended.
  TempDir cache_;
  std::vector<pid_t> pids_;
  std::string display_;
  xcb_connection_t* connection_ = nullptr;
  std::uint32_t root_ = 0;
  bool ready_ = false;
};

}  // namespace kivo::test
