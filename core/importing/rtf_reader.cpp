#include "importing/rtf_reader.h"

#include <unicode/ucnv.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "importing/file_importer.h"
#include "importing/html_to_markdown.h"
#include "importing/symbol_font.h"
#include "parser/scalar_text.h"

namespace kivo {
namespace {

enum class Destination {
  text,
  skip,
  fontTable,
  listTable,
  levelMarker,
  listOverrideTable,
  fieldInstruction,
  picture,
  graphic,
};

// What a group inherits from its parent and restores when it ends.
struct State {
  Destination destination = Destination::text;
  int font = -1;  // -1: the default font
  bool bold = false;
  bool italic = false;
  bool underline = false;
  bool strike = false;
  int skipAfterUnicode = 1;
  int list = 0;  // \ls, 0 for none
  int level = 0;
  int field = -1;  // index into the fields met so far
  std::shared_ptr<const std::string> link;
};

struct FontInfo {
  bool fixedPitch = false;
  int codePage = 0;     // 0: the document's
  bool symbol = false;  // the Symbol font: its codes draw Greek letters and signs
};

struct ListLevel {
  std::string markerFormat;
  int numberFormat = 0;  // \levelnfc
  std::int64_t start = 1;
};

struct Field {
  std::u16string instruction;
};

bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string utf8Of(std::u16string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t length = 1;
    appendUtf8(out, detail::scalarAt(text, i, length));
    i += length;
  }
  return out;
}

std::string trimmedUtf8(std::u16string_view text) { return trimWhitespace(utf8Of(text)); }

// The code page a font's \fcharset asks for; 0 for the document's.
int codePageOfCharset(int charset) {
  static const std::map<int, int> pages = {
      {77, 10000}, {128, 932},  {129, 949},  {134, 936},  {136, 950},  {161, 1253}, {162, 1254},
      {163, 1258}, {177, 1255}, {178, 1256}, {186, 1257}, {204, 1251}, {222, 874},  {238, 1250}};
  const auto found = pages.find(charset);
  return found == pages.end() ? 0 : found->second;
}

std::string markerFormatOf(int numberFormat) {
  switch (numberFormat) {
    case 0:
      return "{decimal}.";
    case 1:
      return "{upper-roman}.";
    case 2:
      return "{lower-roman}.";
    case 3:
      return "{upper-alpha}.";
    case 4:
      return "{lower-alpha}.";
    case 23:
      return "{disc}";
    default:
      return "{none}";
  }
}

// The target of a HYPERLINK field instruction: its first argument that is not a switch.
std::optional<std::string> hyperlinkTarget(std::u16string_view instruction) {
  const std::string text = utf8Of(instruction);
  std::size_t i = text.find_first_not_of(" \t\r\n");
  if (i == std::string::npos) return std::nullopt;
  std::string keyword;
  while (i < text.size() && isLetter(text[i])) keyword += text[i++];
  if (detail::lowercased(keyword) != "hyperlink") return std::nullopt;
  bool switchArgument = false;
  while (i < text.size()) {
    i = text.find_first_not_of(" \t\r\n", i);
    if (i == std::string::npos) break;
    std::string token;
    if (text[i] == '"') {
      const std::size_t close = text.find('"', i + 1);
      token = text.substr(i + 1, close == std::string::npos ? close : close - i - 1);
      i = close == std::string::npos ? text.size() : close + 1;
    } else {
      const std::size_t end = std::min(text.find_first_of(" \t\r\n", i), text.size());
      token = text.substr(i, end - i);
      i = end;
      if (token.starts_with("\\")) {
        // \l (a bookmark), \o (a tip) and \t (a frame) take an argument of their own.
        switchArgument = token == "\\l" || token == "\\o" || token == "\\t";
        continue;
      }
    }
    if (switchArgument) {
      switchArgument = false;
      continue;
    }
    return token;
  }
  return std::nullopt;
}

class Reader {
 public:
  Reader(std::string_view input, const RTFReader::FileResolver& files)
      : in_(input), files_(files) {}
  ~Reader() {
    for (auto& [page, converter] : converters_)
      if (converter) ucnv_close(converter);
  }

  std::optional<AttributedString> run();

 private:
  State& top() { return stack_.back(); }
  bool controlWord(const std::string& word, bool hasParameter, std::int64_t parameter);
  void destinationWord(const std::string& word);
  bool ignorableDestination(const std::string& word);
  void endGroup(const State& ended);
  void character(char16_t c);
  void byte(unsigned char b);
  void flushBytes();
  void flushText();
  // The paragraph's text takes the paragraph formatting in force where it ends.
  void endParagraph();
  void appendAttachment(std::shared_ptr<const TextAttachment> attachment);
  TextAttributes attributes();
  std::shared_ptr<const ParagraphStyle> paragraphStyle(int list, int level);
  bool fontIsFixedPitch(int font) const;
  // Text set in the Symbol font, whose codes stand for other characters than their own.
  bool inSymbolFont() const;
  // The character of a code as the current font draws it.
  char16_t drawn(char16_t code) const;
  int codePage();
  UConverter* converter(int codePage);

  std::string_view in_;
  const RTFReader::FileResolver& files_;
  std::vector<State> stack_;
  AttributedString out_;
  std::vector<std::pair<std::u16string, TextAttributes>> paragraph_;
  std::u16string pending_;
  std::string pendingBytes_;
  int skip_ = 0;
  bool ignorable_ = false;
  bool afterGraphic_ = false;
  int documentCodePage_ = 1252;
  int defaultFont_ = 0;

  std::map<int, FontInfo> fonts_;
  int fontEntry_ = 0;
  FontInfo fontEntryInfo_;
  std::u16string fontName_;

  std::map<int, std::vector<ListLevel>> listsById_;
  std::vector<ListLevel>* currentList_ = nullptr;
  std::vector<ListLevel> unnamedList_;
  std::map<int, int> listIdByOverride_;
  int overrideListId_ = 0;
  std::map<std::pair<int, int>, std::shared_ptr<const ParagraphStyle>> styles_;

  std::vector<Field> fields_;
  std::string picture_;
  int pictureNibble_ = -1;
  std::u16string graphicName_;
  bool graphicNameDone_ = false;
  std::map<std::string, std::shared_ptr<const TextAttachment>> graphics_;

  std::map<int, UConverter*> converters_;
};

std::optional<AttributedString> Reader::run() {
  std::size_t pos = 0;
  if (in_.starts_with("\xEF\xBB\xBF")) pos = 3;
  while (pos < in_.size() &&
         (in_[pos] == ' ' || in_[pos] == '\t' || in_[pos] == '\r' || in_[pos] == '\n'))
    ++pos;
  if (in_.substr(pos, 5) != "{\\rtf") return std::nullopt;
  stack_.reserve(64);
  stack_.push_back(State{});
  while (pos < in_.size()) {
    const char c = in_[pos];
    if (c == '{') {
      flushBytes();
      flushText();
      if (stack_.size() > RTFReader::maxGroupDepth) return std::nullopt;
      stack_.push_back(top());
      skip_ = 0;
      ++pos;
    } else if (c == '}') {
      flushBytes();
      flushText();
      skip_ = 0;
      ++pos;
      if (stack_.size() <= 1) break;
      // A last paragraph without a terminator takes the formatting in force at the end.
      if (stack_.size() == 2) endParagraph();
      const State ended = std::move(stack_.back());
      stack_.pop_back();
      endGroup(ended);
      if (stack_.size() == 1) break;  // the document's own group closed
    } else if (c == '\\') {
      ++pos;
      if (pos >= in_.size()) break;
      const char next = in_[pos];
      if (isLetter(next)) {
        std::string word;
        while (pos < in_.size() && isLetter(in_[pos])) {
          if (word.size() < 32) word += in_[pos];
          ++pos;
        }
        bool hasParameter = false;
        bool negative = false;
        std::int64_t parameter = 0;
        if (pos < in_.size() && in_[pos] == '-' && pos + 1 < in_.size() && isDigit(in_[pos + 1])) {
          negative = true;
          ++pos;
        }
        while (pos < in_.size() && isDigit(in_[pos])) {
          hasParameter = true;
          if (parameter < 1'000'000'000'000) parameter = parameter * 10 + (in_[pos] - '0');
          ++pos;
        }
        if (negative) parameter = -parameter;
        if (pos < in_.size() && in_[pos] == ' ') ++pos;
        if (word == "bin") {
          // Raw bytes follow; their count must fit in what is left.
          flushBytes();
          const std::int64_t count = std::max<std::int64_t>(parameter, 0);
          if (count > static_cast<std::int64_t>(in_.size() - pos)) return std::nullopt;
          if (skip_ > 0) {
            --skip_;
          } else if (top().destination == Destination::picture) {
            picture_.append(in_.substr(pos, static_cast<std::size_t>(count)));
          }
          pos += static_cast<std::size_t>(count);
          ignorable_ = false;
          continue;
        }
        if (skip_ > 0) {
          --skip_;
          ignorable_ = false;
          continue;
        }
        // Text met so far keeps the formatting it was written with.
        flushBytes();
        flushText();
        if (!controlWord(word, hasParameter, parameter)) return std::nullopt;
        ignorable_ = false;
      } else if (next == '\'') {
        ++pos;
        const int high = pos < in_.size() ? hexValue(in_[pos]) : -1;
        const int low = pos + 1 < in_.size() ? hexValue(in_[pos + 1]) : -1;
        if (high >= 0 && low >= 0) {
          pos += 2;
          if (skip_ > 0)
            --skip_;
          else
            byte(static_cast<unsigned char>(high * 16 + low));
        }
      } else {
        ++pos;
        if (skip_ > 0) {
          --skip_;
          continue;
        }
        flushBytes();
        switch (next) {
          case '\\':
          case '{':
          case '}':
            character(static_cast<char16_t>(next));
            break;
          case '~':
            character(u'\u00A0');
            break;
          case '_':
            character(u'\u2011');
            break;
          case '*':
            ignorable_ = true;
            break;
          case '\r':
          case '\n':
            controlWord("par", false, 0);
            break;
          default:
            break;  // optional hyphens, index entries and the like
        }
      }
    } else if (c == '\r' || c == '\n') {
      ++pos;
    } else {
      ++pos;
      if (skip_ > 0) {
        --skip_;
        continue;
      }
      const auto b = static_cast<unsigned char>(c);
      if (top().destination == Destination::picture) {
        const int value = hexValue(c);
        if (value < 0) continue;
        if (pictureNibble_ < 0) {
          pictureNibble_ = value;
        } else {
          picture_ += static_cast<char>(pictureNibble_ * 16 + value);
          pictureNibble_ = -1;
        }
      } else if (b >= 0x80) {
        byte(b);
      } else {
        flushBytes();
        character(drawn(static_cast<char16_t>(b)));
      }
    }
  }
  flushBytes();
  endParagraph();
  return std::move(out_);
}

bool Reader::controlWord(const std::string& word, bool hasParameter, std::int64_t parameter) {
  State& state = top();
  const int value = static_cast<int>(std::clamp<std::int64_t>(parameter, -1'000'000, 1'000'000));
  const bool on = !hasParameter || parameter != 0;
  if (ignorable_ && ignorableDestination(word)) return true;
  if (state.destination == Destination::skip) return true;
  if (state.destination == Destination::graphic) graphicNameDone_ = true;

  // Destinations and what only means something inside one.
  if (state.destination == Destination::fontTable) {
    if (word == "f") {
      fontEntry_ = value;
      fontEntryInfo_ = FontInfo{};
      fontName_.clear();
    } else if (word == "fmodern") {
      fontEntryInfo_.fixedPitch = true;
    } else if (word == "fprq") {
      if (value == 1) fontEntryInfo_.fixedPitch = true;
    } else if (word == "fcharset") {
      fontEntryInfo_.codePage = codePageOfCharset(value);
    } else {
      destinationWord(word);
    }
    return true;
  }
  if (state.destination == Destination::listTable) {
    if (word == "list") {
      unnamedList_.clear();
      currentList_ = &unnamedList_;
    } else if (word == "listlevel") {
      if (currentList_ && currentList_->size() < 9) currentList_->push_back(ListLevel{});
    } else if (word == "levelnfc") {
      if (currentList_ && !currentList_->empty()) currentList_->back().numberFormat = value;
    } else if (word == "levelstartat") {
      if (currentList_ && !currentList_->empty()) currentList_->back().start = value;
    } else if (word == "listid") {
      if (currentList_) {
        listsById_[value] = *currentList_;
        currentList_ = &listsById_[value];
      }
    } else {
      destinationWord(word);
    }
    return true;
  }
  if (state.destination == Destination::listOverrideTable) {
    if (word == "listoverride") {
      overrideListId_ = 0;
    } else if (word == "listid") {
      overrideListId_ = value;
    } else if (word == "ls") {
      listIdByOverride_[value] = overrideListId_;
    } else {
      destinationWord(word);
    }
    return true;
  }
  if (state.destination == Destination::picture) {
    if (word == "pngblip" || word == "jpegblip") {
      // The data is the file as it is; other blips are kept and found not to be images.
    } else {
      destinationWord(word);
    }
    return true;
  }

  if (word == "rtf" || word == "ansi") {
    if (word == "ansi") documentCodePage_ = 1252;
  } else if (word == "ansicpg") {
    documentCodePage_ = value;
  } else if (word == "mac") {
    documentCodePage_ = 10000;
  } else if (word == "pc") {
    documentCodePage_ = 437;
  } else if (word == "pca") {
    documentCodePage_ = 850;
  } else if (word == "deff") {
    defaultFont_ = value;
  } else if (word == "plain") {
    state.font = -1;
    state.bold = state.italic = state.underline = state.strike = false;
  } else if (word == "f") {
    state.font = value;
  } else if (word == "b") {
    state.bold = on;
  } else if (word == "i") {
    state.italic = on;
  } else if (word == "ulnone") {
    state.underline = false;
  } else if (word == "ul" || word == "uld" || word == "uldash" || word == "uldashd" ||
             word == "uldashdd" || word == "uldb" || word == "ulhair" || word == "ulhwave" ||
             word == "ulldash" || word == "ulth" || word == "ulthd" || word == "ulthdash" ||
             word == "ulthdashd" || word == "ulthdashdd" || word == "ulthldash" ||
             word == "ululdbwave" || word == "ulw" || word == "ulwave") {
    state.underline = on;
  } else if (word == "strike" || word == "striked") {
    state.strike = on;
  } else if (word == "par" || word == "sect" || word == "page" || word == "cell" ||
             word == "nestcell") {
    character(u'\n');
  } else if (word == "line") {
    character(u'\u2028');
  } else if (word == "tab") {
    character(u'\t');
  } else if (word == "emdash") {
    character(u'\u2014');
  } else if (word == "endash") {
    character(u'\u2013');
  } else if (word == "bullet") {
    character(u'\u2022');
  } else if (word == "lquote") {
    character(u'\u2018');
  } else if (word == "rquote") {
    character(u'\u2019');
  } else if (word == "ldblquote") {
    character(u'\u201C');
  } else if (word == "rdblquote") {
    character(u'\u201D');
  } else if (word == "emspace" || word == "enspace" || word == "qmspace") {
    character(u' ');
  } else if (word == "uc") {
    state.skipAfterUnicode = std::clamp(value, 0, 16);
  } else if (word == "u") {
    flushBytes();
    if (parameter >= -32768 && parameter <= 65535) {
      const auto code = static_cast<char16_t>(parameter < 0 ? parameter + 65536 : parameter);
      character(code >= 0xF020 && code <= 0xF0FF ? drawn(code) : code);
    }
    skip_ = state.skipAfterUnicode;
  } else if (word == "pard") {
    state.list = 0;
    state.level = 0;
  } else if (word == "ls") {
    state.list = value;
  } else if (word == "ilvl") {
    state.level = std::clamp(value, 0, 8);
  } else if (word == "field") {
    fields_.push_back(Field{});
    state.field = static_cast<int>(fields_.size()) - 1;
    state.link = nullptr;
  } else if (word == "fldrslt") {
    if (state.field >= 0)
      if (std::optional<std::string> target = hyperlinkTarget(fields_[state.field].instruction))
        if (!target->empty()) state.link = std::make_shared<const std::string>(*target);
  } else if (word == "shppict" || word == "listtext" || word == "pntext") {
    // Their contents are read like the document's own text.
  } else {
    destinationWord(word);
  }
  return true;
}

// Destinations that start wherever they are named, in any other destination too.
void Reader::destinationWord(const std::string& word) {
  State& state = top();
  if (word == "fonttbl") {
    state.destination = Destination::fontTable;
    fontEntryInfo_ = FontInfo{};
    fontName_.clear();
  } else if (word == "listtable") {
    state.destination = Destination::listTable;
  } else if (word == "listoverridetable") {
    state.destination = Destination::listOverrideTable;
  } else if (word == "levelmarker" && state.destination == Destination::listTable) {
    state.destination = Destination::levelMarker;
  } else if (word == "pict") {
    state.destination = Destination::picture;
    picture_.clear();
    pictureNibble_ = -1;
  } else if (word == "NeXTGraphic") {
    state.destination = Destination::graphic;
    graphicName_.clear();
    graphicNameDone_ = false;
  } else if (word == "fldinst") {
    state.destination = Destination::fieldInstruction;
  } else {
    static const std::set<std::string, std::less<>> skipped = {
        "colortbl",   "expandedcolortbl", "stylesheet", "info",         "header",
        "headerl",    "headerr",          "headerf",    "footer",       "footerl",
        "footerr",    "footerf",          "footnote",   "annotation",   "object",
        "nonshppict", "themedata",        "datastore",  "xmlnstbl",     "generator",
        "leveltext",  "levelnumbers",     "listname",   "picprop",      "filetbl",
        "revtbl",     "rsidtbl",          "pgdsctbl",   "latentstyles", "template",
        "shpinst",    "shptxt",           "txe",        "docvar",       "userprops",
        "bkmkstart",  "bkmkend",          "pn",         "author",       "operator",
        "title",      "comment"};
    if (skipped.contains(word)) state.destination = Destination::skip;
  }
}

// After "\*": a destination we do not know is skipped whole.
bool Reader::ignorableDestination(const std::string& word) {
  if (word == "fldinst" || word == "listtable" || word == "listoverridetable" ||
      word == "levelmarker" || word == "shppict")
    return false;
  top().destination = Destination::skip;
  return true;
}

void Reader::endGroup(const State& ended) {
  const Destination outer = top().destination;
  if (ended.destination == outer) return;
  switch (ended.destination) {
    case Destination::picture: {
      if (pictureNibble_ >= 0) pictureNibble_ = -1;
      auto attachment = std::make_shared<TextAttachment>();
      attachment->fileContents = std::move(picture_);
      picture_.clear();
      if (outer == Destination::text) appendAttachment(std::move(attachment));
      break;
    }
    case Destination::graphic: {
      const std::string name = trimmedUtf8(graphicName_);
      graphicName_.clear();
      if (outer != Destination::text) break;
      afterGraphic_ = true;
      if (name.empty() || !files_) break;
      auto found = graphics_.find(name);
      if (found == graphics_.end()) {
        std::shared_ptr<const TextAttachment> attachment;
        if (std::optional<std::string> bytes = files_(name))
          attachment = std::make_shared<const TextAttachment>(
              TextAttachment{std::move(*bytes), name, std::nullopt});
        found = graphics_.emplace(name, std::move(attachment)).first;
      }
      if (found->second) appendAttachment(found->second);
      break;
    }
    default:
      break;
  }
}

void Reader::byte(unsigned char b) {
  if (top().destination == Destination::picture) return;
  pendingBytes_ += static_cast<char>(b);
}

int Reader::codePage() {
  const State& state = top();
  const int font = state.font < 0 ? defaultFont_ : state.font;
  if (const auto found = fonts_.find(font); found != fonts_.end() && found->second.codePage != 0)
    return found->second.codePage;
  return documentCodePage_;
}

UConverter* Reader::converter(int page) {
  const auto found = converters_.find(page);
  if (found != converters_.end()) return found->second;
  UConverter* opened = nullptr;
  for (const std::string& name : {"windows-" + std::to_string(page), "ibm-" + std::to_string(page),
                                  "cp" + std::to_string(page)}) {
    UErrorCode status = U_ZERO_ERROR;
    opened = ucnv_open(name.c_str(), &status);
    if (U_SUCCESS(status)) break;
    opened = nullptr;
  }
  if (page == 10000 && !opened) {
    UErrorCode status = U_ZERO_ERROR;
    opened = ucnv_open("macintosh", &status);
    if (U_FAILURE(status)) opened = nullptr;
  }
  converters_.emplace(page, opened);
  return opened;
}

void Reader::flushBytes() {
  if (pendingBytes_.empty()) return;
  std::string bytes;
  bytes.swap(pendingBytes_);
  if (inSymbolFont()) {
    for (char b : bytes) {
      const auto value = static_cast<unsigned char>(b);
      const char16_t symbol = symbolFontCharacter(value);
      const char32_t scalar = detail::windows1252Scalar(value);
      character(symbol != 0 ? symbol : static_cast<char16_t>(scalar == 0 ? value : scalar));
    }
    return;
  }
  const int page = codePage();
  UConverter* decoder = page == 1252 || page == 0 ? nullptr : converter(page);
  if (decoder) {
    UErrorCode status = U_ZERO_ERROR;
    ucnv_reset(decoder);
    std::u16string units(bytes.size() * 2 + 2, u'\0');
    const std::int32_t length =
        ucnv_toUChars(decoder, units.data(), static_cast<std::int32_t>(units.size()), bytes.data(),
                      static_cast<std::int32_t>(bytes.size()), &status);
    if (U_SUCCESS(status)) {
      for (std::int32_t i = 0; i < length; ++i) character(units[static_cast<std::size_t>(i)]);
      return;
    }
  }
  for (char b : bytes) {
    const auto value = static_cast<unsigned char>(b);
    const char32_t scalar = detail::windows1252Scalar(value);
    character(static_cast<char16_t>(scalar == 0 ? value : scalar));
  }
}

void Reader::character(char16_t c) {
  if (c == 0) return;  // a NUL never reaches note text
  if (afterGraphic_) {
    afterGraphic_ = false;
    // The placeholder an RTFD writes after each picture.
    if (c == u'\u00AC') return;
  }
  switch (top().destination) {
    case Destination::text:
      pending_ += c;
      if (c == u'\n' || c == u'\r' || c == u'\u2029') endParagraph();
      break;
    case Destination::fontTable:
      if (c == u';') {
        const std::string name = utf8Of(fontName_);
        fontEntryInfo_.fixedPitch =
            fontEntryInfo_.fixedPitch || HTMLToMarkdown::isMonospaceFamily(&name);
        fontEntryInfo_.symbol = detail::lowercased(trimWhitespace(name)) == "symbol";
        fonts_[fontEntry_] = fontEntryInfo_;
        fontName_.clear();
      } else if (fontName_.size() < 256) {
        fontName_ += c;
      }
      break;
    case Destination::levelMarker:
      if (currentList_ && !currentList_->empty() && currentList_->back().markerFormat.size() < 64)
        appendUtf8(currentList_->back().markerFormat, c);
      break;
    case Destination::fieldInstruction:
      if (top().field >= 0 && fields_[top().field].instruction.size() < 8192)
        fields_[top().field].instruction += c;
      break;
    case Destination::graphic:
      if (!graphicNameDone_ && graphicName_.size() < 1024) graphicName_ += c;
      break;
    default:
      break;
  }
}

void Reader::flushText() {
  if (pending_.empty()) return;
  TextAttributes with = attributes();
  if (!paragraph_.empty() && paragraph_.back().second == with)
    paragraph_.back().first += pending_;
  else
    paragraph_.emplace_back(pending_, std::move(with));
  pending_.clear();
}

void Reader::endParagraph() {
  flushText();
  const std::shared_ptr<const ParagraphStyle> style = paragraphStyle(top().list, top().level);
  for (auto& [text, with] : paragraph_) {
    with.paragraphStyle = style;
    out_.append(text, with);
  }
  paragraph_.clear();
}

void Reader::appendAttachment(std::shared_ptr<const TextAttachment> attachment) {
  flushText();
  TextAttributes with = attributes();
  with.attachment = std::move(attachment);
  paragraph_.emplace_back(std::u16string(1, AttributedString::attachmentCharacter),
                          std::move(with));
}

bool Reader::fontIsFixedPitch(int font) const {
  const auto found = fonts_.find(font < 0 ? defaultFont_ : font);
  return found != fonts_.end() && found->second.fixedPitch;
}

bool Reader::inSymbolFont() const {
  if (stack_.back().destination != Destination::text) return false;
  const int font = stack_.back().font;
  const auto found = fonts_.find(font < 0 ? defaultFont_ : font);
  return found != fonts_.end() && found->second.symbol;
}

char16_t Reader::drawn(char16_t code) const {
  if (!inSymbolFont()) return code;
  const char16_t symbol = symbolFontCharacter(code);
  return symbol != 0 ? symbol : code;
}

TextAttributes Reader::attributes() {
  const State& state = top();
  TextAttributes attributes;
  TextFont font;
  font.isFixedPitch = fontIsFixedPitch(state.font);
  if (state.bold) font.symbolicTraits |= TextFont::boldTrait;
  if (state.italic) font.symbolicTraits |= TextFont::italicTrait;
  attributes.font = font;
  attributes.underlineStyle = state.underline ? 1 : 0;
  attributes.strikethroughStyle = state.strike ? 1 : 0;
  if (state.link) attributes.link = *state.link;
  return attributes;
}

std::shared_ptr<const ParagraphStyle> Reader::paragraphStyle(int list, int level) {
  if (list == 0) return nullptr;
  const auto key = std::make_pair(list, level);
  if (const auto found = styles_.find(key); found != styles_.end()) return found->second;
  const auto id = listIdByOverride_.find(list);
  const auto levels = listsById_.find(id == listIdByOverride_.end() ? list : id->second);
  std::shared_ptr<const ParagraphStyle> style;
  if (levels != listsById_.end() && !levels->second.empty()) {
    auto made = std::make_shared<ParagraphStyle>();
    const std::size_t count =
        std::min<std::size_t>(static_cast<std::size_t>(level) + 1, levels->second.size());
    for (std::size_t i = 0; i < count; ++i) {
      const ListLevel& l = levels->second[i];
      made->textLists.push_back(TextList{
          l.markerFormat.empty() ? markerFormatOf(l.numberFormat) : l.markerFormat, l.start});
    }
    style = std::move(made);
  }
  styles_.emplace(key, style);
  return style;
}

}  // namespace

std::optional<AttributedString> RTFReader::read(std::string_view rtf, const FileResolver& files) {
  return Reader(rtf, files).run();
}
}  // namespace kivo
