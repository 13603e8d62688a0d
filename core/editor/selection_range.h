#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>

namespace kivo {

// A selection in the editor page: where it starts and where the caret is, as offsets into the
// note text the way the page counts them.
struct SelectionRange {
  std::int64_t anchor = 0;
  std::int64_t head = 0;

  bool operator==(const SelectionRange&) const = default;
};

// JSON form: {"anchor": Int, "head": Int}. Both keys are required integers; extra keys are
// ignored. Decoding throws EditorDecodingError.
nlohmann::ordered_json toJson(const SelectionRange& selection);
SelectionRange selectionRangeFromJson(const nlohmann::json& json);

}  // namespace kivo
