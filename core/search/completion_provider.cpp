#include "search/completion_provider.h"

#include <algorithm>
#include <array>

#include "foundation/collapse_whitespace.h"
#include "foundation/tag_icons.h"
#include "foundation/title_key.h"
#include "parser/scalar_text.h"
#include "parser/tag_scanner.h"
#include "parser/wiki_link_parser.h"
#include "search/completion_matching.h"
#include "search/emoji_completion.h"
#include "store/wiki_link_resolver.h"

namespace kivo {

namespace {

using detail::CompletionText;

// The link text a title completes to: "/" inside a title is written "\/".
std::string linkText(std::string_view title) {
  std::string out = "[[";
  for (char c : title) {
    if (c == '/') out += '\\';
    out += c;
  }
  return out + "]]";
}

std::optional<WikiLinkParser::Link> wholeLink(const std::string& text, std::u32string& scalars) {
  scalars = decodeScalars(text);
  std::optional<WikiLinkParser::Link> link = WikiLinkParser::parse(scalars, 0);
  if (!link || link->end != scalars.size()) return std::nullopt;
  return link;
}

// Whether "[[title]]" reads back as a plain link to this very title.
bool readsBackAsTitle(const std::string& title, const std::string& text) {
  std::u32string scalars;
  auto link = wholeLink(text, scalars);
  return link && !link->ref.heading && !link->ref.alias &&
         TitleKey::make(link->ref.target) == TitleKey::make(title);
}

// Whether a heading can be written after a title and "/" inside a link.
bool headingFitsLink(const std::string& heading) {
  std::u32string scalars;
  auto link = wholeLink("[[x/" + heading + "]]", scalars);
  return link && !link->ref.alias && link->ref.heading &&
         TitleKey::make(*link->ref.heading) == TitleKey::make(heading);
}

// Tier of a title key for the query bytes; -1 when it does not match.
int titleTier(const NoteTitleIndex::Entry& entry, std::string_view p) {
  const std::string& key = entry.key;
  const std::size_t n = p.size();
  if (n == 0) return 0;
  if (key.size() < n) return -1;
  if (key.size() == n && key == p) return 0;
  if (key.compare(0, n, p) == 0) return 2;
  for (std::size_t s : entry.wordStarts)
    if (s + n <= key.size() && key.compare(s, n, p) == 0) return 4;
  if (key.find(p) != std::string::npos) return 6;
  // Scattered: each scalar of the query at the next scalar start of the key that holds it.
  std::size_t at = 0;
  for (std::size_t i = 0; i < n;) {
    std::size_t unit = 1;
    while (i + unit < n && (static_cast<unsigned char>(p[i + unit]) & 0xC0) == 0x80) ++unit;
    std::string_view piece = p.substr(i, unit);
    bool found = false;
    for (; at + unit <= key.size(); ++at) {
      if ((static_cast<unsigned char>(key[at]) & 0xC0) == 0x80) continue;
      if (key.compare(at, unit, piece) == 0) {
        found = true;
        at += unit;
        break;
      }
    }
    if (!found) return -1;
    i += unit;
  }
  return 8;
}

}  // namespace

CompletionProvider::CompletionProvider(AppDatabase db)
    : db_(std::move(db)),
      titles_(std::make_shared<NoteTitleIndex>()),
      liveHeadings_(std::make_shared<LiveHeadings>()) {}

std::vector<CompletionItem> CompletionProvider::completions(const CompletionRequest& request,
                                                            const std::optional<std::string>& text,
                                                            std::optional<std::int64_t> revision,
                                                            std::stop_token stop) const {
  switch (request.kind) {
    case CompletionKind::tag:
      return tagCompletions(request.query, request.noteId);
    case CompletionKind::note:
      return wikiLinkCompletions(request.query, request.noteId, stop);
    case CompletionKind::heading:
      return headingCompletions(request.noteTitle.value_or(""), request.query, request.noteId, text,
                                revision);
    case CompletionKind::emoji:
      return emojiCompletions(request.query);
  }
  return {};
}

std::vector<CompletionItem> CompletionProvider::tagCompletions(std::string_view query,
                                                               const std::string& noteId) const {
  struct Candidate {
    int tier;
    std::int64_t notes;
    std::string key;
    std::string path;
    std::optional<std::string> icon;
  };
  const CompletionText q(detail::completionFold(query));
  std::vector<Candidate> candidates = db_.read([&](Connection& connection) {
    std::vector<Candidate> out;
    Statement statement = connection.prepare(
        "SELECT t.displayPath, t.iconName, COUNT(DISTINCT n.id) AS notes\n"
        "FROM tag t JOIN note_tag nt ON nt.tagId = t.id JOIN note n ON n.id = nt.noteId\n"
        "WHERE n.location != 'trash' AND n.deletedAt IS NULL AND n.id != ?\n"
        "GROUP BY t.id");
    statement.bindAll(noteId);
    while (statement.step()) {
      std::string path = statement.columnText(0);
      const CompletionText key(detail::completionFold(path));
      int tier = (q.text.empty() || key.startsWith(q)) ? 0
                 : key.hasWordStartingWith(q)          ? 1
                 : key.contains(q)                     ? 2
                                                       : -1;
      if (tier < 0) continue;
      out.push_back(Candidate{tier, statement.columnInt64(2), key.text, std::move(path),
                              statement.column<std::optional<std::string>>(1)});
    }
    return out;
  });
  std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    if (a.tier != b.tier) return a.tier < b.tier;
    if (a.notes != b.notes) return a.notes > b.notes;
    if (a.key != b.key) return detail::canonicalLess(a.key, b.key);
    return detail::canonicalLess(a.path, b.path);
  });
  if (candidates.size() > kLimit) candidates.resize(kLimit);
  std::vector<CompletionItem> items;
  for (const Candidate& candidate : candidates) {
    std::string plain = "#" + candidate.path + " ";
    std::vector<std::string> names = TagScanner::tagNames(plain);
    bool readsAsOne = names.size() == 1 && names.front() == candidate.path;
    items.push_back(CompletionItem{candidate.path, readsAsOne ? plain : "#" + candidate.path + "# ",
                                   std::to_string(candidate.notes),
                                   TagIcons::icon(candidate.path, candidate.icon)});
  }
  return items;
}

std::vector<CompletionItem> CompletionProvider::wikiLinkCompletions(std::string_view query,
                                                                    const std::string& noteId,
                                                                    std::stop_token stop) const {
  NoteTitleIndex::Entries entries =
      db_.read([&](Connection& connection) { return titles_->entries(connection, stop); });
  const std::string p = detail::completionFold(query);
  std::array<std::vector<std::size_t>, 10> buckets;
  for (std::size_t i = 0; i < entries->size(); ++i) {
    if (i % 1024 == 0 && stop.stop_requested()) throw Cancelled();
    const NoteTitleIndex::Entry& entry = (*entries)[i];
    if (entry.id == noteId) continue;
    int tier = titleTier(entry, p);
    if (tier < 0) continue;
    buckets[static_cast<std::size_t>(tier + (entry.archived ? 1 : 0))].push_back(i);
  }
  std::vector<CompletionItem> items;
  for (const auto& bucket : buckets) {
    for (std::size_t i : bucket) {
      const NoteTitleIndex::Entry& entry = (*entries)[i];
      std::string text = linkText(entry.title);
      if (!readsBackAsTitle(entry.title, text)) continue;
      items.push_back(CompletionItem{
          entry.title, text.substr(2, text.size() - 4),
          entry.archived ? std::optional<std::string>("Archive") : std::nullopt, std::nullopt});
      if (items.size() == kLimit) return items;
    }
  }
  return items;
}

std::vector<CompletionItem> CompletionProvider::headingCompletions(
    std::string_view noteTitle, std::string_view query, const std::string& noteId,
    const std::optional<std::string>& text, std::optional<std::int64_t> revision) const {
  const std::string title = collapseWhitespace(noteTitle);
  std::string target = noteId;
  if (!title.empty()) {
    std::optional<std::string> resolved = db_.read([&](Connection& connection) {
      return WikiLinkResolver::noteId(TitleKey::make(title), connection);
    });
    if (!resolved) return {};
    target = *resolved;
  }

  std::vector<LiveHeadings::Heading> headings;
  if (target == noteId && text) {
    headings = liveHeadings_->headings(noteId, revision, *text);
  } else {
    headings = db_.read([&](Connection& connection) {
      std::vector<LiveHeadings::Heading> out;
      Statement statement =
          connection.prepare("SELECT level, text FROM heading WHERE noteId = ? ORDER BY ordinal");
      statement.bindAll(target);
      while (statement.step())
        out.push_back({static_cast<int>(statement.columnInt64(0)), statement.columnText(1)});
      return out;
    });
  }

  const CompletionText q(detail::completionFold(query));
  struct Ranked {
    int rank;
    CompletionItem item;
  };
  std::vector<Ranked> ranked;
  for (const LiveHeadings::Heading& heading : headings) {
    std::string w = collapseWhitespace(heading.text);
    if (w.empty() || !headingFitsLink(w)) continue;
    const CompletionText key(detail::completionFold(w));
    int rank = (q.text.empty() || key.startsWith(q)) ? 0
               : key.hasWordStartingWith(q)          ? 1
               : key.contains(q)                     ? 2
               : key.containsInOrder(q)              ? 3
                                                     : -1;
    if (rank < 0) continue;
    ranked.push_back(
        Ranked{rank, CompletionItem{w, w, "H" + std::to_string(heading.level), std::nullopt}});
  }
  std::stable_sort(ranked.begin(), ranked.end(),
                   [](const Ranked& a, const Ranked& b) { return a.rank < b.rank; });
  std::vector<CompletionItem> items;
  for (auto& entry : ranked) {
    if (items.size() == kLimit) break;
    items.push_back(std::move(entry.item));
  }
  return items;
}

std::vector<CompletionItem> CompletionProvider::emojiCompletions(std::string_view query) {
  // A blank query never loads the list.
  if (collapseWhitespace(query).empty()) return {};
  return EmojiTable::shared().completions(query);
}

std::map<std::string, std::string> CompletionProvider::tagIconTable() const {
  return db_.read([&](Connection& connection) {
    std::map<std::string, std::string> table;
    Statement statement = connection.prepare("SELECT pathKey, displayPath, iconName FROM tag");
    while (statement.step())
      table[statement.columnText(0)] = TagIcons::icon(
          statement.columnTextView(1), statement.column<std::optional<std::string>>(2));
    return table;
  });
}

void CompletionProvider::invalidateTitles() const { titles_->invalidate(); }

}  // namespace kivo
