#include "automation/cli/read_commands.h"

#include <algorithm>
#include <functional>
#include <future>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>

#include "automation/base/automation_error.h"
#include "automation/service/note_listing.h"
#include "automation/service/note_selector.h"
#include "automation/text/search_match_counter.h"
#include "automation/text/sort_spec.h"
#include "foundation/batch_workers.h"
#include "search/search_compiler.h"
#include "search/search_parser.h"

namespace kivo {

namespace {

constexpr const char* kNoNotes = "No notes found.";

AttachmentStore attachmentStoreOf(const AutomationLibrary& library) {
  return AttachmentStore(library.paths, library.database);
}

std::optional<std::set<std::string>> fieldSet(const std::vector<std::string>& fields) {
  return std::set<std::string>(fields.begin(), fields.end());
}

OutputRow recordRow(const NoteRecord& record, const std::vector<std::string>& fields) {
  OutputRow row;
  row.reserve(fields.size());
  for (const std::string& field : fields) row.push_back(record.fieldValues(field));
  return row;
}

// One cell per field, each holding the same text: the single-column listings.
std::vector<OutputRow> textRows(const std::vector<std::string>& texts,
                                const std::vector<std::string>& fields) {
  std::vector<OutputRow> rows;
  for (const std::string& text : texts) rows.emplace_back(fields.size(), FieldValue::string(text));
  return rows;
}

JSONValue jsonRecord(const OutputRow& row, const std::vector<std::string>& fields) {
  OutputRecord record;
  for (std::size_t i = 0; i < std::min(row.size(), fields.size()); ++i)
    record.emplace_back(fields[i], row[i]);
  return RecordWriter::jsonObject(record);
}

// The printed text of a list of rows: each row's text is made on its own (on any thread) and
// added in order; the format's framing comes when it is written.
class RowsText {
 public:
  RowsText(const std::vector<std::string>& fields, OutputFormat format)
      : fields_(fields), format_(format) {}

  std::string rowText(const OutputRow& row) const {
    std::string text;
    switch (format_) {
      case OutputFormat::tsv:
        RecordWriter::appendTsvLine(text, row);
        break;
      case OutputFormat::csv:
        RecordWriter::appendCsvLine(text, row);
        break;
      case OutputFormat::json:
        text = jsonRecord(row, fields_).compactText(/*sortKeys=*/false);
        break;
    }
    return text;
  }

  void add(std::string_view text) {
    if (format_ == OutputFormat::json && count_ > 0) body_.push_back(',');
    body_ += text;
    ++count_;
  }

  // No rows: "[]" in JSON, else nothing on standard output and the empty message (when given)
  // on standard error.
  void write(const std::optional<std::string>& emptyMessage,
             const CommandEnvironment& environment) const {
    const CLIIO& io = environment.io;
    if (count_ == 0) {
      if (format_ == OutputFormat::json) {
        io.write("[]\n");
      } else if (emptyMessage) {
        io.writeError(*emptyMessage + "\n");
      }
      return;
    }
    switch (format_) {
      case OutputFormat::tsv:
        io.write(body_);
        return;
      case OutputFormat::csv:
        io.write(RecordWriter::csv(fields_, {}) + body_);
        return;
      case OutputFormat::json:
        io.write("[" + body_ + "]\n");
        return;
    }
  }

 private:
  const std::vector<std::string>& fields_;
  OutputFormat format_;
  std::string body_;
  std::size_t count_ = 0;
};

struct Paging {
  std::optional<std::int64_t> limit;
  std::int64_t offset = 0;
};

Paging pagingOptions(const ParsedCommand& command) {
  Paging paging;
  paging.limit = nonNegativeOption(command, "--limit", "Limit");
  paging.offset = nonNegativeOption(command, "--offset", "Offset").value_or(0);
  return paging;
}

// What list and search share of their options, read in their fixed order.
struct ListingOptions {
  Paging paging;
  LocationFilter location = LocationFilter::notes;
  SortSpec sort;
  bool countOnly = false;
  std::vector<std::string> fields;
  OutputFormat format = OutputFormat::tsv;
};

ListingOptions listingOptions(const ParsedCommand& command) {
  ListingOptions options;
  options.paging = pagingOptions(command);
  options.location = NoteRecord::parseLocation(command.value("--location"));
  options.sort = SortSpec::parse(command.value("--sort"));
  options.countOnly = command.has("--count");
  if (!options.countOnly)
    options.fields = NoteRecord::parseFields(command.value("--fields"), command.spec);
  options.format = command.outputFormat();
  return options;
}

// Notes are turned into rows this many at a time, so that a long listing never holds every
// note's text at once.
constexpr std::size_t kRecordBatch = 2000;

// Steps through the statement's notes and prints their rows; with needles, the "matches" cell
// counts the query's hits in each note's text. This thread only reads: one task on another
// thread parses and counts the batch just read and turns the batch before it into rows, while
// this thread reads the next. Only what needs the connection is done here between the two.
void printListing(Statement& statement, Connection& connection, const AttachmentStore* attachments,
                  const ListingOptions& options,
                  const std::vector<SearchMatchCounter::Needle>* needles,
                  const CommandEnvironment& environment) {
  const auto fields = fieldSet(options.fields);
  const bool countMatches = needles && std::find(options.fields.begin(), options.fields.end(),
                                                 "matches") != options.fields.end();
  // Filled on this thread between tasks with the keys the batches meet; the tasks only read it.
  NoteRecord::TagDisplay display;

  // A batch between the two threads: its notes, what the task derived from their texts, and
  // once this thread has added what needs the connection, its records and their tag paths,
  // which become the records' tags when their rows are made.
  struct Batch {
    std::vector<Note> notes;
    std::vector<std::size_t> matches;
    std::vector<NoteRecord::TextFacts> facts;
    std::vector<NoteRecord> records;
    std::vector<std::vector<NoteRecord::TagPath>> tagPaths;
    std::vector<std::string> unknownKeys;  // of the facts, for this thread to learn
  };
  RowsText text(options.fields, options.format);
  const auto rowOf = [&](const Batch& batch, std::size_t i) {
    OutputRow row;
    row.reserve(options.fields.size());
    for (const std::string& field : options.fields) {
      if (countMatches && field == "matches") {
        row.push_back(FieldValue::integer(static_cast<std::int64_t>(batch.matches[i])));
      } else {
        row.push_back(batch.records[i].fieldValues(field));
      }
    }
    return row;
  };
  // The notes of a printed batch are freed by the reading thread, which allocated them: freed
  // there, their memory serves the next rows at once, while freeing them on another thread
  // cost more than parsing them.
  std::mutex printedMutex;
  std::vector<std::vector<Note>> printed;
  const auto freePrinted = [&] {
    std::vector<std::vector<Note>> notes;  // freed after the lock is released
    const std::lock_guard lock(printedMutex);
    notes.swap(printed);
  };
  // Rows are independent, so their texts are made on a few threads like the facts; then the
  // batch is done with.
  const auto addRows = [&](Batch& batch) {
    std::vector<std::string> rows(batch.records.size());
    NoteRecord::forEachNote(rows.size(), [&](std::size_t i) {
      if (!batch.tagPaths[i].empty()) batch.records[i].tags = display.shown(batch.tagPaths[i]);
      rows[i] = text.rowText(rowOf(batch, i));
    });
    for (const std::string& row : rows) text.add(row);
    {
      const std::lock_guard lock(printedMutex);
      printed.push_back(std::move(batch.notes));
    }
    batch = Batch{};
  };
  // The task: the rows of the batch before, the facts of the batch just read.
  const auto work = [&](Batch* previous, Batch* current) {
    if (previous) addRows(*previous);
    if (countMatches) current->matches = SearchMatchCounter::countEach(*needles, current->notes);
    current->facts = NoteRecord::textFacts(current->notes, fields);
    current->unknownKeys = display.unknownKeys(current->facts);
  };

  // Declared before the task, so that leaving early waits for it before its batches go.
  Batch reading, derived, finished;
  std::future<void> task;
  const auto finishDerived = [&] {
    task.get();
    display.learn(connection, derived.unknownKeys);
    derived.tagPaths.resize(derived.facts.size());
    for (std::size_t i = 0; i < derived.facts.size(); ++i)
      derived.tagPaths[i] = std::move(derived.facts[i].tagPaths);
    derived.records =
        NoteRecord::fetch(derived.notes, connection, attachments, fields, std::move(derived.facts));
  };
  // `last`: nothing is read after this batch, so its work runs here when asked for, without a
  // thread to start and hand over to.
  const auto hand = [&](bool last) {
    Batch* previous = nullptr;
    if (task.valid()) {
      finishDerived();
      finished = std::move(derived);
      previous = &finished;
    }
    derived = std::move(reading);
    reading = Batch{};
    freePrinted();
    // Without a thread to spare the work runs here, when its result is asked for.
    task = std::async(last ? std::launch::deferred : std::launch::async | std::launch::deferred,
                      work, previous, &derived);
  };
  std::optional<Note::RowReader> reader;
  while (statement.step()) {
    if (!reader) reader.emplace(statement);
    reader->read(statement, reading.notes.emplace_back());
    if (reading.notes.size() == kRecordBatch) hand(false);
  }
  hand(true);
  finishDerived();
  addRows(derived);
  text.write(std::string(kNoNotes), environment);
}

// A listing opens the attachment files (and their clock) only when it shows attachments.
std::optional<AttachmentStore> listingAttachmentStore(const AutomationLibrary& library,
                                                      const ListingOptions& options) {
  if (options.countOnly || std::find(options.fields.begin(), options.fields.end(), "attachments") ==
                               options.fields.end())
    return std::nullopt;
  return attachmentStoreOf(library);
}

void listCommand(const ParsedCommand& command, const CommandEnvironment& environment) {
  const ListingOptions options = listingOptions(command);
  const AutomationLibrary library = environment.libraryProvider->library();
  if (options.paging.limit == 0 && !options.countOnly) return;
  const std::optional<AttachmentStore> attachments = listingAttachmentStore(library, options);

  NoteFilter filter(options.location);
  filter.addTag(command.value("--tag"));
  filter.addScope(NoteScope{});

  readLibrary(library, [&](Connection& connection) {
    if (options.countOnly) {
      printCount(filter.count(connection), options.format, environment);
      return;
    }
    auto statement =
        filter.page(connection, options.sort, options.paging.limit, options.paging.offset);
    printListing(statement, connection, attachments ? &*attachments : nullptr, options, nullptr,
                 environment);
  });
}

void searchCommand(const ParsedCommand& command, const CommandEnvironment& environment) {
  std::optional<std::string> query;
  if (!command.positionals.empty()) {
    if (command.value("--query"))
      throw AutomationError::usage(
          "Specify the query as a positional argument or --query, not both");
    query = command.positionals.front();
  } else {
    query = command.value("--query");
  }
  if (!query || query->empty()) throw AutomationError::usage("Query is required");

  const ListingOptions options = listingOptions(command);
  const AutomationLibrary library = environment.libraryProvider->library();
  if (options.paging.limit == 0 && !options.countOnly) return;
  const std::optional<AttachmentStore> attachments = listingAttachmentStore(library, options);

  const AutomationContext& context = environment.context;
  const SearchExpr expr = SearchParser::parse(*query, context.locale);
  NoteFilter filter(options.location);
  filter.addScope(NoteScope{});
  filter.addQuery(SearchCompiler::compile(expr, context.now(), SearchCalendar{context.timeZone}));

  readLibrary(library, [&](Connection& connection) {
    if (options.countOnly) {
      printCount(filter.count(connection), options.format, environment);
      return;
    }
    std::vector<SearchMatchCounter::Needle> needles;
    SearchMatchCounter::collectNeedles(expr, needles);
    auto statement =
        filter.page(connection, options.sort, options.paging.limit, options.paging.offset);
    printListing(statement, connection, attachments ? &*attachments : nullptr, options, &needles,
                 environment);
  });
}

// Without a note id and a title the command covers the whole library.
std::optional<NoteSelector> optionalSelector(const ParsedCommand& command) {
  if (command.positionals.empty() && !command.value("--title")) return std::nullopt;
  return noteSelectorOf(command);
}

void showCommand(const ParsedCommand& command, const CommandEnvironment& environment) {
  const NoteSelector selector = noteSelectorOf(command);
  const AutomationLibrary library = environment.libraryProvider->library();
  const AttachmentStore attachments = attachmentStoreOf(library);
  std::vector<std::string> fields;
  const NoteRecord record = readLibrary(library, [&](Connection& connection) {
    const Note note = NoteSelector::resolve(selector, NoteScope{}, connection);
    fields = NoteRecord::parseFields(command.value("--fields"), command.spec);
    if (note.isLocked && std::find(fields.begin(), fields.end(), "content") != fields.end())
      throw AutomationError(ErrorCode::noteLocked, "Note is locked: " + note.id);
    return NoteRecord::fetch({note}, connection, attachments, std::nullopt).at(0);
  });
  printRecord(record, fields, command.outputFormat(), environment);
}

// tags list and pin list: the library's texts without a selector, else the one note's.
void printNoteTexts(const ParsedCommand& command, const CommandEnvironment& environment,
                    bool mayCount, const char* recordField,
                    const std::function<std::vector<std::string>(Connection&)>& libraryTexts,
                    const std::function<std::vector<std::string>(const NoteRecord&)>& noteTexts) {
  const std::optional<NoteSelector> selector = optionalSelector(command);
  const bool countOnly = mayCount && command.has("--count");
  std::vector<std::string> fields;
  if (!selector && !countOnly)
    fields = NoteRecord::parseFields(command.value("--fields"), command.spec);
  const AutomationLibrary library = environment.libraryProvider->library();
  const AttachmentStore attachments = attachmentStoreOf(library);
  const std::vector<std::string> texts = readLibrary(library, [&](Connection& connection) {
    if (!selector) return libraryTexts(connection);
    const Note note = NoteSelector::resolve(*selector, NoteScope{}, connection);
    if (!countOnly) fields = NoteRecord::parseFields(command.value("--fields"), command.spec);
    return noteTexts(
        NoteRecord::fetch({note}, connection, attachments, std::set<std::string>{recordField})
            .at(0));
  });
  const OutputFormat format = command.outputFormat();
  if (countOnly) {
    printCount(static_cast<std::int64_t>(texts.size()), format, environment);
    return;
  }
  printRecords(textRows(texts, fields), fields, format, std::nullopt, environment);
}

std::vector<std::string> tagTokens(const std::vector<std::string>& paths) {
  std::vector<std::string> tokens;
  tokens.reserve(paths.size());
  for (const std::string& path : paths) tokens.push_back(tagTokenOrRaw(path));
  return tokens;
}

std::vector<std::string> pinTexts(const std::vector<NoteRecord::Pin>& pins) {
  std::vector<std::string> texts;
  for (const NoteRecord::Pin& pin : pins)
    texts.push_back(pin.kind == NoteRecord::Pin::Kind::global ? std::string("global")
                                                              : tagTokenOrRaw(pin.displayPath));
  return texts;
}

void tagsListCommand(const ParsedCommand& command, const CommandEnvironment& environment) {
  printNoteTexts(
      command, environment, /*mayCount=*/true, "tags",
      [](Connection& connection) { return tagTokens(activeTagPaths(NoteScope{}, connection)); },
      [](const NoteRecord& record) { return tagTokens(record.tags); });
}

void pinListCommand(const ParsedCommand& command, const CommandEnvironment& environment) {
  printNoteTexts(
      command, environment, /*mayCount=*/false, "pins",
      [](Connection& connection) { return pinTexts(pinScopes(NoteScope{}, connection)); },
      [](const NoteRecord& record) { return pinTexts(record.pins); });
}

}  // namespace

NoteSelector noteSelectorOf(const ParsedCommand& command) {
  std::optional<std::string> id;
  if (!command.positionals.empty()) id = command.positionals.front();
  return NoteSelector::from(id, command.value("--title"));
}

std::optional<std::int64_t> nonNegativeOption(const ParsedCommand& command, const char* option,
                                              const char* label) {
  const std::optional<std::int64_t> value = command.integer(option);
  if (value && *value < 0)
    throw AutomationError::usage(std::string(label) + " must be non-negative");
  return value;
}

void printRecords(const std::vector<OutputRow>& rows, const std::vector<std::string>& fields,
                  OutputFormat format, const std::optional<std::string>& emptyMessage,
                  const CommandEnvironment& environment) {
  RowsText text(fields, format);
  for (const OutputRow& row : rows) text.add(text.rowText(row));
  text.write(emptyMessage, environment);
}

void printCount(std::int64_t count, OutputFormat format, const CommandEnvironment& environment) {
  const std::string number = std::to_string(count);
  switch (format) {
    case OutputFormat::tsv:
      environment.io.write(number + "\n");
      return;
    case OutputFormat::csv:
      environment.io.write("count\n" + number + "\n");
      return;
    case OutputFormat::json:
      environment.io.write("{\"count\":" + number + "}\n");
      return;
  }
}

void printRecord(const NoteRecord& record, const std::vector<std::string>& fields,
                 OutputFormat format, const CommandEnvironment& environment) {
  printRow(recordRow(record, fields), fields, format, environment);
}

void printRow(const OutputRow& row, const std::vector<std::string>& fields, OutputFormat format,
              const CommandEnvironment& environment) {
  switch (format) {
    case OutputFormat::tsv:
      environment.io.write(RecordWriter::tsv({row}));
      return;
    case OutputFormat::csv:
      environment.io.write(RecordWriter::csv(fields, {row}));
      return;
    case OutputFormat::json:
      environment.io.write(jsonRecord(row, fields).compactText(/*sortKeys=*/false) + "\n");
      return;
  }
}

const CommandHandlerTable& noteReadHandlers() {
  static const CommandHandlerTable table = {
      {{"list"}, listCommand},           {{"search"}, searchCommand},
      {{"show"}, showCommand},           {{"tags", "list"}, tagsListCommand},
      {{"pin", "list"}, pinListCommand},
  };
  return table;
}

}  // namespace kivo
