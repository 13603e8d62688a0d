#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "automation/base/automation_token.h"
#include "automation/xcallback/x_callback_executor.h"
#include "store/settings.h"
#include "test_support/store_fixture.h"

namespace kivo {

inline void PrintTo(const XCallbackFailure& failure, std::ostream* out) {
  *out << failure.code() << " \"" << failure.message() << "\"";
}

}  // namespace kivo

namespace kivo::test {

// Every byte outside the unreserved set as %XX, as a link carries text.
inline std::string percentEncoded(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// A library in a private folder and an executor over it, with the clock fixed at at(100), a
// 1 KiB attachment limit, and a selected note and clipboard the test sets.
class XCallbackTest : public StoreTest {
 protected:
  XCallbackExecutor executor() {
    AutomationContext context;
    context.now = [] { return at(100); };
    context.maxAttachmentBytes = 1024;
    return XCallbackExecutor(
        AutomationLibrary{paths_, db_, store_}, std::move(context), [this] { return selected_; },
        [this] { return clipboard_; });
  }
  XCallbackOutcome run(const std::string& url) {
    return executor().run(XCallbackRequest::parse(url));
  }
  std::string token() { return AutomationToken::current(Settings(db_)); }
  // The failure's code, or 0 for success.
  static int code(const XCallbackOutcome& outcome) {
    return outcome.failure ? outcome.failure->code() : 0;
  }
  static std::string value(const XCallbackOutcome& outcome, const std::string& name) {
    if (!outcome.success) return "<no success>";
    for (const auto& [key, text] : *outcome.success)
      if (key == name) return text;
    return "<missing>";
  }
  std::string location(const std::string& id) {
    return scalar<std::string>("SELECT location FROM note WHERE id = ?", id).value_or("<none>");
  }

  std::optional<std::string> selected_;
  std::optional<std::string> clipboard_;
};

}  // namespace kivo::test
