// The library model's reads taken in after a refresh, its undo of note actions, and the
// commands' state of a selection.

#include "app/library/library_model_fixture.h"

namespace kivo::test {
namespace {

// Every note's text, place, pins and deletion, byte for byte, in id order.
constexpr const char* kNoteRowsSQL =
    "SELECT group_concat(row, char(10)) FROM (SELECT id || '|' || location || '|' || "
    "ifnull(trashedAt, '-') || '|' || ifnull(archivedAt, '-') || '|' || isPinnedGlobal || '|' || "
    "ifnull(deletedAt, '-') || '|' || ifnull(text, '-') || '|' || ifnull((SELECT "
    "group_concat(tagId) FROM note_pin WHERE noteId = note.id), '-') AS row FROM note ORDER BY id)";

// A refresh shows what was written since the observation began a read: that read, taken in
// after the refresh, does not bring the list back for a moment as it was before.
TEST_F(LibraryModelTest, AReadOlderThanARefreshDoesNotShowTheListAsItWas) {
  open();
  create("# First");
  LibraryModel& m = model();
  // The first note must be taken in before the posted reads are counted, so that the count taken
  // next changes because of the second write.
  ASSERT_TRUE(pumpUntil([&] { return listed().size() == 1; }));
  const int posted = waiting_.posted();
  create("# Second");
  // The observation's read of the second write waits on the executor.
  waitUntilReadsArePosted();
  ASSERT_GT(waiting_.posted(), posted);
  // The database already holds two notes here while the model lists one, which is the gap the
  // refresh has to jump over.
  ASSERT_EQ(listed().size(), 1u) << "nothing was taken in yet";
  const std::string third = create("# Third");
  // The third note is written before the refresh, so the refreshed list holds three notes while
  // the waiting read stands for a list of two.
  m.refresh();
  ASSERT_EQ(listed().size(), 3u);
  std::vector<std::size_t> shown;
  // Observing starts after the refresh, so the refresh's own change from one to three is not
  // recorded. Only what the waiting reads do to the list can land in `shown`.
  ObservationToken items = m.observe([&](Property p) {
    if (p == Property::items) shown.push_back(listed().size());
  });
  // The older read, then what the observation reads after the third write.
  waitUntilReadsArePosted();
  waiting_.runAfter(0);
  // Sizes are kept instead of a flag so that a failure shows what appeared: the older list coming
  // back would push a 2 before the next read brought the 3.
  EXPECT_EQ(shown, std::vector<std::size_t>{}) << "the list changed after the refresh";
  EXPECT_EQ(listed().size(), 3u);
  // The size would be 3 in any order, so this also holds the newest note to the top of the list.
  EXPECT_EQ(listed().front(), third);
}

// The same for the sidebar: the read the observation began before a refresh does not bring the
// tag tree and the counts back for a moment as they were (an undo's refresh, undone).
TEST_F(LibraryModelTest, AReadOlderThanARefreshDoesNotShowTheSidebarAsItWas) {
  open();
  create("# First\n#one");
  LibraryModel& m = model();
  // Tree and counts are awaited together, because one being up to date does not show that the
  // other is.
  ASSERT_TRUE(pumpUntil([&] { return m.tagTree().size() == 1 && m.counts().notes == 1; }));
  const int posted = waiting_.posted();
  create("# Second\n#two");
  // The observations' reads of the second write wait on the executor.
  waitUntilReadsArePosted();
  ASSERT_GT(waiting_.posted(), posted);
  ASSERT_EQ(m.tagTree().size(), 1u) << "nothing was taken in yet";
  create("# Third\n#three");
  m.refresh();
  ASSERT_EQ(m.tagTree().size(), 3u);
  ASSERT_EQ(m.counts().notes, 3);
  std::vector<std::size_t> shown;
  ObservationToken sidebar = m.observe([&](Property p) {
    // A change of either property records an entry, so a count that slips back is caught even when
    // the tag tree stays at three.
    if (p == Property::tagTree || p == Property::counts) shown.push_back(m.tagTree().size());
  });
  waitUntilReadsArePosted();
  waiting_.runAfter(0);
  EXPECT_EQ(shown, std::vector<std::size_t>{}) << "the sidebar changed after the refresh";
  EXPECT_EQ(m.tagTree().size(), 3u);
  EXPECT_EQ(m.counts().notes, 3);
}

// Adds an undo manager for the test to drive, and reads that go straight to the database. What a
// test compares is therefore what was stored, not what the model shows.
class LibraryModelUndoTest : public LibraryModelTest {
 protected:
  std::string rows() {
    // Over an empty table group_concat gives NULL rather than an empty text, so a missing value is
    // turned into an empty string.
    return scalar<std::string>(environment_->database(), kNoteRowsSQL).value_or("");
  }
  std::string location(const std::string& id) {
    // The optional is dereferenced unchecked, so the id must name a note that still has a row.
    return *scalar<std::string>(environment_->database(), "SELECT location FROM note WHERE id = ?",
                                id);
  }
  std::shared_ptr<UndoManager> undo_ = std::make_shared<UndoManager>();
};

// Undo gives back exactly the rows before the action and redo exactly the rows after it, twice
// over, under the action's name.
TEST_F(LibraryModelUndoTest, EachNoteActionUndoesAndRedoesToTheSameRows) {
  open();
  const std::string a = create("# A #work");
  const std::string b = create("# B #work");
  const std::string c = create("# C");
  LibraryModel& m = model();
  // Most of the actions below take no undo manager as an argument, so the model has to hold one.
  // Set Type is handed the same manager directly, and both ways end on one stack.
  m.undoManager = undo_;
  // b starts in the archive and c pinned, so that undo has more than the defaults to restore.
  environment_->store().archive({b}, clock_.now());
  environment_->store().setPinned({c}, true);
  // The two writes above went to the store and not through the model, so they leave nothing to
  // undo; the refresh makes the model list their result.
  m.refresh();

  struct Case {
    // The name is both the trace label and the undo and redo action name the manager must report.
    const char* name;
    SidebarScope scope;
    Strings select;
    std::function<void(LibraryModel&)> act;
  };
  // Each case is undone at its end, so all of them start from the same rows: a in the notes, b in
  // the archive, c pinned. Toggling {a, c} is therefore "Pin", since a is unpinned, while toggling
  // {c} alone is "Unpin".
  const Case cases[] = {
      {"Archive",
       SidebarScope::notes(),
       {a, c},
       [](LibraryModel& x) { x.archiveSelected("archive"); }},
      {"Move to Trash",
       SidebarScope::archive(),
       {b},
       [](LibraryModel& x) { x.trashSelected("trash"); }},
      {"Restore", SidebarScope::archive(), {b}, [](LibraryModel& x) { x.restoreNotes("restore"); }},
      {"Pin", SidebarScope::notes(), {a, c}, [](LibraryModel& x) { x.togglePin("pin"); }},
      {"Unpin", SidebarScope::notes(), {c}, [](LibraryModel& x) { x.togglePin("pin"); }},
      {"Pin", SidebarScope::tag("work"), {a}, [](LibraryModel& x) { x.togglePin("pin"); }},
      {"Remove Tag",
       SidebarScope::tag("work"),
       {a},
       [](LibraryModel& x) { x.removeTag("remove tag", "work"); }},
      {"Set Type",
       SidebarScope::notes(),
       {a, c},
       [this](LibraryModel& x) { x.setNoteType(NoteType::idea, undo_); }},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    m.setScope(test.scope);
    m.refresh();
    // The selection comes after the scope and its refresh, so that it is made on the list the
    // action is meant for: b, for example, is looked for in the archive.
    m.selectNotes(std::set<std::string>(test.select.begin(), test.select.end()));
    const std::string before = rows();
    test.act(m);
    const std::string after = rows();
    // An action that changed nothing would pass every comparison below, so the rows must differ
    // first.
    ASSERT_NE(after, before);
    ASSERT_TRUE(undo_->canUndo());
    EXPECT_EQ(undo_->undoActionName(), test.name);
    // The second round shows that a redo leaves a working undo behind it, and that undo a working
    // redo.
    for (int round = 0; round < 2; ++round) {
      undo_->undo();
      EXPECT_EQ(rows(), before);
      EXPECT_EQ(undo_->redoActionName(), test.name);
      undo_->redo();
      EXPECT_EQ(rows(), after);
      EXPECT_EQ(undo_->undoActionName(), test.name);
    }
    // Each round ends redone, so one more undo returns the rows to `before` for the next case.
    // Clearing the manager then drops the redo left over, so the next case can only find its own
    // action.
    undo_->undo();
    undo_->removeAllActions();
  }
  EXPECT_EQ(m.banner(), std::nullopt);
}

TEST_F(LibraryModelUndoTest, UndoingAMovePutsEachNoteBackWhereItWas) {
  open();
  const std::string kept = create("# Kept");
  const std::string archived = create("# Archived");
  LibraryModel& m = model();
  environment_->store().archive({archived}, clock_.now());
  m.refresh();
  const std::string before = rows();

  // The two notes start in different places, so an undo that sent both to one fixed place would
  // fail for one of them.
  ASSERT_TRUE(m.archiveOrTrash({kept, archived}, /*toTrash=*/true, undo_));
  EXPECT_EQ(location(archived), "trash");
  EXPECT_EQ(undo_->undoActionName(), "Move to Trash");
  undo_->undo();
  EXPECT_EQ(location(archived), "archive") << "not always back among the notes";
  EXPECT_EQ(location(kept), "notes");
  EXPECT_EQ(rows(), before) << "the archive date too";
  undo_->redo();
  EXPECT_EQ(location(kept), "trash");
  EXPECT_TRUE(undo_->canUndo()) << "the redo registered the undo again";

  // An empty list counts as success. Had it registered an action it would have been an archive,
  // since toTrash is false, and the name on top of the stack would have changed.
  EXPECT_TRUE(m.archiveOrTrash({}, false, undo_));
  EXPECT_EQ(undo_->undoActionName(), "Move to Trash") << "an empty list registers nothing";
}

TEST_F(LibraryModelUndoTest, AFailedUndoReportsItAndLeavesNothingToRedo) {
  open();
  const std::string note = create("# Gone soon");
  LibraryModel& m = model();
  ASSERT_TRUE(m.archiveOrTrash({note}, true, undo_));
  // The note is deleted through the store after the move was registered, so the undo is still on
  // the stack but has no note left to bring back.
  environment_->store().deletePermanently({note});
  AppErrors errors;
  undo_->undo();
  EXPECT_TRUE(errors.any("undo Move to Trash failed: "));
  EXPECT_EQ(m.banner(), LibraryBanner{LibraryBanner::CommandFailed{"undo"}});
  EXPECT_FALSE(undo_->canRedo()) << "a redo would move notes that never came back";

  AppErrors moveErrors;
  // No note has this id, so the move fails and returns false, and the banner names the archive
  // command because toTrash is false.
  EXPECT_FALSE(m.archiveOrTrash({"missing-note"}, false, undo_));
  EXPECT_TRUE(moveErrors.any("Archive of 1 notes failed: "));
  EXPECT_EQ(m.banner(), LibraryBanner{LibraryBanner::CommandFailed{"archive"}});
  // Two things are needed for an empty stack: the failed undo was used up, and the failed archive
  // registered nothing.
  EXPECT_FALSE(undo_->canUndo());
}

TEST_F(LibraryModelUndoTest, DuplicatingThreeNotesIsOneUndo) {
  open();
  const std::string a = create("# A");
  const std::string b = create("# B");
  const std::string c = create("# C");
  LibraryModel& m = model();
  m.undoManager = undo_;
  const auto live = [&] {
    // Only rows without a deletion date count, so a copy that is merely marked as deleted by the
    // undo is not counted as live.
    return *scalar<std::int64_t>(environment_->database(),
                                 "SELECT COUNT(*) FROM note WHERE deletedAt IS NULL");
  };
  const std::int64_t start = live();
  m.selectNotes({a, b, c});
  // The order is taken before duplicating, because the copies join the list and could come first
  // in it.
  const Strings order = listed();
  m.duplicateSelected();
  EXPECT_EQ(live(), start + 3);
  EXPECT_EQ(m.selectedNoteIDs().size(), 3u);
  ASSERT_TRUE(m.focusedNoteID());
  // A copy has an id of its own, so it is matched by text. The three notes have different texts,
  // which makes the match tell which note was copied.
  EXPECT_EQ(environment_->store().note(*m.focusedNoteID())->text,
            environment_->store().note(order.front())->text)
      << "the copy of the first listed note";
  EXPECT_EQ(undo_->undoActionName(), "Duplicate");
  // A single undo must bring the count from start + 3 back to start; one undo per copy would leave
  // two of them.
  undo_->undo();
  EXPECT_EQ(live(), start);
  EXPECT_EQ(listed().size(), 3u);
  undo_->redo();
  EXPECT_EQ(live(), start + 3);
  EXPECT_EQ(m.selectedNoteIDs().size(), 3u);
}

TEST_F(LibraryModelUndoTest, TypesAreRefusedAtTheEndOfACodeBlock) {
  open();
  // The fence is opened and never closed, so the end of the text lies inside the code block.
  const std::string fenced = create("# Open fence\n\n```\ncode");
  const std::string plain = create("# Plain");
  LibraryModel& m = model();
  m.selectNotes({fenced, plain});
  // One refused note does not stop the others: the fenced text stays as it was and raises the
  // banner, while the plain note is typed and its change can be undone.
  m.setNoteType(NoteType::log, undo_);
  EXPECT_EQ(m.banner(), LibraryBanner{LibraryBanner::TagOperationFailed{
                            "The type was not set: the end of the note is inside a code block"}});
  EXPECT_EQ(environment_->store().note(fenced)->text, "# Open fence\n\n```\ncode");
  EXPECT_NE(environment_->store().note(plain)->text, "# Plain");
  EXPECT_EQ(undo_->undoActionName(), "Set Type");
}

}  // namespace
}  // namespace kivo::test

namespace kivo::test {
namespace {

// Sets only the fields these cases vary; the rest of the key keeps its defaults.
NoteListKey key(std::string id, bool pinned, bool locked, bool readOnly,
                std::optional<NoteType> type) {
  NoteListKey k;
  k.id = std::move(id);
  k.isPinned = pinned;
  k.isLocked = locked;
  k.isReadOnly = readOnly;
  k.noteType = type;
  return k;
}

TEST(NoteCommandStateTest, TheSelectionsNotesDecideCountsPinsAndTypes) {
  const std::vector<NoteListKey> items = {
      key("pinned-idea", true, false, false, NoteType::idea),
      key("pinned-plain", true, false, false, std::nullopt),
      key("plain", false, false, false, std::nullopt),
      key("locked-a", false, true, false, NoteType::log),
      key("locked-b", false, true, false, NoteType::idea),
      key("read-only-log", false, false, true, NoteType::log),
  };
  // This note is in no list and is pinned on purpose: its type is taken over when nothing is
  // selected, but its pin must not make allPinned true, nor may it count as selected.
  NoteListItem focusedReference;
  focusedReference.id = "unlisted";
  focusedReference.isPinned = true;
  focusedReference.noteType = NoteType::reference;

  struct Case {
    const char* name;
    std::set<std::string> selection;
    std::optional<NoteListItem> focused;
    bool allPinned;
    std::int64_t selected, locked;
    // An empty type has two meanings, told apart by `mixed`: two untyped notes share having none
    // and are not mixed, while an idea beside an untyped note is.
    std::optional<NoteType> type;
    bool mixed, typeable, onlyReadOnly;
  };
  // With nothing selected allPinned is false, although no unpinned note is there to deny it. The
  // locked pair is a log and an idea, yet expects neither mixed nor typeable, so locked notes take
  // no part in the types.
  const Case cases[] = {
      {"nothing", {}, std::nullopt, false, 0, 0, std::nullopt, false, false, false},
      {"all pinned",
       {"pinned-idea", "pinned-plain"},
       std::nullopt,
       true,
       2,
       0,
       std::nullopt,
       true,
       true,
       false},
      {"one unpinned",
       {"pinned-idea", "plain"},
       std::nullopt,
       false,
       2,
       0,
       std::nullopt,
       true,
       true,
       false},
      {"two untyped",
       {"pinned-plain", "plain"},
       std::nullopt,
       false,
       2,
       0,
       std::nullopt,
       false,
       true,
       false},
      {"both locked",
       {"locked-a", "locked-b"},
       std::nullopt,
       false,
       2,
       2,
       std::nullopt,
       false,
       false,
       false},
      {"read-only log",
       {"read-only-log"},
       std::nullopt,
       false,
       1,
       0,
       NoteType::log,
       false,
       false,
       true},
      {"not listed counts as none",
       {"gone"},
       std::nullopt,
       false,
       0,
       0,
       std::nullopt,
       false,
       false,
       false},
      {"unlisted focused reference",
       {},
       focusedReference,
       false,
       0,
       0,
       NoteType::reference,
       false,
       true,
       false},
  };
  SidebarCounts counts;
  // The two counts differ, so a state that swapped them would fail.
  counts.trash = 4;
  counts.inbox = 7;
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    // The braces are the privacy state, whose true value is expected back as hasPassword.
    const NoteCommandState state(SidebarScope::tag("work"), items, test.selection, counts,
                                 {true, false}, test.focused);
    // This follows the selected notes found in the list and not the size of the selection:
    // {"gone"} holds one id but expects a count of 0 and no selection.
    EXPECT_EQ(state.hasSelection, test.selected > 0);
    EXPECT_EQ(state.allPinned, test.allPinned);
    EXPECT_EQ(state.selectedCount, test.selected);
    EXPECT_EQ(state.lockedCount, test.locked);
    EXPECT_EQ(state.currentType, test.type);
    EXPECT_EQ(state.hasMixedTypes, test.mixed);
    EXPECT_EQ(state.hasTypeable, test.typeable);
    EXPECT_EQ(state.onlyReadOnlyTypeable, test.onlyReadOnly);
    EXPECT_EQ(state.trashCount, 4);
    EXPECT_EQ(state.inboxCount, 7);
    EXPECT_EQ(state.scope, SidebarScope::tag("work"));
    EXPECT_TRUE(state.privacy.hasPassword);
  }
  const NoteCommandState& empty = NoteCommandState::empty();
  EXPECT_EQ(empty.scope, SidebarScope::notes());
  EXPECT_FALSE(empty.hasSelection || empty.hasTypeable || empty.privacy.hasPassword);
  EXPECT_EQ(empty.trashCount, 0);
}

}  // namespace
}  // namespace kivo::test

namespace kivo::test {
namespace {

// One note open and editable in the window's editor takes its type there, as an edit with the
// editor's own undo; two notes go through the store as "Set Type".
TEST_F(LibraryModelUndoTest, TheOneNoteInTheEditorIsTypedThroughTheEditor) {
  open();
  // The line ends are CRLF, so the stored text and the text the edit is measured in have different
  // lengths.
  const std::string shown = create("# Shown\r\n\r\nbody");
  const std::string other = create("# Other");
  const std::string fenced = create("# Fence\n\n```\ncode");
  LibraryModel& m = model();
  std::shared_ptr<NoteSession> session = environment_->openSession(shown);
  std::vector<CommandArguments> sent;
  // The session is captured by reference, so assigning another one to it later changes which note
  // the editor is said to hold.
  m.typeEditor.editableSession = [&] { return session; };
  // The arguments are only collected and no edit is carried out, so a write seen in the database
  // could not have come from the editor.
  m.typeEditor.replaceRange = [&](CommandArguments arguments) { sent.push_back(arguments); };

  m.selectNotes({shown});
  const std::string before = rows();
  m.setNoteType(NoteType::idea, undo_);
  ASSERT_EQ(sent.size(), 1u);
  // Offsets count in the text with plain line feeds. "body" starts at 9 here but at 11 in the CRLF
  // text, so an edit measured in the stored text would land two places off.
  const std::string normalized = "# Shown\n\nbody";
  const std::string typed = NoteTypeText::rewriteText(NoteType::idea, normalized);
  const auto edit = NoteTypeText::minimalEdit(normalized, typed);
  ASSERT_TRUE(edit);
  // The edit carries the text it expects to replace as well as its range, and asks for the
  // selection to be kept.
  EXPECT_EQ(sent[0], (CommandArguments{{"from", CommandArgument::ofInt(edit->start)},
                                       {"to", CommandArgument::ofInt(edit->end)},
                                       {"expect", CommandArgument::ofString(edit->replaced)},
                                       {"text", CommandArgument::ofString(edit->replacement)},
                                       {"keepSelection", CommandArgument::ofBool(true)}}));
  EXPECT_EQ(rows(), before) << "the store is not written";
  // Nothing is registered with the window's manager, because undoing this edit belongs to the
  // editor.
  EXPECT_FALSE(undo_->canUndo());

  session = environment_->openSession(fenced);
  m.selectNotes({fenced});
  m.setNoteType(NoteType::log, undo_);
  // The count stays at 1: the refusal comes before anything is sent, so the editor path has the
  // same code block rule as the store path.
  EXPECT_EQ(sent.size(), 1u);
  EXPECT_EQ(m.banner(), LibraryBanner{LibraryBanner::TagOperationFailed{
                            "The type was not set: the end of the note is inside a code block"}});

  // Two notes are selected and the session still holds the fenced one, so the type is written
  // through the store and registered with the manager that was passed in.
  m.selectNotes({shown, other});
  m.setNoteType(NoteType::idea, undo_);
  EXPECT_EQ(sent.size(), 1u);
  EXPECT_EQ(undo_->undoActionName(), "Set Type");
}

}  // namespace
}  // namespace kivo::test
