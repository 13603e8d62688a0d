#include "store/wiki_link_resolver.h"

#include "foundation/title_key.h"

namespace kivo {
namespace {

const std::string& noteIdSQL() {
  static const std::string sql = std::string("SELECT id FROM note WHERE ") +
                                 WikiLinkResolver::kReachableTitleCondition + " ORDER BY " +
                                 "modifiedAt DESC, id DESC" + " LIMIT 1";
  return sql;
}

}  // namespace

std::string WikiLinkResolver::key(std::string_view text) { return TitleKey::make(text); }

std::optional<WikiLinkResolver::Target> WikiLinkResolver::resolve(
    const WikiLinkRef& ref, const std::string& containingNoteId, Connection& connection) {
  Target target;
  if (!ref.target.empty()) {
    auto id = noteId(key(ref.target), connection);
    if (!id) return std::nullopt;
    target.noteId = std::move(*id);
  } else {
    target.noteId = containingNoteId;
  }
  if (ref.heading) target.headingOrdinal = headingOrdinal(*ref.heading, target.noteId, connection);
  return target;
}

std::optional<std::string> WikiLinkResolver::noteId(std::string_view titleKey,
                                                    Connection& connection) {
  return connection.selectOne<std::string>(noteIdSQL(), titleKey);
}

std::optional<std::int64_t> WikiLinkResolver::headingOrdinal(std::string_view heading,
                                                             const std::string& noteId,
                                                             Connection& connection) {
  const std::string wanted = key(heading);
  auto rows =
      connection.prepare("SELECT ordinal, text FROM heading WHERE noteId = ? ORDER BY ordinal");
  rows.bindAll(noteId);
  while (rows.step())
    if (key(rows.columnTextView(1)) == wanted) return rows.columnInt64(0);
  return std::nullopt;
}

}  // namespace kivo
