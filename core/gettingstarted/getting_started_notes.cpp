/*
 * Turns a fixed catalogue of notes into rows, either once in an untouched library or on request to
 * fill gaps. Both paths build the complete list with load before they open a write, so an
 * unreadable resource ends the operation with nothing stored. The rows then go in through one
 * store.write call, together with the seeded setting. That setting and existing rows hold insert
 * back, while restore ignores both and decides note by note from the row found under its id.
 */
#include "gettingstarted/getting_started_notes.h"

#include "db/note.h"
#include "foundation/text_normalization.h"
#include "foundation/utf8.h"
#include "parser/note_parser.h"
#include "store/note_rows.h"
#include "store/note_store.h"

namespace kivo {

// Generated at build time from resources/getting-started.
std::optional<std::string_view> gettingStartedResource(std::string_view fileName);

namespace {

// An upsert, because restore can mark a library whose setting row already exists; a plain insert
// would fail on the key there.
constexpr const char* kMarkSeededSQL =
    "INSERT INTO setting (key, value) VALUES (?, 'true') ON CONFLICT(key) DO UPDATE SET value = "
    "excluded.value";

// A plain insert (an existing row with the id fails it), then the derived rows.
void insertNote(Connection& connection, const GettingStartedNote& seed) {
  // The seed's own stamp is passed, not the current time, so two devices that seed at different
  // moments still write the same dates.
  NoteRows::insertNote(connection, seed.id, seed.text, seed.stamp);
}

// Runs on the connection of the write that stored the notes, so the setting belongs to the same
// transaction as the rows.
void markSeeded(Connection& connection) {
  connection.execute(kMarkSeededSQL, GettingStartedNotes::seededKey.name);
}

}  // namespace

GettingStartedError GettingStartedError::resourceMissing(std::string name) {
  // Built before the return statement, which moves the name away.
  std::string message = "The getting-started note \"" + name + "\" is missing.";
  return GettingStartedError(Kind::resourceMissing, std::move(name), std::move(message));
}

// The order is data too: load derives a note's stamp from its position, so moving an entry changes
// dates. Fewer than twelve entries would still compile, with empty views at the end for which load
// would look up ".md".
const std::array<GettingStartedNotes::Entry, 12> GettingStartedNotes::catalogue = {{
    {"welcome", "5e9a6e60-abf2-540e-82ef-aaab1a2a77b7", "getting-started-1-welcome"},
    {"write-and-format", "f9fd6747-5aac-517f-811e-616b1ed0cb6f",
     "getting-started-2-write-and-format"},
    {"tags-and-links", "aad307cb-32a2-5639-8be0-39cbb28af780", "getting-started-3-tags-and-links"},
    {"find-anything", "51b6deb6-bbce-5825-9ec4-519bb427506b", "getting-started-4-find-anything"},
    {"capture-and-next-up", "4870293e-d190-5e99-a8d1-81d22e77ab35",
     "getting-started-5-capture-and-next-up"},
    {"keep-notes-private", "4813ad1d-fabd-567a-990d-e99f795342f3",
     "getting-started-6-keep-notes-private"},
    {"import-export-and-back-up", "7b4f0da1-8a33-530f-a081-9d06aeca58de",
     "getting-started-7-import-export-and-back-up"},
    {"use-with-claude", "151e810a-987f-5ae7-a3ec-afd97ea5fa9b",
     "getting-started-8-use-with-claude"},
    // This resource name is not formed from its slug.
    {"ideas-logs-and-references", "cbe42bd2-be8f-589a-a3e6-5a7b77d41f51",
     "getting-started-9-ideas-logs-references"},
    {"example-idea", "bfb7c70d-fc6f-5046-b081-b5107afdc3bb", "getting-started-10-example-idea"},
    {"example-log", "221557c5-c711-5a1d-b0ba-6347e62da1f4", "getting-started-11-example-log"},
    {"example-reference", "f47987a3-ac35-5b16-8fe7-b5650224bdae",
     "getting-started-12-example-reference"},
}};

std::optional<std::string> GettingStartedNotes::bundledResource(std::string_view fileName) {
  auto bytes = gettingStartedResource(fileName);
  if (!bytes) return std::nullopt;
  // A copy the caller owns, since load moves the text out of what a lookup returns.
  return std::string(*bytes);
}

std::vector<std::string> GettingStartedNotes::noteIds() {
  std::vector<std::string> ids;
  for (const auto& entry : catalogue) ids.emplace_back(entry.id);
  return ids;
}

// All or nothing: the first bad resource throws, so a caller does not get a shortened list.
std::vector<GettingStartedNote> GettingStartedNotes::load(const ResourceLookup& lookup) {
  std::vector<GettingStartedNote> notes;
  for (std::size_t position = 0; position < catalogue.size(); ++position) {
    const Entry& entry = catalogue[position];
    const std::string resource(entry.resource);
    std::optional<std::string> bytes;
    try {
      bytes = lookup(resource + ".md");
    } catch (const std::exception&) {
      // An unreadable resource is reported like a missing one.
    }
    // Invalid UTF-8 is refused here, before normalization and the parser see the bytes. The error
    // carries the name without ".md".
    if (!bytes || !detail::isValidUtf8(*bytes))
      throw GettingStartedError::resourceMissing(resource);
    GettingStartedNote note;
    note.slug = entry.slug;
    note.id = entry.id;
    note.text = TextNormalization::normalizeLineEndings(std::move(*bytes));
    // Must follow the line above: the title is taken from the normalized text, and the raw bytes
    // have been moved away by then.
    note.title = NoteParser::metadata(note.text).title;
    // Position 0 gets baseStamp itself, position 1 is 60 seconds older and position 11 is 660
    // seconds older, so the first entry is the newest note.
    note.stamp = Timestamp(baseStamp) - std::chrono::seconds(60 * position);
    notes.push_back(std::move(note));
  }
  return notes;
}

std::vector<std::string> GettingStartedNotes::insert(Connection& connection,
                                                     const std::vector<GettingStartedNote>& notes) {
  // A library seeded earlier stays as it is even if its notes are gone by now. The empty result
  // looks the same as for the two checks below.
  if (seededKey.read(connection)) return {};
  // Any row counts, trashed and deleted notes included: only an untouched library is seeded.
  if (connection.selectOne<std::int64_t>("SELECT COUNT(*) FROM note").value_or(0) != 0) return {};
  if (connection.selectOne<std::int64_t>("SELECT COUNT(*) FROM external_ref").value_or(0) != 0) {
    return {};
  }
  std::vector<std::string> ids;
  for (const auto& note : notes) {
    insertNote(connection, note);
    ids.push_back(note.id);
  }
  // Last, so that an insert that throws leaves the setting unwritten.
  markSeeded(connection);
  return ids;
}

std::vector<std::string> GettingStartedNotes::seedIfNew(const NoteStore& store,
                                                        bool createdLibraryFolder,
                                                        const ResourceLookup& lookup) {
  // Tested before load, so a launch with an existing library reads no resources and opens no
  // write.
  if (!createdLibraryFolder) return {};
  const auto notes = load(lookup);
  return store.write([&](Connection& connection) { return insert(connection, notes); });
}

GettingStartedRestoration GettingStartedNotes::restore(const NoteStore& store,
                                                       const ResourceLookup& lookup) {
  const auto notes = load(lookup);
  return store.write([&](Connection& connection) {
    GettingStartedRestoration restoration;
    for (const auto& note : notes) {
      auto existing = Note::fetchOne(connection, note.id);
      if (!existing) {
        insertNote(connection, note);
        restoration.added.push_back(note.id);
      } else if (existing->location == NoteLocation::trash) {
        // Touches only the place, the trash date and the revision: a text edited before the note
        // was trashed comes back as edited, not as the catalogue has it.
        connection.execute(
            "UPDATE note SET location = 'notes', trashedAt = NULL, revision = revision + 1 "
            "WHERE id = ?",
            note.id);
        restoration.movedBackFromTrash.push_back(note.id);
      } else {
        // A location other than trash counts as present, wherever the note was moved.
        restoration.alreadyPresent.push_back(note.id);
      }
    }
    // After a restore that changed something, a later insert finds the setting and adds nothing. A
    // restore that found every note in place leaves the setting as it was.
    if (restoration.changedLibrary()) markSeeded(connection);
    return restoration;
  });
}

}  // namespace kivo
