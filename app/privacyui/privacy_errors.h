#pragma once

#include <exception>

namespace kivo {

// Whether `error` is an `E` of the given kind.
template <class E>
bool hasErrorKind(const std::exception_ptr& error, typename E::Kind kind) {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const E& e) {
    return e.kind() == kind;
  } catch (...) {
  }
  return false;
}

}  // namespace kivo
