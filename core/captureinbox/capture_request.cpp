#include "captureinbox/capture_request.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "foundation/uuid_text.h"

namespace kivo {

CaptureInboxError::CaptureInboxError(std::string reason)
    : Error("invalid capture request: " + reason), reason_(std::move(reason)) {}

CaptureInboxError CaptureInboxError::invalidRequest(std::string reason) {
  return CaptureInboxError(std::move(reason));
}

std::string_view rawValue(CaptureRequest::Mode mode) noexcept {
  return mode == CaptureRequest::Mode::save ? "save" : "append";
}

bool CaptureRequest::isCanonicalID(std::string_view text) noexcept {
  if (!isUUIDText(text)) return false;
  for (char c : text)
    if (c >= 'A' && c <= 'F') return false;
  return true;
}

bool CaptureRequest::isValidFilename(std::string_view name) noexcept {
  if (name.empty() || name == "." || name == ".." || name == "request.json") return false;
  if (name.size() > maxFilenameBytes) return false;
  for (char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F || c == '/') return false;
  }
  return true;
}

std::optional<std::string> CaptureRequest::validationFailure() const {
  if (version != currentVersion) return "unsupported version";
  if (!isCanonicalID(itemId)) return "bad item id";
  if (targetNoteId && !isCanonicalID(*targetNoteId)) return "bad target note id";
  if (mode == Mode::append && !targetNoteId) return "append without a target";
  if (text.size() > maxTextBytes) return "text too long";
  if (files.size() > maxFiles) return "too many files";
  for (const auto& name : files)
    if (!isValidFilename(name)) return "bad file name";
  return std::nullopt;
}

std::string CaptureRequest::json() const {
  nlohmann::ordered_json object;
  object["version"] = version;
  object["itemId"] = itemId;
  object["mode"] = rawValue(mode);
  if (targetNoteId) object["targetNoteId"] = *targetNoteId;
  object["text"] = text;
  object["files"] = files;
  return object.dump();
}

std::optional<CaptureRequest> CaptureRequest::fromJson(std::string_view bytes) noexcept {
  try {
    const auto object = nlohmann::json::parse(bytes);
    if (!object.is_object()) return std::nullopt;
    const auto field = [&](const char* key) -> const nlohmann::json* {
      auto found = object.find(key);
      return found == object.end() ? nullptr : &*found;
    };
    const auto* version = field("version");
    const auto* itemId = field("itemId");
    const auto* mode = field("mode");
    const auto* target = field("targetNoteId");
    const auto* text = field("text");
    const auto* files = field("files");
    if (!version || !itemId || !mode || !text || !files) return std::nullopt;
    if (!version->is_number_integer() || !itemId->is_string() || !mode->is_string() ||
        !text->is_string() || !files->is_array())
      return std::nullopt;
    if (target && !target->is_null() && !target->is_string()) return std::nullopt;

    CaptureRequest request;
    if (version->is_number_unsigned()) {
      const auto value = version->get<std::uint64_t>();
      // Any version this large is unsupported; keep it unequal to 1 without overflowing.
      request.version = value > static_cast<std::uint64_t>(INT64_MAX)
                            ? INT64_MAX
                            : static_cast<std::int64_t>(value);
    } else {
      request.version = version->get<std::int64_t>();
    }
    request.itemId = itemId->get<std::string>();
    const auto& modeText = mode->get_ref<const std::string&>();
    if (modeText == "save") {
      request.mode = Mode::save;
    } else if (modeText == "append") {
      request.mode = Mode::append;
    } else {
      return std::nullopt;
    }
    if (target && target->is_string()) request.targetNoteId = target->get<std::string>();
    request.text = text->get<std::string>();
    for (const auto& name : *files) {
      if (!name.is_string()) return std::nullopt;
      request.files.push_back(name.get<std::string>());
    }
    return request;
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace kivo
