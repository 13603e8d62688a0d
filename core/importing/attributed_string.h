#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kivo {

// A text list as a paragraph style names it: the format of its markers ("{disc}",
// "{decimal}.", "{lower-alpha})" ...) and the number of its first item.
struct TextList {
  std::string markerFormat;
  std::int64_t startingItemNumber = 1;

  // The marker the list draws for an item: the format with its "{…}" part replaced by the
  // number or symbol, as UTF-16.
  std::u16string marker(std::int64_t itemNumber) const;

  bool operator==(const TextList&) const = default;
};

struct ParagraphStyle {
  std::vector<TextList> textLists;  // outermost first

  bool operator==(const ParagraphStyle&) const = default;
};

struct TextFont {
  static constexpr std::uint32_t italicTrait = 1u << 0;
  static constexpr std::uint32_t boldTrait = 1u << 1;
  static constexpr std::uint32_t monoSpaceTrait = 1u << 10;

  bool isFixedPitch = false;
  std::uint32_t symbolicTraits = 0;

  bool operator==(const TextFont&) const = default;
};

// An embedded file: the bytes a document carries and the name it suggests.
struct TextAttachment {
  std::optional<std::string> fileContents;       // a regular file's bytes
  std::optional<std::string> preferredFilename;  // as the document names it
  std::optional<std::string> contents;           // bytes held by the attachment itself

  bool operator==(const TextAttachment&) const = default;
};

struct TextAttributes {
  std::optional<TextFont> font;
  std::int64_t underlineStyle = 0;
  std::int64_t strikethroughStyle = 0;
  std::optional<std::string> link;  // as the document wrote it
  std::shared_ptr<const TextAttachment> attachment;
  std::shared_ptr<const ParagraphStyle> paragraphStyle;

  // Attachments and paragraph styles are the same when they are the same object.
  bool operator==(const TextAttributes&) const = default;
};

// Styled text read from a rich-text document: UTF-16 text and runs of attributes that cover it
// without gaps. Built by appending; equal neighbouring attributes share one run.
class AttributedString {
 public:
  static constexpr char16_t attachmentCharacter = u'\uFFFC';

  struct Run {
    std::size_t start = 0;
    std::size_t length = 0;
    TextAttributes attributes;
  };

  // Start, end after the terminator, and end before it.
  struct ParagraphRange {
    std::size_t start = 0;
    std::size_t end = 0;
    std::size_t contentsEnd = 0;

    bool operator==(const ParagraphRange&) const = default;
  };

  void append(std::u16string_view text, const TextAttributes& attributes);

  const std::u16string& text() const noexcept { return text_; }
  std::size_t length() const noexcept { return text_.size(); }
  char16_t characterAt(std::size_t index) const { return text_.at(index); }

  // The paragraph holding `index`; paragraphs end at LF, CR, CR LF or U+2029.
  ParagraphRange paragraphRange(std::size_t index) const;
  // The paragraph style of the character at `index`, or nothing.
  const ParagraphStyle* paragraphStyleAt(std::size_t index) const;
  // The runs meeting [start, end), clipped to it, in order.
  std::vector<Run> runs(std::size_t start, std::size_t end) const;

 private:
  std::size_t runIndexAt(std::size_t index) const;

  std::u16string text_;
  std::vector<Run> runs_;
};

namespace detail {
// UTF-8 to UTF-16; ill-formed UTF-8 reads as U+FFFD.
std::u16string utf16Of(std::string_view utf8);
// The scalar at `index` (a lone surrogate reads as U+FFFD); `length` is set to its code units.
char32_t scalarAt(std::u16string_view text, std::size_t index, std::size_t& length) noexcept;
}  // namespace detail

}  // namespace kivo
