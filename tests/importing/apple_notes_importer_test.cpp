/*
 * Runs the importer against a Notes held in memory and a test store, often twice in one test, to
 * check what one run leaves behind for the next. The importer takes the listing, uses the stored
 * references to find what is new or changed, asks for those bodies in batches and then creates,
 * updates or copies library notes. FakeNotes logs the ids of each bodies call, so a test can check
 * what was asked for as well as the result. The tests at the end call the static text and hash
 * helpers without a store.
 */
#include "importing/apple_notes_importer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "foundation/base64.h"
#include "importing/folder_tag.h"
#include "importing/import_failure_text.h"
#include "store/settings.h"
#include "test_support/store_fixture.h"

namespace kivo::test {
namespace {

using Calls = std::vector<std::vector<std::string>>;

// The fixture's clock: seconds after a fixed moment.
Timestamp stamp(std::int64_t seconds) {
  return Timestamp(std::chrono::seconds(1'765'000'000 + seconds));
}

// Notes as a listing and bodies held in memory. `failure` may throw for a call instead.
class FakeNotes : public AppleNotesClient {
 public:
  AppleNotesListing listing() override { return listing_; }
  AppleNotesBodies bodies(const std::vector<std::string>& ids,
                          const std::function<bool()>& isCancelled) override {
    // Logged before failure can throw, so that calls which fail still show up in the expected
    // sequence of batches and retries.
    calls.push_back(ids);
    if (failure) failure(ids, isCancelled);
    AppleNotesBodies result;
    // An id without html is left out of both bodies and errors, which is how a test makes Notes
    // return nothing for a note. A missing attachment count is added as 0.
    for (const std::string& id : ids)
      if (auto found = html.find(id); found != html.end())
        result.bodies[id] = {found->second, attachments[id]};
    return result;
  }

  AppleNotesRecord& add(const std::string& id, const std::string& name,
                        std::optional<std::string> folder, const std::string& body,
                        std::string account = "A1") {
    listing_.notes.push_back(
        {id, name, stamp(100), stamp(200), std::move(account), std::move(folder), false});
    html[id] = body;
    // The reference points into the vector and is valid only until the next add, so callers use it
    // at once, as with isPasswordProtected.
    return listing_.notes.back();
  }
  AppleNotesRecord& note(const std::string& id) {
    // The id must have been added before, because the result of the search is dereferenced without
    // a check.
    return *std::find_if(listing_.notes.begin(), listing_.notes.end(),
                         [&](const AppleNotesRecord& n) { return n.id == id; });
  }

  AppleNotesListing listing_;
  std::map<std::string, std::string> html;
  std::map<std::string, std::int64_t> attachments;
  std::function<void(const std::vector<std::string>&, const std::function<bool()>&)> failure;
  Calls calls;
};

class AppleNotesImporterTest : public StoreTest {
 protected:
  AppleNotesImporterTest() {
    // F0 is the default folder of the account, and notes in it get no folder tag. F2 lies in F1
    // and gives #Work/Meetings. With one account, its name stays out of the tags.
    notes_.listing_.accounts = {{"A1", "iCloud", "F0"}};
    notes_.listing_.folders = {{"F0", "Notes", "A1", std::nullopt},
                               {"F1", "Work", "A1", std::nullopt},
                               {"F2", "Meetings", "A1", "F1"},
                               {"F9", "Recently Deleted", "A1", std::nullopt}};
  }

  AppleNotesImportReport run(std::int64_t batchSize = 10, std::function<bool()> cancel = {}) {
    // Each run gets a new importer, so what a second run knows about the first can come only from
    // the store. The clock stands at at(86'400), which later shows up in the title of a conflict
    // copy.
    AppleNotesImporter importer(store_, paths_, notes_, batchSize, [] { return at(86'400); });
    return importer.run({}, cancel);
  }

  // External id to library note id, as the store keeps them.
  std::map<std::string, std::string> references() {
    std::map<std::string, std::string> out;
    db_.read([&](Connection& c) {
      auto statement = c.prepare(
          "SELECT source, externalId, noteId FROM external_ref WHERE source = 'applenotes'");
      while (statement.step()) {
        // A reference whose note was deleted for good keeps its row with a null noteId, and the
        // marker makes that visible to the tests.
        out[statement.columnText(1)] =
            statement.isNull(2) ? "<tombstone>" : statement.columnText(2);
      }
    });
    return out;
  }
  std::string noteOf(const std::string& externalId) { return references().at(externalId); }
  std::int64_t notes() { return *scalar<std::int64_t>("SELECT count(*) FROM note"); }

  FakeNotes notes_;
};

TEST_F(AppleNotesImporterTest, ASecondRunWithNothingChangedFetchesNothing) {
  notes_.add("N1", "Monday", "F2", "<div>Monday</div><div>agenda</div>");
  notes_.add("N2", "Loose", "F0", "<div>Loose</div>");
  notes_.add("N3", "Secret", "F1", "<div>x</div>").isPasswordProtected = true;
  notes_.add("N4", "Gone", "F9", "<div>x</div>");

  const AppleNotesImportReport first = run();
  EXPECT_EQ(first.total, 4);
  EXPECT_EQ(first.created, 2);
  EXPECT_EQ(first.passwordProtected, 1);
  EXPECT_EQ(first.recentlyDeleted, 1);
  EXPECT_EQ(first.warnings, std::vector<std::string>{"“Secret”: password-protected, skipped"});
  // The locked note and the deleted one are sorted out from the listing alone, so their bodies are
  // not asked for. They get no reference either, as the count of 2 below shows.
  EXPECT_EQ(notes_.calls, (Calls{{"N1", "N2"}}));
  EXPECT_EQ(text(noteOf("N1")), "# Monday\nagenda\n\n#Work/Meetings");
  EXPECT_EQ(text(noteOf("N2")), "# Loose");
  EXPECT_EQ(references().size(), 2u);
  EXPECT_EQ(Settings(db_).value(AppleNotesImporter::accountLevelTagsKey), "no");

  notes_.calls.clear();
  const AppleNotesImportReport second = run();
  EXPECT_EQ(second.unchanged, 2);
  EXPECT_EQ(second.created + second.updated + second.conflicts, 0);
  EXPECT_EQ(notes_.calls, Calls{});
  EXPECT_EQ(notes(), 2);
}

TEST_F(AppleNotesImporterTest, EachKindOfChangeTakesItsOwnWay) {
  // Five notes, one for each combination that matters. After the first run dates gets a new date,
  // body a new text, both a new text on each side, moved a new folder, and movedEdited a new
  // folder plus an edit in the library.
  notes_.add("dates", "Dates", "F1", "<div>Dates</div>");
  notes_.add("body", "Body", "F1", "<div>Body</div>");
  notes_.add("both", "Both", "F1", "<div>Both</div>");
  notes_.add("moved", "Moved", "F1", "<div>Moved</div>");
  notes_.add("movedEdited", "Moved edited", "F1", "<div>Moved edited</div>");
  run();
  const std::map<std::string, std::string> before = references();
  auto edit = [&](const std::string& id, const std::string& text) {
    // Stands for the user's own edit. It commits on top of the note's current revision, so that
    // the store's text differs from what the first import wrote.
    const std::string noteId = before.at(id);
    store_.commitText(noteId, text, revision(noteId), at(300), false);
  };
  notes_.note("dates").modified = at(400);
  notes_.note("body").modified = at(400);
  notes_.html["body"] = "<div>Body</div><div>more</div>";
  notes_.note("both").modified = at(400);
  notes_.html["both"] = "<div>Both</div><div>theirs</div>";
  edit("both", "Both\nmine\n\n#Work");
  notes_.note("moved").folderID = "F2";
  // F0 is the default folder, so this move means having no folder tag at all.
  notes_.note("movedEdited").folderID = "F0";
  edit("movedEdited", "Moved edited\nmine\n\n#Work");
  // Read before the second run, to show later that a changed folder tag leaves the modification
  // date alone.
  const Timestamp movedModified = store_.note(before.at("moved"))->modifiedAt;

  const AppleNotesImportReport report = run();
  // The new date of dates leads to the same text, so nothing is written. movedEdited counts as
  // unchanged because its tag is left as it is, with a warning in its place.
  EXPECT_EQ(report.unchanged, 2);  // dates, movedEdited
  EXPECT_EQ(report.updated, 2);    // body, moved
  EXPECT_EQ(report.conflicts, 1);  // both
  EXPECT_EQ(report.errors, std::vector<std::string>{});
  EXPECT_EQ(report.warnings,
            std::vector<std::string>{
                "“Moved edited”: moved to no folder in Notes; the folder tag was not changed "
                "because the note was edited in Kivo Notes"});

  const std::map<std::string, std::string> after = references();
  EXPECT_EQ(text(after.at("dates")), "# Dates\n\n#Work");
  EXPECT_EQ(text(after.at("body")), "# Body\nmore\n\n#Work");
  EXPECT_EQ(text(after.at("moved")), "# Moved\n\n#Work/Meetings");
  EXPECT_EQ(store_.note(after.at("moved"))->modifiedAt, movedModified);
  EXPECT_EQ(text(after.at("movedEdited")), "Moved edited\nmine\n\n#Work");
  // The edited note stays as the user left it; the reference now names the copy.
  EXPECT_EQ(text(before.at("both")), "Both\nmine\n\n#Work");
  // On a conflict neither side is lost: the text from Notes goes into a new note, and the
  // reference moves to it, so later changes in Notes no longer meet the user's version.
  EXPECT_NE(after.at("both"), before.at("both"));
  EXPECT_EQ(text(after.at("both")), "# Both (Apple Notes conflict " +
                                        conflictDateStamp(at(86'400), currentTimeZone()) +
                                        ")\ntheirs\n\n#Work");

  notes_.calls.clear();
  const AppleNotesImportReport again = run();
  // Notes that were left alone or copied are recorded as seen too. Otherwise the conflict and the
  // warning would come back with each run.
  EXPECT_EQ(again.unchanged, 5);
  EXPECT_EQ(notes_.calls, Calls{});
}

TEST_F(AppleNotesImporterTest, ANoteDeletedInTheLibraryIsNeverFetchedAgain) {
  notes_.add("N1", "Kept", "F1", "<div>Kept</div>");
  notes_.add("N2", "Deleted", "F1", "<div>Deleted</div>");
  run();
  store_.deletePermanently({noteOf("N2")});
  ASSERT_EQ(noteOf("N2"), "<tombstone>");
  // N2 now looks changed in Notes, which would cause a fetch if its reference did not say that the
  // user deleted it.
  notes_.note("N2").modified = at(900);
  notes_.html["N2"] = "<div>Deleted</div><div>changed</div>";
  notes_.calls.clear();

  const AppleNotesImportReport report = run();
  EXPECT_EQ(report.deletedInKivoNotes, 1);
  EXPECT_EQ(report.unchanged, 1);
  EXPECT_EQ(notes_.calls, Calls{});
  EXPECT_EQ(notes(), 1);

  // A note gone from Notes is only counted.
  notes_.listing_.notes.erase(notes_.listing_.notes.begin());
  // The erased first entry is N1. Its library note stays, since a note missing from Notes is not
  // taken as a wish to delete it. N2 is still listed and so does not add to the count.
  EXPECT_EQ(run().missingInNotes, 1);
  EXPECT_EQ(notes(), 1);
}

TEST_F(AppleNotesImporterTest, TimeOutsAreRetriedNoteByNoteUntilNotesStopsAnswering) {
  for (const char* id : {"N1", "N2", "N3", "N4", "N5"}) notes_.add(id, id, "F1", "<div>x</div>");
  notes_.failure = [](const std::vector<std::string>&, const std::function<bool()>&) {
    throw AppleNotesError::timedOut();
  };
  const AppleNotesImportReport report = run(2);
  // The batch of two times out and its notes are asked for singly, then N3 as well. That makes
  // three single time-outs in a row, and N4 and N5 are not asked for. The batch itself does not
  // count, or N2 would have been the last call.
  EXPECT_EQ(notes_.calls, (Calls{{"N1", "N2"}, {"N1"}, {"N2"}, {"N3"}}));
  const std::string late = "Notes did not answer in time";
  const std::string stopped = "not read: Notes stopped answering (three notes in a row timed out)";
  EXPECT_EQ(report.errors,
            (std::vector<std::string>{"“N1”: " + late, "“N2”: " + late, "“N3”: " + late,
                                      "“N4”: " + stopped, "“N5”: " + stopped}));
  // Without references these notes still count as new, so a later run can ask for them again.
  EXPECT_EQ(references().size(), 0u);
}

TEST_F(AppleNotesImporterTest, ASuccessAfterTwoTimeOutsReturnsToBatches) {
  for (const char* id : {"N1", "N2", "N3", "N4", "N5", "N6"})
    notes_.add(id, id, "F1", "<div>x</div>");
  notes_.failure = [](const std::vector<std::string>& ids, const std::function<bool()>&) {
    if (ids.front() == "N1" || ids.front() == "N2") throw AppleNotesError::timedOut();
  };
  const AppleNotesImportReport report = run(2);
  // N1 and N2 fail singly, which is one short of the limit, and N3 succeeds and ends the row. N4
  // is from the same pair as N3 and still goes alone; the next pair, N5 and N6, is a batch again.
  EXPECT_EQ(notes_.calls, (Calls{{"N1", "N2"}, {"N1"}, {"N2"}, {"N3"}, {"N4"}, {"N5", "N6"}}));
  EXPECT_EQ(report.created, 4);
  EXPECT_EQ(report.errors.size(), 2u);
}

TEST_F(AppleNotesImporterTest, AFailedBatchFailsItsNotesAndTheNextBatchAsksAgain) {
  for (const char* id : {"N1", "N2", "N3", "N4"}) notes_.add(id, id, "F1", "<div>x</div>");
  // N4 stays in the listing but has no body to return, so its batch succeeds and only this note
  // gets an error line.
  notes_.html.erase("N4");
  int call = 0;
  notes_.failure = [&](const std::vector<std::string>&, const std::function<bool()>&) {
    if (++call == 1) throw AppleNotesError::notAuthorized();
  };
  const AppleNotesImportReport report = run(2);
  // Unlike a time-out, a refusal is not retried note by note. The next batch is still sent, and of
  // its two notes N3 is created.
  EXPECT_EQ(notes_.calls, (Calls{{"N1", "N2"}, {"N3", "N4"}}));
  EXPECT_EQ(report.created, 1);
  const std::string refused = AppleNotesError::notAuthorized().message();
  EXPECT_EQ(report.errors, (std::vector<std::string>{"“N1”: " + refused, "“N2”: " + refused,
                                                     "“N4”: Notes returned no body"}));
}

TEST_F(AppleNotesImporterTest, CancellingDuringABodiesCallAddsNoErrorLine) {
  notes_.add("N1", "One", "F1", "<div>x</div>");
  notes_.add("N2", "Two", "F1", "<div>x</div>");
  bool cancel = false;
  notes_.failure = [&](const std::vector<std::string>&, const std::function<bool()>& isCancelled) {
    // The flag changes only inside the call, so the importer has already got past its earlier
    // checks. The callback handed to the client has to see the change at once, or a long call
    // could not be stopped.
    cancel = true;
    EXPECT_TRUE(isCancelled());
    throw AppleNotesError::cancelled();
  };
  const AppleNotesImportReport report = run(10, [&] { return cancel; });
  EXPECT_TRUE(report.wasCancelled);
  EXPECT_EQ(report.errors, std::vector<std::string>{});
  EXPECT_EQ(notes(), 0);
}

TEST_F(AppleNotesImporterTest, TwoAccountsPutTheAccountNameInFrontOfEveryTag) {
  notes_.listing_.accounts.push_back({"A2", "Work Mail", std::nullopt});
  // A2 names no default folder, yet its folder called Notes is treated as one: N2 gets the
  // account's name as its tag, without Notes behind it.
  notes_.listing_.folders.push_back({"G0", "Notes", "A2", std::nullopt});
  notes_.listing_.folders.push_back({"G1", "Trips", "A2", std::nullopt});
  notes_.add("N1", "Home", "F0", "<div>Home</div>");
  notes_.add("N2", "Default", "G0", "<div>Default</div>", "A2");
  notes_.add("N3", "Rome", "G1", "<div>Rome</div>", "A2");
  run();
  EXPECT_EQ(Settings(db_).value(AppleNotesImporter::accountLevelTagsKey), "yes");
  EXPECT_EQ(text(noteOf("N1")), "# Home\n\n#iCloud");
  // A tag with a space in it needs a closing #, which #iCloud above does not.
  EXPECT_EQ(text(noteOf("N2")), "# Default\n\n#Work Mail#");
  EXPECT_EQ(text(noteOf("N3")), "# Rome\n\n#Work Mail/Trips#");
}

TEST_F(AppleNotesImporterTest, AFolderThatCannotBecomeATagIsReportedOnce) {
  notes_.listing_.folders.push_back({"F3", " \t ", "A1", "F1"});
  notes_.add("N1", "One", "F3", "<div>One</div>");
  notes_.add("N2", "Two", "F3", "<div>Two</div>");
  // Both notes lie in the same unusable folder, which is reported once and not for each note. They
  // keep the tag of the nearest usable folder above it.
  const AppleNotesImportReport report = run();
  EXPECT_EQ(report.warnings,
            std::vector<std::string>{"folder “Work /  \t ”: “ \t ” cannot become a tag; its "
                                     "notes keep the tag #Work"});
  EXPECT_EQ(text(noteOf("N2")), "# Two\n\n#Work");
}

TEST_F(AppleNotesImporterTest, AttachmentsNotEmbeddedAreCountedInAConversionNote) {
  // The length 33 is given because the data has zero bytes in it, and without it the string would
  // end at the first one.
  const std::string png = base64Encode(std::string(
      "\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x06\0\0\0\x1f\x15\xc4\x89", 33));
  notes_.add("N1", "Pictures", "F0",
             "<div>Pictures</div><img src=\"data:image/png;base64," + png + "\">");
  // Notes reports three attachments and the body embeds one image, so 3 - 1 = 2 are named in the
  // warning.
  notes_.attachments["N1"] = 3;
  const AppleNotesImportReport report = run();
  EXPECT_EQ(report.imagesCopied, 1);
  ASSERT_FALSE(report.warnings.empty());
  EXPECT_EQ(report.warnings.back(),
            "“Pictures”: 2 attachment(s) not available through Notes scripting (only embedded "
            "images are imported)");
}

TEST(AppleNotesTextTest, TheNameBecomesATitleOnlyWhenTheBodyHasNone) {
  struct Case {
    std::string markdown, name, expected;
  };
  for (const Case& c : std::vector<Case>{
           {"", "A#B", "# A\\#B"},
           {"", "  Two\r\nlines\u2028 here ", "# Two lines  here"},
           {"Body title\ntext", "Name", "Body title\ntext"},
           {"", " \n\t", ""},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(AppleNotesImporter::composedText(c.markdown, c.name), c.expected);
  }
  // With a blank name the id is used, so that a report line still says which note it is about.
  const AppleNotesRecord blank{"x-id", " \n ", {}, {}, "A", std::nullopt, false};
  EXPECT_EQ(AppleNotesImporter::displayName(blank), "x-id");
}

TEST(AppleNotesHashTest, TheFolderPartChangesOnlyWithThePlace) {
  AppleNotesListing listing;
  listing.folders = {{"F1", "Work", "A", std::nullopt}, {"F2", "Home", "A", std::nullopt}};
  AppleNotesRecord note{"N",
                        "Name",
                        Timestamp(std::chrono::seconds(10)),
                        Timestamp(std::chrono::milliseconds(20'500)),
                        "A",
                        "F1",
                        false};
  const std::string hash = AppleNotesImporter::listingHash(note, listing);
  // The hash has parts split by semicolons, and the first one stands for the folder. A new name
  // changes the whole hash but not this part, while a move changes this part.
  auto folderPart = [](const std::string& h) { return h.substr(0, h.find(';')); };
  AppleNotesRecord renamed = note;
  renamed.name = "Other";
  EXPECT_EQ(folderPart(AppleNotesImporter::listingHash(renamed, listing)), folderPart(hash));
  EXPECT_NE(AppleNotesImporter::listingHash(renamed, listing), hash);
  AppleNotesRecord moved = note;
  moved.folderID = "F2";
  EXPECT_NE(folderPart(AppleNotesImporter::listingHash(moved, listing)), folderPart(hash));
  // Two characters for f: and 64 for the folder's value put the next part at index 66, whatever
  // the folder's name is.
  EXPECT_TRUE(hash.starts_with("f:") && hash.find(";m:") == 66);
}

}  // namespace
}  // namespace kivo::test
