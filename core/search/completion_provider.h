#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "db/app_database.h"
#include "foundation/error.h"
#include "search/note_title_index.h"

namespace kivo {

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

// Answers the editor's completion requests: tags, note titles, headings and emoji. Copies share
// the database and the two caches; any thread may call, several at once.
class CompletionProvider {
 public:
  static constexpr std::size_t kLimit = 50;

  explicit CompletionProvider(AppDatabase db);

  // Dispatches on the request's kind. `text` and `revision` are the editor's current text of
  // the edited note, for heading completion. Throws database errors and Cancelled.
  std::vector<CompletionItem> completions(const CompletionRequest& request,
                                          const std::optional<std::string>& text,
                                          std::optional<std::int64_t> revision,
                                          std::stop_token stop = {}) const;
  std::vector<CompletionItem> tagCompletions(std::string_view query,
                                             const std::string& noteId) const;
  std::vector<CompletionItem> wikiLinkCompletions(std::string_view query, const std::string& noteId,
                                                  std::stop_token stop = {}) const;
  std::vector<CompletionItem> headingCompletions(std::string_view noteTitle, std::string_view query,
                                                 const std::string& noteId,
                                                 const std::optional<std::string>& text,
                                                 std::optional<std::int64_t> revision) const;
  static std::vector<CompletionItem> emojiCompletions(std::string_view query);
  // Tag key to icon symbol, for every tag.
  std::map<std::string, std::string> tagIconTable() const;
  // After a library-wide change: the next title completion reads the titles again.
  void invalidateTitles() const;

  const std::shared_ptr<NoteTitleIndex>& titles() const noexcept { return titles_; }
  const std::shared_ptr<LiveHeadings>& liveHeadings() const noexcept { return liveHeadings_; }

 private:
  AppDatabase db_;
  std::shared_ptr<NoteTitleIndex> titles_;
  std::shared_ptr<LiveHeadings> liveHeadings_;
};

}  // namespace kivo
