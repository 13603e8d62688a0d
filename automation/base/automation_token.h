#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/error.h"
#include "store/settings.h"

namespace kivo {

// The library's automation token: the secret that unlocks the x-callback actions which read notes
// back or change them beyond adding. Kept in the setting "automationToken"; the empty string
// means that the library has none yet. Never logged.
struct AutomationToken {
  AutomationToken() = delete;

  class GenerationError : public Error {
   public:
    explicit GenerationError(std::int32_t status);
    std::int32_t status() const noexcept { return status_; }

   private:
    std::int32_t status_;
  };

  // Three groups of six upper-case hexadecimal digits from 9 random bytes, joined by "-".
  static std::string generate();
  // The stored token, made and stored first when there is none. Throws the settings' errors
  // and GenerationError.
  static std::string current(const Settings& settings);
  // A new token in place of the old one, which stops matching at once.
  static std::string regenerate(const Settings& settings);
  // Byte equality in a time that depends only on the longer length; an absent presented token
  // or an empty stored one never matches.
  static bool matches(const std::optional<std::string>& presented,
                      std::string_view stored) noexcept;
};

}  // namespace kivo
