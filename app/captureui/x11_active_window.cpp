#include "captureui/x11_active_window.h"

#include <unistd.h>
#include <xcb/xcb.h>

#include <QGuiApplication>
#include <QWindow>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "captureui/x11_key_grab.h"

namespace kivo {

X11ActiveWindow::X11ActiveWindow(std::function<void()> activate) : activate_(std::move(activate)) {
  // No protocol tells a Wayland client which window is in front: nothing is remembered.
  if (std::getenv("DISPLAY") == nullptr || X11KeyGrab::isWaylandSession()) return;
  connection_ = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(connection_) != 0) {
    xcb_disconnect(connection_);
    connection_ = nullptr;
    return;
  }
  root_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
}

X11ActiveWindow::~X11ActiveWindow() {
  if (connection_ != nullptr) xcb_disconnect(connection_);
}

std::uint32_t X11ActiveWindow::atom(const char* name) const {
  xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
      connection_, xcb_intern_atom(connection_, 0, std::strlen(name), name), nullptr);
  const std::uint32_t atom = reply != nullptr ? reply->atom : std::uint32_t{XCB_ATOM_NONE};
  std::free(reply);
  return atom;
}

bool X11ActiveWindow::isOurWindow(std::uint32_t window) const {
  for (QWindow* ours : QGuiApplication::allWindows())
    if (ours->handle() != nullptr && ours->winId() == window) return true;
  xcb_get_property_reply_t* pid = xcb_get_property_reply(
      connection_,
      xcb_get_property(connection_, 0, window, atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 0, 1),
      nullptr);
  bool ours = false;
  if (pid != nullptr && xcb_get_property_value_length(pid) == 4) {
    std::uint32_t value = 0;
    std::memcpy(&value, xcb_get_property_value(pid), 4);
    ours = value == static_cast<std::uint32_t>(::getpid());
  }
  std::free(pid);
  return ours;
}

std::optional<std::string> X11ActiveWindow::frontmostApplication() const {
  if (connection_ == nullptr) return std::nullopt;
  xcb_get_property_reply_t* reply = xcb_get_property_reply(
      connection_,
      xcb_get_property(connection_, 0, root_, atom("_NET_ACTIVE_WINDOW"), XCB_ATOM_WINDOW, 0, 1),
      nullptr);
  std::uint32_t window = 0;
  if (reply != nullptr && xcb_get_property_value_length(reply) == 4)
    std::memcpy(&window, xcb_get_property_value(reply), 4);
  std::free(reply);
  if (window == 0 || isOurWindow(window)) return std::nullopt;
  return std::to_string(window);
}

bool X11ActiveWindow::isApplicationActive() const {
  return QGuiApplication::applicationState() == Qt::ApplicationActive;
}

std::optional<std::uint32_t> X11ActiveWindow::parseWindowId(const std::string& text) {
  std::uint32_t value = 0;
  const char* end = text.data() + text.size();
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  const auto [rest, error] = std::from_chars(text.data(), end, value);
  if (error != std::errc() || rest != end || value == 0) return std::nullopt;
  return value;
}

bool X11ActiveWindow::reactivate(const std::string& identity) {
  const std::optional<std::uint32_t> window = parseWindowId(identity);
  if (connection_ == nullptr || !window) return false;
  // A window that was closed meanwhile answers with an error, and no reply.
  xcb_get_window_attributes_reply_t* attributes = xcb_get_window_attributes_reply(
      connection_, xcb_get_window_attributes(connection_, *window), nullptr);
  if (attributes == nullptr) return false;
  std::free(attributes);
  xcb_client_message_event_t message{};
  message.response_type = XCB_CLIENT_MESSAGE;
  message.format = 32;
  message.window = *window;
  message.type = atom("_NET_ACTIVE_WINDOW");
  // Source 2, as a pager does: the user asked for it, so focus-stealing rules let it pass.
  message.data.data32[0] = 2;
  message.data.data32[1] = XCB_CURRENT_TIME;
  xcb_send_event(connection_, 0, root_,
                 XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                 reinterpret_cast<const char*>(&message));
  xcb_flush(connection_);
  return true;
}

void X11ActiveWindow::activateApplication() {
  if (activate_) activate_();
}

}  // namespace kivo
