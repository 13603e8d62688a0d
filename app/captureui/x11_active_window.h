#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "captureui/capture_from_anywhere.h"

struct xcb_connection_t;

namespace kivo {

// The front application as the X server's window manager publishes it: the window named by
// the root's _NET_ACTIVE_WINDOW, remembered by its window id (a process id may be reused once
// the program quits; a window id is checked to still exist). Without an X server (Wayland)
// nothing is remembered and closing returns nowhere.
class X11ActiveWindow final : public FrontmostAppProviding {
 public:
  // `activate` makes this application active.
  explicit X11ActiveWindow(std::function<void()> activate);
  ~X11ActiveWindow() override;
  X11ActiveWindow(const X11ActiveWindow&) = delete;
  X11ActiveWindow& operator=(const X11ActiveWindow&) = delete;

  std::optional<std::string> frontmostApplication() const override;
  bool isApplicationActive() const override;
  bool reactivate(const std::string& identity) override;
  void activateApplication() override;

  // A window id written in decimal, nothing else.
  static std::optional<std::uint32_t> parseWindowId(const std::string& text);

 private:
  std::uint32_t atom(const char* name) const;
  bool isOurWindow(std::uint32_t window) const;

  std::function<void()> activate_;
  xcb_connection_t* connection_ = nullptr;
  std::uint32_t root_ = 0;
};

}  // namespace kivo
