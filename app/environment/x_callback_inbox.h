#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace kivo {

// x-callback links that arrive before the application model exists wait here; once a handler is
// set, flush hands them over in arrival order and every later link goes straight through.
// Main thread only.
class XCallbackInbox {
 public:
  static constexpr std::size_t maxPending = 16;
  using Handler = std::function<void(const std::string& url)>;

  void enqueue(const std::string& url);
  void flush();

  // Set once, when the model exists; then call flush.
  Handler handler;
  const std::vector<std::string>& pending() const noexcept { return pending_; }

 private:
  std::vector<std::string> pending_;
};

}  // namespace kivo
