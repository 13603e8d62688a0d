/*
 * Converts a selection to and from JSON; order is not checked, so a head before the anchor is kept
 * as read.
 */
#include "editor/selection_range.h"

#include "editor/editor_decoding_error.h"

namespace kivo {

nlohmann::ordered_json toJson(const SelectionRange& selection) {
  return {{"anchor", selection.anchor}, {"head", selection.head}};
}

SelectionRange selectionRangeFromJson(const nlohmann::json& json) {
  return {detail::requireIntMember(json, "anchor"), detail::requireIntMember(json, "head")};
}

}  // namespace kivo
