/*
 * Tests the quick open panel in three parts: its model, the stored times of template use and the
 * placement of its frame. The model is driven as the panel would drive it: an index goes in
 * through the constructor or install, text through setQuery and key presses through handle. The
 * outcome is read back from the results, the selection, the empty text and the callbacks. The
 * recents tests write to a temporary directory, and the frame test calls a pure function with
 * rectangles. No window is shown.
 */
#include "quickopen/quick_open_model.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "foundation/search_fold.h"
#include "foundation/user_defaults.h"
#include "quickopen/quick_open_controller.h"
#include "quickopen/template_recents.h"
#include "test_support/temp_dir.h"

namespace kivo::test {
namespace {

using Key = QuickOpenModel::Key;
using namespace std::chrono_literals;

// Takes seconds since the clock's epoch. The cast cuts off whatever is finer than the clock's
// tick, which does not matter for the whole seconds used here.
Timestamp at(double seconds) {
  return Timestamp(
      std::chrono::duration_cast<Timestamp::duration>(std::chrono::duration<double>(seconds)));
}

// An index in memory: notes (newest first), tags and templates, each by title.
QuickOpen makeIndex(const std::vector<std::string>& notes, const std::vector<std::string>& tags,
                    const std::vector<std::pair<std::string, std::string>>& templates) {
  QuickOpen index;
  // The note fields are parallel columns: row i of each describes the same note. A column that
  // missed one push would shift against the others, so a field added to the index needs its push
  // here too.
  for (std::size_t i = 0; i < notes.size(); ++i) {
    index.noteIds.push_back("note-" + std::to_string(i));
    index.noteTitles.push_back(notes[i]);
    // Each later note is one lower, so three notes get 2461000, 2460999 and 2460998. This has to
    // agree with inNotesByRecency below, which lists rows 0, 1, 2 as newest to oldest.
    index.noteModified.push_back(2461000.0 - static_cast<double>(i));
    index.noteArchived.push_back(false);
    index.noteBaseScores.push_back(0);
    // The corpus holds the folded text that is searched, while noteTitles keeps the title as
    // written for display.
    index.noteCorpus.append(searchFold(notes[i]));
    index.inNotesByRecency.push_back(i);
  }
  for (const std::string& path : tags) {
    QuickOpenResult result;
    result.target = QuickOpenTarget::scopeOf(SidebarScope::tag(path));
    result.kind = QuickOpenResult::Kind::tag;
    result.title = path;
    // As with notes, the title shown stays as written and only the text to match is folded.
    index.tags.add(result, {searchFold(path)});
  }
  for (const auto& [id, title] : templates) {
    QuickOpenResult result;
    // The id is kept apart from the title because the map of recent uses is keyed by id, as with
    // "t3" for "Diary" in the picker test below.
    result.target = QuickOpenTarget::template_(id);
    result.kind = QuickOpenResult::Kind::template_;
    result.title = title;
    index.templates.add(result, {searchFold(title)});
  }
  return index;
}

std::vector<std::string> titles(const std::vector<QuickOpenResult>& results) {
  std::vector<std::string> out;
  for (const auto& result : results) out.push_back(result.title);
  return out;
}

// keyFor turns a key press into an action of the panel, or into nullopt for a press the panel does
// not claim. Modifiers have to match exactly: Control with Return opens in a new window, but
// adding Shift to that gives nullopt.
TEST(QuickOpenModelTest, KeysOfThePanel) {
  struct Case {
    int key;
    Qt::KeyboardModifiers modifiers;
    bool autoRepeat;
    std::optional<Key> expected;
  };
  // Qt sets KeypadModifier for keys on the numeric pad, so it must not count as a real modifier.
  // Auto-repeat matters by key: a held Return gives nothing, so it cannot open a result again and
  // again, while a held Down goes on moving.
  const Case cases[] = {
      {Qt::Key_Return, Qt::NoModifier, false, Key::open},
      {Qt::Key_Enter, Qt::KeypadModifier, false, Key::open},
      {Qt::Key_Return, Qt::ControlModifier, false, Key::openInNewWindow},
      {Qt::Key_Enter, Qt::ControlModifier | Qt::KeypadModifier, false, Key::openInNewWindow},
      {Qt::Key_Return, Qt::ShiftModifier, false, std::nullopt},
      {Qt::Key_Return, Qt::AltModifier, false, std::nullopt},
      {Qt::Key_Return, Qt::MetaModifier, false, std::nullopt},
      {Qt::Key_Return, Qt::ControlModifier | Qt::ShiftModifier, false, std::nullopt},
      {Qt::Key_Return, Qt::NoModifier, true, std::nullopt},
      {Qt::Key_Escape, Qt::NoModifier, false, Key::cancel},
      {Qt::Key_Escape, Qt::ControlModifier, false, std::nullopt},
      {Qt::Key_Down, Qt::KeypadModifier, true, Key::down},
      {Qt::Key_Up, Qt::NoModifier, false, Key::up},
      {Qt::Key_Up, Qt::ShiftModifier, false, std::nullopt},
      {Qt::Key_Left, Qt::NoModifier, false, std::nullopt},
      {Qt::Key_A, Qt::NoModifier, false, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(QuickOpenModel::keyFor(c.key, c.modifiers, c.autoRepeat), c.expected)
        << "key " << c.key << " modifiers " << c.modifiers.toInt() << " repeat " << c.autoRepeat;
  }
}

// The announcement is the count followed by the description of the first result only. An empty
// list has no first result and gets a sentence of its own.
TEST(QuickOpenModelTest, AnnouncementsDescribeTheCountAndTheFirstResult) {
  QuickOpenResult untitledNote;
  untitledNote.kind = QuickOpenResult::Kind::note;
  untitledNote.detail = "Work";
  QuickOpenResult other;
  other.kind = QuickOpenResult::Kind::note;
  other.title = "Other";
  // The first note has no title, so it is read as "Untitled". The detail of a note is added after
  // "in".
  EXPECT_EQ(QuickOpenModel::resultsAnnouncement({untitledNote, other, other, other, other}),
            "5 results, Untitled, note in Work");
  QuickOpenResult tag;
  tag.kind = QuickOpenResult::Kind::tag;
  tag.title = "projects";
  // A count of one takes the singular.
  EXPECT_EQ(QuickOpenModel::resultsAnnouncement({tag}), "1 result, projects, tag");
  EXPECT_EQ(QuickOpenModel::resultsAnnouncement({}), "No results");

  struct Case {
    QuickOpenResult::Kind kind;
    std::string title;
    std::optional<std::string> detail;
    std::string expected;
  };
  // The detail of a search takes the place of its kind word: "full-text search" is read instead of
  // "search", not after it. An empty title is replaced for a note but not for a tag, which gives
  // ", tag".
  const Case cases[] = {
      {QuickOpenResult::Kind::note, "Plan", std::nullopt, "Plan, note"},
      {QuickOpenResult::Kind::tag, "", std::nullopt, ", tag"},
      {QuickOpenResult::Kind::section, "Inbox", std::nullopt, "Inbox, sidebar section"},
      {QuickOpenResult::Kind::search, "Search for “x”", "full-text search",
       "Search for “x”, full-text search"},
      {QuickOpenResult::Kind::search, "Search", std::nullopt, "Search, search"},
      {QuickOpenResult::Kind::template_, "Daily", std::nullopt, "Daily, template"},
  };
  for (const Case& c : cases) {
    QuickOpenResult result;
    result.kind = c.kind;
    result.title = c.title;
    result.detail = c.detail;
    EXPECT_EQ(QuickOpenModel::accessibilityDescription(result), c.expected);
  }
}

TEST(QuickOpenModelTest, TypingBeforeTheIndexArrivesIsRankedWhenItArrivesUnannounced) {
  // A model built without an index is loading until install is called.
  QuickOpenModel model;
  int chosen = 0;
  int announced = 0;
  model.onChoose = [&](const QuickOpenResult&, bool) { ++chosen; };
  model.onResultsChange = [&](const std::vector<QuickOpenResult>&) { ++announced; };
  EXPECT_TRUE(model.isLoading());
  EXPECT_EQ(model.emptyText(), "Loading\u2026");
  // The text is kept although nothing can be ranked yet, and install below ranks with it.
  model.setQuery("#proj");
  EXPECT_TRUE(model.results().empty());
  EXPECT_FALSE(model.handle(Key::down));  // the arrow goes on to the field
  EXPECT_TRUE(model.handle(Key::open));   // swallowed, nothing opens
  EXPECT_EQ(chosen, 0);

  // The "#" narrows the query to tags, so the tag "projects" comes first although the note
  // "Project notes" begins with the same letters.
  model.install(makeIndex({"Project notes"}, {"home", "projects"}, {}));
  EXPECT_FALSE(model.isLoading());
  ASSERT_FALSE(model.results().empty());
  EXPECT_EQ(model.results().front().title, "projects");
  EXPECT_EQ(model.results().front().kind, QuickOpenResult::Kind::tag);
  EXPECT_EQ(model.selectedIndex(), 0);
  // install selects the first row but does not call onResultsChange. Only a change of the query is
  // reported that way.
  EXPECT_EQ(announced, 0);
  // The empty text follows the state of the model and not the number of rows, so it can be asked
  // for while results are listed.
  EXPECT_EQ(model.emptyText(), "No Results");
}

TEST(QuickOpenModelTest, SelectionClampsAndGoesBackToTheFirstRowAtEveryChange) {
  QuickOpenModel model(makeIndex({"alpha one", "alpha two", "alpha three"}, {}, {}));
  int queryNotices = 0;
  // Observers hear of every property by name. Only the query is counted, to show further down that
  // setting the same text again sends no notice.
  const auto token = model.observe([&](QuickOpenModel::Property property) {
    if (property == QuickOpenModel::Property::query) ++queryNotices;
  });
  std::vector<std::string> moved;
  std::vector<std::vector<QuickOpenResult>> reported;
  model.onSelectionChange = [&](const QuickOpenResult& result) { moved.push_back(result.title); };
  model.onResultsChange = [&](const std::vector<QuickOpenResult>& r) { reported.push_back(r); };

  model.setQuery("alpha");
  ASSERT_EQ(model.results().size(), 3u);
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_TRUE(model.handle(Key::up));  // consumed, but already on the first row
  EXPECT_TRUE(moved.empty());
  // Three presses from row 0 go to 1, then 2, then stay at 2. All three are consumed, but only the
  // two that moved the selection reach onSelectionChange.
  EXPECT_TRUE(model.handle(Key::down));
  EXPECT_TRUE(model.handle(Key::down));
  EXPECT_TRUE(model.handle(Key::down));  // the last row stays
  EXPECT_EQ(model.selectedIndex(), 2);
  EXPECT_EQ(moved.size(), 2u);
  EXPECT_EQ(moved.back(), model.results()[2].title);

  std::optional<std::pair<std::string, bool>> choice;
  model.onChoose = [&](const QuickOpenResult& r, bool newWindow) { choice = {r.title, newWindow}; };
  // Choosing hands over the selected row with the new window flag set. It leaves the selection
  // alone, which is why row 2 is still expected below.
  EXPECT_TRUE(model.handle(Key::openInNewWindow));
  ASSERT_TRUE(choice);
  EXPECT_EQ(choice->first, model.results()[2].title);
  EXPECT_TRUE(choice->second);

  model.setQuery("alpha");  // the same text: nothing is recomputed or reported
  EXPECT_EQ(model.selectedIndex(), 2);
  EXPECT_EQ(reported.size(), 1u);
  EXPECT_EQ(queryNotices, 1);
  // Queries are compared as typed, without trimming. One trailing space makes a new query, so the
  // results are reported again and the selection goes from row 2 back to 0.
  model.setQuery("alpha ");
  EXPECT_EQ(model.selectedIndex(), 0);
  EXPECT_EQ(reported.size(), 2u);

  model.setQuery("zzzz");
  EXPECT_TRUE(model.results().empty());
  EXPECT_FALSE(model.selectedResult());
  // With no rows there is nothing to move through, so the arrow is not consumed. Cancel does not
  // depend on results and still is.
  EXPECT_FALSE(model.handle(Key::up));
  int cancelled = 0;
  model.onCancel = [&] { ++cancelled; };
  EXPECT_TRUE(model.handle(Key::cancel));
  EXPECT_EQ(cancelled, 1);
}

TEST(QuickOpenModelTest, TemplatePickerOrdersByLastUseAndSaysWhenThereAreNone) {
  // The note and the tag are named like the first template, so they would turn up in the lists
  // below if the picker let them through.
  const QuickOpen index =
      makeIndex({"Daily note"}, {"daily"},
                {{"t1", "Daily"}, {"t2", "Meeting"}, {"t3", "Diary"}, {"t4", "Weekly"}});
  // t3 was used at 200 and t2 at 100, so "Diary" comes before "Meeting". t1 and t4 have no entry
  // and follow in index order.
  const std::map<std::string, Timestamp> recents = {{"t3", at(200)}, {"t2", at(100)}};
  // The map of recent uses is what makes the model a template picker. The nullopt stands for an
  // index that has not arrived yet.
  QuickOpenModel picker(std::nullopt, recents);
  EXPECT_TRUE(picker.isTemplatePicker());
  EXPECT_TRUE(picker.results().empty());
  EXPECT_EQ(picker.emptyText(), "Loading\u2026");
  picker.install(index);
  // Most recently used first, the never used ones in the index's order.
  EXPECT_EQ(titles(picker.results()),
            (std::vector<std::string>{"Diary", "Meeting", "Daily", "Weekly"}));
  // A filter of blanks counts as no filter, so the order by last use stays.
  picker.setQuery("   ");
  EXPECT_EQ(titles(picker.results()),
            (std::vector<std::string>{"Diary", "Meeting", "Daily", "Weekly"}));
  // A filter ranks by score first; only templates are listed, "#" is part of the filter.
  picker.setQuery("d");
  for (const auto& result : picker.results())
    EXPECT_EQ(result.kind, QuickOpenResult::Kind::template_);
  // In the general panel "#daily" would look among the tags, and this index has such a tag. Here
  // the "#" is matched literally, and no template title contains one.
  picker.setQuery("#daily");
  EXPECT_TRUE(picker.results().empty());
  EXPECT_EQ(picker.emptyText(), "No Results");

  // An empty map still makes a picker, one in which no template was ever used.
  QuickOpenModel none(makeIndex({"A note"}, {}, {}), std::map<std::string, Timestamp>{});
  none.setQuery(" \n");
  // Without templates and without a real filter the text tells how to make one. The plain "No
  // Results" is for a filter that matched nothing.
  EXPECT_EQ(none.emptyText(), "No templates yet. Tag a note #template to make one.");
}

TEST(TemplateRecentsTest, KeepsTheHundredLatestUsesAndReadsNothingFromAMalformedValue) {
  TempDir temp;
  UserDefaults defaults(temp.path(), "test");
  TemplateRecents recents(defaults);
  EXPECT_TRUE(recents.load().empty());

  // Uses t0 to t100 are recorded at 1000 to 1100, one more than the limit. The last call has to
  // drop one entry, and t0 has the earliest time.
  for (int i = 0; i < 101; ++i) recents.record("t" + std::to_string(i), at(1000 + i));
  std::map<std::string, Timestamp> loaded = recents.load();
  EXPECT_EQ(loaded.size(), 100u);
  EXPECT_FALSE(loaded.contains("t0"));  // the earliest went
  EXPECT_EQ(loaded.at("t100"), at(1100));
  // The stored form is one JSON object that maps each template id to its time in seconds as a
  // number. Changing it would make the values already saved unreadable.
  EXPECT_EQ(defaults.object("Templates.lastUsed")->size(), 100u);
  EXPECT_DOUBLE_EQ(defaults.object("Templates.lastUsed")->at("t100").get<double>(), 1100.0);

  // A use older than all of them is itself the one dropped.
  recents.record("old", at(1));
  EXPECT_FALSE(recents.load().contains("old"));
  // A template used again keeps one entry with its new time.
  recents.record("t50", at(5000));
  loaded = recents.load();
  // t50 was already among the hundred, so the new time replaces 1050 and nothing has to be
  // dropped.
  EXPECT_EQ(loaded.size(), 100u);
  EXPECT_EQ(loaded.at("t50"), at(5000));
  // Surviving a reload from disk.
  UserDefaults reread(temp.path(), "test");
  // A second UserDefaults on the same directory and name starts from what the first one wrote.
  EXPECT_EQ(TemplateRecents(reread).load().size(), 100u);

  // One bad entry spoils the whole value: in the first case "a" holds a proper number, yet it is
  // not read either. The other two values are not objects at all.
  for (const nlohmann::json& bad : {nlohmann::json{{"a", 1.0}, {"b", "yesterday"}},
                                    nlohmann::json("text"), nlohmann::json::array({1.0})}) {
    defaults.set("Templates.lastUsed", bad);
    EXPECT_TRUE(recents.load().empty()) << bad.dump();
    // Recording over a malformed value starts afresh, so only the new entry is left.
    recents.record("fresh", at(7));
    EXPECT_EQ(recents.load(), (std::map<std::string, Timestamp>{{"fresh", at(7)}})) << bad.dump();
  }
}

// The panel is 560 by 380. It is centred across the anchor, with its top one sixth of the anchor's
// height below the anchor's top, and is then moved to fit the available area.
TEST(QuickOpenControllerTest, PanelFrameSitsBelowTheWindowTopInsideTheScreen) {
  struct Case {
    std::optional<QRect> anchor;
    QRect available;
    QRect expected;
  };
  const QRect screen(0, 0, 1440, 900);
  // First case: x is 100 + (1000 - 560) / 2 = 320 and y is 100 + 600 / 6 = 200. In the second, x
  // would be 1320 and is held at 1440 - 560 = 880. On the small screen the right limit is 400 -
  // 560 = -160, which lies left of the left edge. The right and bottom limits win there, so the
  // order of the clamps matters.
  const Case cases[] = {
      {QRect(100, 100, 1000, 600), screen, QRect(320, 200, 560, 380)},
      // Half off the right edge: flush with it.
      {QRect(1100, 100, 1000, 600), screen, QRect(880, 200, 560, 380)},
      // Off the left and below the bottom.
      {QRect(-900, 800, 1000, 600), screen, QRect(0, 520, 560, 380)},
      // No window: centred on the screen by the same rule.
      {std::nullopt, screen, QRect(440, 150, 560, 380)},
      // A screen smaller than the panel: flush right and bottom.
      {QRect(0, 0, 400, 300), QRect(0, 0, 400, 300), QRect(-160, -80, 560, 380)},
      // A screen that does not start at the origin (a panel or a second screen).
      {QRect(1500, 40, 800, 600), QRect(1440, 28, 1920, 1052), QRect(1620, 140, 560, 380)},
  };
  for (const Case& c : cases) {
    // The anchor's x identifies a failing case, with -1 for the case without a window.
    EXPECT_EQ(QuickOpenController::panelFrame(c.anchor, c.available), c.expected)
        << (c.anchor ? c.anchor->x() : -1);
  }
}

}  // namespace
}  // namespace kivo::test
