/*
 * Encodes and decodes the small value objects of the editor messages and checks pasted attachment
 * ranges. Decoding tests presence and type only; the range rules are a separate step in areValid.
 */
#include "editor/editor_payloads.h"

#include "editor/editor_decoding_error.h"

namespace kivo {

// An empty range such as 3 to 3 passes, 5 to 4 fails. The pasted text isn't known here, so `to`
// has no upper limit.
bool PastedAttachment::areValid(const std::vector<PastedAttachment>& attachments) noexcept {
  for (const auto& attachment : attachments) {
    if (attachment.from < 0 || attachment.to < attachment.from || attachment.filename.empty()) {
      return false;
    }
  }
  return true;
}

// Built on the first call and shared by all callers, so the reference can be kept.
const FormatState& FormatState::empty() {
  static const FormatState value;
  return value;
}

// The braces evaluate left to right, so with several non-finite numbers the error names the first
// in field order.
nlohmann::ordered_json toJson(const CaretRect& rect) {
  return {{"x", detail::finiteNumber("x", rect.x)},
          {"y", detail::finiteNumber("y", rect.y)},
          {"width", detail::finiteNumber("width", rect.width)},
          {"height", detail::finiteNumber("height", rect.height)}};
}

CaretRect caretRectFromJson(const nlohmann::json& json) {
  return {detail::requireNumberMember(json, "x"), detail::requireNumberMember(json, "y"),
          detail::requireNumberMember(json, "width"), detail::requireNumberMember(json, "height")};
}

nlohmann::ordered_json toJson(const AttachmentUpload& upload) {
  return {{"filename", upload.filename}, {"dataBase64", upload.dataBase64}};
}

AttachmentUpload attachmentUploadFromJson(const nlohmann::json& json) {
  return {detail::requireStringMember(json, "filename"),
          detail::requireStringMember(json, "dataBase64")};
}

nlohmann::ordered_json toJson(const PastedAttachment& attachment) {
  return {{"from", attachment.from}, {"to", attachment.to}, {"filename", attachment.filename}};
}

// A negative `from` decodes without error; areValid is what rejects it.
PastedAttachment pastedAttachmentFromJson(const nlohmann::json& json) {
  return {detail::requireIntMember(json, "from"), detail::requireIntMember(json, "to"),
          detail::requireStringMember(json, "filename")};
}

}  // namespace kivo
