#include "automation/service/note_record.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "attachments/attachment_store.h"
#include "automation/base/automation_error.h"
#include "automation/service/note_scope.h"
#include "automation/service/note_selector.h"
#include "foundation/canonical_key.h"
#include "foundation/text_normalization.h"
#include "parser/note_parser.h"
#include "test_support/error_of.h"
#include "test_support/store_fixture.h"

namespace kivo {
namespace {

class NoteRecordTest : public test::StoreTest {
 protected:
  std::vector<NoteRecord> records(const std::vector<std::string>& ids,
                                  const std::optional<std::set<std::string>>& fields = {}) {
    AttachmentStore attachments(paths_, db_);
    return db_.read([&](Connection& connection) {
      std::vector<Note> notes;
      for (const auto& id : ids) notes.push_back(*Note::fetchOne(connection, id));
      return NoteRecord::fetch(notes, connection, attachments, fields);
    });
  }
  void attachmentFile(const std::string& id, const std::string& name) {
    std::filesystem::create_directories(paths_.attachmentsURL() / id);
    std::ofstream(paths_.attachmentsURL() / id / name) << "png";
  }
};

TEST_F(NoteRecordTest, TagsCarryTheirAncestorsAndAttachmentsMustExist) {
  insert(
      "a",
      "Alpha #work/projects/alpha #work/projects\n![](x.png) ![](x.png) ![](gone.png)\n- [ ] todo");
  attachmentFile("a", "x.png");
  store_.setPinned({"a"}, true);
  store_.setPinned({"a"}, true, "work/projects");
  store_.setPinned({"a"}, true, "work");
  const NoteRecord record = records({"a"}).at(0);
  EXPECT_EQ(record.tags,
            (std::vector<std::string>{"work", "work/projects", "work/projects/alpha"}));
  EXPECT_EQ(record.attachments, std::vector<std::string>{"x.png"});
  EXPECT_EQ(record.pins,
            (std::vector<NoteRecord::Pin>{NoteRecord::Pin::global(), NoteRecord::Pin::tag("work"),
                                          NoteRecord::Pin::tag("work/projects")}));
  EXPECT_EQ(record.fieldValues("pins"), FieldValue::list({"global", "#work", "#work/projects"}));
  EXPECT_EQ(record.todos, 1);
  EXPECT_EQ(record.content, text("a"));
  EXPECT_EQ(record.length, static_cast<std::int64_t>(text("a").size()));
  EXPECT_EQ(record.jsonObject().keys(),
            (std::vector<std::string>{"attachments", "created", "done", "id", "length", "location",
                                      "locked", "modified", "pins", "tags", "title", "todos"}));
  EXPECT_EQ(record.jsonObject().member("pins")->compactText(false),
            R"(["global","work","work/projects"])");
  EXPECT_EQ(record.fieldValues("nonsense"), FieldValue::null());

  // Only the fields asked for are loaded.
  const NoteRecord bare = records({"a"}, std::set<std::string>{"id", "title"}).at(0);
  EXPECT_TRUE(bare.tags.empty());
  EXPECT_TRUE(bare.pins.empty());
  EXPECT_TRUE(bare.attachments.empty());
  EXPECT_EQ(bare.todos, 0);
}

// The tags as a read of the whole tag table shows them: each key's display from the last row
// holding it in the table's order (compared as bytes, whatever the stored type), else the path
// as written; sorted by composed form.
std::vector<std::string> tagsByWholeTable(Connection& connection, const std::string& text) {
  std::unordered_map<std::string, std::string> shown;
  auto statement = connection.prepare("SELECT pathKey, displayPath FROM tag");
  while (statement.step()) shown[statement.columnText(0)] = statement.columnText(1);
  std::set<std::string> taken;
  std::vector<std::pair<std::string, std::string>> result;
  for (const std::string& path : NoteParser::tags(text)) {
    for (std::size_t from = 0;;) {
      const std::size_t slash = path.find('/', from);
      const std::string leading = path.substr(0, slash);
      const std::string key = CanonicalKey::make(leading);
      if (taken.insert(key).second) {
        const auto found = shown.find(key);
        const std::string display = found != shown.end() ? found->second : leading;
        result.emplace_back(TextNormalization::composed(display), display);
      }
      if (slash == std::string::npos) break;
      from = slash + 1;
    }
  }
  std::sort(result.begin(), result.end());
  std::vector<std::string> texts;
  for (auto& entry : result) texts.push_back(entry.second);
  return texts;
}

// Only the keys the notes carry are read from the tag table; what they show must not differ
// from reading all of it, for rows the indexer never writes too.
TEST_F(NoteRecordTest, TagsShowTheTagTableAsAReadOfAllOfItWould) {
  insert("a", "Alpha #Work/Projects/alpha #cafe\u0301 #zeta #Beta");
  insert("b", "Beta #work/projects #orphan/child #blob #both #\u00dcber");
  insert("c", "Gamma, no tags");
  const std::string blobKey = CanonicalKey::make("blob");
  const std::string bothKey = CanonicalKey::make("both");
  const std::string zetaKey = CanonicalKey::make("zeta");
  // A display that differs from the text; a key without a row; keys stored as blobs; a text
  // and a blob row of one key, either one the later.
  exec("UPDATE tag SET displayPath = 'WORK' WHERE pathKey = ?", CanonicalKey::make("work"));
  exec("DELETE FROM tag WHERE pathKey = ?", CanonicalKey::make("orphan"));
  exec("UPDATE tag SET pathKey = CAST(pathKey AS BLOB), displayPath = 'Blob!' WHERE pathKey = ?",
       blobKey);
  exec(
      "INSERT INTO tag (id, pathKey, displayPath) VALUES ('later-blob', CAST(? AS BLOB), "
      "'both as blob')",
      bothKey);
  exec("UPDATE tag SET pathKey = CAST(pathKey AS BLOB) WHERE pathKey = ?", zetaKey);
  exec("INSERT INTO tag (id, pathKey, displayPath) VALUES ('later-text', ?, 'Zeta later')",
       zetaKey);

  const std::vector<std::string> ids = {"a", "b", "c"};
  const auto expected = db_.read([&](Connection& connection) {
    std::vector<std::vector<std::string>> tags;
    for (const std::string& id : ids)
      tags.push_back(tagsByWholeTable(connection, Note::fetchOne(connection, id)->text));
    return tags;
  });
  EXPECT_EQ(expected[0],
            (std::vector<std::string>{"Beta", "WORK", "Work/Projects", "Work/Projects/alpha",
                                      "Zeta later", "cafe\u0301"}));
  EXPECT_EQ(expected[1], (std::vector<std::string>{"Blob!", "WORK", "Work/Projects", "both as blob",
                                                   "orphan", "orphan/child", "\u00dcber"}));
  const std::vector<NoteRecord> fetched = records(ids, std::set<std::string>{"tags"});
  for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(fetched[i].tags, expected[i]) << ids[i];

  // One display serves batch after batch: what an earlier batch learnt gives the same tags.
  db_.read([&](Connection& connection) {
    NoteRecord::TagDisplay display;
    for (const std::string id : {"b", "a", "b", "c"}) {
      std::vector<NoteRecord::TextFacts> facts =
          NoteRecord::textFacts({*Note::fetchOne(connection, id)}, std::set<std::string>{"tags"});
      NoteRecord::showTags(facts, display, connection);
      EXPECT_EQ(
          facts.at(0).tags,
          expected[static_cast<std::size_t>(std::find(ids.begin(), ids.end(), id) - ids.begin())])
          << id;
    }
  });
}

// A first page is worked on where it was read; a long batch still visits every note once, and
// a failing note fails the batch either way.
TEST(NoteRecordWork, AShortBatchStaysOnTheCallingThread) {
  for (const std::size_t count :
       {std::size_t{0}, NoteRecord::kNotesWorthHelpers - 1, 4 * NoteRecord::kNotesWorthHelpers}) {
    SCOPED_TRACE(count);
    std::vector<std::atomic<int>> visits(count);
    std::mutex mutex;
    std::set<std::thread::id> threads;
    NoteRecord::forEachNote(count, [&](std::size_t i) {
      ++visits[i];
      const std::lock_guard lock(mutex);
      threads.insert(std::this_thread::get_id());
    });
    for (std::size_t i = 0; i < count; ++i) EXPECT_EQ(visits[i].load(), 1) << i;
    if (count < NoteRecord::kNotesWorthHelpers) {
      EXPECT_TRUE(threads.empty() || threads == std::set{std::this_thread::get_id()});
    }
    if (count == 0) continue;
    EXPECT_THROW(NoteRecord::forEachNote(count,
                                         [&](std::size_t i) {
                                           if (i == count - 1) throw std::runtime_error("bad");
                                         }),
                 std::runtime_error);
  }
}

TEST_F(NoteRecordTest, ALockedNoteShowsNothingOfItsTextButKeepsItsPins) {
  insert("l", "Title\nSecret body #private\n![](x.png)\n- [ ] todo");
  attachmentFile("l", "x.png");
  store_.setPinned({"l"}, true);
  lock("l");
  const NoteRecord record = records({"l"}).at(0);
  EXPECT_TRUE(record.locked);
  EXPECT_EQ(record.length, 0);
  EXPECT_TRUE(record.tags.empty());
  EXPECT_TRUE(record.attachments.empty());
  EXPECT_EQ(record.content, std::nullopt);
  EXPECT_EQ(record.pins, std::vector<NoteRecord::Pin>{NoteRecord::Pin::global()});
  EXPECT_EQ(record.fieldValues("content"), FieldValue::null());
  EXPECT_EQ(record.fieldValues("length"), FieldValue::integer(0));
  const std::string json = record.jsonObject().compactText(false);
  EXPECT_EQ(json.find("Secret"), std::string::npos) << json;
  EXPECT_EQ(json.find("private"), std::string::npos) << json;
  for (const auto& table :
       {RecordWriter::tsv({{record.fieldValues("content"), record.fieldValues("tags")}}),
        RecordWriter::csv({"content", "tags"},
                          {{record.fieldValues("content"), record.fieldValues("tags")}})})
    EXPECT_EQ(table.find("Secret"), std::string::npos) << table;
}

TEST_F(NoteRecordTest, CountsAreReadForNotesInEveryBatch) {
  insert("first", "One\n- [ ] a\n- [x] b");
  insert("last", "Two\n- [ ] a\n- [ ] b\n- [x] c");
  AttachmentStore attachments(paths_, db_);
  const auto fetched = db_.read([&](Connection& connection) {
    std::vector<Note> notes{*Note::fetchOne(connection, "first")};
    // Ids without rows fill the first batch, so that "last" is read by the second statement.
    for (std::size_t i = 1; i < NoteRecord::kCountBatch; ++i) {
      Note filler = notes.front();
      filler.id = "filler-" + std::to_string(i);
      notes.push_back(filler);
    }
    notes.push_back(*Note::fetchOne(connection, "last"));
    return NoteRecord::fetch(notes, connection, attachments, std::set<std::string>{"todos"});
  });
  ASSERT_EQ(fetched.size(), NoteRecord::kCountBatch + 1);
  EXPECT_EQ(std::make_pair(fetched.front().todos, fetched.front().done), std::make_pair(1L, 1L));
  EXPECT_EQ(std::make_pair(fetched.back().todos, fetched.back().done), std::make_pair(2L, 1L));
  EXPECT_EQ(fetched[1].todos, 0);
}

TEST(NoteRecordText, TimestampsLocationsAndWriteGuard) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  const std::pair<Timestamp, std::string> times[] = {
      {Timestamp(seconds(1797394193)), "2026-12-16T04:09:53Z"},
      {Timestamp(milliseconds(1797394193999)), "2026-12-16T04:09:53Z"},
      {Timestamp(seconds(0)), "1970-01-01T00:00:00Z"},
      {Timestamp(milliseconds(-1)), "1969-12-31T23:59:59Z"},
      {Timestamp(seconds(951782400)), "2000-02-29T00:00:00Z"},
      {Timestamp(seconds(-2208988800)), "1900-01-01T00:00:00Z"},
  };
  for (const auto& [time, text] : times) EXPECT_EQ(NoteRecord::timestampText(time), text);

  EXPECT_EQ(NoteRecord::parseLocation(std::nullopt), LocationFilter::notes);
  EXPECT_EQ(NoteRecord::parseLocation("archive"), LocationFilter::archive);
  EXPECT_EQ(test::errorOf<AutomationError>([] { NoteRecord::parseLocation("Trash"); }),
            AutomationError(ErrorCode::usage, "Invalid location: Trash"));
  std::vector<std::string> conditions;
  NoteRecord::locationCondition(LocationFilter::all, conditions);
  NoteRecord::locationCondition(LocationFilter::trash, conditions);
  EXPECT_EQ(conditions, std::vector<std::string>{"n.location = 'trash'"});

  EXPECT_EQ(NoteRecord::tagFilterKey(std::nullopt), std::nullopt);
  EXPECT_EQ(NoteRecord::tagFilterKey(" ## "), std::nullopt);
  EXPECT_EQ(NoteRecord::tagFilterKey("#Work/Projects#"), "work/projects");

  Note note;
  note.id = "n";
  note.isLocked = true;
  note.isReadOnly = true;
  EXPECT_EQ(test::errorOf<AutomationError>([&] { NoteRecord::ensureWritable(note); }),
            AutomationError(ErrorCode::noteLocked, "Note is locked: n"));
  note.isLocked = false;
  EXPECT_EQ(test::errorOf<AutomationError>([&] { NoteRecord::ensureWritable(note); }),
            AutomationError(ErrorCode::readOnly, "Note is read-only: n"));
  note.isReadOnly = false;
  EXPECT_NO_THROW(NoteRecord::ensureWritable(note));
}

TEST_F(NoteRecordTest, ScopeAndSelectorKeepNotesOutsideTheScopeOut) {
  insert("inside", "Inside\n#work/x", at(1));
  insert("outside", "Outside\n#home", at(2));
  insert("odd", "Odd\n#a') OR 1=1 --", at(3));
  insert("trashed", "Trashed\n#work", at(4));
  store_.trash({"trashed"}, at(5));
  const NoteScope scope = NoteScope::read("work", std::nullopt, {});
  const NoteScope hostile = NoteScope::read(std::string("a') OR 1=1 --"), std::nullopt, {});
  const auto resolve = [&](const NoteSelector& selector, const NoteScope& s) {
    return db_.read([&](Connection& c) { return NoteSelector::resolve(selector, s, c).id; });
  };
  const auto refusal = [&](const NoteSelector& selector, const NoteScope& s) {
    return test::errorOf<AutomationError>([&] { resolve(selector, s); });
  };
  EXPECT_EQ(resolve(NoteSelector::title("Inside"), scope), "inside");
  EXPECT_EQ(resolve(NoteSelector::id("inside"), scope), "inside");
  EXPECT_EQ(refusal(NoteSelector::title("Outside"), scope),
            AutomationError(ErrorCode::noteNotFound,
                            "No active note has the title Outside. Trashed and archived notes "
                            "can only be named by ID."));
  EXPECT_EQ(refusal(NoteSelector::id("OUTSIDE"), scope),
            AutomationError(ErrorCode::outOfScope, "Note is outside this server's scope: outside"));
  EXPECT_EQ(resolve(NoteSelector::id("trashed"), scope), "trashed");
  EXPECT_EQ(refusal(NoteSelector::title("Trashed"), scope)->code(), ErrorCode::noteNotFound);
  EXPECT_EQ(refusal(NoteSelector::id("missing"), NoteScope{})->message(),
            "Note not found: missing");

  // The odd tag's text is a bound key: it matches its own note and nothing else.
  const auto sql = hostile.sqlCondition("n");
  const std::string& condition = sql.first;
  const auto& arguments = sql.second;
  EXPECT_EQ(condition.find("OR 1=1"), std::string::npos);
  const auto matching = db_.read([&](Connection& c) {
    std::vector<std::string> ids;
    for (const Note& n :
         Note::fetchAll(c, "SELECT * FROM note n WHERE " + condition + " ORDER BY n.id", arguments))
      ids.push_back(n.id);
    return ids;
  });
  for (const std::string& id : matching) EXPECT_EQ(id, "odd");
}

TEST(NoteScopeReading, OptionsWinAndEmptyListsAreRefused) {
  const Environment environment{{"MORVELIN_MCP_ONLY_TAGS", "home"},
                                {"MORVELIN_MCP_EXCLUDE_TAGS", ""}};
  const auto fromEnvironment = test::errorOf<AutomationError>(
      [&] { NoteScope::read(std::nullopt, std::nullopt, environment); });
  EXPECT_EQ(fromEnvironment, AutomationError(ErrorCode::usage,
                                             "MORVELIN_MCP_EXCLUDE_TAGS names no tag; name at "
                                             "least one tag or leave it out"));
  const NoteScope scope = NoteScope::read("#Work, work ,,#Projects/A", "x", environment);
  EXPECT_EQ(scope.onlyNames, (std::vector<std::string>{"Work", "Projects/A"}));
  EXPECT_EQ(scope.onlyKeys, (std::vector<std::string>{"work", "projects/a"}));
  EXPECT_EQ(scope.excludeKeys, std::vector<std::string>{"x"});
  EXPECT_EQ(
      test::errorOf<AutomationError>([] { NoteScope::read(" ,# ,", std::nullopt, {}); })->message(),
      "--only-tags names no tag; name at least one tag or leave it out");
  EXPECT_EQ(NoteScope{}.sqlCondition("n").first, "1");

  // A text tag below a scope tag needs nothing more.
  EXPECT_EQ(scope.requireScopeTag({"projects/a/b"}, {"misc"}), std::vector<std::string>{"misc"});
  const NoteScope one = NoteScope::read("work", std::nullopt, {});
  EXPECT_EQ(one.requireScopeTag({}, {"misc"}), (std::vector<std::string>{"misc", "work"}));
  EXPECT_EQ(one.requireScopeTag({"Work/x"}, {}), std::vector<std::string>{});
  EXPECT_EQ(
      test::errorOf<AutomationError>([&] { scope.requireScopeTag({}, {}); }),
      AutomationError(ErrorCode::outOfScope, "Include one of the scope tags: #Work, #Projects/A"));

  const NoteScope deep = NoteScope::read("work/projects", std::nullopt, {});
  for (const char* key : {"work", "work/projects", "work/projects/alpha"})
    EXPECT_EQ(test::errorOf<AutomationError>([&] {
                deep.guardScopeTag({{key, key}});
              })->code(),
              ErrorCode::outOfScope)
        << key;
  EXPECT_NO_THROW(deep.guardScopeTag({{"home", "home"}, {"workshop", "workshop"}}));
}

}  // namespace
}  // namespace kivo
