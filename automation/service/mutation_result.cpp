#include "automation/service/mutation_result.h"

#include <algorithm>

namespace kivo {

JSONValue MutationResult::changes(const NoteRecord& before, const NoteRecord& after) {
  const JSONValue old = before.jsonObject();
  const JSONValue now = after.jsonObject().removingKey("content");
  const JSONValue::Object* members = now.objectValue();
  if (!members) return JSONValue::object();
  JSONValue::Object kept;
  for (const JSONValue::Member& member : *members) {
    const JSONValue* previous = old.member(member.first);
    if (!previous || !(*previous == member.second)) kept.push_back(member);
  }
  std::stable_sort(kept.begin(), kept.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  return JSONValue(std::move(kept));
}

}  // namespace kivo
