#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kivo {

// Byte limits of one reading of an export file. The importer's messages name the standard ones.
struct ENEXLimits {
  static constexpr std::int64_t mebibyte = 1'048'576;
  static constexpr std::int64_t standardResource = 128 * mebibyte;  // one decoded resource
  static constexpr std::int64_t standardRun = 2'048 * mebibyte;     // decoded resources of one file
  static constexpr std::int64_t standardContent = 64 * mebibyte;    // one note body

  std::int64_t resource = standardResource;
  std::int64_t run = standardRun;
  std::int64_t content = standardContent;

  bool operator==(const ENEXLimits&) const = default;
};

// Why a resource came without its data.
enum class ENEXSkip { tooLarge, overBudget, undecodable };

struct ENEXResource {
  std::string mime;
  std::optional<std::string> fileName;
  std::optional<std::string> data;  // decoded bytes
  std::optional<ENEXSkip> skip;

  bool operator==(const ENEXResource&) const = default;
};

struct ENEXNote {
  std::string title;
  std::string content;  // the body's raw bytes, untrimmed; empty when refused
  bool contentTooLarge = false;
  std::string created;  // timestamp texts as written
  std::string updated;
  std::vector<std::string> tags;  // non-empty, in order, duplicates kept
  std::string sourceURL;
  std::vector<ENEXResource> resources;

  bool operator==(const ENEXNote&) const = default;
};

// Reads an Evernote export as a stream and hands each finished note to a callback before it
// reads on, so at most one note with its resources is held. Bodies and resources are checked
// against the limits on every chunk while they stream. One reader per document.
class ENEXReader {
 public:
  using Decoder = std::function<std::optional<std::string>(std::string_view)>;
  // Answers false to stop reading.
  using NoteHandler = std::function<bool(ENEXNote)>;
  // Fills the buffer; answers the bytes read, 0 at the end, below 0 on a read error.
  using Source = std::function<std::ptrdiff_t(char* buffer, std::size_t size)>;

  struct Failure {
    std::int64_t line = 0;
    std::int64_t code = 0;

    bool operator==(const Failure&) const = default;
  };

  static constexpr std::size_t kMaxDepth = 64;
  static constexpr std::size_t kChunkSize = 65'536;

  ENEXReader(ENEXLimits limits, Decoder decoder, NoteHandler onNote);

  // The most the XML parser may allocate. Text reaches the reader as it streams, so only markup
  // (a tag with its attributes, a comment, a declaration) is held whole; one larger than this
  // fails the parse as out of memory instead of growing without bound.
  std::size_t parserMemory = 67'108'864;

  // Parses the whole document, fed in chunks. External entities are never loaded and entity
  // expansion stays within the XML parser's amplification limits. A read error ends the
  // document where it stands, which the parser reports as malformed.
  void parse(const Source& source);
  void parse(std::string_view document);

  bool tooDeep() const noexcept { return tooDeep_; }
  bool notEnex() const noexcept { return notEnex_; }
  bool stoppedByHandler() const noexcept { return stoppedByHandler_; }
  const std::optional<Failure>& failure() const noexcept { return failure_; }
  std::int64_t decodedTotal() const noexcept { return decodedTotal_; }

  // The parser's events. Each answers whether reading must stop.
  bool startElement(std::string_view name);
  bool characters(std::string_view text);
  bool cdata(std::string_view bytes);
  bool endElement(std::string_view name);
  void parseError(std::int64_t line, std::int64_t code);

 private:
  enum class Leaf { none, title, content, created, updated, tag, sourceURL, data, mime, fileName };

  void append(std::string_view chunk);
  void finishLeaf();
  void decodeResource();

  ENEXLimits limits_;
  Decoder decoder_;
  NoteHandler onNote_;

  std::vector<std::string> path_;
  std::optional<ENEXNote> note_;
  std::optional<ENEXResource> resource_;
  Leaf leaf_ = Leaf::none;
  std::size_t leafDepth_ = 0;  // names in the path when the leaf opened
  std::string text_;
  std::string bytes_;
  bool dropping_ = false;
  std::int64_t decodedTotal_ = 0;
  bool stoppedByHandler_ = false;
  bool notEnex_ = false;
  bool tooDeep_ = false;
  std::optional<Failure> failure_;
};

// The decoder used for exports: Base64 with every character outside its alphabet passed over.
std::optional<std::string> decodeENEXBase64(std::string_view text);

}  // namespace kivo
