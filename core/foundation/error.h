#pragma once

#include <exception>
#include <stop_token>
#include <string>

namespace kivo {

// Base of every component's error class; what() is the user-facing sentence.
class Error : public std::exception {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const noexcept { return message_; }

 protected:
  void setMessage(std::string message) { message_ = std::move(message); }

 private:
  std::string message_;
};

// Thrown by an operation stopped through its std::stop_token.
class Cancelled : public Error {
 public:
  Cancelled() : Error("The operation was cancelled.") {}
};

// Cancelled, once a stop was asked for.
inline void throwIfCancelled(const std::stop_token& stop) {
  if (stop.stop_requested()) throw Cancelled();
}

}  // namespace kivo
