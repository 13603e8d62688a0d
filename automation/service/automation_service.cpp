#include "automation/service/automation_service.h"

#include "crypto/note_privacy_error.h"
#include "db/note_privacy.h"
#include "db/statement.h"
#include "db/store_error.h"
#include "foundation/log.h"
#include "foundation/text_normalization.h"
#include "store/settings.h"

namespace kivo {

namespace {

const char* const kKeptChanging = "The note kept changing; try again";

bool exists(Connection& connection, const std::string& sql,
            const std::vector<DatabaseValue>& arguments) {
  auto statement = connection.prepare(sql);
  statement.bindValues(arguments);
  return statement.step() && !statement.isNull(0) && statement.columnInt64(0) != 0;
}

bool noteInScope(const std::string& noteId, const NoteScope& scope, Connection& connection) {
  auto [condition, arguments] = scope.sqlCondition("n");
  arguments.insert(arguments.begin(), noteId);
  return exists(connection,
                "SELECT EXISTS (SELECT 1 FROM note n WHERE n.id = ? AND (" + condition + "))",
                arguments);
}

}  // namespace

AutomationService::AutomationService(AutomationLibrary library, AutomationContext context,
                                     NoteScope scope, BeforeCommit beforeCommit,
                                     AfterCommit afterCommit)
    : library_(std::move(library)),
      context_(std::move(context)),
      scope_(std::move(scope)),
      attachments_(library_.paths, library_.database),
      beforeCommit_(std::move(beforeCommit)),
      afterCommit_(std::move(afterCommit)) {}

bool AutomationService::tagUsedOutsideScope(const ScopeTag& tag, const NoteScope& scope,
                                            Connection& connection) {
  auto [condition, arguments] = scope.sqlCondition("n");
  arguments.insert(arguments.begin(), tag.first);
  return exists(connection,
                "SELECT EXISTS (SELECT 1 FROM note n JOIN note_tag nt ON nt.noteId = n.id\n"
                "    JOIN tag t ON t.id = nt.tagId WHERE t.pathKey = ? AND NOT (" +
                    condition + "))",
                arguments);
}

AutomationError AutomationService::tagOutsideScopeError(const ScopeTag& tag) {
  return AutomationError(
      ErrorCode::outOfScope,
      "The tag " + tagTokenOrRaw(tag.second) + " is used by notes outside this server's scope");
}

WriteGuard AutomationService::scopeGuard(ScopeGuardInputs inputs, std::shared_ptr<RowMark> mark,
                                         NoteScope scope) {
  return [inputs = std::move(inputs), mark = std::move(mark), scope = std::move(scope)](
             Connection& connection, WriteStage stage) {
    if (stage == WriteStage::begin) {
      if (inputs.checkNewNotes) {
        auto statement = connection.prepare("SELECT COALESCE(MAX(rowid), 0) FROM note");
        mark->store(statement.step() && !statement.isNull(0) ? statement.columnInt64(0) : 0);
      }
      std::vector<std::string> ids;
      if (inputs.targetId) ids.push_back(*inputs.targetId);
      ids.insert(ids.end(), inputs.noteIds.begin(), inputs.noteIds.end());
      for (const std::string& id : ids)
        if (!noteInScope(id, scope, connection))
          throw AutomationError(ErrorCode::outOfScope,
                                "Note is outside this server's scope: " + id);
      for (const ScopeTag& tag : inputs.tags)
        if (tagUsedOutsideScope(tag, scope, connection)) throw tagOutsideScopeError(tag);
      if (inputs.tagToCheck)
        scope.checkTagInScope(inputs.tagToCheck->first, inputs.tagToCheck->second, connection);
      return;
    }
    for (const std::string& id : inputs.noteIds)
      if (!noteInScope(id, scope, connection))
        throw AutomationError(ErrorCode::outOfScope,
                              "The change would move the note out of this server's scope");
    if (inputs.checkNewNotes) {
      auto statement = connection.prepare("SELECT id FROM note WHERE rowid > ?");
      statement.bindValues({DatabaseValue(mark->load())});
      std::vector<std::string> created;
      while (statement.step()) created.push_back(statement.columnText(0));
      for (const std::string& id : created)
        if (!noteInScope(id, scope, connection))
          throw AutomationError(ErrorCode::outOfScope,
                                "The new note would be outside this server's scope");
    }
  };
}

NoteStore AutomationService::storeFor(ScopeGuardInputs inputs) const {
  if (scope_.isUnrestricted()) return library_.store;
  return library_.store.withWriteGuard(
      scopeGuard(std::move(inputs), std::make_shared<RowMark>(), scope_));
}

AutomationError AutomationService::committedError(const AutomationError& error) {
  static const AutomationError savedOutside(
      ErrorCode::outOfScope,
      "The change was saved, but the note is now outside this server's scope",
      JSONValue(JSONValue::Object{{"committed", JSONValue(true)}}));
  if (error.code() == ErrorCode::outOfScope) return savedOutside;
  JSONValue::Object members;
  if (error.details())
    if (const JSONValue::Object* object = error.details()->objectValue())
      for (const JSONValue::Member& member : *object)
        if (member.first != "committed") members.push_back(member);
  members.emplace_back("committed", JSONValue(true));
  return AutomationError(error.code(), error.message(), JSONValue(std::move(members)));
}

std::optional<OutlineEntry> AutomationService::sectionAfterWrite(
    const std::optional<NoteSections::Target>& target, std::string_view text) {
  if (!target) return std::nullopt;
  const NoteSections sections = NoteSections::parse(text);
  switch (target->kind) {
    case NoteSections::Target::Kind::section:
      if (target->index >= sections.sections.size()) return std::nullopt;
      return sections.targetAddress(*target);
    case NoteSections::Target::Kind::preamble:
      if (target->index >= sections.sections.size() || !sections.sections[target->index].preamble)
        return std::nullopt;
      return sections.targetAddress(*target);
    case NoteSections::Target::Kind::lead:
      if (!sections.lead) return std::nullopt;
      return sections.targetAddress(*target);
  }
  return std::nullopt;
}

void AutomationService::logCleanupFailure(std::string_view filename, const std::string& noteId,
                                          std::string_view error) {
  // The file name and the system's words may carry what the user wrote: kept out of the log.
  (void)filename;
  (void)error;
  Log::of("automation")
      .error("Could not remove attachment <private> of note " + noteId +
             " after a failed write: <private>");
}

std::pair<Note, NoteRecord> AutomationService::resolveForWrite(const NoteSelector& selector,
                                                               bool refuseReadOnly) const {
  return read([&](Connection& connection) {
    Note note = NoteSelector::resolve(selector, scope_, connection);
    if (refuseReadOnly) {
      NoteRecord::ensureWritable(note);
    } else if (note.isLocked) {
      throw AutomationError(ErrorCode::noteLocked, "Note is locked: " + note.id);
    }
    NoteRecord before = NoteRecord::fetch({note}, connection, attachments_, std::nullopt).at(0);
    return std::make_pair(std::move(note), std::move(before));
  });
}

MutationResult AutomationService::updateText(const NoteSelector& selector, bool keepModified,
                                             const Validate& validate,
                                             const std::function<void()>& onCommit,
                                             const Transform& transform) const {
  NoteSelector current = selector;
  std::exception_ptr refusal;
  for (std::int64_t attempt = 0; attempt < kMaxAttempts; ++attempt) {
    auto [note, before] = read([&](Connection& connection) {
      Note found = NoteSelector::resolve(current, scope_, connection);
      if (validate) validate(found);
      NoteRecord::ensureWritable(found);
      NoteRecord record = NoteRecord::fetch({found}, connection, attachments_, std::nullopt).at(0);
      return std::make_pair(std::move(found), std::move(record));
    });
    const std::string text =
        TextNormalization::normalizeLineEndings(transform(note, NoteSections::parse(note.text)));
    if (text == note.text) return {before, before};
    if (beforeCommit_) beforeCommit_(attempt);
    Note written;
    try {
      written = storeFor({.noteIds = {note.id}})
                    .commitText(note.id, text, note.revision, context_.now(), keepModified);
    } catch (const StoreError& error) {
      if (error.kind() != StoreError::Kind::revisionConflict)
        throw AutomationError::fromStoreError(error);
      // Retries follow the note found now, even when its title changes meanwhile.
      refusal = nullptr;
      current = NoteSelector::id(note.id);
      continue;
    } catch (...) {
      refusal = std::current_exception();
      if (!finishedTransitionBehind(refusal, note.id))
        throw AutomationError::fromWriteError(refusal);
      current = NoteSelector::id(note.id);
      continue;
    }
    if (onCommit) onCommit();
    return {std::move(before), finishMutation(written, true)};
  }
  if (refusal) throw AutomationError::fromWriteError(refusal);
  throw AutomationError(ErrorCode::busy, kKeptChanging);
}

bool AutomationService::finishedTransitionBehind(const std::exception_ptr& refusal,
                                                 const std::string& noteId) const {
  try {
    std::rethrow_exception(refusal);
  } catch (const NotePrivacyError& error) {
    if (error.kind() != NotePrivacyError::Kind::cleanupPending) return false;
  } catch (...) {
    return false;
  }
  try {
    NotePrivacy(library_.store).finishTransitionRetrying(noteId, *context_.clock);
  } catch (...) {
    throw AutomationError::fromWriteError(std::current_exception());
  }
  return true;
}

NoteRecord AutomationService::finishMutation(const Note& note, bool committed) const {
  return finishRead(&note, note.id, committed);
}

NoteRecord AutomationService::finishMutation(const std::string& noteId, bool committed) const {
  return finishRead(nullptr, noteId, committed);
}

NoteRecord AutomationService::finishRead(const Note* given, const std::string& noteId,
                                         bool committed) const {
  try {
    if (committed && afterCommit_) afterCommit_();
    return read([&](Connection& connection) {
      std::optional<Note> note;
      if (given) {
        note = *given;
      } else {
        note = NoteSelector::fetchNote(connection, noteId);
        if (!note) throw AutomationError(ErrorCode::noteNotFound, "Note not found: " + noteId);
      }
      if (!scope_.isUnrestricted() && !scope_.containsNote(note->id, connection))
        throw AutomationError(ErrorCode::outOfScope,
                              "Note is outside this server's scope: " + note->id);
      return NoteRecord::fetch({*note}, connection, attachments_, std::nullopt).at(0);
    });
  } catch (...) {
    const AutomationError error = AutomationError::fromReadError(std::current_exception());
    if (committed) throw committedError(error);
    throw error;
  }
}

MutationResult AutomationService::singleStepWrite(
    const Note& note, const NoteRecord& before,
    const std::function<void(const NoteStore&)>& operation) const {
  std::exception_ptr refusal;
  for (std::int64_t attempt = 0; attempt < kMaxAttempts; ++attempt) {
    if (beforeCommit_) beforeCommit_(attempt);
    try {
      operation(storeFor({.noteIds = {note.id}}));
    } catch (...) {
      refusal = std::current_exception();
      if (!finishedTransitionBehind(refusal, note.id))
        throw AutomationError::fromWriteError(refusal);
      continue;
    }
    return {before, finishMutation(note.id, true)};
  }
  throw AutomationError::fromWriteError(refusal);
}

TagPosition AutomationService::tagPosition() const {
  try {
    return Settings(library_.database).tagPosition();
  } catch (...) {
    throw AutomationError::fromReadError(std::current_exception());
  }
}

}  // namespace kivo
