#include "desktopservices/x11_input_barrier.h"

#include <xcb/xcb.h>

#include <QGuiApplication>
#include <chrono>
#include <cstdlib>

#include "foundation/log.h"

namespace kivo {

namespace {
constexpr std::chrono::seconds kStuckAfter{10};

xcb_connection_t* qtConnection() {
  auto* x11 =
      qGuiApp != nullptr ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  return x11 != nullptr ? x11->connection() : nullptr;
}
}  // namespace

X11InputBarrier::X11InputBarrier(QObject* parent) : QObject(parent) {
  stuck_.setSingleShot(true);
  stuck_.setInterval(kStuckAfter);
  connect(&stuck_, &QTimer::timeout, this, [this] {
    Log::of("app").error("the X server did not answer: work waiting for input runs without it");
    runUpTo(lastMark_);
  });
}

X11InputBarrier::~X11InputBarrier() {
  if (connection_ == nullptr) return;
  if (qGuiApp != nullptr) qGuiApp->removeNativeEventFilter(this);
  // Gone with the connection anyway; taken away here while the connection is still Qt's.
  if (auto* connection = qtConnection(); connection == connection_) {
    xcb_destroy_window(connection, window_);
    xcb_flush(connection);
  }
}

bool X11InputBarrier::makeWindow() {
  if (connection_ != nullptr) return true;
  xcb_connection_t* connection = qtConnection();
  if (connection == nullptr) return false;
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
  if (screen == nullptr) return false;
  const xcb_window_t window = xcb_generate_id(connection);
  // Never mapped; a message sent to it with no event mask comes to its maker, us.
  const std::uint32_t overrideRedirect = 1;
  xcb_generic_error_t* error = xcb_request_check(
      connection,
      xcb_create_window_checked(connection, XCB_COPY_FROM_PARENT, window, screen->root, -1, -1, 1,
                                1, 0, XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT,
                                XCB_CW_OVERRIDE_REDIRECT, &overrideRedirect));
  if (error != nullptr) {
    std::free(error);
    Log::of("app").error("no window of our own on the X server: pending input is not waited for");
    return false;
  }
  connection_ = connection;
  window_ = window;
  qGuiApp->installNativeEventFilter(this);
  return true;
}

void X11InputBarrier::afterPendingInput(std::function<void()> work) {
  if (!makeWindow()) return work();
  auto* connection = static_cast<xcb_connection_t*>(connection_);
  const std::uint32_t mark = ++lastMark_;
  waiting_.emplace_back(mark, std::move(work));
  xcb_client_message_event_t event{};
  event.response_type = XCB_CLIENT_MESSAGE;
  event.format = 32;
  event.window = window_;
  event.type = XCB_ATOM_NONE;
  event.data.data32[0] = mark;
  xcb_send_event(connection, 0, window_, XCB_EVENT_MASK_NO_EVENT,
                 reinterpret_cast<const char*>(&event));
  xcb_flush(connection);
  stuck_.start();
}

bool X11InputBarrier::nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) {
  if (eventType != "xcb_generic_event_t") return false;
  const auto* event = static_cast<const xcb_generic_event_t*>(message);
  // The top bit says the event was sent by a client.
  if ((event->response_type & 0x7f) != XCB_CLIENT_MESSAGE) return false;
  const auto* client = reinterpret_cast<const xcb_client_message_event_t*>(event);
  if (client->window != window_) return false;
  // The keys before it are read, and handed to the windows once this pass of the event loop is
  // over: the work is posted behind them.
  const std::uint32_t mark = client->data.data32[0];
  QMetaObject::invokeMethod(
      this, [this, mark] { runUpTo(mark); }, Qt::QueuedConnection);
  return true;
}

void X11InputBarrier::runUpTo(std::uint32_t mark) {
  std::vector<std::function<void()>> due;
  std::erase_if(waiting_, [&](auto& entry) {
    if (entry.first > mark) return false;
    due.push_back(std::move(entry.second));
    return true;
  });
  if (waiting_.empty()) stuck_.stop();
  for (auto& work : due) work();
}

}  // namespace kivo
