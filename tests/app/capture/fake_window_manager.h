#pragma once

#include <poll.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace kivo::test {

// A test client playing the window manager: it publishes the active window and hears the
// requests to activate another one.
class FakeWindowManager {
 public:
  FakeWindowManager() : connection_(xcb_connect(nullptr, nullptr)) {
    root_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
    const std::uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT;
    xcb_change_window_attributes(connection_, root_, XCB_CW_EVENT_MASK, &mask);
    activeAtom_ = atom("_NET_ACTIVE_WINDOW");
    xcb_flush(connection_);
  }
  ~FakeWindowManager() { xcb_disconnect(connection_); }

  std::uint32_t makeWindow() {
    const xcb_window_t window = xcb_generate_id(connection_);
    xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window, root_, 0, 0, 10, 10, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, 0, nullptr);
    xcb_flush(connection_);
    return window;
  }
  void destroy(std::uint32_t window) {
    xcb_destroy_window(connection_, window);
    xcb_aux_sync();
  }
  // Holds a key grab on the root window, as another program would.
  void grab(std::uint8_t keycode, std::uint16_t modifiers) {
    xcb_grab_key(connection_, 1, root_, modifiers, keycode, XCB_GRAB_MODE_ASYNC,
                 XCB_GRAB_MODE_ASYNC);
    xcb_aux_sync();
  }
  void setActive(std::uint32_t window) {
    xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, root_, activeAtom_, XCB_ATOM_WINDOW, 32,
                        1, &window);
    xcb_aux_sync();
  }
  // The windows asked to become active so far.
  std::vector<std::uint32_t> activationRequests() {
    xcb_aux_sync();
    while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) {
      if ((event->response_type & 0x7f) == XCB_CLIENT_MESSAGE) {
        const auto* message = reinterpret_cast<xcb_client_message_event_t*>(event);
        if (message->type == activeAtom_) requests_.push_back(message->window);
      }
      std::free(event);
    }
    return requests_;
  }
  // Another client's request reaches the server in its own time, after that client's flush:
  // wait for the first `count`, at most a few seconds.
  std::vector<std::uint32_t> awaitActivationRequests(std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (activationRequests().size() < count && std::chrono::steady_clock::now() < deadline) {
      pollfd ready{xcb_get_file_descriptor(connection_), POLLIN, 0};
      ::poll(&ready, 1, 50);
    }
    return requests_;
  }

 private:
  void xcb_aux_sync() {
    std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
  }
  std::uint32_t atom(const char* name) {
    auto* reply = xcb_intern_atom_reply(
        connection_, xcb_intern_atom(connection_, 0, std::strlen(name), name), nullptr);
    const std::uint32_t value = reply->atom;
    std::free(reply);
    return value;
  }

  xcb_connection_t* connection_;
  xcb_window_t root_;
  std::uint32_t activeAtom_;
  std::vector<std::uint32_t> requests_;
};

}  // namespace kivo::test
