#include "readside/templates.h"

#include <unicode/calendar.h>
#include <unicode/gregocal.h>
#include <unicode/locid.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>

#include <cstdio>
#include <memory>

#include "db/store_error.h"
#include "foundation/canonical_key.h"
#include "foundation/text_normalization.h"
#include "foundation/utf8.h"
#include "parser/inline_scanner.h"
#include "parser/note_parser.h"
#include "parser/scalar_text.h"
#include "store/note_store.h"
#include "store/tag_text.h"

namespace kivo {
namespace {

bool selectsTemplateTag(const std::string& path) { return Templates::isTemplateTag(path); }

std::string withoutTemplateTags(std::string text) {
  if (auto removed = textRemovingTags(text, selectsTemplateTag)) return *removed;
  return text;
}

icu::UnicodeString unicode(std::string_view utf8) {
  return icu::UnicodeString::fromUTF8(
      icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
}

class Expander {
 public:
  explicit Expander(const TemplateContext& context) : context_(context) {
    std::string clipboard = TextNormalization::normalizeLineEndings(context.clipboard.value_or(""));
    clipboard_ = decodeScalars(withoutTemplateTags(std::move(clipboard)));
    if (context.title) {
      std::string title = TextNormalization::normalizeLineEndings(*context.title);
      for (auto& c : title)
        if (c == '\n') c = ' ';
      title_ = decodeScalars(withoutTemplateTags(std::move(title)));
    }
    std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::createTimeZone(unicode(context.timeZone)));
    UErrorCode status = U_ZERO_ERROR;
    gregorian_ = std::make_unique<icu::GregorianCalendar>(*zone, status);
    if (U_FAILURE(status)) gregorian_.reset();
    UDate when = static_cast<UDate>(millisecondsSinceEpoch(context.now));
    if (gregorian_) gregorian_->setTime(when, status);
  }

  TemplateResult run(std::string_view templateText) {
    auto lines = splitLines(decodeScalars(templateText));
    std::optional<NoteParser::LineLayout> fence;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (i > 0) write(U"\n");
      std::u32string_view line = lines[i];
      if (fence) {
        auto verdict = NoteParser::fencedCodeLine(line, *fence).verdict;
        if (verdict == NoteParser::FencedLine::Verdict::content) {
          write(line);
          continue;
        }
        if (verdict == NoteParser::FencedLine::Verdict::closes) {
          write(line);
          fence.reset();
          continue;
        }
        fence.reset();  // ended or outdented: read again as a line outside any block
      }
      if (auto layout = NoteParser::lineLayout(line)) {
        write(line);
        fence = layout;
        continue;
      }
      expandLine(line);
    }
    TemplateResult result;
    result.text = encodeUtf8(output_);
    result.caretOffset = caret_;
    result.needsTitle = sawTitle_ && !title_;
    return result;
  }

 private:
  static std::vector<std::u32string> splitLines(const std::u32string& text) {
    std::vector<std::u32string> lines;
    std::size_t start = 0;
    while (true) {
      auto end = text.find(U'\n', start);
      if (end == std::u32string::npos) {
        lines.push_back(text.substr(start));
        return lines;
      }
      lines.push_back(text.substr(start, end - start));
      start = end + 1;
    }
  }

  void write(std::u32string_view text) {
    output_ += text;
    outputUnits_ += detail::utf16Length(text);
  }

  // Inline code spans are copied as they are; the text around them is expanded.
  void expandLine(std::u32string_view line) {
    auto scan = InlineScanner::scan(line, false, false);
    std::size_t position = 0;
    for (const auto& span : scan.spans) {
      if (span.kind != InlineSpan::Kind::code || span.range.lower < position) continue;
      expandSegment(line.substr(position, span.range.lower - position));
      write(line.substr(span.range.lower, span.range.size()));
      position = span.range.upper;
    }
    expandSegment(line.substr(std::min(position, line.size())));
  }

  void expandSegment(std::u32string_view segment) {
    const std::size_t n = segment.size();
    std::size_t written = 0;
    std::size_t i = 0;
    while (i < n) {
      if (segment[i] == U'{' && i + 1 < n && segment[i + 1] == U'{' && n - i >= 4) {
        std::optional<std::size_t> close;
        for (std::size_t j = i + 2; j < n; ++j) {
          if (segment[j] == U'{') break;
          if (segment[j] == U'}' && j + 1 < n && segment[j + 1] == U'}') {
            close = j;
            break;
          }
        }
        if (close) {
          auto literal = segment.substr(written, i - written);
          auto name = encodeUtf8(segment.substr(i + 2, *close - i - 2));
          std::int64_t caret = outputUnits_ + detail::utf16Length(literal);
          if (auto replacement = resolve(name, caret)) {
            write(literal);
            write(*replacement);
            i = *close + 2;
            written = i;
            continue;
          }
        }
      }
      ++i;
    }
    write(segment.substr(written));
  }

  std::optional<std::u32string> resolve(const std::string& name, std::int64_t caret) {
    if (name == "date") return date();
    if (name == "time") return time();
    if (name == "datetime") return date() + U" " + time();
    if (name == "weekday") return weekday();
    if (name == "title") {
      sawTitle_ = true;
      return title_.value_or(U"");
    }
    if (name == "clipboard") return clipboard_;
    if (name == "cursor") {
      if (!caret_) caret_ = caret;
      return U"";
    }
    return std::nullopt;
  }

  int field(UCalendarDateFields which) {
    if (!gregorian_) return 0;
    UErrorCode status = U_ZERO_ERROR;
    int value = gregorian_->get(which, status);
    return U_FAILURE(status) ? 0 : value;
  }

  std::u32string date() {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d", field(UCAL_EXTENDED_YEAR),
                  field(UCAL_MONTH) + (gregorian_ ? 1 : 0), field(UCAL_DATE));
    return decodeScalars(buffer);
  }

  std::u32string time() {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%02d:%02d", field(UCAL_HOUR_OF_DAY), field(UCAL_MINUTE));
    return decodeScalars(buffer);
  }

  std::u32string weekday() {
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale locale(context_.locale.c_str());
    std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::createTimeZone(unicode(context_.timeZone)));
    icu::SimpleDateFormat format(icu::UnicodeString("EEEE"), locale, status);
    if (U_FAILURE(status)) return U"";
    std::unique_ptr<icu::Calendar> calendar(
        icu::Calendar::createInstance(zone->clone(), locale, status));
    if (U_SUCCESS(status)) format.setCalendar(*calendar);
    format.setTimeZone(*zone);
    icu::UnicodeString name;
    format.format(static_cast<UDate>(millisecondsSinceEpoch(context_.now)), name);
    std::string utf8;
    name.toUTF8String(utf8);
    return decodeScalars(utf8);
  }

  const TemplateContext& context_;
  std::optional<std::int64_t> caret_;
  bool sawTitle_ = false;
  std::u32string clipboard_;
  std::optional<std::u32string> title_;
  std::unique_ptr<icu::GregorianCalendar> gregorian_;
  std::u32string output_;
  std::int64_t outputUnits_ = 0;
};

std::int64_t utf16Length(std::string_view utf8) { return detail::utf16Length(decodeScalars(utf8)); }

Note templateNote(const std::string& templateId, const NoteStore& store) {
  auto note = store.note(templateId);
  if (!note) throw StoreError::noteNotFound(templateId);
  if (note->isLocked) throw StoreError::noteLocked(templateId);
  return *note;
}

}  // namespace

std::pair<std::string, std::vector<DatabaseValue>> Templates::sqlCondition(std::string_view alias) {
  std::string a(alias);
  std::string sql =
      "(" + a + ".location = 'notes' AND NOT " + a +
      ".isLocked\n    AND " + a +
      ".id IN (SELECT tpl_nt.noteId FROM note_tag tpl_nt\n"
      "        WHERE tpl_nt.tagId = (SELECT id FROM tag WHERE pathKey = ?)))";
  return {sql, {DatabaseValue(std::string(tagPath))}};
}

std::vector<TemplateInfo> Templates::list(Connection& connection) {
  auto [condition, arguments] = sqlCondition("n");
  std::string sql =
      "SELECT n.id, n.title, n.modifiedAt,\n"
      "       (SELECT t.displayPath FROM note_tag nt JOIN tag t ON t.id = nt.tagId\n"
      "        WHERE nt.noteId = n.id AND nt.isDirect\n"
      "          AND (t.pathKey = 'template' OR t.pathKey LIKE 'template/%')\n"
      "        ORDER BY length(t.pathKey) DESC, t.pathKey LIMIT 1) AS tagPath\n"
      "FROM note n\n"
      "WHERE " +
      condition + "\nORDER BY n.modifiedAt DESC, n.id";
  auto statement = connection.prepare(sql);
  statement.bindValues(arguments);
  std::vector<TemplateInfo> templates;
  while (statement.step()) {
    TemplateInfo info;
    info.id = statement.column<std::string>("id");
    info.title = statement.column<std::string>("title");
    info.tagPath = statement.column<std::optional<std::string>>("tagPath").value_or(tagPath);
    info.modifiedAt = statement.column<Timestamp>("modifiedAt");
    templates.push_back(std::move(info));
  }
  return templates;
}

bool Templates::isTemplateTag(std::string_view path) {
  auto key = CanonicalKey::make(path);
  return key == "template" || key.starts_with("template/");
}

TemplateResult Templates::expand(std::string_view templateText, const TemplateContext& context) {
  std::string text =
      withoutTemplateTags(TextNormalization::normalizeLineEndings(std::string(templateText)));
  return Expander(context).run(text);
}

}  // namespace kivo

namespace kivo {

TemplateNote Templates::newNoteText(std::string_view templateText, const TemplateContext& context,
                                    const std::optional<RequiredTag>& required,
                                    TagPosition position,
                                    const std::vector<std::string>& requestedTags,
                                    const NoteStore& store) {
  auto expanded = expand(templateText, context);
  auto carried = NoteParser::metadata(expanded.text).tags;
  auto literals = missingTagLiterals(carried, requestedTags, required);
  std::string text = expanded.text;
  std::optional<std::int64_t> caret = expanded.caretOffset;
  if (!literals.empty()) {
    std::string line;
    for (std::size_t i = 0; i < literals.size(); ++i) line += (i > 0 ? " " : "") + literals[i];
    if (expanded.text.empty()) {
      if (position == TagPosition::top) {
        text = line + "\n\n";
        caret = utf16Length(text);
      } else {
        text = "\n\n" + line;
        caret = 0;
      }
    } else if (position == TagPosition::bottom) {
      text = expanded.text + "\n" + line;
    } else {
      text = textPrepending(line, expanded.text);
      if (caret && *caret > headerEndOffset(expanded.text)) *caret += utf16Length(line) + 1;
    }
  }
  return {store.createNote(text, context.now), caret};
}

TemplateNote Templates::createTaggedNote(const std::string& templateId,
                                         const TemplateContext& context,
                                         const std::optional<RequiredTag>& required,
                                         TagPosition position,
                                         const std::vector<std::string>& requestedTags,
                                         const NoteStore& store) {
  auto source = templateNote(templateId, store);
  return newNoteText(source.text, context, required, position, requestedTags, store);
}

TemplateNote Templates::createNote(const std::string& templateId, const TemplateContext& context,
                                   const NoteStore& store) {
  auto source = templateNote(templateId, store);
  auto expanded = expand(source.text, context);
  return {store.createNote(expanded.text, context.now), expanded.caretOffset};
}

}  // namespace kivo
