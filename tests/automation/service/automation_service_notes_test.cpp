// Creation, templates, tags, pins and locations through the automation service.

#include "automation_service_fixture.h"
#include "db/store_error.h"
#include "store/settings.h"

namespace kivo {
namespace {

using test::AutomationServiceTest;

const NoteSelector kNote = NoteSelector::id("n");

TEST_F(AutomationServiceTest, StoreRefusalsAreWordedForCallers) {
  struct Case {
    StoreError error;
    AutomationError expected;
  };
  const std::vector<Case> cases{
      {StoreError::revisionConflict(3), {ErrorCode::busy, "The note kept changing; try again"}},
      {StoreError::noteNotTagged("n", "my tag"),
       {ErrorCode::tagNotFound, "Note is not tagged #my tag#"}},
      {StoreError::noteNotTagged("n", "work"),
       {ErrorCode::tagNotFound, "Note is not tagged #work"}},
      {StoreError::tagIntoOwnSubtree("a", "a/b"),
       {ErrorCode::usage, "A tag cannot be renamed into its own subtree: a -> a/b"}},
      {StoreError::reservedTagName("task"), {ErrorCode::usage, "#task is a reserved tag name"}},
      {StoreError::externalRefTombstoned("bear", "X1"),
       {ErrorCode::internal,
        "The library could not be written: externalRefTombstoned(source: \"bear\", externalId: "
        "\"X1\")"}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(AutomationError::fromWriteError(std::make_exception_ptr(c.error)), c.expected)
        << c.expected.message();
}

TEST_F(AutomationServiceTest, NewNotesLandInsideTheScope) {
  const NoteRecord plain = service(scopeOf({"work"})).createNote("Plan", "", {}, false, {});
  EXPECT_EQ(text(plain.id), "# Plan\n#work");
  EXPECT_EQ(plain.tags, std::vector<std::string>{"work"});

  // A tag below the scope tag is enough; nothing is added.
  const NoteRecord thought = service(scopeOf({"work"})).captureThought("  idea #work/x  ");
  EXPECT_EQ(text(thought.id), "  idea #work/x  ");
  EXPECT_EQ(*scalar<std::string>("SELECT captureSource FROM note WHERE id = ?", thought.id), "mcp");

  const auto twoTags = service(scopeOf({"a", "b"}));
  const AutomationError includeOne(ErrorCode::outOfScope, "Include one of the scope tags: #a, #b");
  for (const auto& attempt : std::vector<std::function<void()>>{
           [&] { twoTags.captureThought("idea"); },
           [&] { twoTags.createNote("Plan", "body #c", {"d"}, false, {}); }}) {
    const auto error = failure(attempt);
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, includeOne);
  }
  EXPECT_EQ(*scalar<std::int64_t>("SELECT COUNT(*) FROM note"), 2);
}

TEST_F(AutomationServiceTest, CreationPlacesRequestedTagsAndReturnsAnExistingTitle) {
  Settings(db_).setTagPosition(TagPosition::bottom);
  const NoteRecord tagged = service().createNote(std::nullopt, "", {"#Home", "work"}, false, {});
  EXPECT_EQ(text(tagged.id), "\n\n#Home #work");

  const NoteRecord first = service().createNote(" Plan\nB ", "body #work", {"WORK"}, false, {});
  EXPECT_EQ(text(first.id), "# Plan B\nbody #work");
  const NoteRecord again = service().createNote("Plan B", "other", {}, true, {});
  EXPECT_EQ(again.id, first.id);
  EXPECT_EQ(*scalar<std::int64_t>("SELECT COUNT(*) FROM note"), 2);

  const auto error = failure([&] { service().createNote("  ", "x", {}, true, {}); });
  ASSERT_TRUE(error);
  EXPECT_EQ(*error, AutomationError(ErrorCode::usage, "--if-not-exists requires a title"));
}

TEST_F(AutomationServiceTest, TemplatesOutsideTheScopeAreNotFoundByTitle) {
  insert("t-in", "Daily Work\nfor {{title}} #template #work");
  insert("t-out", "Private Plan\n#template #home");
  const auto scoped = service(scopeOf({"work"}));

  EXPECT_EQ(scoped.findTemplate("daily   WORK").id, "t-in");
  const NoteRecord made = scoped.createNote("Mon", "", {}, false, "Daily Work");
  EXPECT_EQ(text(made.id), "Daily Work\nfor Mon #work");

  struct Case {
    std::string name;
    AutomationError expected;
  };
  const std::vector<Case> cases{
      {"Private Plan", {ErrorCode::noteNotFound, "No template with title: Private Plan"}},
      {"private plan", {ErrorCode::noteNotFound, "No template with title: private plan"}},
      {"t-out", {ErrorCode::outOfScope, "Note is outside this server's scope: t-out"}},
  };
  for (const Case& c : cases) {
    const auto error = failure([&] { scoped.findTemplate(c.name); });
    ASSERT_TRUE(error) << c.name;
    EXPECT_EQ(*error, c.expected) << c.name;
  }
  // Without a scope the same title is found.
  EXPECT_EQ(service().findTemplate("private plan").id, "t-out");

  const auto both = failure([&] { service().createNote("x", " ", {}, false, "Daily Work"); });
  ASSERT_TRUE(both);
  EXPECT_EQ(both->message(), "Provide content or a template, not both");
}

TEST_F(AutomationServiceTest, RenamingOntoAnExistingTagNeedsForce) {
  insert("a", "A #work\nbody #work/x");
  insert("b", "B #job");
  const std::int64_t before = revision("a");
  const std::string modified = modifiedAt("a");
  const auto error = failure([&] { service().renameTag("work", "job", false); });
  ASSERT_TRUE(error);
  EXPECT_EQ(*error, AutomationError(ErrorCode::tagExists,
                                    "Tag already exists: #job. Use --force to merge."));
  EXPECT_EQ(revision("a"), before);

  EXPECT_EQ(service().renameTag("work", "job", true), 1);
  EXPECT_EQ(*scalar<std::int64_t>("SELECT COUNT(*) FROM note_tag nt JOIN tag t ON t.id = nt.tagId "
                                  "WHERE t.pathKey = 'work'"),
            0);
  EXPECT_EQ(text("a"), "A #job\nbody #job/x");
  EXPECT_EQ(text("b"), "B #job");
  EXPECT_EQ(modifiedAt("a"), modified);
  EXPECT_EQ(service().renameTag("nothing", "else", false), 0);
  EXPECT_EQ(service().renameTag("job", "Job", false), 2);
}

TEST_F(AutomationServiceTest, TagChangesRespectLocksAndTheScope) {
  insert("n", "N #work/x #home");
  insert("l", "L #work/y");
  lock("l");
  struct Case {
    std::function<void()> change;
    AutomationError expected;
  };
  const auto scoped = service(scopeOf({"work"}));
  const std::vector<Case> cases{
      {[&] { service().renameTag("work", "job", false); },
       {ErrorCode::lockedNotes, "A locked note uses this tag. Unlock it in Kivo Notes first."}},
      {[&] { scoped.deleteTag("work"); },
       {ErrorCode::outOfScope,
        "The tag #work defines or contains this server's scope and cannot be changed"}},
      // The locked note outside the scope carries work through its subtag.
      {[&] { service(scopeOf({"home"})).renameTag("work", "w", false); },
       {ErrorCode::outOfScope, "The tag #work is used by notes outside this server's scope"}},
      {[&] { scoped.updateTags(kNote, {"work/x"}, TagOperation::remove); },
       {ErrorCode::outOfScope, "The change would move the note out of this server's scope"}},
      {[&] { service().updateTags(kNote, {}, TagOperation::add); },
       {ErrorCode::usage, "At least one tag is required"}},
  };
  for (const Case& c : cases) {
    const auto error = failure(c.change);
    ASSERT_TRUE(error) << c.expected.message();
    EXPECT_EQ(*error, c.expected);
  }
  EXPECT_EQ(text("n"), "N #work/x #home");

  const MutationResult added = service().updateTags(kNote, {"Home", "new"}, TagOperation::add);
  EXPECT_EQ(text("n"), "N #work/x #home\n#new");
  EXPECT_EQ(added.after.tags, (std::vector<std::string>{"home", "new", "work", "work/x"}));
  EXPECT_EQ(added.after.modified, added.before.modified);
}

TEST_F(AutomationServiceTest, PinsAreCheckedBeforeAnyIsWritten) {
  insert("n", "N #work/meetings");
  insert("h", "H #home");
  const auto error = failure([&] { service().updatePins(kNote, {" GLOBAL ", "home"}, true); });
  ASSERT_TRUE(error);
  EXPECT_EQ(*error, AutomationError(ErrorCode::tagNotFound, "Note is not tagged #home"));
  EXPECT_EQ(*scalar<std::int64_t>("SELECT isPinnedGlobal FROM note WHERE id = ?", "n"), 0);

  const auto unknown = failure([&] { service().updatePins(kNote, {"global", "nope"}, true); });
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->message(), "Tag not found: #nope");

  makeReadOnly("n");
  const MutationResult pinned = service().updatePins(kNote, {"global", "work"}, true);
  EXPECT_EQ(*scalar<std::int64_t>("SELECT isPinnedGlobal FROM note WHERE id = ?", "n"), 1);
  EXPECT_EQ(pinKeys("n"), std::vector<std::string>{"work"});
  EXPECT_EQ(pinned.after.pins, (std::vector<NoteRecord::Pin>{NoteRecord::Pin::global(),
                                                             NoteRecord::Pin::tag("work")}));
  // Unpinning within a tag the note does not carry is fine while the tag exists.
  service().updatePins(kNote, {"home"}, false);
  // Inside a scope, a tag that only notes outside it carry is unknown.
  const auto hidden =
      failure([&] { service(scopeOf({"work"})).updatePins(kNote, {"home"}, false); });
  ASSERT_TRUE(hidden);
  EXPECT_EQ(hidden->message(), "Tag not found: #home");
}

TEST_F(AutomationServiceTest, LocationChangesSkipNotesAlreadyThere) {
  insert("n", "N");
  const auto svc = service();
  const MutationResult trashed =
      svc.changeLocation(kNote, NoteLocation::trash, svc.trashOperation());
  EXPECT_EQ(trashed.after.location, NoteLocation::trash);
  const std::int64_t afterTrash = revision("n");
  const MutationResult again = svc.changeLocation(kNote, NoteLocation::trash, svc.trashOperation());
  EXPECT_EQ(again.before, again.after);
  EXPECT_EQ(revision("n"), afterTrash);
  svc.changeLocation(kNote, NoteLocation::archive, svc.archiveOperation());
  EXPECT_EQ(*scalar<std::string>("SELECT location FROM note WHERE id = ?", "n"), "archive");
  EXPECT_FALSE(scalar<std::string>("SELECT trashedAt FROM note WHERE id = ?", "n").has_value());

  lock("n");
  const auto error = failure([&] {
    svc.changeLocation(kNote, NoteLocation::notes, AutomationService::restoreOperation());
  });
  ASSERT_TRUE(error);
  EXPECT_EQ(*error, AutomationError(ErrorCode::noteLocked, "Note is locked: n"));
}

}  // namespace
}  // namespace kivo
