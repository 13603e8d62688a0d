// The MCP tools that change the library: notes, text, tags, pins, locations and attachments.
#include "automation/net/download_url.h"
#include "automation/mcp/mcp_tools.h"
#include "automation/service/section_commands.h"
#include "automation/text/text_arguments.h"
#include "foundation/collapse_whitespace.h"

namespace kivo {

namespace {

// Tag names are checked before the library opens; the service cleans them again itself.
std::vector<std::string> checkedTags(std::optional<std::vector<std::string>> tags) {
  if (!tags) return {};
  for (const std::string& tag : *tags) normalizedTagName(tag);
  return std::move(*tags);
}

bool isBlank(const std::string& text) { return trimmed(text, isWhitespaceScalar).empty(); }

// "changedMetadata", then "section" when the written target still exists.
JSONValue mutationJSON(const AutomationService::TextWrite& write, bool reportSection) {
  JSONValue::Object result{{"changedMetadata", write.result.changes()}};
  if (reportSection) {
    if (const auto entry = AutomationService::sectionAfterWrite(
            write.target, write.result.after.content.value_or("")))
      result.emplace_back("section", sectionJSON(*entry));
  }
  return JSONValue(std::move(result));
}

}  // namespace

JSONValue MCPTools::createNote(const MCPArguments& arguments) const {
  const std::optional<std::string> title = arguments.string("title");
  const std::string content = arguments.string("content").value_or("");
  const bool ifNotExists = arguments.flag("ifNotExists");
  if (ifNotExists && !normalizedTitle(title))
    throw AutomationError::usage("--if-not-exists requires a title");
  const std::vector<std::string> tags = checkedTags(arguments.stringArray("tags"));
  return recordJSONWithContent(
      service().createNote(title, content, tags, ifNotExists, std::nullopt));
}

JSONValue MCPTools::createNoteFromTemplate(const MCPArguments& arguments) const {
  const std::string templateName = arguments.string("template").value();
  const std::optional<std::string> title = arguments.string("title");
  const std::vector<std::string> tags = checkedTags(arguments.stringArray("tags"));
  return recordJSONWithContent(service().createNote(title, "", tags, false, templateName));
}

JSONValue MCPTools::captureThought(const MCPArguments& arguments) const {
  rejectUnknownKeys(arguments, {"text"});
  const std::string text = arguments.string("text").value();
  requireText(text);
  return recordJSONWithContent(service().captureThought(text));
}

JSONValue MCPTools::appendToNote(const MCPArguments& arguments) const {
  const NoteSelector selector = MCPTools::selector(arguments);
  InsertPosition position = InsertPosition::end;
  if (const std::optional<std::string> given = arguments.string("position")) {
    if (*given == "beginning") {
      position = InsertPosition::beginning;
    } else if (*given != "end") {
      throw AutomationError::usage("Invalid position: " + *given + " (use beginning or end)");
    }
  }
  const std::string content = arguments.string("content").value();
  const std::optional<std::string> address = arguments.string("address");
  return mutationJSON(service().appendText(selector, content, position, address, false), true);
}

JSONValue MCPTools::overwriteNote(const MCPArguments& arguments) const {
  const NoteSelector selector = MCPTools::selector(arguments);
  const std::string content = arguments.string("content").value();
  const std::string baseHash = arguments.string("baseHash").value();
  const std::optional<std::string> address = arguments.string("address");
  const AttachmentConfirmation confirmation = AttachmentConfirmation::expecting(
      arguments.stringArray("expectedRemovedAttachments").value_or(std::vector<std::string>{}));
  return mutationJSON(
      service().overwriteText(selector, content, baseHash, address, confirmation, false),
      !content.empty());
}

std::vector<EditSpec> MCPTools::parseEdits(const MCPArguments& arguments) {
  const std::vector<MCPArguments> elements = arguments.objectArray("edits").value();
  if (elements.empty()) throw AutomationError::usage("At least one edit is required");
  std::vector<EditSpec> edits;
  for (std::size_t i = 0; i < elements.size(); ++i) {
    const MCPArguments& element = elements[i];
    element.requireFields({"find"});
    std::string find = *element.string("find");
    std::vector<EditAction> actions;
    if (auto text = element.string("replace")) actions.push_back(EditAction::replace(*text));
    if (auto text = element.string("insertAfter"))
      actions.push_back(EditAction::insertAfter(*text));
    if (auto text = element.string("insertBefore"))
      actions.push_back(EditAction::insertBefore(*text));
    if (element.flag("delete")) actions.push_back(EditAction::delete_());
    if (actions.size() != 1)
      throw AutomationError::usage("edits[" + std::to_string(i) +
                  "] needs exactly one of replace, insertAfter, insertBefore or delete");
    edits.push_back({std::move(find), std::move(actions.front()), element.flag("all"),
                     element.flag("ignoreCase"), element.flag("word")});
  }
  return edits;
}

JSONValue MCPTools::editNote(const MCPArguments& arguments) const {
  const NoteSelector selector = MCPTools::selector(arguments);
  const std::vector<EditSpec> edits = parseEdits(arguments);
  const std::optional<std::string> address = arguments.string("address");
  const AttachmentConfirmation confirmation = AttachmentConfirmation::expecting(
      arguments.stringArray("expectedRemovedAttachments").value_or(std::vector<std::string>{}));
  const AutomationService::EditWrite write =
      service().editText(selector, edits, address, confirmation, false);
  const NoteSections sections = NoteSections::parse(write.result.after.content.value_or(""));
  JSONValue::Array ops;
  for (const EditEngine::Applied& applied : write.applied) {
    JSONValue::Object op{{"index", JSONValue(static_cast<std::int64_t>(applied.index))}};
    if (const auto entry = sections.entryContaining(applied.offset))
      op.emplace_back("section", sectionJSON(*entry));
    ops.emplace_back(std::move(op));
  }
  return JSONValue::object(
      {{"changedMetadata", write.result.changes()}, {"ops", JSONValue(std::move(ops))}});
}

JSONValue MCPTools::updatePins(const MCPArguments& arguments, bool pin) const {
  const NoteSelector selector = MCPTools::selector(arguments);
  const std::vector<std::string> targets = arguments.stringArray("targets").value();
  if (targets.empty()) throw AutomationError::usage("At least one pin target is required");
  return service().updatePins(selector, targets, pin).changes();
}

JSONValue MCPTools::updateTags(const MCPArguments& arguments, TagOperation operation) const {
  const NoteSelector selector = MCPTools::selector(arguments);
  const std::optional<std::vector<std::string>> given = arguments.stringArray("tags");
  if (given.value().empty()) throw AutomationError::usage("At least one tag is required");
  const std::vector<std::string> tags = checkedTags(given);
  return service().updateTags(selector, tags, operation).changes();
}

JSONValue MCPTools::changeLocation(const MCPArguments& arguments, NoteLocation location) const {
  const NoteSelector selector = MCPTools::selector(arguments);
  const AutomationService service = this->service();
  const AutomationService::LocationOperation operation =
      location == NoteLocation::trash     ? service.trashOperation()
      : location == NoteLocation::archive ? service.archiveOperation()
                                          : AutomationService::restoreOperation();
  return service.changeLocation(selector, location, operation).changes();
}

JSONValue MCPTools::renameTag(const MCPArguments& arguments) const {
  const std::string oldName = arguments.string("old").value();
  const std::string newName = arguments.string("new").value();
  const bool force = arguments.flag("force");
  checkTagRename(oldName, newName);
  return JSONValue::object(
      {{"notesUpdated", JSONValue(service().renameTag(oldName, newName, force))}});
}

JSONValue MCPTools::deleteTag(const MCPArguments& arguments) const {
  const std::string tag = arguments.string("tag").value();
  normalizedTagName(tag);
  return JSONValue::object({{"notesUpdated", JSONValue(service().deleteTag(tag))}});
}

JSONValue MCPTools::addAttachmentFromURL(const MCPArguments& arguments) const {
  const NoteSelector selector = MCPTools::selector(arguments);
  const std::string url = arguments.string("url").value();
  if (isBlank(url)) throw AutomationError::usage("missing required field: url");
  const DownloadURL parsed = parseAttachmentURL(url);
  std::optional<std::string> filename = arguments.string("filename");
  if (filename && isBlank(*filename)) filename.reset();
  return service().addAttachmentFromURL(selector, parsed, filename, false).changes();
}

JSONValue MCPTools::deleteAttachment(const MCPArguments& arguments) const {
  const NoteSelector selector = MCPTools::selector(arguments);
  const std::string filename = arguments.string("filename").value();
  if (isBlank(filename)) throw AutomationError::usage("missing required field: filename");
  return service().deleteAttachment(selector, filename, false).changes();
}

}  // namespace kivo
