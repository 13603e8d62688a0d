#include "automation/cli/app_commands.h"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "attachments/attachment_store.h"
#include "automation/socket/app_requests.h"
#include "automation/base/automation_library.h"
#include "automation/cli/read_commands.h"

namespace kivo {

namespace {

// The library folder the command names, found without opening the database.
std::filesystem::path libraryFolder(const ParsedCommand& command,
                                    const CommandEnvironment& environment) {
  std::optional<std::filesystem::path> dataDirectory;
  if (command.dataDir) dataDirectory = *command.dataDir;
  return AutomationLibrary::resolvePaths(dataDirectory, environment.context.environment,
                                         environment.context.production)
      .root;
}

void appOpenCommand(const ParsedCommand& command, const CommandEnvironment& environment) {
  AppOpenRequest request;
  request.selector = noteSelectorOf(command);
  request.header = command.value("--header");
  request.selectionText = command.value("--selection-text");
  request.selectionOffset = command.integer("--selection-offset");
  const std::optional<std::int64_t> length = command.integer("--selection-length");
  request.edit = command.has("--edit");
  request.newWindow = command.has("--new-window");
  request.floating = command.has("--float");
  if (request.selectionText && request.selectionOffset)
    throw AutomationError::usage("Provide selection text or selection offset, not both");
  if (request.selectionText && request.selectionText->empty())
    throw AutomationError::usage("Selection text must not be empty");
  if (request.selectionOffset && *request.selectionOffset < 0)
    throw AutomationError::usage("Selection offset must be non-negative");
  if (length && *length < 0) throw AutomationError::usage("Selection length must be non-negative");
  // A length means nothing without an offset.
  if (request.selectionOffset) request.selectionLength = length;

  const std::filesystem::path library = libraryFolder(command, environment);
  openNoteInApp(request, library, environment.context, [&](const NoteSelector& selector) {
    const AutomationLibrary opened = environment.libraryProvider->library();
    return readLibrary(opened, [&](Connection& connection) {
      return NoteSelector::resolve(selector, NoteScope{}, connection);
    });
  });
}

void appGetSelectionCommand(const ParsedCommand& command, const CommandEnvironment& environment) {
  const std::vector<std::string> fields =
      NoteRecord::parseFields(command.value("--fields"), command.spec);
  const OutputFormat format = command.outputFormat();
  const std::optional<SelectionResult> selection =
      selectionFromApp(libraryFolder(command, environment), environment.context);
  if (!selection) {
    if (format == OutputFormat::json) environment.io.write("{}\n");
    return;
  }

  const AutomationLibrary library = environment.libraryProvider->library();
  const AttachmentStore attachments(library.paths, library.database);
  const NoteRecord record = readLibrary(library, [&](Connection& connection) {
    const Note note =
        NoteSelector::resolve(NoteSelector::id(*selection->noteId), NoteScope{}, connection);
    return NoteRecord::fetch({note}, connection, attachments, std::nullopt).at(0);
  });

  // A locked note's selection is its text: it never leaves.
  const bool locked = record.locked;
  OutputRow row;
  for (const std::string& field : fields) {
    if (field == "selectionOffset" || field == "selectionLength") {
      const auto& value =
          field == "selectionOffset" ? selection->selectionOffset : selection->selectionLength;
      row.push_back(value && !locked ? FieldValue::integer(*value) : FieldValue::null());
    } else if (field == "selectionText") {
      row.push_back(selection->selectionText && !locked
                        ? FieldValue::string(*selection->selectionText)
                        : FieldValue::null());
    } else {
      row.push_back(record.fieldValues(field));
    }
  }
  printRow(row, fields, format, environment);
}

}  // namespace

const CommandHandlerTable& appCommandHandlers() {
  static const CommandHandlerTable table = {
      {{"app", "open"}, appOpenCommand},
      {{"app", "get-selection"}, appGetSelectionCommand},
  };
  return table;
}

}  // namespace kivo
