/*
 * Turns styled text into Markdown lines, one paragraph at a time. convert walks the paragraph
 * ranges and feeds them to a single Converter, which works out the list marker, cuts the attribute
 * runs into visual lines of equally styled pieces, and renders these to Markdown. List counters,
 * file names already given out and attachments already rendered carry over from one paragraph to
 * the next, so paragraphs must arrive in document order. The result is taken last and once,
 * because it moves the collected lines and images out.
 */
#include "importing/attributed_string_to_markdown.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "attachments/attachment_markdown.h"
#include "crypto/digest.h"
#include "foundation/collapse_whitespace.h"
#include "foundation/filename_key.h"
#include "importing/attachment_link_rewriter.h"
#include "importing/html_renderer.h"
#include "importing/image_signature.h"
#include "parser/scalar_text.h"

namespace kivo {
namespace {

using Kind = HTMLToMarkdown::Kind;
using Line = HTMLToMarkdown::Line;

struct Style {
  bool bold = false;
  bool italic = false;
  bool underline = false;
  bool strike = false;
  bool mono = false;
  std::optional<std::string> link;

  bool operator==(const Style&) const = default;
};

// One stretch of a visual line: text, or an attachment (empty text).
struct Piece {
  Style style;
  std::string text;
  std::shared_ptr<const TextAttachment> attachment;
};

using VisualLine = std::vector<Piece>;

bool isSpaceOrTab(char c) { return c == ' ' || c == '\t'; }

std::string_view withoutTrailingBlanks(std::string_view text) {
  while (!text.empty() && isSpaceOrTab(text.back())) text.remove_suffix(1);
  return text;
}

// Searches for the name anywhere in the format, so "{decimal}." counts as ordered just as
// "decimal" does. A format without one of these names is treated as a bullet.
bool isOrderedFormat(std::string_view format) {
  for (std::string_view name : {"decimal", "alpha", "latin", "roman", "octal", "hexadecimal"})
    if (format.find(name) != std::string_view::npos) return true;
  return false;
}

// A marker that editors draw in front of list items: "3." or "b)", or one bullet character.
bool isDrawnMarker(std::u16string_view candidate) {
  static constexpr std::u16string_view bullets =
      u"\u2022\u25E6\u25AA\u25AB\u2023\u25C6\u25C7\u25A0\u25A1\u2713\u2610\u2611-\u2013\u2014"
      u"\u00B7\u2219*";
  if (candidate.size() == 1) return bullets.find(candidate[0]) != std::u16string_view::npos;
  // The shortest form is one character plus "." or ")". A longer candidate without that ending is
  // ordinary text and must stay in the paragraph.
  if (candidate.size() < 2 || (candidate.back() != u'.' && candidate.back() != u')')) return false;
  const std::u16string_view body = candidate.substr(0, candidate.size() - 1);
  const bool digits =
      std::all_of(body.begin(), body.end(), [](char16_t c) { return u_isdigit(c); });
  const bool letters = std::all_of(body.begin(), body.end(), [](char16_t c) {
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z');
  });
  // Digits and letters may not mix: "12." and "iv)" pass, "3a." does not.
  return digits || letters;
}

// "Attachment", "Attachment 2", "Attachment.png", "Attachment 12.jpeg": names given to pasted
// pictures that say nothing.
bool isGenericAttachmentName(std::string_view name) {
  if (!name.starts_with("Attachment")) return false;
  // 10 is the length of "Attachment".
  std::string_view rest = name.substr(10);
  const auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  if (rest.starts_with(' ')) {
    std::size_t n = 1;
    while (n < rest.size() && isDigit(rest[n])) ++n;
    // A blank must be followed by a number. "Attachment list.png" therefore stays a real name,
    // while "Attachment 2.png" goes on to the extension check.
    if (n == 1) return false;
    rest.remove_prefix(n);
  }
  if (rest.empty()) return true;
  if (rest.front() != '.' || rest.size() < 2) return false;
  return std::all_of(rest.begin() + 1, rest.end(), [&](char c) {
    return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  });
}

// Gives the last path component as a usable file name, or nothing when it is unusable or says
// nothing; the image code then falls back to a name starting with "image".
std::optional<std::string> cleanedName(const std::optional<std::string>& preferred) {
  if (!preferred) return std::nullopt;
  std::string_view last = *preferred;
  if (const std::size_t slash = last.rfind('/'); slash != std::string_view::npos)
    last.remove_prefix(slash + 1);
  std::u32string scalars = decodeScalars(last);
  std::erase_if(scalars,
                [](char32_t c) { return u_charType(static_cast<UChar32>(c)) == U_CONTROL_CHAR; });
  // Trimmed after the control characters are gone, so blanks that stood behind them at either end
  // are removed too.
  const std::string name = trimWhitespace(encodeUtf8(scalars));
  if (name.empty() || name.starts_with(".") || !AttachmentFiles::isValidFilename(name) ||
      isGenericAttachmentName(name))
    return std::nullopt;
  return name;
}

Style styleOf(const TextAttributes& attributes) {
  Style style;
  if (attributes.font) {
    const TextFont& font = *attributes.font;
    // Fixed pitch wins over bold and italic: the piece becomes a code span, and emphasis markers
    // inside one would show as plain characters.
    if (font.isFixedPitch || (font.symbolicTraits & TextFont::monoSpaceTrait)) {
      style.mono = true;
    } else {
      style.bold = (font.symbolicTraits & TextFont::boldTrait) != 0;
      style.italic = (font.symbolicTraits & TextFont::italicTrait) != 0;
    }
  }
  style.underline = attributes.underlineStyle != 0;
  style.strike = attributes.strikethroughStyle != 0;
  if (attributes.link) style.link = HTMLToMarkdown::linkURL(*attributes.link);
  // The line documents draw under links is not carried over.
  if (style.link) style.underline = false;
  return style;
}

// Whether `text` ends with a tilde that no backslash escapes.
bool endsWithBareTilde(std::string_view text) {
  if (!text.ends_with('~')) return false;
  std::size_t backslashes = 0;
  // Counts the backslashes directly before the tilde. One, as in "a\~", escapes it; two, as in
  // "a\\~", are an escaped backslash followed by a bare tilde, so an even count means bare.
  for (std::size_t i = text.size() - 1; i > 0 && text[i - 1] == '\\'; --i) ++backslashes;
  return backslashes % 2 == 0;
}

// State of one conversion, carried from paragraph to paragraph.
class Converter {
 public:
  void paragraph(const AttributedString& string, const AttributedString::ParagraphRange& range);
  HTMLToMarkdown::Result result();

 private:
  std::string render(const Piece& piece, bool withoutUnderline) const;
  std::string image(const TextAttachment& attachment);

  std::vector<Line> lines_;
  std::vector<ImportedAttachment> images_;
  // Counts appearances, not distinct objects: one unusable attachment shown three times adds
  // three.
  std::int64_t skippedAttachments_ = 0;
  // File name by content digest, "/" and cleaned name, so the same picture under the same name is
  // stored once.
  std::map<std::string, std::string> nameByDigest_;
  // Names already given out, in the form FilenameKey::make returns, which is what new names are
  // compared in.
  std::set<std::string> usedKeys_;
  // One entry for each open list level, outermost first: its marker format and the last number
  // used there.
  std::vector<std::pair<std::string, std::int64_t>> counters_;
  // One document may show one attachment object many times; it is hashed once.
  std::map<const TextAttachment*, std::optional<std::string>> renderedAttachments_;
};

void Converter::paragraph(const AttributedString& string,
                          const AttributedString::ParagraphRange& range) {
  const std::u16string& text = string.text();
  // The lookup is clamped to the last character, which needs a non-empty string; convert never
  // calls this for an empty one.
  const ParagraphStyle* paragraphStyle =
      string.paragraphStyleAt(std::min(string.length() - 1, range.start));
  static const std::vector<TextList> noLists;
  const std::vector<TextList>& lists = paragraphStyle ? paragraphStyle->textLists : noLists;

  std::optional<std::string> marker;
  std::string indent;
  std::size_t textStart = range.start;
  if (lists.empty()) {
    // Text outside a list ends every open list, so the next one begins again at its own starting
    // number.
    counters_.clear();
  } else {
    const std::size_t n = lists.size();
    // Going back to a shallower level forgets the deeper counters. With counters 2 and 5, an item
    // at the first level becomes 3, and a list nested under it later starts afresh.
    if (counters_.size() > n) counters_.resize(n);
    for (std::size_t i = 0; i < counters_.size(); ++i)
      if (counters_[i].first != lists[i].markerFormat) {
        // A different format at one level means another list there, so this level and those nested
        // in it are dropped and opened anew below.
        counters_.resize(i);
        break;
      }
    // New levels start one below their first number because the innermost is incremented right
    // after. An outer level opened only by a nested item stays one below, so its own first item
    // still gets the starting number.
    for (std::size_t k = counters_.size(); k < n; ++k)
      counters_.emplace_back(lists[k].markerFormat, lists[k].startingItemNumber - 1);
    const std::int64_t number = ++counters_[n - 1].second;
    const TextList& innermost = lists[n - 1];
    marker = isOrderedFormat(innermost.markerFormat) ? std::to_string(number) + ". " : "- ";
    // One tab for each level beyond the first.
    indent.assign(n - 1, '\t');

    // The marker a text editor drew into the text: a tab, the marker, a tab.
    std::size_t s = range.start;
    if (s < range.contentsEnd && text[s] == u'\t') ++s;
    if (s < range.contentsEnd && text[s] != u'\t') {
      // Only the first tab within 12 code units after the start can close a marker. For
      // "\t3.\tMilk" at 0, s is 1 and k is 2, the candidate is "3.", and the text starts at 4. If
      // the candidate is no marker, the paragraph keeps its text in full.
      for (std::size_t k = 1; k <= 12 && s + k < range.contentsEnd; ++k) {
        if (text[s + k] != u'\t') continue;
        const std::u16string_view candidate = std::u16string_view(text).substr(s, k);
        if (candidate == innermost.marker(number) || isDrawnMarker(candidate))
          textStart = s + k + 1;
        break;
      }
    }
  }

  // Pieces on visual lines; equal neighbouring styles share a piece.
  std::vector<VisualLine> visualLines(1);
  for (const AttributedString::Run& run : string.runs(textStart, range.contentsEnd)) {
    const Style style = styleOf(run.attributes);
    std::string buffer;
    // Moves the buffered text to the current visual line. It joins the last piece when the style
    // is equal; otherwise two bold runs "a" and "b" would come out as "**a****b**". Text never
    // joins an attachment piece.
    const auto flush = [&] {
      if (buffer.empty()) return;
      VisualLine& line = visualLines.back();
      if (!line.empty() && !line.back().attachment && line.back().style == style)
        line.back().text += buffer;
      else
        line.push_back(Piece{style, std::move(buffer), nullptr});
      // A moved-from string has no specified content, so it is emptied before it is used again.
      buffer.clear();
    };
    const std::u16string_view runText = std::u16string_view(text).substr(run.start, run.length);
    for (std::size_t i = 0; i < runText.size();) {
      std::size_t length = 1;
      // scalarAt reports how many code units it read, so a surrogate pair advances the index by
      // two and is not split.
      const char32_t c = detail::scalarAt(runText, i, length);
      i += length;
      // Line breaks inside a paragraph: they open a new visual line but leave the paragraph, and
      // thus the list item, the same.
      if (c == U'\v' || c == U'\u2028') {
        flush();
        visualLines.emplace_back();
      } else if (c == U'\uFFFC') {
        // The text before the placeholder is flushed first to keep the order. A placeholder
        // without an attachment leaves nothing behind.
        flush();
        if (run.attributes.attachment)
          visualLines.back().push_back(Piece{style, {}, run.attributes.attachment});
      } else {
        appendUtf8(buffer, c);
      }
    }
    flush();
  }

  // Outside lists, a paragraph whose visible text is all monospaced becomes code lines instead of
  // code spans. Blanks in another font do not count against it, an attachment does, and a wholly
  // blank paragraph is not code.
  if (!marker) {
    bool hasContent = false;
    bool allMono = true;
    for (const VisualLine& line : visualLines)
      for (const Piece& piece : line) {
        if (piece.attachment) allMono = false;
        const std::u32string scalars = decodeScalars(piece.text);
        if (std::any_of(scalars.begin(), scalars.end(),
                        [](char32_t c) { return !isWhitespaceScalar(c); })) {
          hasContent = true;
          if (!piece.style.mono) allMono = false;
        }
      }
    if (hasContent && allMono) {
      for (const VisualLine& line : visualLines) {
        std::string joined;
        for (const Piece& piece : line) joined += piece.text;
        // Code text goes in unescaped, one line for each visual line.
        lines_.push_back(Line{detail::withPlainSpaces(joined), Kind::code, false, {}});
      }
      return;
    }
  }

  std::vector<std::string> rendered;
  for (const VisualLine& line : visualLines) {
    std::vector<std::string> parts(line.size());
    for (std::size_t i = 0; i < line.size(); ++i) {
      const Piece& piece = line[i];
      if (piece.attachment) {
        parts[i] = image(*piece.attachment);
        continue;
      }
      parts[i] = render(piece, false);
      if (i == 0 || line[i - 1].attachment) continue;
      const Piece& previous = line[i - 1];
      // Only tildes that meet matter, and only where exactly one side is struck out. "~a~" before
      // "~~b~~" is rendered again as "a~~b~~"; in the other order the later piece loses its
      // underline.
      if (!endsWithBareTilde(parts[i - 1]) || !parts[i].starts_with('~')) continue;
      // "~~a~~~b~" would read as other markers: the underline gives way to the strike.
      if (previous.style.strike && !piece.style.strike)
        parts[i] = render(piece, true);
      else if (!previous.style.strike && piece.style.strike)
        parts[i - 1] = render(previous, true);
    }
    std::string joined;
    for (const std::string& part : parts) joined += part;
    // Two blanks at a line's end would be a hard break in Markdown, so trailing blanks go.
    rendered.emplace_back(withoutTrailingBlanks(detail::withPlainSpaces(joined)));
  }

  if (!marker) {
    // However many visual lines it has, a paragraph with nothing to show gives a single empty
    // line.
    if (std::all_of(rendered.begin(), rendered.end(),
                    [](const std::string& line) { return line.empty(); })) {
      lines_.push_back(Line{{}, Kind::empty, false, {}});
      return;
    }
    for (const std::string& line : rendered)
      lines_.push_back(line.empty()
                           ? Line{{}, Kind::empty, false, {}}
                           : Line{HTMLToMarkdown::escapeLineStart(line), Kind::text, false, {}});
    return;
  }
  // Later visual lines of an item take a tab in place of the marker, which keeps them inside the
  // item. An item without text is trimmed from "- " to "-", and a blank continuation line to
  // nothing.
  for (std::size_t i = 0; i < rendered.size(); ++i) {
    const std::string line = indent + (i == 0 ? *marker : std::string("\t")) + rendered[i];
    lines_.push_back(Line{std::string(withoutTrailingBlanks(line)), Kind::list, false, {}});
  }
}

std::string Converter::render(const Piece& piece, bool withoutUnderline) const {
  const Style& style = piece.style;
  std::string out;
  // Code text is neither escaped nor wrapped, so strike and underline are dropped here.
  if (style.mono) {
    out = HTMLToMarkdown::codeSpanLines(piece.text);
  } else {
    out = HTMLToMarkdown::escape(piece.text);
    // Strike wins over underline, and the markers nest from the inside out: struck, italic and
    // bold "a" gives "***~~a~~***".
    if (style.strike)
      out = HTMLToMarkdown::wrapLines(out, "~~");
    else if (style.underline && !withoutUnderline)
      out = HTMLToMarkdown::wrapLines(out, "~");
    if (style.italic) out = HTMLToMarkdown::wrapLines(out, "*");
    if (style.bold) out = HTMLToMarkdown::wrapLines(out, "**");
  }
  if (!style.link) return out;
  const std::string& link = *style.link;
  const std::string_view bare = trimmed(piece.text, isWhitespaceScalar);
  // A link is written without brackets when its text is blank or already is the target. For mail
  // links the text is compared with what follows the seven characters of "mailto:".
  if (bare.empty() || bare == link ||
      (detail::lowercased(link).starts_with("mailto:") && bare == link.substr(7)))
    return out;
  // Blanks at the edges move outside the brackets: " site " becomes " [site](...) ".
  const std::string_view view = out;
  std::size_t begin = 0;
  while (begin < view.size() && isSpaceOrTab(view[begin])) ++begin;
  std::size_t end = view.size();
  while (end > begin && isSpaceOrTab(view[end - 1])) --end;
  return std::string(view.substr(0, begin)) + "[" + std::string(view.substr(begin, end - begin)) +
         "](" + detail::linkDestination(link) + ")" + std::string(view.substr(end));
}

std::string Converter::image(const TextAttachment& attachment) {
  if (const auto known = renderedAttachments_.find(&attachment);
      known != renderedAttachments_.end()) {
    // A known entry without a value is an attachment skipped before; it is counted again for this
    // appearance.
    if (!known->second) ++skippedAttachments_;
    return known->second.value_or("");
  }
  // Creates the entry empty, so leaving early below records the attachment as skipped. The
  // reference stays valid because nothing else is added to this map before it is filled.
  std::optional<std::string>& rendering = renderedAttachments_[&attachment];
  const std::string* bytes = nullptr;
  if (attachment.fileContents && !attachment.fileContents->empty())
    bytes = &*attachment.fileContents;
  else if (attachment.contents && !attachment.contents->empty())
    bytes = &*attachment.contents;
  // The bytes decide whether this is an image; the file's name has no say.
  const std::optional<std::string> extension =
      bytes ? recognizedImageExtension(*bytes) : std::nullopt;
  if (!extension) {
    ++skippedAttachments_;
    return {};
  }
  const std::optional<std::string> name = cleanedName(attachment.preferredFilename);
  // The name is part of the key, so equal bytes under two names are stored as two files.
  const std::string key = hexDigest(sha256(*bytes)) + "/" + name.value_or("");
  std::string fileName;
  if (const auto found = nameByDigest_.find(key); found != nameByDigest_.end()) {
    fileName = found->second;
  } else {
    // Without a name, a PNG is called "image.png" if "png" is the extension found. A name lacking
    // an extension gets the recognized one; a name that has one keeps it, even if the two differ.
    const std::string base = !name ? "image." + *extension
                             : AttachmentFiles::splitExtension(*name).second.empty()
                                 ? *name + "." + *extension
                                 : *name;
    fileName = base;
    // Each try numbers the base name, not the previous try, starting at 2, until no earlier image
    // holds the name.
    for (int n = 2; usedKeys_.contains(FilenameKey::make(fileName)); ++n)
      fileName = AttachmentFiles::numberedName(base, n);
    usedKeys_.insert(FilenameKey::make(fileName));
    nameByDigest_.emplace(key, fileName);
    images_.push_back(ImportedAttachment{fileName, *bytes, std::nullopt});
  }
  rendering = "![](" + AttachmentMarkdown::percentEncoded(fileName, unreservedURLCharacters) + ")";
  return *rendering;
}

// Empties lines_ and images_ by moving them, so it can serve only once.
HTMLToMarkdown::Result Converter::result() {
  HTMLToMarkdown::Result result;
  result.markdown = HTMLToMarkdown::assemble(std::move(lines_));
  result.images = std::move(images_);
  if (skippedAttachments_ >= 1)
    result.warnings.push_back(std::to_string(skippedAttachments_) +
                              " attachment(s) that are not images were skipped");
  return result;
}

}  // namespace

HTMLToMarkdown::Result AttributedStringToMarkdown::convert(const AttributedString& text) {
  Converter converter;
  for (std::size_t index = 0; index < text.length();) {
    const AttributedString::ParagraphRange range = text.paragraphRange(index);
    converter.paragraph(text, range);
    // Moves on by at least one position, so the loop ends even if a range does not reach past
    // index.
    index = std::max(range.end, index + 1);
  }
  return converter.result();
}

}  // namespace kivo
