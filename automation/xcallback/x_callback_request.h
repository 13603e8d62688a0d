#pragma once

#include <array>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "automation/base/automation_error.h"
#include "foundation/error.h"

namespace kivo {

// The actions of x-callback links, in table order; the raw value is the word in the URL's path.
enum class XCallbackAction {
  openNote,
  create,
  addText,
  addFile,
  tags,
  openTag,
  renameTag,
  deleteTag,
  trash,
  archive,
  untagged,
  todo,
  today,
  locked,
  search,
  grabURL,
  openWorkspace,
  closeWorkspace,
};

inline constexpr std::array<XCallbackAction, 18> allXCallbackActions = {
    XCallbackAction::openNote,  XCallbackAction::create,        XCallbackAction::addText,
    XCallbackAction::addFile,   XCallbackAction::tags,          XCallbackAction::openTag,
    XCallbackAction::renameTag, XCallbackAction::deleteTag,     XCallbackAction::trash,
    XCallbackAction::archive,   XCallbackAction::untagged,      XCallbackAction::todo,
    XCallbackAction::today,     XCallbackAction::locked,        XCallbackAction::search,
    XCallbackAction::grabURL,   XCallbackAction::openWorkspace, XCallbackAction::closeWorkspace,
};

std::string_view rawValue(XCallbackAction action) noexcept;
// Exactly one of the eighteen words (case-sensitive), or nothing.
std::optional<XCallbackAction> xCallbackActionFromRaw(std::string_view raw) noexcept;

// How an x-callback request failed: a code from 1 to 6 and a message. Callers without a valid
// token only ever see the code's standard text.
class XCallbackFailure : public Error {
 public:
  XCallbackFailure(int code, std::string message) : Error(std::move(message)), code_(code) {}
  // The message of the automation error, its code mapped onto the six failure codes.
  explicit XCallbackFailure(const AutomationError& error);

  int code() const noexcept { return code_; }
  bool operator==(const XCallbackFailure& other) const {
    return code_ == other.code_ && message() == other.message();
  }

  static std::string_view standardMessage(int code) noexcept;
  static XCallbackFailure invalidToken() { return {4, "Invalid or missing token"}; }

 private:
  int code_;
};

// One parsed x-callback link. The callback parameters are taken out of `params`.
struct XCallbackRequest {
  static constexpr std::string_view host = "x-callback-url";
  static constexpr std::string_view scheme = "kivonotes";
  // The URL schemes of both identities, lower case.
  static const std::set<std::string>& acceptedSchemes();

  XCallbackAction action = XCallbackAction::openNote;
  std::map<std::string, std::string> params;
  std::optional<std::string> success;
  std::optional<std::string> error;
  std::optional<std::string> cancel;  // kept, never opened: no action cancels

  bool operator==(const XCallbackRequest&) const = default;

  // Throws XCallbackFailure 1 for a URL that is no x-callback link of this application, 5 for an
  // action word outside the table; nothing else.
  static XCallbackRequest parse(std::string_view url);
  // Removes the parameter; its value when it is a non-empty URL.
  static std::optional<std::string> takeCallbackURL(std::string_view name,
                                                    std::map<std::string, std::string>& params);
};

}  // namespace kivo
