#pragma once

#include <gtest/gtest.h>

#include <exception>
#include <optional>

namespace kivo::test {

// Runs `body` and hands back the error of type E it threw; fails the test when it threw none.
template <typename E, typename F>
std::optional<E> errorOf(F&& body) {
  try {
    body();
  } catch (const E& e) {
    return e;
  } catch (const std::exception& e) {
    ADD_FAILURE() << "unexpected error: " << e.what();
    return std::nullopt;
  }
  ADD_FAILURE() << "no error thrown";
  return std::nullopt;
}

}  // namespace kivo::test
