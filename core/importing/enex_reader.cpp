#include "importing/enex_reader.h"

#include <expat.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

#include "foundation/base64.h"
#include "foundation/collapse_whitespace.h"
#include "foundation/utf8.h"

namespace kivo {

namespace {

// The longest value kept of a title, tag, timestamp, address, type or file name: the first
// 65,535 bytes plus at most the chunk that crossed that mark.
constexpr std::size_t kMaxValueBytes = 65'535;
// Base64 text longer than this many bytes beyond the decoded bound cannot be within it, even
// with line breaks every 76 characters.
constexpr std::int64_t kBase64Slack = 1'032;
// Names in the path beyond which nothing is collected.
constexpr std::size_t kCollectedDepth = 5;

std::string trimmedValue(std::string_view text) {
  return std::string(trimmed(text, isWhitespaceScalar));
}

bool isBase64Digit(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

// Drops a buffer's storage when it grew large, so one big value does not stay reserved.
void release(std::string& buffer) {
  if (buffer.capacity() > (1u << 20))
    std::string().swap(buffer);
  else
    buffer.clear();
}

// Allocations of the parser of the parse running on this thread, counted against its budget.
// Each block carries its size in front of it.
struct ParserMemory {
  std::size_t used = 0;
  std::size_t limit = 0;
};
thread_local ParserMemory* currentParserMemory = nullptr;
constexpr std::size_t kHeader = alignof(std::max_align_t);

void* countedMalloc(std::size_t size) {
  ParserMemory& memory = *currentParserMemory;
  if (size > memory.limit - memory.used) return nullptr;
  auto* block = static_cast<char*>(std::malloc(kHeader + size));
  if (block == nullptr) return nullptr;
  std::memcpy(block, &size, sizeof size);
  memory.used += size;
  return block + kHeader;
}

void countedFree(void* pointer) {
  if (pointer == nullptr) return;
  char* block = static_cast<char*>(pointer) - kHeader;
  std::size_t size = 0;
  std::memcpy(&size, block, sizeof size);
  currentParserMemory->used -= size;
  std::free(block);
}

void* countedRealloc(void* pointer, std::size_t size) {
  if (pointer == nullptr) return countedMalloc(size);
  ParserMemory& memory = *currentParserMemory;
  char* block = static_cast<char*>(pointer) - kHeader;
  std::size_t old = 0;
  std::memcpy(&old, block, sizeof old);
  if (size > old && size - old > memory.limit - memory.used) return nullptr;
  auto* grown = static_cast<char*>(std::realloc(block, kHeader + size));
  if (grown == nullptr) return nullptr;
  std::memcpy(grown, &size, sizeof size);
  memory.used = memory.used - old + size;
  return grown + kHeader;
}

// Points the parser's allocations at one budget for the scope of a parse.
class MemoryScope {
 public:
  explicit MemoryScope(ParserMemory& memory) : previous_(currentParserMemory) {
    currentParserMemory = &memory;
  }
  ~MemoryScope() { currentParserMemory = previous_; }
  MemoryScope(const MemoryScope&) = delete;
  MemoryScope& operator=(const MemoryScope&) = delete;

 private:
  ParserMemory* previous_;
};

// The expat side of one parse.
struct Session {
  ENEXReader& reader;
  XML_Parser parser;
  bool inCdata = false;
  bool stopped = false;

  void stopIf(bool stop) {
    if (!stop || stopped) return;
    stopped = true;
    XML_StopParser(parser, XML_FALSE);
  }

  static Session& of(void* data) { return *static_cast<Session*>(data); }

  static void onStart(void* data, const XML_Char* name, const XML_Char**) {
    Session& s = of(data);
    if (!s.stopped) s.stopIf(s.reader.startElement(name));
  }
  static void onEnd(void* data, const XML_Char* name) {
    Session& s = of(data);
    if (!s.stopped) s.stopIf(s.reader.endElement(name));
  }
  static void onText(void* data, const XML_Char* text, int length) {
    Session& s = of(data);
    if (s.stopped || length <= 0) return;
    const std::string_view chunk(text, static_cast<std::size_t>(length));
    s.stopIf(s.inCdata ? s.reader.cdata(chunk) : s.reader.characters(chunk));
  }
  static void onCdataStart(void* data) { of(data).inCdata = true; }
  static void onCdataEnd(void* data) { of(data).inCdata = false; }
};

}  // namespace

std::optional<std::string> decodeENEXBase64(std::string_view text) {
  return base64DecodeLenient(text);
}

ENEXReader::ENEXReader(ENEXLimits limits, Decoder decoder, NoteHandler onNote)
    : limits_(limits), decoder_(std::move(decoder)), onNote_(std::move(onNote)) {}

void ENEXReader::parse(const Source& source) {
  ParserMemory memory{0, parserMemory};
  const MemoryScope scope(memory);
  static const XML_Memory_Handling_Suite kSuite{&countedMalloc, &countedRealloc, &countedFree};
  std::unique_ptr<std::remove_pointer_t<XML_Parser>, decltype(&XML_ParserFree)> parser(
      XML_ParserCreate_MM(nullptr, &kSuite, nullptr), &XML_ParserFree);
  if (!parser) throw std::bad_alloc();
  // No external entity handler: expat then never loads an external DTD or entity, and
  // parameter entities are never read either. Its amplification limits stay at their defaults.
  XML_SetParamEntityParsing(parser.get(), XML_PARAM_ENTITY_PARSING_NEVER);
  Session session{*this, parser.get()};
  XML_SetUserData(parser.get(), &session);
  XML_SetElementHandler(parser.get(), &Session::onStart, &Session::onEnd);
  XML_SetCharacterDataHandler(parser.get(), &Session::onText);
  XML_SetCdataSectionHandler(parser.get(), &Session::onCdataStart, &Session::onCdataEnd);
  for (;;) {
    void* buffer = XML_GetBuffer(parser.get(), static_cast<int>(kChunkSize));
    std::ptrdiff_t length = 0;
    if (buffer != nullptr) {
      length = source(static_cast<char*>(buffer), kChunkSize);
      length = std::clamp<std::ptrdiff_t>(length, 0, static_cast<std::ptrdiff_t>(kChunkSize));
    }
    const bool last = length == 0;
    if (buffer == nullptr ||
        XML_ParseBuffer(parser.get(), static_cast<int>(length), last) == XML_STATUS_ERROR) {
      parseError(static_cast<std::int64_t>(XML_GetCurrentLineNumber(parser.get())),
                 static_cast<std::int64_t>(XML_GetErrorCode(parser.get())));
      return;
    }
    if (last) return;
  }
}

void ENEXReader::parse(std::string_view document) {
  parse([&document](char* buffer, std::size_t size) {
    const std::size_t n = std::min(size, document.size());
    // An empty view may have no data pointer at all.
    if (n > 0) std::memcpy(buffer, document.data(), n);
    document.remove_prefix(n);
    return static_cast<std::ptrdiff_t>(n);
  });
}

bool ENEXReader::startElement(std::string_view name) {
  if (tooDeep_) return false;
  if (path_.size() >= kMaxDepth) {
    tooDeep_ = true;
    return true;
  }
  const std::size_t d = path_.size();
  path_.emplace_back(name);
  if (d == 0) {
    if (name == "en-export") return false;
    notEnex_ = true;
    return true;
  }
  if (d > 4) return false;
  if (d == 2 && name == "resource" && note_) {
    resource_ = ENEXResource{};
  } else if (d == 1 && name == "note") {
    note_ = ENEXNote{};
  }
  if (!note_ || path_[1] != "note") return false;
  Leaf leaf = Leaf::none;
  if (d == 2) {
    static constexpr std::array<std::pair<std::string_view, Leaf>, 5> kNoteLeaves = {{
        {"title", Leaf::title},
        {"content", Leaf::content},
        {"created", Leaf::created},
        {"updated", Leaf::updated},
        {"tag", Leaf::tag},
    }};
    for (const auto& [leafName, kind] : kNoteLeaves)
      if (name == leafName) leaf = kind;
  } else if (d == 3 && path_[2] == "note-attributes" && name == "source-url") {
    leaf = Leaf::sourceURL;
  } else if (d == 3 && path_[2] == "resource") {
    if (name == "data") leaf = Leaf::data;
    if (name == "mime") leaf = Leaf::mime;
  } else if (d == 4 && path_[2] == "resource" && path_[3] == "resource-attributes" &&
             name == "file-name") {
    leaf = Leaf::fileName;
  }
  if (leaf == Leaf::none) return false;
  leaf_ = leaf;
  leafDepth_ = path_.size();
  release(text_);
  release(bytes_);
  dropping_ = false;
  return false;
}

bool ENEXReader::characters(std::string_view text) {
  if (leaf_ == Leaf::none || dropping_ || tooDeep_) return false;
  append(text);
  return false;
}

bool ENEXReader::cdata(std::string_view bytes) {
  if (leaf_ == Leaf::none || dropping_) return false;
  append(bytes);
  return false;
}

void ENEXReader::append(std::string_view chunk) {
  if (leaf_ == Leaf::content) {
    bytes_.append(chunk);
    if (static_cast<std::int64_t>(bytes_.size()) > limits_.content) {
      dropping_ = true;
      release(bytes_);
      note_->contentTooLarge = true;
    }
    return;
  }
  if (leaf_ == Leaf::data) {
    text_ += detail::repairedUtf8(chunk);
    const std::int64_t left = limits_.run - decodedTotal_;
    const std::int64_t allowed = std::max<std::int64_t>(0, std::min(left, limits_.resource));
    if (static_cast<std::int64_t>(text_.size()) > 8 * (allowed / 3) + kBase64Slack) {
      dropping_ = true;
      release(text_);
      if (resource_)
        resource_->skip = left < limits_.resource ? ENEXSkip::overBudget : ENEXSkip::tooLarge;
    }
    return;
  }
  if (text_.size() > kMaxValueBytes) return;
  text_ += detail::repairedUtf8(chunk);
}

bool ENEXReader::endElement(std::string_view name) {
  if (tooDeep_ || path_.empty()) return false;
  bool stop = false;
  const std::size_t depth = path_.size();
  if (depth <= kCollectedDepth) {
    if (leaf_ != Leaf::none && depth == leafDepth_) {
      finishLeaf();
      leaf_ = Leaf::none;
      release(text_);
      release(bytes_);
    }
    if (depth == 3 && name == "resource" && resource_) {
      if (note_) note_->resources.push_back(std::move(*resource_));
      resource_.reset();
    }
    if (depth == 2 && name == "note" && note_) {
      ENEXNote note = std::move(*note_);
      note_.reset();
      resource_.reset();
      if (!onNote_(std::move(note))) {
        stoppedByHandler_ = true;
        stop = true;
      }
    }
  }
  path_.pop_back();
  return stop;
}

void ENEXReader::finishLeaf() {
  if (leaf_ == Leaf::content) {
    if (!dropping_ && note_) note_->content = std::move(bytes_);
    return;
  }
  if (leaf_ == Leaf::data) {
    if (resource_) decodeResource();
    return;
  }
  std::string value = trimmedValue(text_);
  switch (leaf_) {
    case Leaf::title:
      if (note_) note_->title = std::move(value);
      break;
    case Leaf::created:
      if (note_) note_->created = std::move(value);
      break;
    case Leaf::updated:
      if (note_) note_->updated = std::move(value);
      break;
    case Leaf::sourceURL:
      if (note_) note_->sourceURL = std::move(value);
      break;
    case Leaf::tag:
      if (note_ && !value.empty()) note_->tags.push_back(std::move(value));
      break;
    case Leaf::mime:
      if (resource_) resource_->mime = std::move(value);
      break;
    case Leaf::fileName:
      if (resource_) resource_->fileName = std::move(value);
      break;
    default:
      break;
  }
}

void ENEXReader::decodeResource() {
  if (resource_->skip) return;
  const auto digits = std::count_if(text_.begin(), text_.end(), isBase64Digit);
  const std::int64_t estimate = 3 * static_cast<std::int64_t>(digits) / 4;
  if (estimate > limits_.resource) {
    resource_->skip = ENEXSkip::tooLarge;
    return;
  }
  if (decodedTotal_ + estimate > limits_.run) {
    resource_->skip = ENEXSkip::overBudget;
    return;
  }
  std::optional<std::string> data = decoder_(text_);
  if (!data) {
    resource_->skip = ENEXSkip::undecodable;
    return;
  }
  const auto size = static_cast<std::int64_t>(data->size());
  if (size > limits_.resource || decodedTotal_ + size > limits_.run) {
    resource_->skip = size <= limits_.resource ? ENEXSkip::overBudget : ENEXSkip::tooLarge;
    return;
  }
  decodedTotal_ += size;
  resource_->data = std::move(*data);
}

void ENEXReader::parseError(std::int64_t line, std::int64_t code) {
  if (stoppedByHandler_ || notEnex_ || tooDeep_) return;
  failure_ = Failure{line, code};
}

}  // namespace kivo
