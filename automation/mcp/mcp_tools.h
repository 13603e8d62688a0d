#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "automation/base/automation_context.h"
#include "automation/service/automation_service.h"
#include "automation/base/library_provider.h"
#include "automation/mcp/mcp_arguments.h"
#include "automation/mcp/mcp_server.h"
#include "automation/service/note_scope.h"
#include "automation/service/note_selector.h"

namespace kivo {

// The MCP server's tools: every handler reads and checks its arguments, then opens the library
// through the provider and does one read or one mutation of an AutomationService, confined to
// the server's scope. Keeps no state between calls. A field that the catalogue marks required is
// present when a handler runs: callTool checks the list first.
class MCPTools final : public MCPToolHandler {
 public:
  MCPTools(std::shared_ptr<LibraryProvider> libraryProvider, AutomationContext context,
           NoteScope scope)
      : libraryProvider_(std::move(libraryProvider)),
        context_(std::move(context)),
        scope_(std::move(scope)) {}

  // The catalogue's required fields, then the tool; every failure is returned.
  MCPToolOutcome callTool(const std::string& name, const JSONValue& arguments) override;
  // The tool's handler by exact name; throws AutomationError ("Not implemented: <name>" for
  // a name without one).
  JSONValue dispatch(const std::string& name, const MCPArguments& arguments) const;

  // "id" then "title": exactly one of them.
  static NoteSelector selector(const MCPArguments& arguments);
  // Neither gives none; both fail with "Provide note ID or title, not both".
  static std::optional<NoteSelector> optionalSelector(const MCPArguments& arguments);
  // The record's twelve members and "content" when the record has text.
  static JSONValue recordJSONWithContent(const NoteRecord& record);
  // Fails with "Unknown field: <key>" for the first key not allowed.
  static void rejectUnknownKeys(const MCPArguments& arguments,
                                const std::vector<std::string>& allowed);

  // Read tools.
  JSONValue listNotes(const MCPArguments& arguments) const;
  JSONValue searchNotes(const MCPArguments& arguments) const;
  JSONValue getNote(const MCPArguments& arguments) const;
  JSONValue readNoteContent(const MCPArguments& arguments) const;
  JSONValue readNoteOutline(const MCPArguments& arguments) const;
  JSONValue searchInNote(const MCPArguments& arguments) const;
  JSONValue listPins(const MCPArguments& arguments) const;
  JSONValue listTags(const MCPArguments& arguments) const;
  JSONValue listAttachments(const MCPArguments& arguments) const;

  // Write tools.
  JSONValue createNote(const MCPArguments& arguments) const;
  JSONValue createNoteFromTemplate(const MCPArguments& arguments) const;
  JSONValue captureThought(const MCPArguments& arguments) const;
  JSONValue appendToNote(const MCPArguments& arguments) const;
  JSONValue overwriteNote(const MCPArguments& arguments) const;
  JSONValue editNote(const MCPArguments& arguments) const;
  JSONValue updatePins(const MCPArguments& arguments, bool pin) const;
  JSONValue updateTags(const MCPArguments& arguments, TagOperation operation) const;
  JSONValue changeLocation(const MCPArguments& arguments, NoteLocation location) const;
  JSONValue renameTag(const MCPArguments& arguments) const;
  JSONValue deleteTag(const MCPArguments& arguments) const;
  JSONValue addAttachmentFromURL(const MCPArguments& arguments) const;
  JSONValue deleteAttachment(const MCPArguments& arguments) const;

  // Tools that need the running application.
  JSONValue appOpenNote(const MCPArguments& arguments) const;
  JSONValue appGetSelection(const MCPArguments& arguments) const;

  // The edits of edit_note, each element with the path "edits[i].".
  static std::vector<EditSpec> parseEdits(const MCPArguments& arguments);

 private:
  AutomationLibrary library() const { return libraryProvider_->library(); }
  // The service of one call: the library, the context, the scope and no commit hooks.
  AutomationService service() const;

  std::shared_ptr<LibraryProvider> libraryProvider_;
  AutomationContext context_;
  NoteScope scope_;
};

}  // namespace kivo
