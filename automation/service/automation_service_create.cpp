// New notes from automation: from a title, body and tags, from a template, or a captured
// thought. A new note always lands inside the caller's scope.

#include <set>

#include "automation/service/automation_service.h"
#include "automation/text/text_arguments.h"
#include "foundation/search_unicode.h"
#include "foundation/text_normalization.h"
#include "foundation/title_key.h"
#include "parser/note_parser.h"
#include "readside/templates.h"
#include "store/tag_text.h"
#include "store/title_lookup.h"

namespace kivo {

namespace {

const char* const kTemplateTagTest =
    "EXISTS (SELECT 1 FROM note_tag nt JOIN tag t ON t.id = nt.tagId\n"
    "                       WHERE nt.noteId = n.id AND t.pathKey = 'template')";

// The text with the literals of the tags it lacks, placed where the user keeps tags.
std::string withTags(std::string text, const std::vector<std::string>& carried,
                     const std::vector<std::string>& tagsToAdd, TagPosition position) {
  const std::vector<std::string> literals = missingTagLiterals(carried, tagsToAdd, std::nullopt);
  if (literals.empty()) return text;
  std::string line;
  for (const std::string& literal : literals) line += (line.empty() ? "" : " ") + literal;
  if (!text.empty()) return insertText(line, text, position);
  return position == TagPosition::top ? line + "\n\n" : "\n\n" + line;
}

}  // namespace

NoteRecord AutomationService::createNote(
    const std::optional<std::string>& title, const std::string& content,
    const std::vector<std::string>& tags, bool ifNotExists,
    const std::optional<std::string>& templateName,
    const std::function<void(const std::string&)>& afterCreate) const {
  const std::optional<std::string> cleanTitle = normalizedTitle(title);
  if (ifNotExists && !cleanTitle)
    throw AutomationError(ErrorCode::usage, "--if-not-exists requires a title");
  if (templateName && !content.empty())
    throw AutomationError(ErrorCode::usage, "Provide content or a template, not both");
  std::vector<std::string> requested;
  for (const std::string& tag : tags) requested.push_back(normalizedTagName(tag));

  if (ifNotExists) {
    std::optional<Note> existing = read([&](Connection& connection) -> std::optional<Note> {
      try {
        return NoteSelector::resolve(NoteSelector::title(*cleanTitle), scope_, connection);
      } catch (const AutomationError& error) {
        if (error.code() == ErrorCode::noteNotFound) return std::nullopt;
        throw;
      }
    });
    if (existing) return finishMutation(*existing, false);
  }

  const TagPosition position = tagPosition();
  const Timestamp now = context_.now();
  std::optional<Note> templateNote;
  if (templateName) templateNote = findTemplate(*templateName);

  Note created;
  try {
    if (!templateNote) {
      std::string text = TextNormalization::normalizeLineEndings(content);
      if (cleanTitle) text = textWithTitle(*cleanTitle, text);
      const std::vector<std::string> carried = NoteParser::metadata(text).tags;
      text =
          withTags(std::move(text), carried, scope_.requireScopeTag(carried, requested), position);
      created = storeFor({.checkNewNotes = true}).createNote(text, now, std::nullopt);
    } else {
      const TemplateContext templateContext{now, context_.timeZone, context_.locale, std::nullopt,
                                            cleanTitle};
      std::vector<std::string> carried;
      if (!scope_.onlyKeys.empty())
        carried =
            NoteParser::metadata(Templates::expand(templateNote->text, templateContext).text).tags;
      const NoteStore store = storeFor({.checkNewNotes = true, .targetId = templateNote->id});
      created = Templates::newNoteText(templateNote->text, templateContext, std::nullopt, position,
                                       scope_.requireScopeTag(carried, requested), store)
                    .note;
    }
  } catch (...) {
    throw AutomationError::fromWriteError(std::current_exception());
  }
  if (afterCreate) afterCreate(created.id);
  return finishMutation(created, true);
}

NoteRecord AutomationService::captureThought(const std::string& text) const {
  requireText(text);
  std::vector<std::string> carried;
  if (!scope_.onlyKeys.empty()) carried = NoteParser::metadata(text).tags;
  Note created;
  try {
    const std::vector<std::string> tagsToAdd = scope_.requireScopeTag(carried, {});
    // Stored as given: only a missing scope tag is added.
    const std::string stored =
        tagsToAdd.empty() ? text : withTags(text, carried, tagsToAdd, tagPosition());
    created =
        storeFor({.checkNewNotes = true}).createNote(stored, context_.now(), CaptureSource::mcp);
  } catch (...) {
    throw AutomationError::fromWriteError(std::current_exception());
  }
  return finishMutation(created, true);
}

Note AutomationService::findTemplate(const std::string& name) const {
  std::optional<Note> found = read([&](Connection& connection) -> std::optional<Note> {
    const std::vector<TemplateInfo> templates = Templates::list(connection);
    std::set<std::string> inScope;
    for (const TemplateInfo& info : templates)
      if (scope_.containsNote(info.id, connection)) inScope.insert(info.id);
    const std::vector<std::string> keyList = TitleLookup::titleLookupKeys(name);
    const std::set<std::string> keys(keyList.begin(), keyList.end());
    const std::string lowerName = detail::searchLowercased(name);
    // Titles reach only templates inside the scope: a template outside it is not there.
    const TemplateInfo* match = nullptr;
    for (const TemplateInfo& info : templates)
      if (info.id == name) {
        match = &info;
        break;
      }
    for (const TemplateInfo& info : templates) {
      if (match) break;
      if (inScope.count(info.id) && keys.count(TitleKey::make(info.title))) match = &info;
    }
    for (const TemplateInfo& info : templates) {
      if (match) break;
      if (inScope.count(info.id) && detail::searchLowercased(info.title) == lowerName)
        match = &info;
    }
    if (match) {
      if (!inScope.count(match->id))
        throw AutomationError(ErrorCode::outOfScope,
                              "Note is outside this server's scope: " + match->id);
      return NoteSelector::fetchNote(connection, match->id);
    }
    return lockedTemplate(name, connection);
  });
  if (!found) throw AutomationError(ErrorCode::noteNotFound, "No template with title: " + name);
  if (found->isLocked) throw AutomationError(ErrorCode::noteLocked, "Note is locked: " + found->id);
  return *found;
}

std::optional<Note> AutomationService::lockedTemplate(const std::string& name,
                                                      Connection& connection) const {
  std::optional<std::string> id;
  {
    auto statement = connection.prepare(
        std::string("SELECT n.id FROM note n\nWHERE n.id = ? AND n.location = 'notes' AND "
                    "n.deletedAt IS NULL AND n.isLocked AND ") +
        kTemplateTagTest);
    statement.bindAll(name);
    if (statement.step() && !statement.isNull(0)) id = statement.columnText(0);
  }
  if (!id) {
    const auto [condition, arguments] = scope_.sqlCondition("n");
    id = TitleLookup::noteIdByTitle(
        name, std::string("n.isLocked AND ") + kTemplateTagTest + " AND (" + condition + ")",
        arguments, connection);
  }
  if (!id) return std::nullopt;
  std::optional<Note> note = NoteSelector::fetchNote(connection, *id);
  if (note && !scope_.containsNote(note->id, connection))
    throw AutomationError(ErrorCode::outOfScope, "Note is outside this server's scope: " + *id);
  return note;
}

}  // namespace kivo
