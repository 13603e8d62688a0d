#pragma once

#include <exception>
#include <string>

namespace kivo {

// The sentence of an error handed over as a pointer, for a log line.
inline std::string errorText(std::exception_ptr error) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
  }
  return "unknown error";
}

}  // namespace kivo
