#include "store/title_lookup.h"

#include "foundation/canonical_key.h"
#include "foundation/title_key.h"
#include "store/note_store.h"

namespace kivo {

std::vector<std::string> TitleLookup::titleLookupKeys(std::string_view title) {
  std::string collapsed = TitleKey::make(title);
  if (collapsed.empty()) return {};
  // Also the key with the spacing as typed, for a note whose stored key kept it.
  std::string asTyped = CanonicalKey::make(title);
  std::vector<std::string> keys{std::move(collapsed)};
  if (!asTyped.empty() && asTyped != keys.front()) keys.push_back(std::move(asTyped));
  return keys;
}

std::optional<std::string> TitleLookup::noteIdByTitle(
    std::string_view title, std::string_view scopeCondition,
    const std::vector<DatabaseValue>& scopeArguments, Connection& connection) {
  const std::vector<std::string> keys = TitleLookup::titleLookupKeys(title);
  if (keys.empty()) return std::nullopt;
  // Only placeholders and the program's own scope condition go into the text.
  std::string sql = "SELECT n.id FROM note n\nWHERE n.titleKey IN (";
  std::vector<DatabaseValue> arguments;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    sql += i == 0 ? "?" : ", ?";
    arguments.emplace_back(keys[i]);
  }
  sql += ") AND n.location = 'notes' AND n.deletedAt IS NULL AND (";
  sql += scopeCondition;
  sql += ")\nORDER BY n.modifiedAt DESC, n.id LIMIT 1";
  arguments.insert(arguments.end(), scopeArguments.begin(), scopeArguments.end());
  auto statement = connection.prepare(sql);
  statement.bindValues(arguments);
  if (!statement.step() || statement.isNull(0)) return std::nullopt;
  return statement.columnText(0);
}

}  // namespace kivo
