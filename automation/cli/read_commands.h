#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "automation/automation_error.h"
#include "automation/automation_library.h"
#include "automation/cli/command_environment.h"
#include "automation/note_record.h"
#include "automation/note_scope.h"
#include "automation/note_selector.h"
#include "automation/output_writer.h"
#include "db/connection.h"

namespace kivo {

// Every read command prints through these two, so that an empty result, a count and the three
// formats look alike everywhere.
// No rows: "[]" in JSON, else nothing on standard output and the empty message (when given) on
// standard error.
void printRecords(const std::vector<OutputRow>& rows, const std::vector<std::string>& fields,
                  OutputFormat format, const std::optional<std::string>& emptyMessage,
                  const CommandEnvironment& environment);
void printCount(std::int64_t count, OutputFormat format, const CommandEnvironment& environment);
// One record: a single JSON object, not an array of one.
void printRecord(const NoteRecord& record, const std::vector<std::string>& fields,
                 OutputFormat format, const CommandEnvironment& environment);
// One row of cells named by `fields`, printed as printRecord prints a record.
void printRow(const OutputRow& row, const std::vector<std::string>& fields, OutputFormat format,
              const CommandEnvironment& environment);

// Display paths of the tags carried by an active note inside the scope (ancestors included,
// through the note-to-tag rows), ordered by display path.
std::vector<std::string> activeTagPaths(const NoteScope& scope, Connection& connection);
// The global pin first when an active note inside the scope has it, then the tags that such
// notes are pinned in, by path key.
std::vector<NoteRecord::Pin> pinScopes(const NoteScope& scope, Connection& connection);

// The note a command names by its first positional argument or "--title"; throws usage unless
// exactly one is given.
NoteSelector noteSelectorOf(const ParsedCommand& command);

// "Limit must be non-negative" and the like: the option's value, nothing when absent. Throws
// AutomationError usage for a negative value.
std::optional<std::int64_t> nonNegativeOption(const ParsedCommand& command, const char* option,
                                              const char* label);

// Runs `body` in one read of the command's library; failures become AutomationErrors.
template <class F>
auto readLibrary(const AutomationLibrary& library, F&& body) {
  try {
    return library.database.read(std::forward<F>(body));
  } catch (...) {
    throw AutomationError::fromReadError(std::current_exception());
  }
}

// list, search, show, tags list, pin list.
const CommandHandlerTable& noteReadHandlers();
// cat, outline, search-in.
const CommandHandlerTable& noteContentHandlers();

}  // namespace kivo
