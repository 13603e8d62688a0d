#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "attachments/attachment_store.h"
#include "automation/base/json_value.h"
#include "automation/base/output_writer.h"
#include "automation/base/tag_token.h"
#include "db/connection.h"
#include "db/note.h"
#include "foundation/timestamp.h"
#include "parser/note_metadata.h"

namespace kivo {

struct CommandSpec;

// Where a note listing looks.
enum class LocationFilter { notes, trash, archive, all };

// The one printable shape of a note on every automation surface. A locked note shows no text,
// length, tags or attachments.
struct NoteRecord {
  struct Pin {
    enum class Kind { tag, global };
    Kind kind = Kind::global;
    std::string displayPath;  // for tag pins
    static Pin tag(std::string path) { return {Kind::tag, std::move(path)}; }
    static Pin global() { return {Kind::global, {}}; }
    bool operator==(const Pin&) const = default;
  };

  std::string id;
  std::string title;
  bool locked = false;
  std::vector<std::string> tags;  // display paths with their ancestors, sorted
  std::int64_t length = 0;        // UTF-8 bytes of the text
  Timestamp created;
  Timestamp modified;
  std::vector<Pin> pins;
  NoteLocation location = NoteLocation::notes;
  std::int64_t todos = 0;
  std::int64_t done = 0;
  std::vector<std::string> attachments;
  std::optional<std::string> content;

  bool operator==(const NoteRecord&) const = default;

  // Notes without statistics are counted in batches of this many ids per statement.
  static constexpr std::size_t kCountBatch = 800;
  // Below this many notes a batch's per-note work runs on the calling thread: starting helper
  // threads costs a short listing more than they save it (about a millisecond on a busy
  // machine, against some 50 µs of parsing per note).
  static constexpr std::size_t kNotesWorthHelpers = 64;
  // Runs `work(i)` for every note below `count`, on helper threads from kNotesWorthHelpers
  // notes on; the first exception is rethrown here.
  static void forEachNote(std::size_t count, const std::function<void(std::size_t)>& work);

  // One record per note, in order, inside the caller's read or write. `fields` absent means
  // every field; data of fields not asked for is not loaded. Database errors pass unchanged.
  static std::vector<NoteRecord> fetch(const std::vector<Note>& notes, Connection& connection,
                                       const AttachmentStore& attachments,
                                       const std::optional<std::set<std::string>>& fields);

  // A tag or one of its ancestors as a text carries it: its path key and the path as written.
  struct TagPath {
    std::string key;
    std::string written;
    bool operator==(const TagPath&) const = default;
  };
  // How the library shows tag path keys (the tag table), read for the keys the records meet,
  // each once. `learn` reads on the connection; the other two only read what was learnt, so
  // any thread may call them while no `learn` runs.
  struct TextFacts;
  class TagDisplay {
   public:
    // The keys of the facts' tag paths not learnt yet, each once; only reads.
    std::vector<std::string> unknownKeys(const std::vector<TextFacts>& facts) const;
    void learn(Connection& connection, const std::vector<std::string>& keys);
    // The record's tags: each path as the tag table shows its key (or as written when the
    // table has no entry), sorted by their composed form.
    std::vector<std::string> shown(const std::vector<TagPath>& paths) const;

   private:
    std::unordered_map<std::string, std::optional<std::string>> known_;
  };
  // What a record takes from the note's text alone. Deriving it needs no connection, so a
  // listing derives one batch's on other threads while it reads the next batch's rows.
  struct TextFacts {
    std::vector<TagPath> tagPaths;  // every tag with its ancestors, each key once
    std::vector<std::string> tags;  // as the record shows them, once the display is known
    std::vector<AttachmentRef> references;
  };
  static std::vector<TextFacts> textFacts(const std::vector<Note>& notes,
                                          const std::optional<std::set<std::string>>& fields);
  // Learns the display of every tag path of the facts, then fills each fact's tags.
  static void showTags(std::vector<TextFacts>& facts, TagDisplay& display, Connection& connection);
  // `fetch` with the texts' facts already derived, by `textFacts` with the same fields; each
  // record takes its fact's `tags` as they are. `attachments` is only read when the fields
  // show attachments, and may be null when they do not.
  static std::vector<NoteRecord> fetch(const std::vector<Note>& notes, Connection& connection,
                                       const AttachmentStore* attachments,
                                       const std::optional<std::set<std::string>>& fields,
                                       std::vector<TextFacts> facts);

  // The output cell of one field; an unknown name gives null.
  FieldValue fieldValues(std::string_view field) const;
  // The fixed twelve-member object of the MCP tools (no content).
  JSONValue jsonObject() const;
  // The parts of that object that the MCP tools also show alone: a list of texts, and the pins
  // ("global" or the tag's display path).
  static JSONValue jsonStrings(const std::vector<std::string>& texts);
  static JSONValue jsonPins(const std::vector<Pin>& pins);
  // "2026-12-16T04:09:53Z", in UTC, seconds rounded toward the past.
  static std::string timestampText(Timestamp time);

  // The fields a "--fields" value selects for the command, in order, each once; absent or empty
  // gives the command's defaults. Throws AutomationError usage "Unknown field: …".
  static std::vector<std::string> parseFields(const std::optional<std::string>& text,
                                              const CommandSpec& spec);
  // Throws AutomationError usage "Invalid location: <text>"; absent gives notes.
  static LocationFilter parseLocation(const std::optional<std::string>& text);
  // The filter's condition on "n", its location a literal; none for every location.
  static void locationCondition(LocationFilter filter, std::vector<std::string>& conditions);
  // The tag path key a user's tag filter names, or nothing for no filter.
  static std::optional<std::string> tagFilterKey(const std::optional<std::string>& text);
  // Throws note_locked, then read_only.
  static void ensureWritable(const Note& note);
};

}  // namespace kivo
