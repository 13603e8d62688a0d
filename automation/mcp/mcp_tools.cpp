// The MCP tools' dispatch and the tools that only read the library.
#include "automation/mcp/mcp_tools.h"

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <unordered_map>

#include "automation/base/automation_library.h"
#include "automation/mcp/mcp_tool_catalog.h"
#include "automation/service/note_listing.h"
#include "automation/text/search_match_counter.h"
#include "automation/service/section_commands.h"
#include "automation/text/sort_spec.h"
#include "search/search_compiler.h"
#include "search/search_parser.h"

namespace kivo {

namespace {

AutomationError lockedError(const Note& note) {
  return AutomationError(ErrorCode::noteLocked, "Note is locked: " + note.id);
}

// What list_notes and search_notes share of their arguments, in their reading order.
struct Listing {
  std::optional<std::int64_t> limit;
  std::int64_t offset = 0;
  LocationFilter location = LocationFilter::notes;
  SortSpec sort;
  bool includeContent = false;
};

Listing listingArguments(const MCPArguments& arguments) {
  Listing listing;
  listing.limit = arguments.nonNegativeInt("limit", "Limit");
  listing.offset = arguments.nonNegativeInt("offset", "Offset").value_or(0);
  listing.location = NoteRecord::parseLocation(arguments.string("location"));
  listing.sort = SortSpec::parse(arguments.string("sort"));
  listing.includeContent = arguments.flag("includeContent");
  return listing;
}

// Records are made this many notes at a time, so that a long page never holds every row's
// decoded note at once.
constexpr std::size_t kRecordBatch = 2000;

// The page's notes as records, in row order; with needles, each note's match count too.
void readPage(Statement& statement, Connection& connection, const AttachmentStore& attachments,
              const std::vector<SearchMatchCounter::Needle>* needles,
              const std::function<void(const NoteRecord&, std::size_t)>& take) {
  std::vector<Note> batch;
  const auto flush = [&] {
    std::vector<std::size_t> counts;
    if (needles) counts = SearchMatchCounter::countEach(*needles, batch);
    const std::vector<NoteRecord> records =
        NoteRecord::fetch(batch, connection, attachments, std::nullopt);
    for (std::size_t i = 0; i < records.size(); ++i) take(records[i], needles ? counts[i] : 0);
    batch.clear();
  };
  std::optional<Note::RowReader> reader;
  while (statement.step()) {
    if (!reader) reader.emplace(statement);
    reader->read(statement, batch.emplace_back());
    if (batch.size() == kRecordBatch) flush();
  }
  flush();
}

// One note named by the call, read for its text in one read of the library.
SectionCommands::NoteText readNoteText(const AutomationLibrary& library, const NoteScope& scope,
                                       const NoteSelector& selector,
                                       const std::optional<std::string>& address,
                                       bool readOCRTexts) {
  return readLibrary(library, [&](Connection& connection) {
    return SectionCommands::readNote(connection, selector, scope, address, readOCRTexts);
  });
}

using Handler = std::function<JSONValue(const MCPTools&, const MCPArguments&)>;

const std::unordered_map<std::string, Handler>& handlers() {
  static const std::unordered_map<std::string, Handler> table = [] {
    const auto method = [](JSONValue (MCPTools::*handler)(const MCPArguments&) const) {
      return [handler](const MCPTools& tools, const MCPArguments& arguments) {
        return (tools.*handler)(arguments);
      };
    };
    const auto location = [](NoteLocation target) {
      return [target](const MCPTools& tools, const MCPArguments& arguments) {
        return tools.changeLocation(arguments, target);
      };
    };
    const auto pins = [](bool pin) {
      return [pin](const MCPTools& tools, const MCPArguments& arguments) {
        return tools.updatePins(arguments, pin);
      };
    };
    const auto tags = [](TagOperation operation) {
      return [operation](const MCPTools& tools, const MCPArguments& arguments) {
        return tools.updateTags(arguments, operation);
      };
    };
    return std::unordered_map<std::string, Handler>{
        {"create_note", method(&MCPTools::createNote)},
        {"get_note", method(&MCPTools::getNote)},
        {"app_open_note", method(&MCPTools::appOpenNote)},
        {"read_note_content", method(&MCPTools::readNoteContent)},
        {"read_note_outline", method(&MCPTools::readNoteOutline)},
        {"app_get_selection", method(&MCPTools::appGetSelection)},
        {"list_notes", method(&MCPTools::listNotes)},
        {"search_notes", method(&MCPTools::searchNotes)},
        {"search_in_note", method(&MCPTools::searchInNote)},
        {"append_to_note", method(&MCPTools::appendToNote)},
        {"overwrite_note", method(&MCPTools::overwriteNote)},
        {"edit_note", method(&MCPTools::editNote)},
        {"list_pins", method(&MCPTools::listPins)},
        {"add_pins", pins(true)},
        {"remove_pins", pins(false)},
        {"archive_note", location(NoteLocation::archive)},
        {"trash_note", location(NoteLocation::trash)},
        {"restore_note", location(NoteLocation::notes)},
        {"list_tags", method(&MCPTools::listTags)},
        {"add_tags", tags(TagOperation::add)},
        {"remove_tags", tags(TagOperation::remove)},
        {"rename_tag", method(&MCPTools::renameTag)},
        {"delete_tag", method(&MCPTools::deleteTag)},
        {"list_attachments", method(&MCPTools::listAttachments)},
        {"add_attachment_from_url", method(&MCPTools::addAttachmentFromURL)},
        {"delete_attachment", method(&MCPTools::deleteAttachment)},
        {"create_note_from_template", method(&MCPTools::createNoteFromTemplate)},
        {"capture_thought", method(&MCPTools::captureThought)},
    };
  }();
  return table;
}

}  // namespace

MCPToolOutcome MCPTools::callTool(const std::string& name, const JSONValue& arguments) {
  try {
    const MCPArguments given(arguments);
    const auto& required = MCPToolCatalog::requiredFields();
    if (const auto fields = required.find(name); fields != required.end())
      given.requireFields(fields->second);
    return dispatch(name, given);
  } catch (const AutomationError& error) {
    return error;
  } catch (const std::exception& error) {
    return AutomationError(ErrorCode::internal, error.what());
  }
}

JSONValue MCPTools::dispatch(const std::string& name, const MCPArguments& arguments) const {
  const auto& table = handlers();
  const auto handler = table.find(name);
  if (handler == table.end())
    throw AutomationError(ErrorCode::internal, "Not implemented: " + name);
  return handler->second(*this, arguments);
}

NoteSelector MCPTools::selector(const MCPArguments& arguments) {
  std::optional<std::string> id = arguments.string("id");
  return NoteSelector::from(id, arguments.string("title"));
}

std::optional<NoteSelector> MCPTools::optionalSelector(const MCPArguments& arguments) {
  std::optional<std::string> id = arguments.string("id");
  std::optional<std::string> title = arguments.string("title");
  if (!id && !title) return std::nullopt;
  return NoteSelector::from(id, title);
}

JSONValue MCPTools::recordJSONWithContent(const NoteRecord& record) {
  JSONValue json = record.jsonObject();
  JSONValue::Object members = *json.objectValue();
  if (record.content) members.emplace_back("content", JSONValue(*record.content));
  return JSONValue(std::move(members));
}

void MCPTools::rejectUnknownKeys(const MCPArguments& arguments,
                                 const std::vector<std::string>& allowed) {
  const JSONValue::Object* object = arguments.value().objectValue();
  if (!object) return;
  for (const auto& [key, value] : *object)
    if (std::find(allowed.begin(), allowed.end(), key) == allowed.end())
      throw AutomationError::usage("Unknown field: " + key);
}

AutomationService MCPTools::service() const {
  return AutomationService(library(), context_, scope_);
}

JSONValue MCPTools::listNotes(const MCPArguments& arguments) const {
  const Listing listing = listingArguments(arguments);
  const std::optional<std::string> tag = arguments.string("tag");
  const AutomationLibrary library = this->library();
  const AttachmentStore attachments(library.paths, library.database);

  NoteFilter filter(listing.location);
  filter.addTag(tag);
  filter.addScope(scope_);
  JSONValue::Array entries;
  const std::int64_t total = readLibrary(library, [&](Connection& connection) {
    if (listing.limit != 0) {
      Statement statement = filter.page(connection, listing.sort, listing.limit, listing.offset);
      readPage(
          statement, connection, attachments, nullptr, [&](const NoteRecord& record, std::size_t) {
            if (!listing.includeContent) {
              entries.push_back(record.jsonObject());
            } else if (record.content) {
              entries.push_back(JSONValue::object(
                  {{"content", JSONValue(*record.content)}, {"metadata", record.jsonObject()}}));
            }
          });
    }
    return filter.count(connection);
  });
  return JSONValue::object({{listing.includeContent ? "notes" : "metadata", std::move(entries)},
                            {"total", JSONValue(total)}});
}

JSONValue MCPTools::searchNotes(const MCPArguments& arguments) const {
  const std::string query = arguments.string("query").value();
  if (query.empty()) throw AutomationError::usage("Query is required");
  const Listing listing = listingArguments(arguments);
  const AutomationLibrary library = this->library();
  const AttachmentStore attachments(library.paths, library.database);

  const SearchExpr expr = SearchParser::parse(query, context_.locale);
  NoteFilter filter(listing.location);
  filter.addScope(scope_);
  filter.addQuery(SearchCompiler::compile(expr, context_.now(), SearchCalendar{context_.timeZone}));
  JSONValue::Array entries;
  const std::int64_t total = readLibrary(library, [&](Connection& connection) {
    if (listing.limit != 0) {
      std::vector<SearchMatchCounter::Needle> needles;
      SearchMatchCounter::collectNeedles(expr, needles);
      Statement statement = filter.page(connection, listing.sort, listing.limit, listing.offset);
      readPage(statement, connection, attachments, &needles,
               [&](const NoteRecord& record, std::size_t matches) {
                 const JSONValue count(static_cast<std::int64_t>(matches));
                 if (!listing.includeContent) {
                   entries.push_back(JSONValue::object(
                       {{"matchCount", count}, {"metadata", record.jsonObject()}}));
                 } else if (record.content) {
                   entries.push_back(JSONValue::object(
                       {{"matchCount", count},
                        {"note", JSONValue::object({{"content", JSONValue(*record.content)},
                                                    {"metadata", record.jsonObject()}})}}));
                 }
               });
    }
    return filter.count(connection);
  });
  return JSONValue::object(
      {{listing.includeContent ? "resultsWithContent" : "results", std::move(entries)},
       {"total", JSONValue(total)}});
}

JSONValue MCPTools::getNote(const MCPArguments& arguments) const {
  const NoteSelector selector = MCPTools::selector(arguments);
  const bool includeContent = arguments.flag("includeContent");
  const AutomationLibrary library = this->library();
  const AttachmentStore attachments(library.paths, library.database);
  const NoteRecord record = readLibrary(library, [&](Connection& connection) {
    const Note note = NoteSelector::resolve(selector, scope_, connection);
    if (includeContent && note.isLocked) throw lockedError(note);
    return NoteRecord::fetch({note}, connection, attachments, std::nullopt).at(0);
  });
  JSONValue::Object result{{"metadata", record.jsonObject()}};
  if (includeContent) result.emplace_back("content", JSONValue(record.content.value_or("")));
  return JSONValue(std::move(result));
}

JSONValue MCPTools::readNoteContent(const MCPArguments& arguments) const {
  const NoteSelector selector = MCPTools::selector(arguments);
  const std::optional<std::string> address = arguments.string("address");
  if (address && (arguments.has("offset") || arguments.has("limit")))
    throw AutomationError::usage("Provide address or offset/limit, not both");
  const std::optional<std::int64_t> offset = arguments.nonNegativeInt("offset", "Offset");
  const std::optional<std::int64_t> limit = arguments.nonNegativeInt("limit", "Limit");
  const SectionCommands::NoteText read = readNoteText(library(), scope_, selector, address, false);
  const SectionCommands::ContentRead content = SectionCommands::readContent(
      read.note.text, read.address, offset || limit, offset.value_or(0), limit);
  JSONValue::Object result{{"content", JSONValue(content.content)}};
  if (content.hash) result.emplace_back("hash", JSONValue(*content.hash));
  if (content.section) result.emplace_back("section", sectionJSON(*content.section));
  return JSONValue(std::move(result));
}

JSONValue MCPTools::readNoteOutline(const MCPArguments& arguments) const {
  const NoteSelector selector = MCPTools::selector(arguments);
  const std::optional<std::string> address = arguments.string("address");
  const SectionCommands::NoteText read = readNoteText(library(), scope_, selector, address, false);
  const NoteSections sections = NoteSections::parse(read.note.text);
  std::optional<NoteSections::Target> target;
  if (read.address) target = sections.resolve(*read.address);
  JSONValue::Array outline;
  for (const OutlineEntry& entry : sections.outline(target)) outline.push_back(sectionJSON(entry));
  return JSONValue::object({{"outline", JSONValue(std::move(outline))}});
}

JSONValue MCPTools::searchInNote(const MCPArguments& arguments) const {
  const NoteSelector selector = MCPTools::selector(arguments);
  const std::string needle = arguments.string("string").value();
  const std::optional<std::int64_t> limit = arguments.nonNegativeInt("limit", "Limit");
  const std::int64_t context = arguments.nonNegativeInt("context", "Context").value_or(120);
  const std::optional<std::string> address = arguments.string("address");
  const SectionCommands::NoteText read = readNoteText(library(), scope_, selector, address, true);
  const std::vector<SectionCommands::Hit> hits =
      SectionCommands::findHits(needle, read.note.text, read.ocrTexts, read.address, context);
  JSONValue::Array matches;
  for (const SectionCommands::Hit& hit : hits) {
    if (limit && static_cast<std::int64_t>(matches.size()) >= *limit) break;
    JSONValue::Object match{{"offset", JSONValue(hit.offset)},
                            {"snippet", JSONValue(TextEscapes::escape(hit.snippet))},
                            {"source", JSONValue(rawValue(hit.source))}};
    if (hit.section) match.emplace_back("section", sectionJSON(*hit.section));
    matches.emplace_back(std::move(match));
  }
  return JSONValue::object({{"matches", JSONValue(std::move(matches))}});
}

JSONValue MCPTools::listPins(const MCPArguments& arguments) const {
  const std::optional<NoteSelector> selector = optionalSelector(arguments);
  const AutomationLibrary library = this->library();
  const AttachmentStore attachments(library.paths, library.database);
  const std::vector<NoteRecord::Pin> pins = readLibrary(library, [&](Connection& connection) {
    if (!selector) return pinScopes(scope_, connection);
    const Note note = NoteSelector::resolve(*selector, scope_, connection);
    return NoteRecord::fetch({note}, connection, attachments, std::set<std::string>{"pins"})
        .at(0)
        .pins;
  });
  return JSONValue::object({{"pins", NoteRecord::jsonPins(pins)}});
}

JSONValue MCPTools::listTags(const MCPArguments& arguments) const {
  const std::optional<NoteSelector> selector = optionalSelector(arguments);
  const AutomationLibrary library = this->library();
  const AttachmentStore attachments(library.paths, library.database);
  return JSONValue::object(
      {{"tags", NoteRecord::jsonStrings(readLibrary(library, [&](Connection& connection) {
          if (!selector) return activeTagPaths(scope_, connection);
          const Note note = NoteSelector::resolve(*selector, scope_, connection);
          return NoteRecord::fetch({note}, connection, attachments, std::set<std::string>{"tags"})
              .at(0)
              .tags;
        }))}});
}

JSONValue MCPTools::listAttachments(const MCPArguments& arguments) const {
  const NoteSelector selector = MCPTools::selector(arguments);
  JSONValue::Array files;
  for (const AutomationService::AttachmentFile& file : service().attachmentFiles(selector))
    files.push_back(JSONValue::object(
        {{"filename", JSONValue(file.filename)}, {"size", JSONValue(file.size)}}));
  return JSONValue::object({{"attachments", JSONValue(std::move(files))}});
}

}  // namespace kivo
