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
#include "editor/completion_item.h"
#include "foundation/error.h"
#include "search/note_title_index.h"

namespace kivo {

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
