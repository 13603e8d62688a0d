#include "automation/service/note_record.h"

#include <algorithm>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include "automation/base/automation_error.h"
#include "automation/base/command_spec.h"
#include "automation/text/text_arguments.h"
#include "db/store_error.h"
#include "foundation/batch_workers.h"
#include "foundation/canonical_key.h"
#include "foundation/text_normalization.h"
#include "parser/note_parser.h"
#include "store/tag_text.h"

namespace kivo {

namespace {

bool wants(const std::optional<std::set<std::string>>& fields,
           std::initializer_list<const char*> names) {
  if (!fields) return true;
  return std::any_of(names.begin(), names.end(),
                     [&](const char* n) { return fields->contains(n); });
}

// Tags with every ancestor, each key once, in the order the text has them.
std::vector<NoteRecord::TagPath> tagPathsOf(const std::vector<std::string>& paths) {
  std::set<std::string> taken;
  std::vector<NoteRecord::TagPath> result;
  for (const std::string& path : paths) {
    for (std::size_t from = 0;;) {
      const std::size_t slash = path.find('/', from);
      std::string leading = path.substr(0, slash);
      std::string key = CanonicalKey::make(leading);
      if (taken.insert(key).second) result.push_back({std::move(key), std::move(leading)});
      if (slash == std::string::npos) break;
      from = slash + 1;
    }
  }
  return result;
}

bool wantsTags(const std::optional<std::set<std::string>>& fields) {
  return wants(fields, {"tags"});
}

bool wantsAttachments(const std::optional<std::set<std::string>>& fields) {
  return wants(fields, {"attachments"});
}

}  // namespace

void NoteRecord::forEachNote(std::size_t count, const std::function<void(std::size_t)>& work) {
  if (count >= kNotesWorthHelpers) return BatchWorkers::forEach(count, work);
  for (std::size_t i = 0; i < count; ++i) work(i);
}

std::vector<std::string> NoteRecord::TagDisplay::unknownKeys(
    const std::vector<TextFacts>& facts) const {
  // Most keys of a long listing are known after its first batch: the notes are looked at on
  // helper threads, and only the few new keys are gathered here.
  std::vector<std::vector<const std::string*>> unknown(facts.size());
  forEachNote(facts.size(), [&](std::size_t i) {
    for (const TagPath& path : facts[i].tagPaths)
      if (!known_.contains(path.key)) unknown[i].push_back(&path.key);
  });
  std::unordered_set<std::string_view> seen;
  std::vector<std::string> keys;
  for (const auto& ofFact : unknown)
    for (const std::string* key : ofFact)
      if (seen.insert(*key).second) keys.push_back(*key);
  return keys;
}

void NoteRecord::TagDisplay::learn(Connection& connection, const std::vector<std::string>& keys) {
  std::optional<Statement> lookup;
  for (const std::string& key : keys) {
    if (known_.contains(key)) continue;
    if (!lookup) {
      // The key as the tag table holds it: a text, or the same bytes stored as a blob. Should
      // both be there, the row last in the table's order is the one shown.
      lookup.emplace(connection.prepare(
          "SELECT rowid, displayPath FROM tag WHERE pathKey = ?1\n"
          "UNION ALL SELECT rowid, displayPath FROM tag WHERE pathKey = CAST(?1 AS BLOB)"));
    } else {
      lookup->reset();
    }
    lookup->bind(1, key);
    std::optional<std::string> display;
    std::int64_t last = 0;
    while (lookup->step()) {
      const std::int64_t row = lookup->columnInt64(0);
      if (display && row < last) continue;
      last = row;
      display = lookup->columnText(1);
    }
    known_.emplace(key, std::move(display));
  }
}

std::vector<std::string> NoteRecord::TagDisplay::shown(const std::vector<TagPath>& paths) const {
  std::vector<std::pair<std::string, std::string>> result;  // composed form, text
  result.reserve(paths.size());
  for (const TagPath& path : paths) {
    const auto found = known_.find(path.key);
    std::string text = found != known_.end() && found->second ? *found->second : path.written;
    result.emplace_back(TextNormalization::composed(text), std::move(text));
  }
  std::sort(result.begin(), result.end());
  std::vector<std::string> texts;
  texts.reserve(result.size());
  for (auto& entry : result) texts.push_back(std::move(entry.second));
  return texts;
}

std::vector<NoteRecord::TextFacts> NoteRecord::textFacts(
    const std::vector<Note>& notes, const std::optional<std::set<std::string>>& fields) {
  const bool wantTags = wantsTags(fields);
  const bool wantAttachments = wantsAttachments(fields);
  std::vector<TextFacts> facts(notes.size());
  if (!wantTags && !wantAttachments) return facts;
  // The parse is pure and the costly part of a record: it runs on a few threads.
  forEachNote(notes.size(), [&](std::size_t i) {
    const Note& note = notes[i];
    if (note.isLocked) return;
    if (!wantAttachments) {
      facts[i].tagPaths = tagPathsOf(NoteParser::tags(note.text));
      return;
    }
    auto [tags, references] = NoteParser::tagsAndAttachments(note.text);
    if (wantTags) facts[i].tagPaths = tagPathsOf(tags);
    facts[i].references = std::move(references);
  });
  return facts;
}

void NoteRecord::showTags(std::vector<TextFacts>& facts, TagDisplay& display,
                          Connection& connection) {
  const std::vector<std::string> keys = display.unknownKeys(facts);
  if (keys.empty() && std::all_of(facts.begin(), facts.end(),
                                  [](const TextFacts& fact) { return fact.tagPaths.empty(); }))
    return;
  display.learn(connection, keys);
  forEachNote(facts.size(),
              [&](std::size_t i) { facts[i].tags = display.shown(facts[i].tagPaths); });
}

std::vector<NoteRecord> NoteRecord::fetch(const std::vector<Note>& notes, Connection& connection,
                                          const AttachmentStore& attachments,
                                          const std::optional<std::set<std::string>>& fields) {
  std::vector<TextFacts> facts = textFacts(notes, fields);
  TagDisplay display;
  showTags(facts, display, connection);
  return fetch(notes, connection, &attachments, fields, std::move(facts));
}

std::vector<NoteRecord> NoteRecord::fetch(const std::vector<Note>& notes, Connection& connection,
                                          const AttachmentStore* attachments,
                                          const std::optional<std::set<std::string>>& fields,
                                          std::vector<TextFacts> facts) {
  const bool wantPins = wants(fields, {"pins"});
  const bool wantCounts = wants(fields, {"todos", "done"});
  const bool wantContent = wants(fields, {"content"});

  std::unordered_map<std::string, std::vector<std::string>> pinsByNote;
  if (wantPins) {
    auto statement = connection.prepare(
        "SELECT p.noteId, t.displayPath FROM note_pin p JOIN tag t ON t.id = p.tagId\n"
        "ORDER BY t.pathKey, t.displayPath");
    while (statement.step()) pinsByNote[statement.columnText(0)].push_back(statement.columnText(1));
  }

  std::unordered_map<std::string, std::pair<std::int64_t, std::int64_t>> counts;
  if (wantCounts) {
    for (std::size_t start = 0; start < notes.size(); start += kCountBatch) {
      const std::size_t end = std::min(notes.size(), start + kCountBatch);
      std::string sql = "SELECT noteId, openTodos, doneTodos FROM note_stats WHERE noteId IN (";
      std::vector<DatabaseValue> ids;
      for (std::size_t i = start; i < end; ++i) {
        sql += i == start ? "?" : ",?";
        ids.emplace_back(notes[i].id);
      }
      sql += ")";
      auto statement = connection.prepare(sql);
      statement.bindValues(ids);
      while (statement.step())
        counts[statement.columnText(0)] = {statement.columnInt64(1), statement.columnInt64(2)};
    }
  }

  std::vector<NoteRecord> records;
  records.reserve(notes.size());
  for (std::size_t i = 0; i < notes.size(); ++i) {
    const Note& note = notes[i];
    NoteRecord record;
    record.id = note.id;
    record.title = note.title;
    record.locked = note.isLocked;
    record.created = note.createdAt;
    record.modified = note.modifiedAt;
    record.location = note.location;
    if (wantPins) {
      if (note.isPinnedGlobal) record.pins.push_back(Pin::global());
      if (const auto found = pinsByNote.find(note.id); found != pinsByNote.end())
        for (const std::string& path : found->second) record.pins.push_back(Pin::tag(path));
    }
    record.tags = std::move(facts[i].tags);
    std::set<std::string> seen;
    for (const AttachmentRef& reference : facts[i].references) {
      if (!seen.insert(TextNormalization::composed(reference.filename)).second) continue;
      if (attachments->fileURLUsingDatabase(reference.filename, note.id, connection))
        record.attachments.push_back(reference.filename);
    }
    if (!note.isLocked) {
      record.length = static_cast<std::int64_t>(note.text.size());
      if (wantContent) record.content = note.text;
    }
    if (const auto found = counts.find(note.id); found != counts.end()) {
      record.todos = found->second.first;
      record.done = found->second.second;
    }
    records.push_back(std::move(record));
  }
  return records;
}

FieldValue NoteRecord::fieldValues(std::string_view field) const {
  if (field == "id") return FieldValue::string(id);
  if (field == "title") return FieldValue::string(title);
  if (field == "locked") return FieldValue::flag(locked);
  if (field == "tags") {
    std::vector<std::string> tokens;
    for (const std::string& tag : tags) tokens.push_back(tagTokenOrRaw(tag));
    return FieldValue::list(std::move(tokens));
  }
  if (field == "length") return FieldValue::integer(length);
  if (field == "todos") return FieldValue::integer(todos);
  if (field == "done") return FieldValue::integer(done);
  if (field == "created") return FieldValue::string(timestampText(created));
  if (field == "modified") return FieldValue::string(timestampText(modified));
  if (field == "pins") {
    std::vector<std::string> items;
    for (const Pin& pin : pins)
      items.push_back(pin.kind == Pin::Kind::global ? "global" : tagTokenOrRaw(pin.displayPath));
    return FieldValue::list(std::move(items));
  }
  if (field == "location") return FieldValue::string(std::string(rawValue(location)));
  if (field == "attachments") return FieldValue::list(attachments);
  if (field == "content") return content ? FieldValue::string(*content) : FieldValue::null();
  return FieldValue::null();
}

JSONValue NoteRecord::jsonStrings(const std::vector<std::string>& texts) {
  return JSONValue(JSONValue::Array(texts.begin(), texts.end()));
}

JSONValue NoteRecord::jsonPins(const std::vector<Pin>& pins) {
  JSONValue::Array texts;
  texts.reserve(pins.size());
  for (const Pin& pin : pins)
    texts.emplace_back(pin.kind == Pin::Kind::global ? std::string("global") : pin.displayPath);
  return JSONValue(std::move(texts));
}

JSONValue NoteRecord::jsonObject() const {
  return JSONValue(JSONValue::Object{
      {"attachments", jsonStrings(attachments)},
      {"created", JSONValue(timestampText(created))},
      {"done", JSONValue(done)},
      {"id", JSONValue(id)},
      {"length", JSONValue(length)},
      {"location", JSONValue(rawValue(location))},
      {"locked", JSONValue(locked)},
      {"modified", JSONValue(timestampText(modified))},
      {"pins", jsonPins(pins)},
      {"tags", jsonStrings(tags)},
      {"title", JSONValue(title)},
      {"todos", JSONValue(todos)},
  });
}

std::string NoteRecord::timestampText(Timestamp time) {
  const auto seconds = std::chrono::floor<std::chrono::seconds>(time.time_since_epoch()).count();
  std::int64_t days = seconds / 86400, secondOfDay = seconds % 86400;
  if (secondOfDay < 0) {
    secondOfDay += 86400;
    days -= 1;
  }
  // Days to the proleptic Gregorian calendar, years starting in March.
  const std::int64_t z = days + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t dayOfEra = z - era * 146097;
  const std::int64_t yearOfEra =
      (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const std::int64_t mp = (5 * dayOfYear + 2) / 153;
  const std::int64_t day = dayOfYear - (153 * mp + 2) / 5 + 1;
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
  const auto two = [](std::int64_t value) {
    return (value < 10 ? "0" : "") + std::to_string(value);
  };
  std::string yearText = std::to_string(year < 0 ? -year : year);
  if (yearText.size() < 4) yearText.insert(0, 4 - yearText.size(), '0');
  if (year < 0) yearText.insert(0, "-");
  return yearText + "-" + two(month) + "-" + two(day) + "T" + two(secondOfDay / 3600) + ":" +
         two(secondOfDay / 60 % 60) + ":" + two(secondOfDay % 60) + "Z";
}

std::vector<std::string> NoteRecord::parseFields(const std::optional<std::string>& text,
                                                 const CommandSpec& spec) {
  if (!text) return spec.defaultFields;
  auto has = [](const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
  };
  std::vector<std::string> chosen;
  bool named = false;
  std::size_t start = 0;
  while (start <= text->size()) {
    std::size_t end = text->find(',', start);
    if (end == std::string::npos) end = text->size();
    // Spaces and tabs only: a line break in a field name is a mistake to report.
    const std::size_t first = text->find_first_not_of(" \t", start);
    std::string name;
    if (first != std::string::npos && first < end) {
      const std::size_t last = text->find_last_not_of(" \t", end - 1);
      name = text->substr(first, last + 1 - first);
    }
    start = end + 1;
    if (name.empty()) continue;
    named = true;
    if (name == "all") {
      for (const std::string& field : spec.allFields) {
        if (!has(chosen, field)) chosen.push_back(field);
      }
    } else if (has(spec.allFields, name) || has(spec.extraFields, name)) {
      if (!has(chosen, name)) chosen.push_back(name);
    } else {
      std::string valid;
      for (const std::string& field : spec.allFields) valid += (valid.empty() ? "" : ", ") + field;
      throw AutomationError(ErrorCode::usage, "Unknown field: " + name + " (valid: " + valid + ")");
    }
  }
  return named ? chosen : spec.defaultFields;
}

LocationFilter NoteRecord::parseLocation(const std::optional<std::string>& text) {
  if (!text) return LocationFilter::notes;
  if (*text == "notes") return LocationFilter::notes;
  if (*text == "trash") return LocationFilter::trash;
  if (*text == "archive") return LocationFilter::archive;
  if (*text == "all") return LocationFilter::all;
  throw AutomationError(ErrorCode::usage, "Invalid location: " + *text);
}

void NoteRecord::locationCondition(LocationFilter filter, std::vector<std::string>& conditions) {
  if (filter == LocationFilter::all) return;
  // One of three fixed words, written into the text: a bound location is compared with the
  // partial indexes' conditions at every bind, and the statement prepared again.
  conditions.emplace_back(filter == LocationFilter::notes   ? "n.location = 'notes'"
                          : filter == LocationFilter::trash ? "n.location = 'trash'"
                                                            : "n.location = 'archive'");
}

std::optional<std::string> NoteRecord::tagFilterKey(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const std::string path = userTagPath(*text);
  if (path.empty()) return std::nullopt;
  return CanonicalKey::make(path);
}

void NoteRecord::ensureWritable(const Note& note) {
  if (note.isLocked) throw AutomationError(ErrorCode::noteLocked, "Note is locked: " + note.id);
  if (note.isReadOnly) throw AutomationError(ErrorCode::readOnly, "Note is read-only: " + note.id);
}

}  // namespace kivo
