#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "automation/base/automation_error.h"
#include "automation/base/automation_library.h"
#include "automation/cli/command_environment.h"
#include "automation/service/note_listing.h"
#include "automation/service/note_record.h"
#include "automation/service/note_scope.h"
#include "automation/service/note_selector.h"
#include "automation/base/output_writer.h"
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

// The note a command names by its first positional argument or "--title"; throws usage unless
// exactly one is given.
NoteSelector noteSelectorOf(const ParsedCommand& command);

// "Limit must be non-negative" and the like: the option's value, nothing when absent. Throws
// AutomationError usage for a negative value.
std::optional<std::int64_t> nonNegativeOption(const ParsedCommand& command, const char* option,
                                              const char* label);

// list, search, show, tags list, pin list.
const CommandHandlerTable& noteReadHandlers();
// cat, outline, search-in.
const CommandHandlerTable& noteContentHandlers();

}  // namespace kivo
