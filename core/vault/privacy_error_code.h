#pragma once

#include <exception>
#include <string>

namespace kivo {

// The short code under which a privacy, crypto, key-cache, store or lock-change error is logged.
// It names the failure only: no note text, title, path or identifier. Never fails; an error of
// any other type is "other".
std::string privacyErrorCode(const std::exception& error);
std::string privacyErrorCode(const std::exception_ptr& error);

}  // namespace kivo
