// The MCP tools that reach the running application: show a note, read the front selection.
#include "attachments/attachment_store.h"
#include "automation/socket/app_requests.h"
#include "automation/base/automation_library.h"
#include "automation/mcp/mcp_tools.h"

namespace kivo {

JSONValue MCPTools::appOpenNote(const MCPArguments& arguments) const {
  AppOpenRequest request;
  request.selector = MCPTools::selector(arguments);
  request.header = arguments.string("header");
  request.edit = arguments.flag("edit");
  request.newWindow = arguments.flag("newWindow");
  request.floating = arguments.flag("float");
  request.selectionText = arguments.string("selectionText");
  request.selectionOffset = arguments.nonNegativeInt("selectionOffset", "Selection offset");
  const std::optional<std::int64_t> length =
      arguments.nonNegativeInt("selectionLength", "Selection length");
  if (request.selectionText && request.selectionOffset)
    throw AutomationError::usage("Provide selection text or selection offset, not both");
  if (request.selectionText && request.selectionText->empty())
    throw AutomationError::usage("Selection text must not be empty");
  if (request.selectionOffset) request.selectionLength = length;

  const AutomationLibrary library = this->library();
  openNoteInApp(request, library.paths.root, context_, [&](const NoteSelector& selector) {
    return readLibrary(library, [&](Connection& connection) {
      return NoteSelector::resolve(selector, scope_, connection);
    });
  });
  return JSONValue::object();
}

JSONValue MCPTools::appGetSelection(const MCPArguments& arguments) const {
  const bool includeContent = arguments.flag("includeContent");
  const AutomationLibrary library = this->library();
  const std::optional<SelectionResult> selection = selectionFromApp(library.paths.root, context_);
  if (!selection || !selection->noteId) return JSONValue::object();

  const AttachmentStore attachments(library.paths, library.database);
  std::optional<NoteRecord> record;
  try {
    record = readLibrary(library, [&](Connection& connection) {
      const Note note =
          NoteSelector::resolve(NoteSelector::id(*selection->noteId), scope_, connection);
      return NoteRecord::fetch({note}, connection, attachments, std::nullopt).at(0);
    });
  } catch (const AutomationError& error) {
    // A selection outside the scope is not reported, as if no note were open.
    if (error.code() == ErrorCode::outOfScope) return JSONValue::object();
    throw;
  }

  JSONValue::Object result{{"metadata", record->jsonObject()}};
  if (!record->locked && selection->selectionOffset && selection->selectionLength &&
      *selection->selectionLength > 0 && selection->selectionText) {
    result.emplace_back("selection", JSONValue::object({{"length", *selection->selectionLength},
                                                        {"offset", *selection->selectionOffset},
                                                        {"text", *selection->selectionText}}));
  }
  if (includeContent && !record->locked && record->content)
    result.emplace_back("content", JSONValue(*record->content));
  return JSONValue(std::move(result));
}

}  // namespace kivo
