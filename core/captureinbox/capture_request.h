#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/error.h"

namespace kivo {

// The one error of the capture inbox: an item that can never be applied. Equal when the reasons
// are equal. The reason texts are fixed; callers tell refusals apart by the type alone.
class CaptureInboxError : public Error {
 public:
  enum class Kind { invalidRequest };

  static CaptureInboxError invalidRequest(std::string reason);

  Kind kind() const noexcept { return Kind::invalidRequest; }
  const std::string& reason() const noexcept { return reason_; }
  bool operator==(const CaptureInboxError& other) const { return reason_ == other.reason_; }

 private:
  explicit CaptureInboxError(std::string reason);
  std::string reason_;
};

// What a capture surface asks of the library: the contents of an item's "request.json".
struct CaptureRequest {
  enum class Mode { save, append };

  static constexpr std::int64_t currentVersion = 1;
  static constexpr std::size_t maxTextBytes = 2'097'152;
  static constexpr std::size_t maxFiles = 10;
  static constexpr std::size_t maxFilenameBytes = 255;
  static constexpr std::int64_t maxFileBytes = 26'214'400;
  static constexpr std::int64_t maxTotalFileBytes = 52'428'800;
  static constexpr std::int64_t maxRequestBytes = 8'388'608;

  std::int64_t version = currentVersion;
  std::string itemId;
  Mode mode = Mode::save;
  std::optional<std::string> targetNoteId;
  std::string text;
  std::vector<std::string> files;

  bool operator==(const CaptureRequest&) const = default;

  // The reason of the first rule the request breaks (version, item id, target, text, number of
  // files, then each file name), or nothing when it is valid.
  std::optional<std::string> validationFailure() const;
  // A lower-case UUID text: 36 bytes, hexadecimal digits "0"-"9" and "a"-"f" in 8-4-4-4-12 groups.
  static bool isCanonicalID(std::string_view text) noexcept;
  // Not empty, not ".", ".." or "request.json", at most 255 bytes, no control character below
  // U+0020, no "/" and no U+007F.
  static bool isValidFilename(std::string_view name) noexcept;

  // The JSON object of "request.json"; the target's key is left out when there is none.
  std::string json() const;
  // Strict decoding: a missing key (other than the target), a wrong JSON type or an unknown mode
  // gives nothing. Unknown keys are ignored; a null target reads as none. No rule is checked.
  static std::optional<CaptureRequest> fromJson(std::string_view bytes) noexcept;
};

std::string_view rawValue(CaptureRequest::Mode mode) noexcept;

}  // namespace kivo
