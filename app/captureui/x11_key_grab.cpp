#include "captureui/x11_key_grab.h"

#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>

#include <QTimer>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace kivo {

namespace {

constexpr xcb_keysym_t kNumLockKeysym = 0xff7f;
constexpr std::uint16_t kIgnoredLocks[] = {0, XCB_MOD_MASK_LOCK};

// The modifier bit the server maps Num Lock to; Mod2 on nearly every setup.
std::uint16_t findNumLockMask(xcb_connection_t* connection) {
  std::uint16_t mask = XCB_MOD_MASK_2;
  xcb_key_symbols_t* symbols = xcb_key_symbols_alloc(connection);
  if (symbols == nullptr) return mask;
  xcb_keycode_t* numLock = xcb_key_symbols_get_keycode(symbols, kNumLockKeysym);
  xcb_get_modifier_mapping_reply_t* mapping =
      xcb_get_modifier_mapping_reply(connection, xcb_get_modifier_mapping(connection), nullptr);
  if (numLock != nullptr && mapping != nullptr) {
    const xcb_keycode_t* codes = xcb_get_modifier_mapping_keycodes(mapping);
    const int perModifier = mapping->keycodes_per_modifier;
    for (int modifier = 0; modifier < 8; ++modifier) {
      for (int i = 0; i < perModifier; ++i) {
        const xcb_keycode_t code = codes[modifier * perModifier + i];
        for (const xcb_keycode_t* n = numLock; code != 0 && *n != 0; ++n)
          if (*n == code) mask = static_cast<std::uint16_t>(1u << modifier);
      }
    }
  }
  std::free(mapping);
  std::free(numLock);
  xcb_key_symbols_free(symbols);
  return mask;
}

}  // namespace

bool X11KeyGrab::isWaylandSession() {
  const char* type = std::getenv("XDG_SESSION_TYPE");
  return std::getenv("WAYLAND_DISPLAY") != nullptr ||
         (type != nullptr && std::string_view(type) == "wayland");
}

std::unique_ptr<X11KeyGrab> X11KeyGrab::connect() {
  if (std::getenv("DISPLAY") == nullptr) return nullptr;
  xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
  if (connection == nullptr || xcb_connection_has_error(connection) != 0) {
    if (connection != nullptr) xcb_disconnect(connection);
    return nullptr;
  }
  return std::unique_ptr<X11KeyGrab>(new X11KeyGrab(connection));
}

X11KeyGrab::X11KeyGrab(xcb_connection_t* connection)
    : connection_(connection),
      root_(xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root),
      numLockMask_(findNumLockMask(connection)) {
  notifier_ = std::make_unique<QSocketNotifier>(xcb_get_file_descriptor(connection_),
                                                QSocketNotifier::Read);
  QObject::connect(notifier_.get(), &QSocketNotifier::activated, this, [this] { readEvents(); });
}

X11KeyGrab::~X11KeyGrab() {
  ungrab();
  notifier_.reset();
  xcb_disconnect(connection_);
}

bool X11KeyGrab::grab(std::uint8_t keycode, std::uint16_t modifiers,
                      std::function<void()> onPress) {
  ungrab();
  std::vector<xcb_void_cookie_t> cookies;
  for (const std::uint16_t lock : kIgnoredLocks) {
    for (const std::uint16_t num : {std::uint16_t{0}, numLockMask_}) {
      cookies.push_back(xcb_grab_key_checked(connection_, 1, root_,
                                             static_cast<std::uint16_t>(modifiers | lock | num),
                                             keycode, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
    }
  }
  bool refused = false;
  for (const xcb_void_cookie_t cookie : cookies) {
    // BadAccess: another client holds the combination.
    if (xcb_generic_error_t* error = xcb_request_check(connection_, cookie)) {
      refused = true;
      std::free(error);
    }
  }
  grabbed_ = Grab{keycode, modifiers};
  if (refused) {
    // Some of the variants may have been taken by us: none stays.
    ungrab();
    return false;
  }
  onPress_ = std::move(onPress);
  // Replies read above may have brought events into the connection's queue.
  QTimer::singleShot(0, this, [this] { readEvents(); });
  return true;
}

void X11KeyGrab::ungrab() noexcept {
  onPress_ = nullptr;
  if (!grabbed_) return;
  for (const std::uint16_t lock : kIgnoredLocks) {
    for (const std::uint16_t num : {std::uint16_t{0}, numLockMask_}) {
      xcb_ungrab_key(connection_, grabbed_->keycode, root_,
                     static_cast<std::uint16_t>(grabbed_->modifiers | lock | num));
    }
  }
  grabbed_.reset();
  xcb_flush(connection_);
}

void X11KeyGrab::readEvents() {
  while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) {
    if ((event->response_type & 0x7f) == XCB_KEY_PRESS && grabbed_ && onPress_) {
      const auto* press = reinterpret_cast<xcb_key_press_event_t*>(event);
      const auto held =
          static_cast<std::uint16_t>(press->state & ~(XCB_MOD_MASK_LOCK | numLockMask_) & 0xff);
      if (press->detail == grabbed_->keycode && held == grabbed_->modifiers) {
        // The press runs after the event was taken off the connection, as its own task.
        QTimer::singleShot(0, this, [this] {
          if (onPress_) {
            const std::function<void()> run = onPress_;
            run();
          }
        });
      }
    }
    std::free(event);
  }
}

}  // namespace kivo
