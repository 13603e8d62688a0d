#pragma once

#include <array>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/error.h"

namespace kivo {

// The completion values the editor page and the completion provider exchange.
enum class CompletionKind { tag, note, heading, emoji };

inline constexpr std::array<CompletionKind, 4> kAllCompletionKinds{
    CompletionKind::tag, CompletionKind::note, CompletionKind::heading, CompletionKind::emoji};
std::string_view completionKindRawValue(CompletionKind kind) noexcept;
std::optional<CompletionKind> completionKindFromRawValue(std::string_view raw) noexcept;

// What the editor page asks for while the user types.
struct CompletionRequest {
  std::string noteId;
  std::string requestId;
  CompletionKind kind = CompletionKind::tag;
  std::string query;
  // Heading completion: the title part of the link being typed; blank means the edited note.
  std::optional<std::string> noteTitle;
  bool operator==(const CompletionRequest&) const = default;
};

struct CompletionItem {
  std::string label;
  std::string insert;
  std::optional<std::string> detail;
  std::optional<std::string> icon;
  bool operator==(const CompletionItem&) const = default;
};

// Thrown when a completion request or item from the page does not decode.
class CompletionDecodeError : public Error {
 public:
  explicit CompletionDecodeError(std::string reason) : Error(std::move(reason)) {}
};

// "detail" and "icon" are left out when absent.
void to_json(nlohmann::ordered_json& json, const CompletionItem& item);
// Requires "label" and "insert"; throws CompletionDecodeError.
void from_json(const nlohmann::ordered_json& json, CompletionItem& item);
nlohmann::ordered_json completionRequestToJson(const CompletionRequest& request);
// The payload of the page's request: "noteId", "requestId", "kind", "query" and an optional
// "noteTitle"; refuses any other kind. Throws CompletionDecodeError.
CompletionRequest completionRequestFromJson(const nlohmann::ordered_json& json);

}  // namespace kivo
