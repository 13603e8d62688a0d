// The library model over a library of its own: what it reads and when, its banners, scopes,
// selection, sidebar and history.

#include "app/library/library_model_fixture.h"
#include "store/search_purge.h"

namespace kivo::test {
namespace {

TEST_F(LibraryModelTest, AFreshModelIsFilledBeforeItsConstructorReturns) {
  open();
  const std::string a = create("# Alpha\n#work");
  const std::string b = create("# Beta");
  LibraryModel& m = model();
  EXPECT_EQ(m.scope(), SidebarScope::notes());
  EXPECT_FALSE(m.workspace());
  EXPECT_EQ(m.sort(), NoteSort::modifiedDescending);
  EXPECT_EQ(listed(), (Strings{b, a}));
  EXPECT_EQ(m.counts().notes, 2);
  ASSERT_EQ(m.tagTree().size(), 1u);
  EXPECT_EQ(m.tagTree()[0].path, "work");
  EXPECT_FALSE(m.banner());

  m.refresh();  // the same snapshot again
  EXPECT_TRUE(notified.empty()) << "nothing changed, nothing told";
}

// Writes of this process reach the model through the database, those of another program through
// the change notification; neither needs a call.
TEST_F(LibraryModelTest, NotesWrittenHereOrByTheCommandLineToolAppearByThemselves) {
  LibraryModel& m = model();
  const std::string here = create("# Written here");
  ASSERT_TRUE(pumpUntil([&] { return m.items().size() == 1; }));
  EXPECT_EQ(m.items()[0].id, here);

  const ProcessResult tool = runProcess(
      KIVONOTES_EXECUTABLE, {"create", "From the tool", "--data-dir", paths_.root.string()},
      toolProcessOptions(temp_.path()));
  ASSERT_EQ(tool.status, 0) << tool.err;
  // Time passes meanwhile: notifications are read at most once an interval, and other programs
  // post on the same channel.
  // The list and the counts may come from two reads.
  ASSERT_TRUE(pumpUntil([&] {
    clock_.advance(AppEnvironment::otherProgramsRefreshInterval);
    return m.items().size() == 2 && m.counts().notes == 2;
  })) << m.items().size()
      << " listed, " << m.counts().notes << " counted";
  const auto row = m.row(0);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->title, "From the tool");
}

// Change notifications that come faster than a window should read the library (a sync landing
// notes posts one for each) are answered by one read at once and one at the end of the interval.
TEST_F(LibraryModelTest, ABurstOfChangeNotificationsIsReadAtOnceAndOnceMoreAfterTheInterval) {
  AppEnvironment::Inputs in = inputs();
  in.main = &waiting_;
  environment_ = std::make_unique<AppEnvironment>(std::move(in));
  LibraryModel& m = model();
  const ChangeNotifier notifier(ChangeNotifier::defaultChannel, temp_.path() / "notify");
  AppDatabase other = openDatabase();  // another process's connection: no observation sees it
  const auto writeElsewhere = [&](const std::string& text) {
    writeAndNotify(other, notifier, text);
  };
  const auto pumpFor = [&](std::chrono::milliseconds span) {
    const auto until = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < until) {
      waiting_.runAfter(0);
      std::this_thread::sleep_for(5ms);
    }
  };
  writeElsewhere("first");
  ASSERT_TRUE(pumpUntil([&] { return m.items().size() == 1; }));
  // The reads the first notice started finish before the next writes, which they would see.
  pumpFor(300ms);
  writeElsewhere("second");
  writeElsewhere("third");
  pumpFor(300ms);
  EXPECT_EQ(m.items().size(), 1u);
  clock_.advance(AppEnvironment::otherProgramsRefreshInterval);
  // The list and the counts come from two reads, the list's first.
  EXPECT_TRUE(pumpUntil([&] { return m.items().size() == 3 && m.counts().notes == 3; }))
      << m.items().size() << " listed, " << m.counts().notes << " counted";
}

// The window's thread only takes what was read: a read of a large library there would hold
// every key typed meanwhile.
TEST_F(LibraryModelTest, AnotherProgramsWriteIsReadOffTheWindowsThread) {
  AppEnvironment::Inputs in = inputs();
  in.main = &waiting_;
  environment_ = std::make_unique<AppEnvironment>(std::move(in));
  LibraryModel& m = model();
  datesReadOnMainThread_ = 0;  // the first snapshot is read before the constructor returns
  const ChangeNotifier notifier(ChangeNotifier::defaultChannel, temp_.path() / "notify");
  AppDatabase other = openDatabase();
  writeAndNotify(other, notifier, "# Elsewhere");
  ASSERT_TRUE(pumpUntil([&] { return m.items().size() == 1 && m.counts().notes == 1; }));
  EXPECT_EQ(datesReadOnMainThread_, 0);
}

TEST_F(LibraryModelTest, TheLaunchBannerTakesTheFirstSourceAboveZero) {
  struct Case {
    const char* name;
    std::function<void(AppEnvironment&)> setUp;
    std::optional<LibraryBanner> banner;
  };
  using Moved = LibraryBanner::JournalsMovedAside;
  const std::vector<Case> cases = {
      {"nothing", [](AppEnvironment&) {}, std::nullopt},
      {"three journals moved aside, two retries",
       [](AppEnvironment& e) {
         AppEnvironmentTestAccess(e).journalsMovedAsideAtLaunch() = {"a.jsonl", "b.jsonl",
                                                                     "c.jsonl"};
         AppEnvironmentTestAccess(e).variantRetryNoteIDs() = {"x", "y"};
       },
       LibraryBanner{Moved{3}}},
      {"a key state alone",
       [](AppEnvironment& e) {
         AppEnvironmentTestAccess(e).journalKeyState() =
             JournalRecoveryCoordinator::KeyState::unlockRequired;
       },
       LibraryBanner{Moved{1}}},
      {"marker moves",
       [](AppEnvironment& e) {
         AppEnvironmentTestAccess(e).markerMoveNames() = {"m1", "m2"};
       },
       LibraryBanner{Moved{2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    model_.reset();
    environment_.reset();
    c.setUp(open());
    EXPECT_EQ(model().banner(), c.banner);
  }
}

TEST_F(LibraryModelTest, ConflictCopiesBeforeTheFirstWindowBecomeOneBannerInPlaceOfTheLaunchOne) {
  AppEnvironment& e = open();
  AppEnvironmentTestAccess(e).journalsMovedAsideAtLaunch() = {"a.jsonl"};
  e.announceConflictCopy("copy-1");
  e.announceConflictCopy("copy-2");
  LibraryModel& m = model();
  EXPECT_EQ(m.banner(), copies({"copy-1", "copy-2"}));
  EXPECT_TRUE(m.queuedBanners().empty());

  // While another banner is shown, later copies gather in one queued banner.
  m.setBanner(LibraryBanner{LibraryBanner::CommandFailed{"trash"}});
  e.announceConflictCopy("copy-3");
  e.announceConflictCopy("copy-4");
  ASSERT_EQ(m.queuedBanners().size(), 1u);
  EXPECT_EQ(m.queuedBanners()[0], copies({"copy-3", "copy-4"}));
  m.dismissBanner();
  EXPECT_EQ(m.banner(), copies({"copy-3", "copy-4"}));

  // Once closed, the model hears of nothing more, and closing again removes nothing twice.
  m.close();
  m.close();
  e.announceConflictCopy("copy-5");
  EXPECT_EQ(m.banner(), copies({"copy-3", "copy-4"}));
}

TEST_F(LibraryModelTest, AFailedReadLeavesTheListTheCountsAndTheTreeAsTheyWere) {
  open();
  create("# Alpha\n#work");
  LibraryModel& m = model();
  const auto items = m.items();
  const auto counts = m.counts();
  const auto tree = m.tagTree();
  AppErrors errors;
  exec(environment_->database(), "ALTER TABLE note_stats RENAME TO note_stats_gone");
  exec(environment_->database(), "UPDATE note SET title = title");  // wakes the observation
  m.refresh();
  EXPECT_TRUE(errors.any("library refresh failed: ")) << ::testing::PrintToString(errors.lines);
  EXPECT_EQ(m.items(), items);
  EXPECT_EQ(m.counts(), counts);
  EXPECT_EQ(m.tagTree(), tree);
  ASSERT_TRUE(pumpUntil([&] { return errors.any("library observation failed: "); }));
  EXPECT_EQ(m.items(), items);

  // Rows whose texts cannot be read carry their keys alone, and nothing is kept of them.
  exec(environment_->database(), "ALTER TABLE note RENAME TO note_gone");
  const auto row = m.row(0);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->id, items[0].id);
  EXPECT_EQ(row->title, "");
  EXPECT_EQ(m.cachedRowCount(), 0u);
  EXPECT_TRUE(errors.any("library rows failed: "));
}

TEST_F(LibraryModelTest, RowTextsAreReadOncePerPageAndDroppedWhenTheirNoteChanges) {
  open();
  Strings ids;
  for (int i = 0; i < 250; ++i) ids.push_back(create("# Note " + std::to_string(i)));
  LibraryModel& m = model();
  EXPECT_EQ(m.cachedRowCount(), 0u) << "the list holds keys, no texts";
  EXPECT_EQ(m.row(3)->title, "Note 246");
  EXPECT_EQ(m.cachedRowCount(), 200u) << "the page around the row";
  EXPECT_EQ(m.row(210)->title, "Note 39");
  EXPECT_EQ(m.cachedRowCount(), 250u);

  // A rename that keeps the date still reaches the row.
  const Note note = *environment_->store().note(ids[246]);
  environment_->store().commitText(note.id, "# Renamed", note.revision, clock_.now(), true);
  ASSERT_TRUE(pumpUntil([&] { return m.row(3)->title == "Renamed"; }));
  EXPECT_EQ(m.items()[3].id, ids[246]);
}

TEST_F(LibraryModelTest, TheSearchNarrowsTheListInTheListsOwnOrder) {
  open();
  const std::string a = create("# A\nalpha");
  const std::string b = create("# B\nalpha alpha alpha");
  const std::string c = create("# C\nbeta");
  LibraryModel& m = model();
  EXPECT_EQ(listed(), (Strings{c, b, a}));
  m.search().setQuery("alpha");
  settleSearch();
  EXPECT_EQ(listed(), (Strings{b, a}));
  EXPECT_EQ(m.focusedNoteID(), b) << "new results repair the selection";

  // A changed note reschedules the search; counts alone would not.
  const std::string d = create("# D\nalpha");
  ASSERT_TRUE(pumpUntil([&] { return m.counts().notes == 4; }));
  settleSearch();
  EXPECT_EQ(listed(), (Strings{d, b, a}));

  m.search().setQuery("nothing-matches");
  settleSearch();
  EXPECT_TRUE(listed().empty());
  EXPECT_FALSE(m.focusedNoteID()) << "an empty list clears focus and selection";
  m.search().setQuery("");
  EXPECT_EQ(listed(), (Strings{d, c, b, a}));
}

// What isListed answers follows every change of the list, also for observers told of it.
TEST_F(LibraryModelTest, WhatIsListedFollowsEveryChangeOfTheList) {
  open();
  const std::string a = create("# A\nalpha");
  const std::string b = create("# B\nbeta");
  LibraryModel& m = model();
  std::vector<std::string> ids{a, b};
  // Whether isListed agreed with the list each time an observer was told the list changed.
  std::vector<bool> agreedWhenTold;
  std::string watched;
  ObservationToken items = m.observe([&](Property p) {
    if (p != Property::items || watched.empty()) return;
    const Strings shown = listed();
    agreedWhenTold.push_back(m.isListed(watched) ==
                             (std::find(shown.begin(), shown.end(), watched) != shown.end()));
  });
  const auto expectListedAsShown = [&](const char* step) {
    SCOPED_TRACE(step);
    const Strings shown = listed();
    for (const std::string& id : ids)
      EXPECT_EQ(m.isListed(id), std::find(shown.begin(), shown.end(), id) != shown.end()) << id;
  };
  expectListedAsShown("fresh");
  m.search().setQuery("alpha");
  settleSearch();
  expectListedAsShown("narrowed by a search");
  m.search().setQuery("");
  expectListedAsShown("search cleared");
  m.selectNotes({a});
  m.trashSelected("trash");
  expectListedAsShown("trashed");
  watched = create("# C");
  ids.push_back(watched);
  ASSERT_TRUE(pumpUntil([&] { return m.counts().notes == 2; }));
  expectListedAsShown("a new note arrived");
  m.setScope(SidebarScope::trash());
  expectListedAsShown("the trash");
  EXPECT_TRUE(m.isListed(a));
  ASSERT_FALSE(agreedWhenTold.empty());
  EXPECT_EQ(std::count(agreedWhenTold.begin(), agreedWhenTold.end(), false), 0);
}

// A change of scope asks where a note or two are listed, which the list answers as it stands;
// only many questions about one list are worth an index of every listed note.
TEST_F(LibraryModelTest, AChangeOfScopeFindsTheFocusWithoutIndexingTheList) {
  open();
  Strings notes;  // as listed: newest first
  for (int i = 0; i < 40; ++i) notes.insert(notes.begin(), create("# Note " + std::to_string(i)));
  const std::string archived = create("# Archived");
  environment_->store().archive({archived}, clock_.now());
  LibraryModel& m = model();
  m.selectNotes({notes[20]});
  m.setScope(SidebarScope::archive());
  ASSERT_TRUE(m.unlistedFocusedItem());
  EXPECT_EQ(m.unlistedFocusedItem()->id, notes[20]);
  m.ensureSelection();
  EXPECT_EQ(m.focusedNoteID(), archived);
  EXPECT_FALSE(m.unlistedFocusedItem());
  m.setScope(SidebarScope::notes());
  m.ensureSelection();
  EXPECT_EQ(m.focusedNoteID(), notes[0]);
  EXPECT_EQ(m.selectedNoteIDs(), std::set<std::string>{notes[0]});
  EXPECT_EQ(m.listedIdsIndexed(), 0u);

  // Asked about every note, the answers stay right once the list is indexed.
  for (std::size_t i = 0; i < notes.size(); ++i) EXPECT_EQ(m.listedIndex(notes[i]), i) << i;
  EXPECT_EQ(m.listedIndex(archived), std::nullopt);
  EXPECT_EQ(m.listedIndex("no such note"), std::nullopt);
  EXPECT_EQ(m.listedIdsIndexed(), 1u);
}

// Opening a scope repairs the selection in the same step, so the note focused in the scope left
// is not read for a row of its own that nothing would show; with a search the repair waits for
// the results, and until then the focus shows as its own row.
TEST_F(LibraryModelTest, OpeningAScopeRepairsTheSelectionWithoutReadingTheFocusLeftBehind) {
  open();
  const std::string kept = create("# Kept");
  const std::string left = create("# Left");
  const std::string archived = create("# Archived");
  environment_->store().archive({archived}, clock_.now());
  LibraryModel& m = model();
  struct Case {
    const char* name;
    SidebarScope from;
    std::string focus;
    std::string query;
    SidebarScope to;
    std::optional<std::string> focused;
    std::optional<std::string> unlistedRow;
    int unlistedNotices;
  };
  const std::vector<Case> cases = {
      {"to a scope with notes: its first", SidebarScope::notes(), left, "", SidebarScope::archive(),
       archived, std::nullopt, 0},
      {"to an empty scope: none", SidebarScope::archive(), archived, "", SidebarScope::trash(),
       std::nullopt, std::nullopt, 0},
      {"to the scope that lists the focus: it stays, its own row goes", SidebarScope::archive(),
       kept, "", SidebarScope::notes(), kept, std::nullopt, 1},
      {"with a search: the focus stays until the results", SidebarScope::notes(), left, "left",
       SidebarScope::archive(), left, left, 1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    m.search().setQuery(k.query);
    settleSearch();
    m.setScope(k.from);
    m.selectNotes({k.focus});
    notified.clear();
    m.openScope(k.to);
    EXPECT_EQ(m.scope(), k.to);
    EXPECT_EQ(m.focusedNoteID(), k.focused);
    const auto& row = m.unlistedFocusedItem();
    EXPECT_EQ(row ? std::optional<std::string>(row->id) : std::nullopt, k.unlistedRow);
    EXPECT_EQ(notified[Property::unlistedFocusedItem], k.unlistedNotices);
  }
}

// The list a change of scope leaves can hold every note's key: it is released on the worker, and
// only once the window has shown the new one, so that freeing it does not hold up that paint.
TEST_F(LibraryModelTest, TheListLeftIsLetGoOnTheWorkerOnceTheNewOneIsShown) {
  open();
  for (int i = 0; i < 3; ++i) create("# Note " + std::to_string(i));
  std::vector<std::function<void()>> afterFrame;
  LibraryModel::Inputs in;
  in.main = &waiting_;
  in.worker = &worker_;
  in.calendar = SearchCalendar{"UTC"};
  in.now = [this] { return clock_.now(); };
  in.afterFrame = [&](std::function<void()> work) { afterFrame.push_back(std::move(work)); };
  LibraryModel m(*environment_, std::move(in));
  afterFrame.clear();
  worker_.tasks.clear();
  std::weak_ptr<const std::vector<NoteListKey>> left = m.sharedItems();
  ASSERT_EQ(left.lock()->size(), 3u);
  // Kept among the lists shown lately until newer ones push it out.
  const SidebarScope later[] = {SidebarScope::archive(), SidebarScope::trash(),
                                SidebarScope::untagged()};
  for (const SidebarScope& scope : later) {
    m.openScope(scope);
    for (auto& work : std::exchange(afterFrame, {})) work();
    for (auto& task : std::exchange(worker_.tasks, {})) task();
    ASSERT_FALSE(left.expired());
  }
  m.openScope(SidebarScope::todo());
  EXPECT_TRUE(m.items().empty());
  EXPECT_FALSE(left.expired()) << "kept while the window paints";
  ASSERT_FALSE(afterFrame.empty());
  EXPECT_TRUE(worker_.tasks.empty());
  for (auto& work : std::exchange(afterFrame, {})) work();
  EXPECT_FALSE(left.expired()) << "released by the worker, not here";
  ASSERT_FALSE(worker_.tasks.empty());
  for (auto& task : std::exchange(worker_.tasks, {})) task();
  EXPECT_TRUE(left.expired());
}

// Going back to a scope shown lately shows it without reading it again, unless what it lists
// changed meanwhile; a change elsewhere in the library does not count.
TEST_F(LibraryModelTest, AScopeShownLatelyIsShownAgainWithoutAReadUnlessItsNotesChanged) {
  // Written straight into the database: the store's notification, which this environment hears
  // as well, would count as another program's change, after which nothing read is current.
  AppEnvironment::Inputs in = inputs();
  in.main = &waiting_;
  environment_ = std::make_unique<AppEnvironment>(std::move(in));
  const auto write = [&](const std::string& sql) {
    environment_->database().write([&](Connection& c) { c.execute(sql); });
  };
  const auto add = [&](const std::string& id, const char* location) {
    clock_.advance(1s);
    environment_->database().write([&](Connection& c) {
      NoteRows::insertNote(c, id, "# " + id, clock_.now(), std::nullopt);
      c.execute("UPDATE note SET location = ? WHERE id = ?", std::string(location), id);
    });
  };
  add("kept", "notes");
  add("archived", "archive");
  LibraryModel& m = model();
  m.openScope(SidebarScope::archive());
  EXPECT_EQ(listed(), Strings{"archived"});
  m.openScope(SidebarScope::notes());
  write("INSERT INTO sync_dirty (entityType, localId) VALUES ('note', 'elsewhere')");
  waiting_.runAfter(0);

  const int reads = datesReadOnMainThread_;
  m.openScope(SidebarScope::archive());
  EXPECT_EQ(listed(), Strings{"archived"});
  EXPECT_EQ(datesReadOnMainThread_, reads);

  m.openScope(SidebarScope::notes());
  write("UPDATE note SET location = 'archive' WHERE id = 'kept'");
  waiting_.runAfter(0);
  m.openScope(SidebarScope::archive());
  EXPECT_EQ(listed(), (Strings{"archived", "kept"}));
  EXPECT_GT(datesReadOnMainThread_, reads);
}

// After a write the list's new keys arrive before the counts beside them, also once a change of
// scope has started the list's observation after the sidebar's.
TEST_F(LibraryModelTest, AfterAWriteTheNewListArrivesBeforeTheCounts) {
  open();
  create("# A");
  LibraryModel& m = model();
  m.setScope(SidebarScope::untagged());
  std::vector<Property> arrived;
  ObservationToken arrivals = m.observe([&](Property p) {
    if (p == Property::items || p == Property::counts) arrived.push_back(p);
  });
  create("# B");
  ASSERT_TRUE(pumpUntil([&] { return arrived.size() >= 2; }));
  EXPECT_EQ(arrived, (std::vector<Property>{Property::items, Property::counts}));
}

// A failed search keeps the rows it showed and says so, so that they are not taken for results.
TEST_F(LibraryModelTest, AFailedSearchKeepsTheRowsAndRaisesABanner) {
  open();
  const std::string a = create("# A\nalpha");
  create("# B\nbeta");
  LibraryModel& m = model();
  m.search().setQuery("alpha");
  settleSearch();
  ASSERT_EQ(listed(), Strings{a});
  AppErrors errors;
  exec(environment_->database(), "ALTER TABLE note_stats RENAME TO note_stats_gone");
  m.search().setQuery("beta");
  settleSearch();
  EXPECT_EQ(listed(), Strings{a});
  EXPECT_FALSE(m.search().isAwaitingNewResults());
  EXPECT_EQ(m.banner(), LibraryBanner{LibraryBanner::CommandFailed{"search"}});
  EXPECT_TRUE(errors.any("search failed: "));
}

TEST_F(LibraryModelTest, SelectingNotesDerivesTheFocus) {
  open();
  const std::string a = create("# A");
  const std::string b = create("# B");
  const std::string c = create("# C");
  const std::string gone = create("# Trashed");
  environment_->store().trash({gone}, clock_.now());
  LibraryModel& m = model();
  ASSERT_EQ(listed(), (Strings{c, b, a}));
  struct Case {
    const char* name;
    std::optional<std::string> focus;
    std::set<std::string> select;
    std::optional<std::string> focused;
  };
  const std::vector<Case> cases = {
      {"focus c, select a and b: the first listed of them", c, {a, b}, b},
      {"focus a, select a and b: stays", a, {a, b}, a},
      {"none of them listed", b, {"x", "y"}, std::nullopt},
      {"nothing selected", b, {}, std::nullopt},
      {"one id, listed or not, is focused", std::nullopt, {"x"}, "x"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    m.setFocusedNoteID(k.focus);
    m.selectNotes(k.select);
    EXPECT_EQ(m.selectedNoteIDs(), k.select);
    EXPECT_EQ(m.focusedNoteID(), k.focused);
  }

  // ensureSelection keeps what is listed around a listed focus; else the first row.
  m.setFocusedNoteID(b);
  m.setSelectedNoteIDs({a, b, "z"});
  m.ensureSelection();
  EXPECT_EQ(m.selectedNoteIDs(), (std::set<std::string>{a, b}));
  m.setFocusedNoteID("z");
  m.ensureSelection();
  EXPECT_EQ(m.focusedNoteID(), c);
  EXPECT_EQ(m.selectedNoteIDs(), std::set<std::string>{c});

  // A focused note outside the list shows as its own row, the trashed one as none.
  m.setScope(SidebarScope::archive());
  m.selectNotes({a});
  ASSERT_TRUE(m.unlistedFocusedItem());
  EXPECT_EQ(m.unlistedFocusedItem()->title, "A");
  m.selectNotes({gone});
  EXPECT_FALSE(m.unlistedFocusedItem());
  m.setScope(SidebarScope::notes());
  m.selectNotes({a});
  EXPECT_FALSE(m.unlistedFocusedItem()) << "listed again";
  EXPECT_EQ(environment_->openNoteIds(), std::set<std::string>{a});
  m.close();
  EXPECT_TRUE(environment_->openNoteIds().empty());
}

TEST_F(LibraryModelTest, TrashingTheSelectionRefreshesAndRepairsTheSelection) {
  open();
  const std::string a = create("# A");
  const std::string b = create("# B");
  const std::string c = create("# C");
  LibraryModel& m = model();
  m.selectNotes({b, c});
  m.trashSelected("trash");
  EXPECT_EQ(listed(), Strings{a}) << "refreshed at once";
  EXPECT_EQ(m.focusedNoteID(), a);
  EXPECT_EQ(m.selectedNoteIDs(), std::set<std::string>{a});
  EXPECT_EQ(m.counts().trash, 2);
  EXPECT_FALSE(m.banner());
}

TEST_F(LibraryModelTest, AnEqualScopeOrWorkspaceNeitherNotifiesNorReloads) {
  open();
  create("# A\n#work/x");
  create("# B");
  LibraryModel& m = model();
  m.setScope(SidebarScope::notes());
  m.setWorkspace(std::nullopt);
  EXPECT_TRUE(notified.empty());

  m.changeLocation(SidebarScope::tag("work/x"), Workspace("Work"));
  EXPECT_EQ(notified[Property::scope], 1);
  EXPECT_EQ(notified[Property::workspace], 1);
  EXPECT_EQ(m.items().size(), 1u) << "the new scope's rows when the change returns";
  notified.clear();
  m.setWorkspace(Workspace("work"));
  EXPECT_TRUE(notified.empty()) << "same key, other spelling";
  EXPECT_EQ(m.workspace()->path(), "work") << "the new spelling is kept";

  EXPECT_TRUE(m.workspaceTagExists());

  m.dismissWorkspace();
  EXPECT_FALSE(m.workspace());
  EXPECT_EQ(m.scope(), SidebarScope::tag("work/x"));
  m.setWorkspace(Workspace("no such tag"));
  EXPECT_FALSE(m.workspaceTagExists());
  EXPECT_TRUE(m.items().empty());
}

// The sidebar depends on the workspace alone: it stays current across changes of scope, and a
// change of workspace gives that workspace's counts and tags.
TEST_F(LibraryModelTest, TheSidebarFollowsWritesAcrossScopesAndReadsEachWorkspace) {
  open();
  create("# A\n#work/x");
  create("# B\n#home");
  LibraryModel& m = model();
  for (const SidebarScope& scope :
       {SidebarScope::tag("work/x"), SidebarScope::untagged(), SidebarScope::inbox()}) {
    m.setScope(scope);
    const std::int64_t before = m.counts().notes;
    create("# More\n#work");
    ASSERT_TRUE(pumpUntil([&] { return m.counts().notes == before + 1; }))
        << static_cast<int>(scope.kind);
  }
  m.setWorkspace(Workspace("home"));
  EXPECT_EQ(m.counts().notes, 1);
  ASSERT_EQ(m.tagTree().size(), 1u);
  EXPECT_EQ(m.tagTree()[0].path, "home");
  m.setScope(SidebarScope::notes());
  create("# At home\n#home");
  ASSERT_TRUE(pumpUntil([&] { return m.counts().notes == 2; }));
  m.setWorkspace(std::nullopt);
  EXPECT_EQ(m.counts().notes, 6);
  EXPECT_EQ(m.tagTree().size(), 2u);
}

TEST_F(LibraryModelTest, RevealingAndOpeningNotesSwitchesScopeAndWorkspaceOnlyWhenNeeded) {
  open();
  const std::string work = create("# Work\n#work");
  const std::string home = create("# Home\n#home");
  const std::string archived = create("# Old");
  const std::string trashed = create("# Bin");
  environment_->store().archive({archived}, clock_.now());
  environment_->store().trash({trashed}, clock_.now());
  LibraryModel& m = model();

  m.changeLocation(SidebarScope::notes(), Workspace("work"));
  m.revealNote(home);  // outside the workspace
  EXPECT_FALSE(m.workspace());
  EXPECT_EQ(m.focusedNoteID(), home);
  m.revealNote(archived);
  EXPECT_EQ(m.scope(), SidebarScope::archive());
  EXPECT_EQ(m.selectedNoteIDs(), std::set<std::string>{archived});
  m.revealNote("missing");
  EXPECT_EQ(m.focusedNoteID(), archived) << "a missing note changes nothing";

  m.openNoteFromInfo(trashed);
  EXPECT_EQ(m.focusedNoteID(), archived) << "the trash is not opened from the panel";
  m.setScope(SidebarScope::notes());
  m.openNoteFromInfo(archived);
  EXPECT_EQ(m.scope(), SidebarScope::archive());
  EXPECT_EQ(m.focusedNoteID(), archived);

  // A new note: a search of tags alone is kept, any other is ended; the caret waits for it.
  m.setScope(SidebarScope::tag("work"));
  m.search().setQuery("#work");
  settleSearch();
  const std::string tagged = create("# New\n#work");
  m.revealNewNote(tagged, 4);
  EXPECT_EQ(m.search().query(), "#work");
  EXPECT_EQ(m.newNoteCaret(), (LibraryModel::Caret{tagged, 4}));
  EXPECT_EQ(m.focusedNoteID(), tagged);
  m.search().setQuery("#work words");
  settleSearch();
  const std::string plain = create("# Plain");
  m.revealNewNote(plain, std::nullopt);
  EXPECT_EQ(m.search().query(), "");
  EXPECT_EQ(m.scope(), SidebarScope::notes()) << "the tag scope does not hold it";
  EXPECT_FALSE(m.newNoteCaret());
  EXPECT_EQ(m.selectedNoteIDs(), std::set<std::string>{plain});
  EXPECT_TRUE(m.isListed(work));
}

TEST_F(LibraryModelTest, NewResultsSelectTheFirstRowWhenTheWindowAskedForIt) {
  open();
  const std::string a = create("# A\nalpha");
  const std::string b = create("# B\nalpha");
  const std::string c = create("# C\nbeta");
  LibraryModel& m = model();
  m.selectNotes({c});
  m.search().setQuery("alpha");
  m.setSelectFirstWhenResultsArrive(true);
  settleSearch();
  EXPECT_EQ(m.selectedNoteIDs(), std::set<std::string>{b});
  EXPECT_EQ(m.focusedNoteID(), b);
  m.selectNotes({a});
  m.search().setQuery("gamma");
  m.setSelectFirstWhenResultsArrive(true);
  settleSearch();
  EXPECT_FALSE(m.focusedNoteID()) << "an empty list falls back to clearing";
  EXPECT_TRUE(m.selectedNoteIDs().empty());
}

TEST_F(LibraryModelTest, TheHistoryKeepsAHundredNotesAndBackSkipsDeletedOnes) {
  open();
  LibraryModel& m = model();
  for (int i = 0; i < 101; ++i) m.setFocusedNoteID("n" + std::to_string(i));
  ASSERT_EQ(m.history().entries.size(), 100u);
  EXPECT_EQ(m.history().entries.front(), "n1");
  const NoteHistory before = m.history();
  m.setFocusedNoteID(std::nullopt);
  m.setFocusedNoteID("n100");
  EXPECT_EQ(m.history(), before) << "the current entry again";

  const std::string a = create("# A");
  const std::string gone = create("# Gone");
  const std::string c = create("# C");
  m.refresh();
  m.setFocusedNoteID(a);
  m.setFocusedNoteID(gone);
  m.setFocusedNoteID(c);
  environment_->deleteNotesPermanently({gone});
  m.goBack();
  EXPECT_EQ(m.focusedNoteID(), a);
  EXPECT_EQ(m.selectedNoteIDs(), std::set<std::string>{a});
  m.goForward();
  EXPECT_EQ(m.focusedNoteID(), c);
}

TEST_F(LibraryModelTest, ANewNoteInTheScopeStartsWithItsTagsAndCaret) {
  open();
  struct Case {
    const char* name;
    SidebarScope scope;
    std::optional<std::string> workspace;
    TagPosition position;
    std::string query;
    std::string text;
    std::int64_t caret;
  };
  const std::vector<Case> cases = {
      {"tag at the top", SidebarScope::tag("work"), {}, TagPosition::top, "", "#work\n\n", 7},
      {"tag at the bottom", SidebarScope::tag("work"), {}, TagPosition::bottom, "", "\n\n#work", 0},
      {"inbox", SidebarScope::inbox(), {}, TagPosition::top, "", "", 0},
      {"workspace", SidebarScope::notes(), "work", TagPosition::top, "", "#work\n\n", 7},
      {"subtag of the workspace", SidebarScope::tag("Work/sub"), "work", TagPosition::top, "",
       "#Work/sub\n\n", 11},
      {"scope and workspace", SidebarScope::tag("workshop"), "work", TagPosition::top, "",
       "#workshop #work\n\n", 17},
      {"closed form",
       SidebarScope::tag("two words"),
       {},
       TagPosition::top,
       "",
       "#two words#\n\n",
       13},
      {"search tag of the same key",
       SidebarScope::tag("a"),
       {},
       TagPosition::top,
       "#A",
       "#a\n\n",
       4},
      {"search tags", SidebarScope::notes(), {}, TagPosition::bottom, "#x plans", "\n\n#x", 0},
  };
  LibraryModel& m = model();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Settings(environment_->database()).setTagPosition(c.position);
    m.search().setQuery(c.query);
    m.changeLocation(
        c.scope, c.workspace ? std::optional<Workspace>(Workspace(*c.workspace)) : std::nullopt);
    const auto [id, caret] = m.createNoteInScope();
    EXPECT_EQ(caret, c.caret);
    EXPECT_EQ(environment_->store().note(id)->text, c.text);
  }

  m.search().setQuery("");
  m.changeLocation(SidebarScope::tag(" / "), std::nullopt);
  const std::int64_t before = noteCount();
  const auto error = errorOf<StoreError>([&] { m.createNoteInScope(); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind(), StoreError::Kind::invalidTag);
  EXPECT_EQ(noteCount(), before);
}

TEST_F(LibraryModelTest, ARenamedTagMovesTheScopeAndTheWorkspaceWithIt) {
  open();
  create("# X\n#work/x #work");
  LibraryModel& m = model();
  m.changeLocation(SidebarScope::tag("work/x"), Workspace("work"));
  notified.clear();
  environment_->announceTagRename("home", "house");
  EXPECT_TRUE(notified.empty()) << "an unrelated rename changes nothing";

  TagRewrites::renameTag(environment_->store(), "work", "job", clock_.now(), false);
  environment_->announceTagRename("work", "job");
  EXPECT_EQ(m.scope(), SidebarScope::tag("job/x"));
  ASSERT_TRUE(m.workspace());
  EXPECT_EQ(m.workspace()->path(), "job");
  EXPECT_EQ(m.items().size(), 1u) << "refreshed under the new names";
}

// Renaming or deleting a tag, and undoing that or a type, leaves its notes' old search entries
// to the purge, which the model starts on the worker at once rather than at the next launch.
TEST_F(LibraryModelTest, ATagRewritesOldSearchEntriesArePurgedOnTheWorker) {
  open();
  create("# A\n#renamed #kept");
  create("# B\n#deleted #kept");
  const std::string typed = create("# C\n#undone #kept");
  LibraryModel& m = model();
  const AppDatabase db = environment_->database();
  const auto undo = std::make_shared<UndoManager>();
  // Done with its purge run, then undone.
  const auto undone = [&](const std::function<void()>& rewrite) {
    rewrite();
    runUntilIdle();
    ASSERT_TRUE(undo->canUndo());
    undo->undo();
  };
  const struct {
    const char* name;
    std::function<void()> rewrite;
  } cases[] = {
      {"rename", [&] { EXPECT_TRUE(m.renameTag("renamed", "moved", nullptr)); }},
      {"delete", [&] { m.deleteTag("deleted", nullptr); }},
      {"undo of a rename", [&] { undone([&] { m.renameTag("undone", "redone", undo); }); }},
      {"undo of a delete", [&] { undone([&] { m.deleteTag("undone", undo); }); }},
      {"undo of a type",
       [&] {
         undone([&] {
           m.selectNotes({typed});
           m.setNoteType(NoteType::idea, undo);
         });
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runUntilIdle();
    ASSERT_FALSE(SearchPurge::isOwed(db));
    c.rewrite();
    EXPECT_TRUE(SearchPurge::isOwed(db));
    EXPECT_FALSE(worker_.tasks.empty());
    runUntilIdle();
    EXPECT_FALSE(SearchPurge::isOwed(db));
  }
  EXPECT_EQ(*scalar<std::int64_t>(db, "SELECT COUNT(*) FROM note WHERE text LIKE '%#kept'"), 3);
  EXPECT_EQ(*scalar<std::int64_t>(db, "SELECT COUNT(*) FROM note WHERE text LIKE '%#undone %'"), 1);
}

TEST_F(LibraryModelTest, LinkingAMentionReportsWhyItCouldNot) {
  open();
  const std::string target = create("# Target");
  const std::string source = create("# Source\nSee Target here");
  LibraryModel& m = model();
  const Backlinks links = NoteLinks(environment_->store()).backlinks(target);
  ASSERT_EQ(links.unlinked.size(), 1u);
  const Mention mention = links.unlinked[0].mentions.at(0);

  // A note whose text cannot be saved keeps its mention.
  const int window = 0;
  environment_->openSession(source);
  environment_->setOpenNotes({source}, &window);
  type(*environment_->existingSession(source), " more");
  faults_->sessionFlushFault = [](const std::string&) {
    return std::make_exception_ptr(std::runtime_error("disk full"));
  };
  AppErrors errors;
  EXPECT_FALSE(m.linkMention(mention, target));
  EXPECT_EQ(m.banner(),
            LibraryBanner{LibraryBanner::MentionNotLinked{MentionLinkError::Kind::stale}});
  EXPECT_TRUE(errors.any("linking a mention in note " + source + " failed: "));

  faults_->sessionFlushFault = nullptr;
  environment_->flushAllSessions();
  environment_->setOpenNotes({}, &window);
  m.dismissBanner();
  const Backlinks fresh = NoteLinks(environment_->store()).backlinks(target);
  ASSERT_TRUE(m.linkMention(fresh.unlinked.at(0).mentions.at(0), target));
  EXPECT_EQ(environment_->store().note(source)->text, "# Source\nSee [[Target]] here more");
  ASSERT_TRUE(m.banner() && m.banner()->is<LibraryBanner::LinksUpdated>());
  EXPECT_EQ(m.banner()->as<LibraryBanner::LinksUpdated>().noteCount, 1);
  EXPECT_EQ(m.linkRewrites().size(), 1u);
}

TEST(LibraryRowCacheTest, KeepsTheMostRecentRowsAtTheirRevision) {
  LibraryRowCache cache(2);
  auto texts = [](const std::string& id) {
    NoteListItem item;
    item.id = id;
    item.title = "T" + id;
    return item;
  };
  auto key = [](const std::string& id, std::int64_t revision) {
    NoteListKey key;
    key.id = id;
    key.revision = revision;
    return key;
  };
  cache.put(texts("a"), 1);
  cache.put(texts("b"), 1);
  EXPECT_TRUE(cache.row(key("a", 1)));  // a is now the most recent
  cache.put(texts("c"), 1);
  EXPECT_FALSE(cache.row(key("b", 1))) << "the least recent went";
  EXPECT_EQ(cache.row(key("a", 1))->title, "Ta");
  EXPECT_FALSE(cache.row(key("a", 2))) << "another revision is never handed out";
  EXPECT_EQ(cache.size(), 1u);
  cache.dropChanged({key("c", 5)});
  EXPECT_EQ(cache.size(), 0u);
}

}  // namespace
}  // namespace kivo::test
