// Tag, pin and location changes: single-step writes that keep the notes' modification dates.

#include "automation/service/automation_service.h"
#include "automation/text/text_arguments.h"
#include "db/store_error.h"
#include "foundation/collapse_whitespace.h"
#include "foundation/search_unicode.h"
#include "store/tag_rewrite.h"
#include "store/tag_text.h"

namespace kivo {

namespace {

const char* const kLockedNotes = "A locked note uses this tag. Unlock it in Kivo Notes first.";

}  // namespace

MutationResult AutomationService::updateTags(const NoteSelector& selector,
                                             const std::vector<std::string>& names,
                                             TagOperation operation) const {
  if (names.empty()) throw AutomationError(ErrorCode::usage, "At least one tag is required");
  std::vector<std::string> paths;
  for (const std::string& name : names) paths.push_back(normalizedTagName(name));
  // Named members, not structured bindings: lambdas capture them (clang before 16 refuses those).
  const auto resolved = resolveForWrite(selector, true);
  const Note& note = resolved.first;
  const NoteRecord& before = resolved.second;
  const TagPosition position = tagPosition();
  return singleStepWrite(note, before, [&](const NoteStore& store) {
    const Timestamp now = context_.now();
    if (operation == TagOperation::add) {
      store.addTags(paths, {note.id}, position, now, true);
    } else {
      store.removeTags(paths, {note.id}, now, true);
    }
  });
}

AutomationService::TagFacts AutomationService::tagFacts(const std::string& oldKey,
                                                        const std::string& newKey) const {
  return read([&](Connection& connection) {
    TagFacts facts;
    std::vector<DatabaseValue> arguments;
    std::string sql = "SELECT pathKey FROM tag";
    if (!scope_.isUnrestricted()) {
      auto [condition, conditionArguments] = scope_.sqlCondition("n");
      sql =
          "SELECT DISTINCT t.pathKey FROM tag t JOIN note_tag vnt ON vnt.tagId = t.id\n"
          "JOIN note n ON n.id = vnt.noteId WHERE (" +
          condition + ")";
      arguments = std::move(conditionArguments);
    }
    auto visible = connection.prepare(sql);
    visible.bindValues(arguments);
    while (visible.step()) {
      const std::string key = visible.columnText(0);
      if (isInTagSubtree(key, oldKey)) facts.exists = true;
      if (key == newKey) facts.targetExists = true;
    }
    auto locked = connection.prepare(
        "SELECT EXISTS (SELECT 1 FROM note n JOIN note_tag nt ON nt.noteId = n.id\n"
        "    JOIN tag t ON t.id = nt.tagId WHERE n.isLocked AND t.pathKey = ?)");
    locked.bindAll(oldKey);
    facts.usedByLockedNote = locked.step() && locked.columnBool(0);
    return facts;
  });
}

void AutomationService::checkTagChangeInScope(const std::vector<ScopeTag>& tags,
                                              const ScopeTag& checked) const {
  if (scope_.isUnrestricted()) return;
  scope_.guardScopeTag(tags);
  read([&](Connection& connection) {
    for (const ScopeTag& tag : tags)
      if (tagUsedOutsideScope(tag, scope_, connection)) throw tagOutsideScopeError(tag);
    scope_.checkTagInScope(checked.first, checked.second, connection);
    return 0;
  });
}

std::int64_t AutomationService::renameTag(const std::string& oldName, const std::string& newName,
                                          bool force) const {
  const auto [oldPath, newPath] = checkTagRename(oldName, newName);
  const ScopeTag oldTag{tagKey(oldPath), oldPath};
  const ScopeTag newTag{tagKey(newPath), newPath};
  const std::vector<ScopeTag> tags{oldTag, newTag};
  checkTagChangeInScope(tags, oldTag);
  const TagFacts facts = tagFacts(oldTag.first, newTag.first);
  if (!facts.exists) return 0;
  // A change of letter case only is a rename of the same tag.
  if (facts.targetExists && newTag.first != oldTag.first && !force)
    throw AutomationError(ErrorCode::tagExists, "Tag already exists: " + tagTokenOrRaw(newPath) +
                                                    ". Use --force to merge.");
  if (facts.usedByLockedNote) throw AutomationError(ErrorCode::lockedNotes, kLockedNotes);
  if (beforeCommit_) beforeCommit_(0);
  try {
    return static_cast<std::int64_t>(
        TagRewrites::renameTag(storeFor({.tags = tags, .tagToCheck = oldTag}), oldPath, newPath,
                               context_.now(), true)
            .changedNoteIds.size());
  } catch (const StoreError& error) {
    if (error.kind() == StoreError::Kind::tagNotFound) return 0;  // gone meanwhile
    throw AutomationError::fromStoreError(error);
  } catch (...) {
    throw AutomationError::fromWriteError(std::current_exception());
  }
}

std::int64_t AutomationService::deleteTag(const std::string& name) const {
  const std::string path = normalizedTagName(name);
  const ScopeTag tag{tagKey(path), path};
  checkTagChangeInScope({tag}, tag);
  const TagFacts facts = tagFacts(tag.first, tag.first);
  if (!facts.exists) return 0;
  if (facts.usedByLockedNote) throw AutomationError(ErrorCode::lockedNotes, kLockedNotes);
  if (beforeCommit_) beforeCommit_(0);
  try {
    return static_cast<std::int64_t>(
        TagRewrites::deleteTag(storeFor({.tags = {tag}, .tagToCheck = tag}), path, context_.now(),
                               true)
            .changedNoteIds.size());
  } catch (const StoreError& error) {
    if (error.kind() == StoreError::Kind::tagNotFound) return 0;
    throw AutomationError::fromStoreError(error);
  } catch (...) {
    throw AutomationError::fromWriteError(std::current_exception());
  }
}

MutationResult AutomationService::updatePins(const NoteSelector& selector,
                                             const std::vector<std::string>& targets,
                                             bool pin) const {
  if (targets.empty())
    throw AutomationError(ErrorCode::usage, "At least one pin target is required");
  bool global = false;
  std::vector<std::string> paths;
  for (const std::string& target : targets) {
    if (detail::searchLowercased(trimmed(target, isWhitespaceScalar)) == "global") {
      global = true;
      continue;
    }
    try {
      paths.push_back(normalizedTagName(target));
    } catch (const AutomationError&) {
      throw AutomationError(ErrorCode::tagNotFound, "Tag not found: " + target);
    }
  }
  const auto resolved = resolveForWrite(selector, false);
  const Note& note = resolved.first;
  const NoteRecord& before = resolved.second;
  // Every tag is checked before anything is written, so a refused request changes no pin.
  read([&](Connection& connection) {
    for (const std::string& path : paths) {
      std::vector<DatabaseValue> arguments{DatabaseValue(tagKey(path))};
      std::string sql = "SELECT id FROM tag WHERE pathKey = ?";
      if (!scope_.isUnrestricted()) {
        auto [condition, conditionArguments] = scope_.sqlCondition("n");
        sql =
            "SELECT t.id FROM tag t WHERE t.pathKey = ? AND EXISTS (\n"
            "    SELECT 1 FROM note_tag vnt JOIN note n ON n.id = vnt.noteId\n"
            "    WHERE vnt.tagId = t.id AND (" +
            condition + "))";
        arguments.insert(arguments.end(), conditionArguments.begin(), conditionArguments.end());
      }
      auto row = connection.prepare(sql);
      row.bindValues(arguments);
      if (!row.step())
        throw AutomationError(ErrorCode::tagNotFound, "Tag not found: " + tagTokenOrRaw(path));
      const DatabaseValue tagId = row.columnValue(0);
      if (!pin) continue;
      auto tagged = connection.prepare(
          "SELECT EXISTS (SELECT 1 FROM note_tag WHERE noteId = ? AND tagId = ?)");
      tagged.bindValues({DatabaseValue(note.id), tagId});
      if (!(tagged.step() && tagged.columnBool(0)))
        throw AutomationError(ErrorCode::tagNotFound, "Note is not tagged " + tagTokenOrRaw(path));
    }
    return 0;
  });
  return singleStepWrite(
      note, before, [&](const NoteStore& store) { store.setPins({note.id}, pin, paths, global); });
}

MutationResult AutomationService::changeLocation(const NoteSelector& selector,
                                                 NoteLocation location,
                                                 const LocationOperation& operation) const {
  const auto resolved = resolveForWrite(selector, false);
  const Note& note = resolved.first;
  const NoteRecord& before = resolved.second;
  if (note.location == location) return {before, before};
  return singleStepWrite(note, before, [&](const NoteStore& store) { operation(store, note.id); });
}

AutomationService::LocationOperation AutomationService::trashOperation() const {
  return [now = context_.now](const NoteStore& store, const std::string& noteId) {
    store.trash({noteId}, now());
  };
}

AutomationService::LocationOperation AutomationService::archiveOperation() const {
  return [now = context_.now](const NoteStore& store, const std::string& noteId) {
    store.archive({noteId}, now());
  };
}

AutomationService::LocationOperation AutomationService::restoreOperation() {
  return [](const NoteStore& store, const std::string& noteId) { store.restore({noteId}); };
}

}  // namespace kivo
