#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kivo {

// What to do with a clicked URL.
struct URLAction {
  enum class Kind { openExternally, openBearNote, ignore };

  Kind kind = Kind::ignore;
  std::string url;                    // openExternally: the URL as clicked, trimmed
  std::string bearId;                 // openBearNote
  std::optional<std::string> header;  // openBearNote: the heading to open at
  std::string fallbackURL;            // openBearNote: rebuilt from the checked parts

  static URLAction openExternally(std::string url) {
    return URLAction{Kind::openExternally, std::move(url), {}, std::nullopt, {}};
  }
  static URLAction openBearNote(std::string bearId, std::optional<std::string> header,
                                std::string fallbackURL) {
    return URLAction{
        Kind::openBearNote, {}, std::move(bearId), std::move(header), std::move(fallbackURL)};
  }
  static URLAction ignore() { return URLAction{}; }

  bool operator==(const URLAction&) const = default;
};

// Only web pages and mail leave the application; a Bear open-note link is accepted in one
// exact shape; everything else is dropped. Pure, and never fails.
struct LinkRouting {
  static URLAction action(std::string_view text);
  static URLAction bearAction(std::string_view text);

  LinkRouting() = delete;
};

// Some scalar is a control or format character (general categories Cc and Cf).
bool containsControlCharacter(std::string_view text);

}  // namespace kivo
