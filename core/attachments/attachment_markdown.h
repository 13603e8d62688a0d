#pragma once

#include <set>
#include <string>
#include <string_view>

namespace kivo {

// What a note text says about its attachment files. Pure functions over strings.
struct AttachmentMarkdown {
  AttachmentMarkdown() = delete;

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
  static constexpr std::string_view unreservedURLCharacters =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~";
  static constexpr std::string_view urlPathCharacters =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~!$&'()*+,/:;=@";
};

}  // namespace kivo
