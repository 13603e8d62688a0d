#include "notelist/note_list_texts.h"

#include <unicode/locid.h>
#include <unicode/reldatefmt.h>
#include <unicode/unistr.h>

#include <chrono>
#include <cmath>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "foundation/durable_file.h"
#include "library/scope_title.h"

namespace kivo {
namespace {

std::string count(std::int64_t n) { return std::to_string(n); }

// Making a formatter loads its locale's data: every row painted asks for one. One per locale
// and thread is kept; nullptr when the locale has none.
const icu::RelativeDateTimeFormatter* relativeDateFormatter(const std::string& locale) {
  thread_local std::map<std::string, std::unique_ptr<icu::RelativeDateTimeFormatter>> made;
  auto found = made.find(locale);
  if (found == made.end()) {
    UErrorCode status = U_ZERO_ERROR;
    auto formatter = std::make_unique<icu::RelativeDateTimeFormatter>(
        icu::Locale(locale.c_str()), nullptr, UDAT_STYLE_LONG, UDISPCTX_CAPITALIZATION_NONE,
        status);
    if (U_FAILURE(status)) formatter.reset();
    found = made.emplace(locale, std::move(formatter)).first;
  }
  return found->second.get();
}

std::string mentionMessage(MentionLinkError::Kind kind) {
  using Kind = MentionLinkError::Kind;
  switch (kind) {
    case Kind::titleNotLinkable:
      return "Not linked: this title can’t be written as a wiki link";
    case Kind::stale:
      return "Not linked: the note changed since the mention was listed";
    case Kind::notEditable:
      return "Not linked: the note is locked, read-only or archived";
    case Kind::resolvesElsewhere:
      return "Not linked: another note with this title gets the link";
    case Kind::sameNote:
      return "Not linked: a note can’t link to itself here";
  }
  return "Not linked";
}

// The first character upper-cased: the labels are ASCII words, but a multi-byte start is kept.
std::string capitalized(std::string text) {
  if (!text.empty() && text[0] >= 'a' && text[0] <= 'z') text[0] = char(text[0] - 'a' + 'A');
  return text;
}

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

std::string skippedSummary(const LibraryBanner::NotesSkipped& s) {
  std::vector<std::string> parts;
  if (s.locked > 0) parts.push_back(count(s.locked) + " locked");
  if (s.readOnly > 0) parts.push_back(count(s.readOnly) + " read-only");
  if (s.unsaved > 0) parts.push_back(count(s.unsaved) + " unsaved");
  const std::string separator = parts.size() < 3 ? " and " : ", ";
  std::string text;
  for (std::size_t i = 0; i < parts.size(); ++i) text += (i ? separator : "") + parts[i];
  const bool one = s.locked + s.readOnly + s.unsaved == 1;
  return text + (one ? " note was" : " notes were") + " not changed";
}

std::string notLockedSummary(const LibraryBanner::NotesNotLocked& n) {
  std::vector<std::string> parts;
  if (n.inTrash > 0)
    parts.push_back(n.inTrash == 1 ? "1 note in the Trash was not locked"
                                   : count(n.inTrash) + " notes in the Trash were not locked");
  if (n.other > 0)
    parts.push_back(n.other == 1 ? "1 note could not be locked right now"
                                 : count(n.other) + " notes could not be locked right now");
  std::string text;
  for (std::size_t i = 0; i < parts.size(); ++i) text += (i ? "; " : "") + parts[i];
  return text;
}

std::string bannerMessage(const LibraryBanner& banner) {
  using B = LibraryBanner;
  return std::visit(Overloaded{
                        [](const B::ConflictCopiesCreated& c) {
                          return c.noteIds.size() == 1 ? std::string("Conflict copy created")
                                                       : count(std::int64_t(c.noteIds.size())) +
                                                             " conflict copies created";
                        },
                        [](const B::JournalsMovedAside& j) {
                          return j.count == 1 ? std::string("1 edit journal was recovered")
                                              : count(j.count) + " edit journals were recovered";
                        },
                        [](const B::NotesSkipped& s) { return skippedSummary(s); },
                        [](const B::TagOperationFailed& t) { return t.message; },
                        [](const B::LinksUpdated& l) {
                          return l.noteCount == 1
                                     ? std::string("Updated links in 1 note")
                                     : "Updated links in " + count(l.noteCount) + " notes";
                        },
                        [](const B::CommandFailed& c) { return capitalized(c.action) + " failed"; },
                        [](const B::MentionNotLinked& m) { return mentionMessage(m.error); },
                        [](const B::NotesNotCopied& n) {
                          return n.locked == 1 ? std::string("1 locked note was not copied")
                                               : count(n.locked) + " locked notes were not copied";
                        },
                        [](const B::NotesNotLocked& n) { return notLockedSummary(n); },
                    },
                    banner.value);
}

std::string bannerActionTitle(const LibraryBanner& banner) {
  using B = LibraryBanner;
  if (banner.is<B::ConflictCopiesCreated>()) return "Show";
  if (banner.is<B::JournalsMovedAside>()) return "Show in Settings";
  if (banner.is<B::NotesSkipped>())
    return banner.as<B::NotesSkipped>().locked > 0 ? "Show Locked" : "OK";
  if (banner.is<B::LinksUpdated>()) return "Undo";
  return "OK";
}

std::string bannerSymbolName(const LibraryBanner& banner) {
  using B = LibraryBanner;
  if (banner.is<B::ConflictCopiesCreated>()) return "doc.on.doc";
  if (banner.is<B::NotesSkipped>() || banner.is<B::NotesNotCopied>() ||
      banner.is<B::NotesNotLocked>())
    return "lock";
  if (banner.is<B::LinksUpdated>()) return "link";
  if (banner.is<B::MentionNotLinked>()) return "link.badge.plus";
  return "exclamationmark.triangle";
}

namespace {
constexpr std::string_view kActionNames[] = {"Pin",
                                             "Unpin",
                                             "Archive",
                                             "Move to Trash",
                                             "Restore",
                                             "Delete Permanently",
                                             "Open in New Window",
                                             "Lock Note",
                                             "Remove Lock from Note"};
}

std::string_view rawValue(NoteAXAction action) noexcept {
  return kActionNames[static_cast<std::size_t>(action)];
}

std::optional<NoteAXAction> noteAXActionFromRaw(std::string_view raw) noexcept {
  for (std::size_t i = 0; i < std::size(kActionNames); ++i)
    if (kActionNames[i] == raw) return static_cast<NoteAXAction>(i);
  return std::nullopt;
}

std::vector<NoteAXAction> availableNoteAXActions(const NoteListItem& item, bool inTrash) {
  using A = NoteAXAction;
  if (inTrash) return {A::restore, A::deletePermanently};
  return {item.isPinned ? A::unpin : A::pin, A::archive, A::trash, A::openInNewWindow,
          item.isLocked ? A::removeLock : A::lockNote};
}

std::string relativeDatePhrase(Timestamp date, Timestamp now, RelativeDateStyle style,
                               const std::string& locale) {
  using namespace std::chrono;
  const double seconds = duration_cast<duration<double>>(date - now).count();
  const double magnitude = std::fabs(seconds);
  // The largest unit of which at least one whole has passed, as the desktop's formatters pick.
  struct Step {
    double seconds;
    URelativeDateTimeUnit unit;
  };
  static constexpr Step steps[] = {{365.0 * 86400, UDAT_REL_UNIT_YEAR},
                                   {30.0 * 86400, UDAT_REL_UNIT_MONTH},
                                   {7.0 * 86400, UDAT_REL_UNIT_WEEK},
                                   {86400, UDAT_REL_UNIT_DAY},
                                   {3600, UDAT_REL_UNIT_HOUR},
                                   {60, UDAT_REL_UNIT_MINUTE},
                                   {1, UDAT_REL_UNIT_SECOND}};
  Step chosen = steps[std::size(steps) - 1];
  for (const Step& step : steps) {
    if (magnitude >= step.seconds) {
      chosen = step;
      break;
    }
  }
  const double whole = std::trunc(seconds / chosen.seconds);
  const icu::RelativeDateTimeFormatter* formatter = relativeDateFormatter(locale);
  if (formatter == nullptr) return {};
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeString out;
  if (style == RelativeDateStyle::named)
    formatter->format(whole, chosen.unit, out, status);
  else
    formatter->formatNumeric(whole, chosen.unit, out, status);
  if (U_FAILURE(status)) return {};
  std::string text;
  out.toUTF8String(text);
  return text;
}

std::string noteAccessibilityLabel(const NoteListItem& item, Timestamp modified, Timestamp now,
                                   const std::string& locale) {
  std::vector<std::string> parts{item.title.empty() ? std::string("Untitled") : item.title};
  if (item.isPinned) parts.emplace_back("pinned");
  if (item.isLocked) parts.emplace_back("locked");
  if (item.captureSource) parts.emplace_back("Captured");
  parts.push_back("modified " +
                  relativeDatePhrase(modified, now, RelativeDateStyle::numeric, locale));
  std::string label;
  for (std::size_t i = 0; i < parts.size(); ++i) label += (i ? ", " : "") + parts[i];
  return label;
}

Timestamp rowDate(const NoteListItem& item, NoteSort sort) noexcept {
  return sort == NoteSort::createdDescending || sort == NoteSort::createdAscending
             ? item.createdAt
             : item.modifiedAt;
}

std::optional<std::filesystem::path> rowThumbnailPath(const std::filesystem::path& libraryRoot,
                                                      const NoteListItem& item) {
  if (item.isLocked || !item.firstImageFilename) return std::nullopt;
  const std::string& name = *item.firstImageFilename;
  if (!isSafeFileName(item.id) || !isSafeFileName(name)) return std::nullopt;
  return libraryRoot / "Attachments" / item.id / name;
}

EmptyListTexts emptyListTexts(bool searchIsActive, const SidebarScope& scope) {
  return {searchIsActive ? "No Results" : "No Notes", scopeTitle(scope)};
}

std::string noteDragPayload(const std::vector<std::string>& noteIds) {
  nlohmann::ordered_json json;
  json["noteIDs"] = noteIds;
  return json.dump();
}

std::vector<std::string> noteIdsFromDragPayload(std::string_view text) {
  const nlohmann::json json = nlohmann::json::parse(text, nullptr, false);
  if (!json.is_object() || json.size() != 1 || !json.contains("noteIDs") ||
      !json["noteIDs"].is_array())
    throw std::invalid_argument("not a note drag payload");
  std::vector<std::string> ids;
  for (const auto& id : json["noteIDs"]) {
    if (!id.is_string()) throw std::invalid_argument("a note identifier is not a string");
    ids.push_back(id.get<std::string>());
  }
  return ids;
}

}  // namespace kivo
