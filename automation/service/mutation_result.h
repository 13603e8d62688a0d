#pragma once

#include "automation/base/json_value.h"
#include "automation/service/note_record.h"

namespace kivo {

// A note's record before and after one automation write.
struct MutationResult {
  NoteRecord before;
  NoteRecord after;
  bool operator==(const MutationResult&) const = default;

  // The members of the after record that differ from the before record, keys sorted; the
  // note text is never listed.
  static JSONValue changes(const NoteRecord& before, const NoteRecord& after);
  JSONValue changes() const { return changes(before, after); }
};

}  // namespace kivo
