// The commands that read inside one note: cat, outline and search-in.
#include "automation/base/automation_error.h"
#include "automation/cli/read_commands.h"
#include "automation/text/note_sections.h"
#include "automation/service/note_selector.h"
#include "automation/service/section_commands.h"
#include "automation/text/text_occurrences.h"

namespace kivo {

namespace {

// One note read for a command: its text and what was parsed against it in the same read
// (the fields between resolving the note and parsing its address).
struct NoteRead {
  SectionCommands::NoteText text;
  std::vector<std::string> fields;
};

NoteRead readNote(const ParsedCommand& command, const CommandEnvironment& environment,
                  const NoteSelector& selector, bool parseFields, bool readOCRTexts) {
  const AutomationLibrary library = environment.libraryProvider->library();
  return readLibrary(library, [&](Connection& connection) {
    NoteRead read;
    read.text = SectionCommands::readNote(
        connection, selector, NoteScope{}, command.value("--section"), readOCRTexts, [&] {
          if (parseFields)
            read.fields = NoteRecord::parseFields(command.value("--fields"), command.spec);
        });
    return read;
  });
}

void catCommand(const ParsedCommand& command, const CommandEnvironment& environment) {
  const NoteSelector selector = noteSelectorOf(command);
  const bool sliced = command.value("--offset") || command.value("--limit");
  if (command.value("--section") && sliced)
    throw AutomationError(ErrorCode::usage, "Provide address or offset/limit, not both");
  const std::optional<std::int64_t> limit = nonNegativeOption(command, "--limit", "Limit");
  const std::optional<std::int64_t> offset = nonNegativeOption(command, "--offset", "Offset");
  const NoteRead read = readNote(command, environment, selector, false, false);
  const std::string& text = read.text.note.text;

  const SectionCommands::ContentRead content =
      SectionCommands::readContent(text, read.text.address, sliced, offset.value_or(0), limit);
  JSONValue::Object record{{"content", JSONValue(content.content)}};
  if (content.section) record.emplace_back("section", sectionJSON(*content.section));
  if (content.hash) record.emplace_back("hash", JSONValue(*content.hash));

  switch (command.outputFormat()) {
    case OutputFormat::tsv:
      environment.io.write(content.content);
      return;
    case OutputFormat::csv:
      environment.io.write(RecordWriter::csv({"content"}, {{FieldValue::string(content.content)}}));
      return;
    case OutputFormat::json:
      environment.io.write(JSONValue(std::move(record)).compactText(/*sortKeys=*/false) + "\n");
      return;
  }
}

OutputRow entryRow(const OutlineEntry& entry, const std::vector<std::string>& fields) {
  OutputRow row;
  for (const std::string& field : fields) {
    if (field == "address") {
      row.push_back(FieldValue::string(entry.address));
    } else if (field == "offset") {
      row.push_back(FieldValue::integer(entry.offset));
    } else {
      row.push_back(FieldValue::integer(entry.length));
    }
  }
  return row;
}

void outlineCommand(const ParsedCommand& command, const CommandEnvironment& environment) {
  const NoteSelector selector = noteSelectorOf(command);
  const NoteRead read = readNote(command, environment, selector, true, false);
  const NoteSections sections = NoteSections::parse(read.text.note.text);
  std::optional<NoteSections::Target> target;
  if (read.text.address) target = sections.resolve(*read.text.address);
  std::vector<OutputRow> rows;
  for (const OutlineEntry& entry : sections.outline(target))
    rows.push_back(entryRow(entry, read.fields));
  printRecords(rows, read.fields, command.outputFormat(), std::nullopt, environment);
}

OutputRow hitRow(const SectionCommands::Hit& hit, const std::vector<std::string>& fields) {
  OutputRow row;
  for (const std::string& field : fields) {
    if (field == "offset") {
      row.push_back(FieldValue::integer(hit.offset));
    } else if (field == "snippet") {
      row.push_back(FieldValue::escaped(TextEscapes::escape(hit.snippet)));
    } else if (field == "section") {
      row.push_back(FieldValue::string(hit.section ? hit.section->address : std::string()));
    } else {
      row.push_back(FieldValue::string(std::string(rawValue(hit.source))));
    }
  }
  return row;
}

void searchInCommand(const ParsedCommand& command, const CommandEnvironment& environment) {
  const NoteSelector selector = noteSelectorOf(command);
  const std::optional<std::string> needle = command.value("--string");
  if (!needle) throw AutomationError(ErrorCode::usage, "--string is required");
  const std::optional<std::int64_t> limit = nonNegativeOption(command, "--limit", "Limit");
  const std::int64_t context = nonNegativeOption(command, "--context", "Context").value_or(120);
  const bool countOnly = command.has("--count");
  const NoteRead read = readNote(command, environment, selector, !countOnly, true);

  const std::vector<SectionCommands::Hit> hits = SectionCommands::findHits(
      *needle, read.text.note.text, read.text.ocrTexts, read.text.address, context);
  const OutputFormat format = command.outputFormat();
  if (countOnly) {
    printCount(static_cast<std::int64_t>(hits.size()), format, environment);
    return;
  }
  if (limit == 0) return;
  std::vector<OutputRow> rows;
  for (const SectionCommands::Hit& hit : hits) {
    if (limit && static_cast<std::int64_t>(rows.size()) >= *limit) break;
    rows.push_back(hitRow(hit, read.fields));
  }
  printRecords(rows, read.fields, format, std::nullopt, environment);
}

}  // namespace

const CommandHandlerTable& noteContentHandlers() {
  static const CommandHandlerTable table = {
      {{"cat"}, catCommand},
      {{"outline"}, outlineCommand},
      {{"search-in"}, searchInCommand},
  };
  return table;
}

}  // namespace kivo
