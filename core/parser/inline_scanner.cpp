/*
 * Finds the inline elements of one line of Markdown and derives its readable text. A scan goes
 * left to right, recording a span for each element and, at the end, a mask of the scalars the
 * spans cover. Emphasis is not part of the scan: emphasisDelimiters pairs its marks afterwards,
 * passing over masked scalars, and visibleText combines both results with the tags it is given.
 * Failed searches for a closer are remembered within a line, which keeps lines full of unmatched
 * openers cheap.
 */
#include "parser/inline_scanner.h"

#include <algorithm>

#include "foundation/ascii.h"
#include "parser/link_destination.h"

namespace kivo {

namespace {

bool isAsciiPunctuation(char32_t c) {
  return (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) ||
         (c >= 0x7B && c <= 0x7E);
}

bool isSchemeScalar(char32_t c) {
  return isAsciiLetter(c) || isAsciiDigit(c) || c == U'+' || c == U'-' || c == U'.';
}

bool isUrlTrailing(char32_t c) {
  switch (c) {
    case U'?':
    case U'!':
    case U'.':
    case U',':
    case U':':
    case U'*':
    case U'_':
    case U'~':
      return true;
    default:
      return false;
  }
}

// Has to list every character that run() handles in its switch; one missing here would be skipped
// as plain text.
bool startsElement(char32_t c) {
  switch (c) {
    case U'\\':
    case U'`':
    case U'$':
    case U'<':
    case U':':
    case U'[':
    case U'!':
    case U']':
      return true;
    default:
      return false;
  }
}

// A bracket that may still become a link or image. pos is the index of the "[", or of the "!" for
// an image.
struct Opener {
  std::size_t pos;
  bool isImage;
};

class ScanState {
 public:
  ScanState(std::u32string_view s, bool commentMayContinue)
      : s_(s), n_(s.size()), commentMayContinue_(commentMayContinue) {}

  // Each handler starts at p_ and must move it forward, or the loop would not end. The result is
  // moved out, so a ScanState serves one run only.
  InlineScan run(bool startsInComment) {
    if (startsInComment) {
      const std::size_t c = indexOfScalars(U"-->", s_, 0);
      if (c == std::u32string_view::npos) {
        record(comment(0, n_, false));
        result_.endsInComment = true;
        p_ = n_;
      } else {
        // The closing mark belongs to the comment: for "a --> b" it is found at 2 and the span is
        // 0 to 5.
        record(comment(0, c + 3, false));
        p_ = c + 3;
      }
    }
    while (p_ < n_) {
      // Most scalars start no element: skip them in a tight loop.
      std::size_t p = p_;
      while (p < n_ && !startsElement(s_[p])) ++p;
      p_ = p;
      if (p_ >= n_) break;
      switch (s_[p_]) {
        case U'\\':
          escape();
          break;
        case U'`':
          codeSpan();
          break;
        case U'$':
          math();
          break;
        case U'<':
          commentOrAutolink();
          break;
        case U':':
          bareUrl();
          break;
        case U'[':
          wikiLinkOrOpener();
          break;
        case U'!':
          imageOpener();
          break;
        case U']':
          linkCloser();
          break;
        default:
          ++p_;
          break;
      }
    }
    finish();
    return std::move(result_);
  }

 private:
  static InlineSpan span(InlineSpan::Kind kind, std::size_t a, std::size_t b) {
    InlineSpan sp;
    sp.kind = kind;
    sp.range = {a, b};
    return sp;
  }

  static InlineSpan withContent(InlineSpan::Kind kind, std::size_t a, std::size_t b, std::size_t c0,
                                std::size_t c1) {
    InlineSpan sp = span(kind, a, b);
    sp.content = {c0, c1};
    return sp;
  }

  InlineSpan comment(std::size_t a, std::size_t b, bool isAttachmentMetadata) {
    InlineSpan sp = span(InlineSpan::Kind::comment, a, b);
    sp.isAttachmentMetadata = isAttachmentMetadata;
    return sp;
  }

  void record(InlineSpan sp) {
    // floor_ is the end of the furthest recorded span. bareUrl does not look for a scheme to the
    // left of it, so a URL cannot overlap an earlier element.
    floor_ = std::max(floor_, sp.range.upper);
    result_.spans.push_back(std::move(sp));
  }

  void escape() {
    // The escaped character is stepped over, so it cannot open an element itself. A backslash
    // before anything but ASCII punctuation stays ordinary text.
    if (p_ + 1 < n_ && isAsciiPunctuation(s_[p_ + 1])) {
      record(span(InlineSpan::Kind::escape, p_, p_ + 2));
      p_ += 2;
    } else {
      ++p_;
    }
  }

  void codeSpan() {
    std::size_t length = 0;
    while (p_ + length < n_ && s_[p_ + length] == U'`') ++length;
    // Indexed once per line, so that many unmatched backtick runs do not each search the rest of
    // it.
    if (!ticks_) ticks_ = BacktickRuns::of(s_);
    const auto close = ticks_->closing(length, p_ + length);
    if (!close) {
      // The whole run is skipped as text; stepping by one would try its tail as a shorter opener.
      p_ += length;
      return;
    }
    record(withContent(InlineSpan::Kind::code, p_, *close + length, p_ + length, *close));
    result_.hasInlineCode = true;
    p_ = *close + length;
  }

  void math() {
    if (p_ + 1 >= n_) {
      ++p_;
      return;
    }
    if (s_[p_ + 1] == U'$') {
      if (noDoubleDollarCloser_) {
        p_ += 2;
        return;
      }
      const std::size_t c = indexOfScalars(U"$$", s_, p_ + 2);
      if (c == std::u32string_view::npos || c == p_ + 2) {
        noDoubleDollarCloser_ = true;
        p_ += 2;
        return;
      }
      record(withContent(InlineSpan::Kind::math, p_, c + 2, p_ + 2, c));
      p_ = c + 2;
      return;
    }
    // An opening dollar must be followed directly by content, so "$ 5" is text.
    if (isWhitespaceScalar(s_[p_ + 1]) || noSingleDollarCloser_) {
      ++p_;
      return;
    }
    if (p_ + 2 >= n_) {
      noSingleDollarCloser_ = true;
      ++p_;
      return;
    }
    // Starts two past the opener so that the content is not empty. A closer may not follow
    // whitespace or a backslash, nor stand before a digit or another dollar. In "$5 and $6" the
    // second dollar follows a space, so no math is found, while "$x$" gives content 1 to 2.
    for (std::size_t q = p_ + 2; q < n_; ++q) {
      if (s_[q] != U'$') continue;
      const char32_t before = s_[q - 1];
      if (isWhitespaceScalar(before) || before == U'\\') continue;
      if (q + 1 < n_ && (isAsciiDigit(s_[q + 1]) || s_[q + 1] == U'$')) continue;
      record(withContent(InlineSpan::Kind::math, p_, q + 1, p_ + 1, q));
      p_ = q + 1;
      return;
    }
    // Whether a dollar can close depends on its neighbours and not on the opener, so a search that
    // fails here would fail for later openers too.
    noSingleDollarCloser_ = true;
    ++p_;
  }

  void commentOrAutolink() {
    if (p_ + 3 < n_ && s_[p_ + 1] == U'!' && s_[p_ + 2] == U'-' && s_[p_ + 3] == U'-') {
      // linkCloser noted this position if the comment directly belongs to an attachment. It always
      // runs first, as the comment stands after the link.
      const bool isMetadata = std::find(metadataComments_.begin(), metadataComments_.end(), p_) !=
                              metadataComments_.end();
      if (!noCommentCloseInLine_) {
        // Starts after the four opening characters, so their dashes cannot serve as part of the
        // closing mark.
        const std::size_t c = indexOfScalars(U"-->", s_, p_ + 4);
        if (c != std::u32string_view::npos) {
          record(comment(p_, c + 3, isMetadata));
          p_ = c + 3;
          return;
        }
      }
      noCommentCloseInLine_ = true;
      // An open comment takes the rest of the line only if it may go on in the next one; otherwise
      // the "<" is plain text.
      if (commentMayContinue_) {
        record(comment(p_, n_, isMetadata));
        result_.endsInComment = true;
        p_ = n_;
      } else {
        ++p_;
      }
      return;
    }
    // Autolink: a letter-led scheme of 2 to 32 characters, ":", then up to ">" without
    // whitespace or "<".
    std::size_t q = p_ + 1;
    while (q < n_ && isSchemeScalar(s_[q])) ++q;
    const std::size_t schemeLength = q - (p_ + 1);
    if (q >= n_ || s_[q] != U':' || schemeLength < 2 || schemeLength > 32 ||
        !isAsciiLetter(s_[p_ + 1])) {
      ++p_;
      return;
    }
    std::size_t e = q;
    while (e < n_ && s_[e] != U'<' && s_[e] != U'>' && !isWhitespaceScalar(s_[e])) ++e;
    if (e < n_ && s_[e] == U'>') {
      record(withContent(InlineSpan::Kind::autolink, p_, e + 1, p_ + 1, e));
      p_ = e + 1;
    } else {
      ++p_;
    }
  }

  void bareUrl() {
    const std::size_t colon = p_;
    // Works backwards from the colon, as the scheme has already been passed as text. floor_ <
    // colon also guarantees that a scalar stands before the colon.
    if (!(colon + 2 < n_ && s_[colon + 1] == U'/' && s_[colon + 2] == U'/' && floor_ < colon &&
          isSchemeScalar(s_[colon - 1]))) {
      ++p_;
      return;
    }
    std::size_t schemeStart = colon;
    while (schemeStart > floor_ && isSchemeScalar(s_[schemeStart - 1])) --schemeStart;
    std::size_t start = schemeStart;
    while (start < colon && !isAsciiLetter(s_[start])) ++start;
    if (start == colon) {
      ++p_;
      return;
    }
    const std::size_t minEnd = colon + 3;
    std::size_t end = minEnd;
    while (end < n_) {
      const char32_t c = s_[end];
      if (isWhitespaceScalar(c) || c == U'"' || c == U'<' || c == U'>' || c == U']') break;
      ++end;
    }
    std::ptrdiff_t openParens = 0;
    std::ptrdiff_t closeParens = 0;
    for (std::size_t k = minEnd; k < end; ++k) {
      if (s_[k] == U'(') ++openParens;
      if (s_[k] == U')') ++closeParens;
    }
    while (end > minEnd) {
      const char32_t last = s_[end - 1];
      if (isUrlTrailing(last)) {
        --end;
      } else if (last == U')' && closeParens > openParens) {
        --end;
        --closeParens;
      } else {
        break;
      }
    }
    record(span(InlineSpan::Kind::url, start, end));
    p_ = end;
  }

  void wikiLinkOrOpener() {
    if (p_ + 1 < n_ && s_[p_ + 1] == U'[') {
      if (auto link = WikiLinkParser::parse(s_, p_)) {
        InlineSpan sp = span(InlineSpan::Kind::wikiLink, p_, link->end);
        sp.display = link->display;
        record(std::move(sp));
        p_ = link->end;
        // The reference is copied before the link is moved into the second list. Both lists grow
        // together and share their indexes.
        result_.wikiLinks.push_back(link->ref);
        result_.wikiLinkSpans.push_back(std::move(*link));
        return;
      }
    }
    // When "[[" is no wiki link only the first bracket is taken, and the second gets its own turn
    // as an opener.
    brackets_.push_back({p_, false});
    ++p_;
  }

  void imageOpener() {
    // "![[" is not an image: the "!" becomes text and the wiki link is tried at the next scalar.
    if (p_ + 1 < n_ && s_[p_ + 1] == U'[' && !(p_ + 2 < n_ && s_[p_ + 2] == U'[')) {
      brackets_.push_back({p_, true});
      p_ += 2;
    } else {
      ++p_;
    }
  }

  // Pairs the "]" with the innermost opener, which is used up even when no valid "(destination)"
  // follows. So in "[a [b] c](d)" the first closer removes the inner bracket and the second makes
  // the outer one a link.
  void linkCloser() {
    // Link openers before the last link's closer can no longer open one; they leave the stack
    // when they reach its top, each once, so a long line of openers stays linear.
    while (!brackets_.empty() && !brackets_.back().isImage &&
           brackets_.back().pos < deadLinkOpenersBefore_)
      brackets_.pop_back();
    if (brackets_.empty()) {
      ++p_;
      return;
    }
    const Opener opener = brackets_.back();
    brackets_.pop_back();
    if (!(p_ + 1 < n_ && s_[p_ + 1] == U'(')) {
      ++p_;
      return;
    }
    auto destination = LinkDestination::parse(s_, p_ + 2, &destinationMemo_);
    if (!destination) {
      ++p_;
      return;
    }
    const std::size_t end = destination->end;
    // Metadata is what makes a relative link a file attachment; without it the link is an ordinary
    // one. An image needs only the relative path.
    const auto metadataStart = LinkDestination::metadataCommentStart(s_, end);
    const bool relative = LinkDestination::isRelativePath(destination->text);
    InlineSpan open =
        span(InlineSpan::Kind::linkOpen, opener.pos, opener.pos + (opener.isImage ? 2 : 1));
    bool isAttachment = false;
    if (opener.isImage) {
      // dropUntil reaches to the end of the destination, so that the label disappears together
      // with the marks.
      open.dropUntil = end;
      isAttachment = relative;
    } else if (relative && metadataStart) {
      open.dropUntil = end;
      open.isFile = true;
      isAttachment = true;
    }
    record(std::move(open));
    record(span(InlineSpan::Kind::linkClose, p_, end));
    if (isAttachment) {
      // The comment itself comes later in the scan and is then flagged as metadata.
      if (metadataStart) metadataComments_.push_back(*metadataStart);
      const std::string written = encodeUtf8(destination->text);
      AttachmentRef ref;
      // A name that cannot be decoded is kept as written.
      ref.filename = removingPercentEncoding(written).value_or(written);
      ref.isImage = opener.isImage;
      ref.metadata = LinkDestination::metadata(s_, end);
      result_.attachments.push_back(std::move(ref));
      // The three attachment lists share their indexes. They follow the order of the closers, so
      // an image inside a file link comes before the link although it starts later.
      result_.attachmentStarts.push_back(opener.pos);
      result_.attachmentDestinations.push_back(destination->range);
    }
    // Links do not contain links; image openers may still close around this one.
    if (!opener.isImage) deadLinkOpenersBefore_ = p_;
    p_ = end;
  }

  void finish() {
    // A linkOpen span is recorded only at its closer, after the spans inside the label, so the
    // list is not in order of position until now. visibleText relies on that order.
    std::stable_sort(
        result_.spans.begin(), result_.spans.end(),
        [](const InlineSpan& a, const InlineSpan& b) { return a.range.lower < b.range.lower; });
    result_.mask.assign(n_, false);
    for (const InlineSpan& sp : result_.spans) {
      std::size_t end = sp.range.upper;
      if (sp.kind == InlineSpan::Kind::linkOpen && sp.dropUntil) end = *sp.dropUntil;
      end = std::min(end, n_);
      for (std::size_t i = sp.range.lower; i < end; ++i) result_.mask[i] = true;
    }
  }

  std::u32string_view s_;
  // Built from s_, so it has to be declared after it.
  LinkDestination::LineMemo destinationMemo_{s_};
  std::size_t n_;
  bool commentMayContinue_;
  InlineScan result_;
  std::size_t p_ = 0;
  std::size_t floor_ = 0;
  std::vector<Opener> brackets_;
  std::size_t deadLinkOpenersBefore_ = 0;
  std::optional<BacktickRuns> ticks_;  // built at the first backtick of the line
  bool noSingleDollarCloser_ = false;
  bool noDoubleDollarCloser_ = false;
  bool noCommentCloseInLine_ = false;
  std::vector<std::size_t> metadataComments_;
};

bool isHighlightColour(char32_t c) {
  return c == 0x1F7E2 || c == 0x1F534 || c == 0x1F535 || c == 0x1F7E1 || c == 0x1F7E3;
}

struct DelimiterOpener {
  char32_t character;
  std::size_t start;
  std::size_t length;
};

}  // namespace

BacktickRuns BacktickRuns::of(std::u32string_view s) {
  BacktickRuns runs;
  std::size_t i = 0;
  while (i < s.size()) {
    if (s[i] != U'`') {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < s.size() && s[j] == U'`') ++j;
    // Only whole runs are listed, which is why two backticks are never closed by part of a run of
    // three.
    runs.startsByLength[j - i].push_back(i);
    i = j;
  }
  return runs;
}

std::optional<std::size_t> BacktickRuns::closing(std::size_t length, std::size_t from) {
  auto list = startsByLength.find(length);
  if (list == startsByLength.end()) return std::nullopt;
  // The cursor only moves forward, so for one length the values of from must not decrease. With
  // single backticks at 0, 4 and 9, from 1 gives 4 and from 5 then gives 9.
  std::size_t& index = cursor[length];
  const auto& starts = list->second;
  while (index < starts.size() && starts[index] < from) ++index;
  if (index >= starts.size()) return std::nullopt;
  return starts[index];
}

InlineScan InlineScanner::scan(std::u32string_view line, bool startsInComment,
                               bool commentMayContinue) {
  return ScanState(line, commentMayContinue).run(startsInComment);
}

// Returns one flag per scalar of [a, b), true where an emphasis mark is to be left out. hidden
// must cover the same range and, like the result, counts from a.
std::vector<bool> InlineScanner::emphasisDelimiters(std::u32string_view s, std::size_t a,
                                                    std::size_t b,
                                                    const std::vector<bool>& hidden) {
  std::vector<bool> delimiters(b > a ? b - a : 0, false);
  std::vector<DelimiterOpener> stack;
  auto isHidden = [&](std::size_t i) { return hidden[i - a]; };
  auto mark = [&](std::size_t from, std::size_t count) {
    for (std::size_t k = from; k < from + count && k < b; ++k) delimiters[k - a] = true;
  };
  // Looks down the stack, at most 64 deep, for an opener of the same character and length.
  auto tryClose = [&](char32_t c, std::size_t i, std::size_t length) {
    const std::size_t depth = std::min<std::size_t>(stack.size(), 64);
    for (std::size_t k = 0; k < depth; ++k) {
      const std::size_t index = stack.size() - 1 - k;
      const DelimiterOpener& o = stack[index];
      if (o.character != c || o.length != length) continue;
      mark(o.start, o.length);
      mark(i, length);
      // A colour scalar right after the opening "==" is a part of the highlight mark and is hidden
      // with it, but only once the highlight is closed.
      if (c == U'=') {
        const std::size_t colour = o.start + o.length;
        if (colour < b && !isHidden(colour) && isHighlightColour(s[colour])) {
          mark(colour, 1);
          if (colour + 1 < b && s[colour + 1] == 0xFE0F) mark(colour + 1, 1);
        }
      }
      // Drops the opener and everything above it. In "*a ~b*" the closing star thus discards the
      // tilde, which stays visible.
      stack.resize(index);
      return true;
    }
    return false;
  };

  std::size_t i = a;
  while (i < b) {
    const char32_t c = s[i];
    if (isHidden(i) || (c != U'*' && c != U'_' && c != U'~' && c != U'=')) {
      ++i;
      continue;
    }
    std::size_t d = i;
    while (d < b && !isHidden(d) && s[d] == c) ++d;
    const std::size_t length = d - i;
    // A longer run is passed over whole and stays text: "****" is neither an opener nor a closer,
    // and "=" counts only as a pair.
    const bool withinLimit = (c == U'*' || c == U'_') ? length <= 3
                             : c == U'~'              ? length <= 2
                                                      : length == 2;
    if (!withinLimit) {
      i = d;
      continue;
    }
    // The edges of the range count as whitespace, so a mark at a can only open and one ending at b
    // can only close.
    const bool beforeIsSpace = i == a || isWhitespaceScalar(s[i - 1]);
    const bool afterNonSpace = d < b && !isWhitespaceScalar(s[d]);
    auto push = [&] { stack.push_back({c, i, length}); };
    if (c != U'_') {
      if (beforeIsSpace) {
        // After a space a mark can open but not close. Elsewhere closing is tried first, and a
        // mark that closes nothing may still open.
        if (afterNonSpace) push();
      } else if (!tryClose(c, i, length) && afterNonSpace) {
        push();
      }
    } else if (beforeIsSpace) {
      if (afterNonSpace) push();
    } else if (afterNonSpace) {
      // No emphasis inside words.
      const bool mayOpen = !isAlphanumericScalar(s[i - 1]);
      if (isAlphanumericScalar(s[d])) {
        if (mayOpen) push();
      } else if (!tryClose(c, i, length) && mayOpen) {
        push();
      }
    } else {
      tryClose(c, i, length);
    }
    i = d;
  }
  return delimiters;
}

// scan must come from the whole of s, as its spans and mask use the same indexes. Spans and tags
// are walked with one cursor each and have to be sorted by start. An empty range gives an empty
// string.
std::string InlineScanner::visibleText(std::u32string_view s, std::size_t a, std::size_t b,
                                       const InlineScan& scan,
                                       const std::vector<TagScanner::Match>& tags, bool tableRow,
                                       VisibleTextMode mode) {
  std::string out;
  b = std::min(b, s.size());
  if (a >= b) return out;
  // Plain prose, the common line: nothing to replace, skip or leave out.
  if (scan.spans.empty() && tags.empty() &&
      std::none_of(s.begin() + static_cast<std::ptrdiff_t>(a),
                   s.begin() + static_cast<std::ptrdiff_t>(b), [tableRow](char32_t c) {
                     return c == U'*' || c == U'_' || c == U'~' || c == U'=' ||
                            (tableRow && c == U'|');
                   })) {
    out.reserve(b - a);
    appendUtf8(out, s.substr(a, b - a));
    return out;
  }
  std::vector<bool> hidden(scan.mask.begin() + static_cast<std::ptrdiff_t>(a),
                           scan.mask.begin() + static_cast<std::ptrdiff_t>(b));
  // Tags are masked as well, so an underscore within a tag is not taken for emphasis.
  for (const TagScanner::Match& tag : tags) {
    for (std::size_t k = std::max(tag.range.lower, a); k < std::min(tag.range.upper, b); ++k)
      hidden[k - a] = true;
  }
  const std::vector<bool> delimiters = emphasisDelimiters(s, a, b, hidden);
  auto appendRange = [&](std::size_t from, std::size_t to) {
    for (std::size_t k = from; k < std::min(to, b); ++k) appendUtf8(out, s[k]);
  };

  const auto& spans = scan.spans;
  std::size_t si = 0;
  std::size_t ti = 0;
  std::size_t o = a;
  // Whatever starts before o lies in a part already handled and is skipped, such as the spans
  // inside a dropped image label.
  while (o < b) {
    while (si < spans.size() && spans[si].range.lower < o) ++si;
    while (ti < tags.size() && tags[ti].range.lower < o) ++ti;
    if (si < spans.size() && spans[si].range.lower == o) {
      const InlineSpan& sp = spans[si++];
      std::size_t next = sp.range.upper;
      switch (sp.kind) {
        case InlineSpan::Kind::code:
        case InlineSpan::Kind::math:
        case InlineSpan::Kind::autolink:
          appendRange(sp.content.lower, sp.content.upper);
          break;
        case InlineSpan::Kind::comment:
          // Comments are shown in plain text only, and attachment metadata in no mode.
          if (mode == VisibleTextMode::plainText && !sp.isAttachmentMetadata)
            appendRange(sp.range.lower, sp.range.upper);
          break;
        case InlineSpan::Kind::wikiLink:
          out += sp.display;
          break;
        case InlineSpan::Kind::linkOpen:
          // A file link keeps its label in plain text and vanishes as a whole in the other modes;
          // images vanish in all of them. For an ordinary link only the bracket is skipped, and
          // the label is handled by the next rounds.
          if (!(mode == VisibleTextMode::plainText && sp.isFile) && sp.dropUntil)
            next = *sp.dropUntil;
          break;
        case InlineSpan::Kind::escape:
          appendRange(sp.range.lower + 1, sp.range.lower + 2);
          break;
        case InlineSpan::Kind::url:
          appendRange(sp.range.lower, sp.range.upper);
          break;
        case InlineSpan::Kind::linkClose:
          break;
      }
      // Moves on by at least one scalar, so that even an empty span could not stall the loop.
      o = std::max(next, o + 1);
      continue;
    }
    // In plain text a tag is copied scalar by scalar below. Search puts in its name, and the
    // remaining modes leave it out.
    if (mode != VisibleTextMode::plainText && ti < tags.size() && tags[ti].range.lower == o) {
      if (mode == VisibleTextMode::search) out += tags[ti].name;
      o = std::max(tags[ti].range.upper, o + 1);
      ++ti;
      continue;
    }
    // A cell border becomes a space, which keeps the words of neighbouring cells apart.
    if (!delimiters[o - a]) appendUtf8(out, tableRow && s[o] == U'|' ? U' ' : s[o]);
    ++o;
  }
  return out;
}

}  // namespace kivo
