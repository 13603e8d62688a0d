#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kivo {

// Lower-case extensions of the files shown as images; shared with the importers.
inline constexpr std::array<std::string_view, 12> imageFileExtensions = {
    "png", "jpg", "jpeg", "gif", "webp", "heic", "heif", "tif", "tiff", "bmp", "svg", "avif"};
// The characters a link destination keeps as they are; every other byte is percent-encoded.
inline constexpr std::string_view unreservedURLCharacters =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~";

// The Markdown link by which a note text refers to one of its attachment files: written when a
// file is inserted, parsed back, retargeted when the file is renamed, with the small JSON
// comment of display options after it. Pure functions over strings.
//
//   image:       ![](destination)
//   other files: [title](destination)<!-- {"embed":"true"} -->
struct AttachmentMarkdown {
  AttachmentMarkdown() = delete;

  // One parsed link, every field as written.
  struct Parts {
    bool bang = false;                // an image link ("!")
    std::string title;                // between "[" and "]", escapes in place
    std::string destination;          // between "(" and ")", brackets and percent escapes in place
    std::string gap;                  // spaces and tabs before the comment; empty without comment
    std::optional<std::string> json;  // the comment's object, from "{" to the last "}"

    // The link again; the comment always has one space inside each end.
    std::string text() const;
    bool operator==(const Parts&) const = default;
  };

  // One whole link in a note text: UTF-16 offsets (end exclusive) and the file it names.
  struct Occurrence {
    std::int64_t start = 0;
    std::int64_t end = 0;
    std::string filename;

    bool operator==(const Occurrence&) const = default;
  };

  using MetadataPairs = std::vector<std::pair<std::string, std::string>>;

  static const std::set<std::string>& imageExtensions();
  // Whether the name's extension, lower-cased, is an image extension.
  static bool isImage(std::string_view filename);
  // The link written for a newly inserted file.
  static std::string link(std::string_view filename);
  // Nothing unless the text is exactly one link (a final line break may follow).
  static std::optional<Parts> parse(std::string_view text);
  // The file name the link points to; a destination that does not decode is used as written.
  static std::string decodedDestination(const Parts& parts);
  static std::string unescapedTitle(std::string_view title);
  // The link pointing at `newName`; a title that showed the old name shows the new one.
  static std::optional<std::string> retarget(std::string_view link, std::string_view newName);
  // Retargets the given links of a note text (renames: old file name to new file name).
  static std::string rewrite(std::string_view text, const std::vector<Occurrence>& occurrences,
                             const std::map<std::string, std::string>& renames);
  // The comment's options; empty when the text is not a link or has no comment.
  static std::map<std::string, std::string> metadata(std::string_view link);
  // The link with one option set (with a value) or removed (without).
  static std::optional<std::string> settingMetadata(std::string_view link, std::string_view key,
                                                    std::optional<std::string_view> value);
  // The options of a comment object in the order its author wrote them; nothing for text that
  // is not a JSON object.
  static MetadataPairs metadataPairs(const std::optional<std::string>& json);
  // The text as a JSON string literal, "/" written as "\/"; `""` for text that is not UTF-8.
  static std::string jsonString(std::string_view text);

  // Names are compared folded: NFC, then lower-cased (AttachmentFiles::filenameKey).
  struct ReferenceIndex {
    std::set<std::string> names;  // folded file names of the text's attachment links
    std::string foldedText;       // the whole text, folded
  };

  static ReferenceIndex referenceIndex(std::string_view text);
  // True when an attachment link names the file, or when the name occurs anywhere in the text
  // as written, percent-encoded with only unreserved characters left, or percent-encoded for
  // a URL path. A file the text mentions in any of these forms is never taken for unused.
  static bool isReferenced(std::string_view filename, const ReferenceIndex& index);
  static bool isReferenced(std::string_view filename, std::string_view text);

  // Percent-encodes every byte of the UTF-8 outside `allowed` (upper-case hex digits).
  static std::string percentEncoded(std::string_view text, std::string_view allowed);
  static constexpr std::string_view urlPathCharacters =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~!$&'()*+,/:;=@";
};

}  // namespace kivo
