#include <algorithm>

#include "db/note_indexer.h"
#include "foundation/text_normalization.h"
#include "foundation/title_key.h"
#include "store/link_rewrite.h"
#include "store/note_rows.h"
#include "store/note_store.h"

namespace kivo {
namespace {

constexpr const char* kCandidateLinksSQL =
    "SELECT sourceNoteId, targetKey, targetHeading FROM wiki_link\n"
    "WHERE (? IS NOT NULL AND targetKey = ?) OR (sourceNoteId = ? AND targetKey = '')\n"
    "ORDER BY sourceNoteId, ordinal";

const std::string& otherTargetSQL() {
  static const std::string sql = std::string("SELECT EXISTS (SELECT 1 FROM note WHERE ") +
                                 WikiLinkResolver::kReachableTitleCondition +
                                 " AND id != ?\n"
                                 "    AND (modifiedAt > ? OR (modifiedAt = ? AND id > ?)))";
  return sql;
}

}  // namespace

std::optional<WikiLinkResolver::Target> NoteStore::resolveWikiLink(
    const WikiLinkRef& ref, const std::string& containingId) const {
  return db_.read([&](Connection& connection) {
    return WikiLinkResolver::resolve(ref, containingId, connection);
  });
}

std::optional<LinkTargetState> NoteStore::linkTargetState(const std::string& id) const {
  return db_.read([&](Connection& connection) -> std::optional<LinkTargetState> {
    auto note = Note::fetchOne(connection, id);
    if (!note) return std::nullopt;
    return LinkTargetState::fromText(note->text, note->modifiedAt);
  });
}

std::optional<std::pair<std::string, std::string>> LinkRewrites::headingRename(
    const std::vector<std::string>& before, const std::vector<std::string>& after) {
  if (before.size() != after.size()) return std::nullopt;
  std::vector<std::string> oldKeys;
  std::vector<std::string> newKeys;
  std::optional<std::size_t> changed;
  for (std::size_t i = 0; i < before.size(); ++i) {
    oldKeys.push_back(TitleKey::make(before[i]));
    newKeys.push_back(TitleKey::make(after[i]));
    if (oldKeys[i] == newKeys[i]) continue;
    if (changed) return std::nullopt;
    changed = i;
  }
  if (!changed) return std::nullopt;
  // A key that names two headings cannot say which one links meant.
  const std::size_t at = *changed;
  if (std::count(oldKeys.begin(), oldKeys.end(), oldKeys[at]) != 1 ||
      std::count(newKeys.begin(), newKeys.end(), newKeys[at]) != 1)
    return std::nullopt;
  return std::make_pair(before[at], after[at]);
}

bool LinkRewrites::wasResolvedTarget(const std::string& oldKey, const Note& note,
                                     Timestamp oldModifiedAt, Connection& connection) {
  if (oldKey.empty() || note.location == NoteLocation::trash || note.deletedAt) return false;
  // The note's own modification time is the old one: editing has moved it since.
  const auto modifiedAt = roundToMilliseconds(oldModifiedAt);
  const bool otherWins =
      connection.selectOne<bool>(otherTargetSQL(), oldKey, note.id, modifiedAt, modifiedAt, note.id)
          .value_or(false);
  return !otherWins;
}

LinkRewriteResult LinkRewrites::rewriteWikiLinks(const NoteStore& store, const std::string& id,
                                                 const LinkTargetState& before,
                                                 const std::set<std::string>& unsaved,
                                                 const std::set<std::string>& editing,
                                                 Timestamp now) {
  return store.write([&](Connection& connection) {
    auto note = Note::fetchOne(connection, id);
    if (!note) throw StoreError::noteNotFound(id);
    const LinkTargetState current = LinkTargetState::fromText(note->text, note->modifiedAt);

    const std::string oldKey = TitleKey::make(before.title);
    const bool bothTitled = !before.title.empty() && !current.title.empty();
    const bool titleChanged = bothTitled && TitleKey::make(current.title) != oldKey;
    const auto renamedHeading = LinkRewrites::headingRename(before.headings, current.headings);
    if (!titleChanged && !renamedHeading) return LinkRewriteResult{};

    WikiLinkRewriteRule rule;
    if (bothTitled && LinkRewrites::wasResolvedTarget(oldKey, *note, before.modifiedAt, connection))
      rule.targetKey = oldKey;
    if (titleChanged) rule.newTitle = current.title;
    if (renamedHeading)
      rule.heading = {TitleKey::make(renamedHeading->first), renamedHeading->second};

    // Candidate sources from the link index, in id order; only those are read and parsed.
    std::vector<std::string> candidates;
    {
      auto rows = connection.prepare(kCandidateLinksSQL);
      rows.bindAll(rule.targetKey, rule.targetKey, id);
      while (rows.step()) {
        std::string source = rows.columnText(0);
        if (!candidates.empty() && candidates.back() == source) continue;
        WikiLinkRewriteRule sourceRule = rule;
        sourceRule.sameNote = source == id;
        if (sourceRule.matches(rows.columnTextView(1), rows.column<std::optional<std::string>>(2)))
          candidates.push_back(std::move(source));
      }
    }

    LinkRewriteResult result;
    struct Pending {
      Note note;
      std::string text;
    };
    std::vector<Pending> pending;
    for (const std::string& sourceId : candidates) {
      auto source = Note::fetchOne(connection, sourceId);
      if (!source) throw StoreError::noteNotFound(sourceId);
      if (source->isLocked) {
        result.skippedLocked.push_back(sourceId);
      } else if (source->isReadOnly) {
        result.skippedReadOnly.push_back(sourceId);
      } else if (unsaved.count(sourceId) != 0) {
        result.skippedUnsaved.push_back(sourceId);
      } else {
        WikiLinkRewriteRule sourceRule = rule;
        sourceRule.sameNote = sourceId == id;
        if (auto text = LinkRewrites::rewrittenText(source->text, sourceRule))
          pending.push_back({std::move(*source), std::move(*text)});
      }
    }

    // Decided before any write, so a deferred rewrite costs reads only.
    if (!editing.empty()) {
      for (const Pending& item : pending)
        if (editing.count(item.note.id) != 0) {
          LinkRewriteResult deferred;
          deferred.deferred = true;
          return deferred;
        }
    }

    NoteIndexer::SearchContentBatch batch(connection);
    for (const Pending& item : pending) {
      const Note stored =
          NoteRows::writeText(connection, item.note.id, item.text, item.note.revision, now, false);
      result.changedNoteIds.push_back(stored.id);
      result.previousTexts[stored.id] = item.note.text;
      result.rewrittenTexts[stored.id] = stored.text;
    }
    batch.apply();
    return result;
  });
}

std::vector<std::string> LinkRewrites::replaceUnchangedTexts(
    const std::vector<std::string>& ids, const std::map<std::string, std::string>& expected,
    const std::map<std::string, std::string>& replacements, Timestamp now, Connection& connection) {
  std::vector<std::string> written;
  NoteIndexer::SearchContentBatch batch(connection);
  for (const std::string& id : ids) {
    auto note = Note::fetchOne(connection, id);
    if (!note) continue;
    const auto want = expected.find(id);
    const auto replacement = replacements.find(id);
    if (want == expected.end() || replacement == replacements.end()) continue;
    // Edited since: that later work wins over the recorded text.
    if (!TextNormalization::isIdentical(want->second, note->text)) continue;
    NoteRows::writeText(connection, id, replacement->second, note->revision, now, false);
    written.push_back(id);
  }
  batch.apply();
  return written;
}

std::vector<std::string> LinkRewrites::undoLinkRewrite(const NoteStore& store,
                                                       const LinkRewriteResult& result,
                                                       Timestamp now) {
  return store.write([&](Connection& connection) {
    return LinkRewrites::replaceUnchangedTexts(result.changedNoteIds, result.rewrittenTexts,
                                               result.previousTexts, now, connection);
  });
}

std::vector<std::string> LinkRewrites::redoLinkRewrite(const NoteStore& store,
                                                       const LinkRewriteResult& result,
                                                       Timestamp now) {
  return store.write([&](Connection& connection) {
    return LinkRewrites::replaceUnchangedTexts(result.changedNoteIds, result.previousTexts,
                                               result.rewrittenTexts, now, connection);
  });
}

}  // namespace kivo
