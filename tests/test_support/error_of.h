#pragma once

#include <gtest/gtest.h>

#include <exception>
#include <optional>

#include "foundation/durable_file.h"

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

// The case (`kind()`) of the error of type E that `body` threw; nullopt, failing the test,
// otherwise.
template <class E, class F>
std::optional<typename E::Kind> kindOf(F&& body) {
  try {
    body();
  } catch (const E& error) {
    return error.kind();
  } catch (const std::exception& error) {
    ADD_FAILURE() << "unexpected error: " << error.what();
    return std::nullopt;
  }
  ADD_FAILURE() << "no error thrown";
  return std::nullopt;
}

// The errno of the FileError `body` threw; -1, failing the test, when it threw none.
template <typename F>
int fileErrorCode(F&& body) {
  const auto error = errorOf<kivo::FileError>(std::forward<F>(body));
  return error ? error->code() : -1;
}

}  // namespace kivo::test
