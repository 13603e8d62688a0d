/*
 * Checks the counts and wording a person reads before and after an import, then runs the live
 * service against a library in a temporary folder. In the first tests a listing, report or
 * exception goes in and a summary, rows or message comes out, with no library involved. The
 * service tests count the rows of the note table to compare what was reported with what was
 * stored, and use the progress callback to cancel or to look at the disk in mid-run. The last test
 * also closes and reopens the library, because leftovers are cleared on opening; no service made
 * before a reset is used after it.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "app/app_test_support.h"
#include "importui/import_previews.h"
#include "environment/import_work_folder.h"
#include "importui/import_service.h"

namespace kivo {
namespace {
namespace fs = std::filesystem;

// An empty folder puts the note at the top level of its account. The id is moved into the record
// first, so the name has to be built from record.id: note("1", "a", {}) is called "Note 1".
AppleNotesRecord note(std::string id, std::string account, std::optional<std::string> folder,
                      bool locked = false) {
  AppleNotesRecord record;
  record.id = std::move(id);
  record.name = "Note " + record.id;
  record.accountID = std::move(account);
  record.folderID = std::move(folder);
  record.isPasswordProtected = locked;
  return record;
}

TEST(ImportPreviewTest, AppleNotesListingsBecomeFolderCountsAndOneLine) {
  struct Case {
    std::string name;
    AppleNotesListing listing;
    std::vector<AppleNotesPreview::Folder> folders;
    std::int64_t total, recentlyDeleted;
    std::string summary;
  };
  // Each listing gives accounts, folders and notes. A folder's last two values are its account and
  // its parent folder, so "sub" under "f9" reads "Folder 9 / Sub". The account's name leads the
  // path only when the listing has several accounts: "Home / Work" against plain "Folder 9". A
  // note outside any folder counts under a dash with one account, or under the account's name with
  // several, and an unknown account reads "?". Notes in Recently Deleted stay out of both folders
  // and total: two of them give a total of 0.
  const std::vector<Case> cases = {
      {"top level of one account",
       {{{"a", "iCloud", {}}}, {}, {note("1", "a", {}), note("2", "a", {})}},
       {{"\u2013", 2}},
       2,
       0,
       "2 notes"},
      {"two accounts with a folder each, one note locked",
       {{{"h", "Home", {}}, {"o", "Office", {}}},
        {{"fh", "Work", "h", {}}, {"fo", "Work", "o", {}}},
        {note("1", "h", "fh"), note("2", "o", "fo", true), note("3", "o", "fo")}},
       {{"Home / Work", 1}, {"Office / Work", 2}},
       3,
       0,
       "3 notes in 2 folders from 2 accounts, 1 locked (skipped)"},
      {"everything recently deleted",
       {{{"a", "iCloud", {}}},
        {{"rd", "Recently Deleted", "a", {}}},
        {note("1", "a", "rd"), note("2", "a", "rd")}},
       {},
       0,
       2,
       "0 notes"},
      {"an account the listing does not name",
       {{{"a", "iCloud", {}}, {"b", "Gmail", {}}}, {}, {note("1", "a", {}), note("2", "x", {})}},
       {{"?", 1}, {"iCloud", 1}},
       2,
       0,
       "2 notes in 2 folders from 2 accounts"},
      {"numbers in names sort by value",
       {{{"a", "iCloud", {}}},
        {{"f10", "Folder 10", "a", {}}, {"f9", "Folder 9", "a", {}}, {"sub", "Sub", "a", "f9"}},
        {note("1", "a", "f10"), note("2", "a", "f9"), note("3", "a", "sub")}},
       {{"Folder 9", 1}, {"Folder 9 / Sub", 1}, {"Folder 10", 1}},
       3,
       0,
       "3 notes in 3 folders"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A locked note still counts in the total and in its folder, so "Office / Work" holds 2
    // although one of them will be skipped. The summary leaves out a folder or account count of
    // one.
    const AppleNotesPreview preview = AppleNotesPreview::make(c.listing);
    EXPECT_EQ(preview.folders, c.folders);
    EXPECT_EQ(preview.total, c.total);
    EXPECT_EQ(preview.recentlyDeleted, c.recentlyDeleted);
    EXPECT_EQ(preview.summary(), c.summary);
  }
}

TEST(ImportPreviewTest, BearCountsReadAsOneLine) {
  // Only a count of exactly 1 takes the singular; 0 reads "0 notes". The trash part is left out
  // when it is 0, and otherwise it is already contained in the first number.
  EXPECT_EQ((BearLibraryPreview{1, 0}.summary()), "1 note");
  EXPECT_EQ((BearLibraryPreview{0, 0}.summary()), "0 notes");
  EXPECT_EQ((BearLibraryPreview{1200, 14}.summary()), "1200 notes incl. 14 in trash");
}

TEST(ImportSummaryTest, ReportsReadAsTitleHeadlineAndChangedCount) {
  struct Case {
    std::string name;
    ImportSummary summary;
    std::string title, headline;
    std::int64_t changed;
  };
  // Conflict copies count as changes beside updates, so changedCount is 1 + 1 = 2, while the 3
  // unchanged notes add nothing.
  BearImportReport pull;
  pull.total = 5;
  pull.updated = 1;
  pull.conflicts = 1;
  pull.unchanged = 3;
  // Both Bear reports have no counts to list, and total decides the wording: 0 reads "Bear has no
  // notes.", while 12 reads "Nothing was imported."
  BearImportReport emptyBear;
  BearImportReport unchangedBear;
  unchangedBear.total = 12;
  AppleNotesImportReport lockedOnly;
  lockedOnly.total = 2;
  lockedOnly.passwordProtected = 2;
  AppleNotesImportReport oneLocked;
  oneLocked.total = 1;
  oneLocked.passwordProtected = 1;
  FileImportReport warned;
  warned.warnings = {"a.md: one", "b.md: two"};
  FileImportReport nothing;
  FileImportReport cancelled;
  cancelled.wasCancelled = true;
  cancelled.created = 2;
  // Skipped files and errors appear in the headline but not in changedCount, which stays at the 2
  // created.
  FileImportReport mixed;
  mixed.created = 2;
  mixed.skipped = 1;
  mixed.errors = {"c.md: unreadable"};

  const std::vector<Case> cases = {
      {"pull", ImportSummary::bear(pull, true), "Pull from Bear finished",
       "1 updated, 3 unchanged, 1 conflict copy.", 2},
      {"empty Bear", ImportSummary::bear(emptyBear, false), "Import from Bear finished",
       "Bear has no notes.", 0},
      {"Bear with nothing new", ImportSummary::bear(unchangedBear, false),
       "Import from Bear finished", "Nothing was imported.", 0},
      {"locked notes", ImportSummary::appleNotes(lockedOnly), "Import from Apple Notes finished",
       "2 locked notes skipped.", 0},
      {"one locked note", ImportSummary::appleNotes(oneLocked), "Import from Apple Notes finished",
       "1 locked note skipped.", 0},
      {"warnings only", ImportSummary::files(warned), "Import finished", "2 warnings.", 0},
      {"nothing at all", ImportSummary::files(nothing), "Import finished", "Nothing was imported.",
       0},
      {"cancelled", ImportSummary::files(cancelled), "Import cancelled", "2 created.", 2},
      {"files with an error", ImportSummary::files(mixed), "Import finished",
       "2 created, 1 skipped, 1 error.", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.summary.title, c.title);
    EXPECT_EQ(c.summary.headline, c.headline);
    EXPECT_EQ(c.summary.changedCount, c.changed);
  }

  const ImportSummary bear = ImportSummary::bear(emptyBear, false);
  // Rows with a count of zero are kept, so an empty report still has all eight. The assertion
  // stops the test before the index below could reach past the end.
  ASSERT_EQ(bear.rows.size(), 8u);
  EXPECT_EQ(bear.rows[4], (ImportSummary::Row{"Locked stubs", 0}));
  EXPECT_EQ(ImportSummary::appleNotes(oneLocked).rows.size(), 9u);
  EXPECT_EQ(
      ImportSummary::files(mixed).rows,
      (std::vector<ImportSummary::Row>{{"Created", 2}, {"Skipped", 1}, {"Attachments copied", 0}}));
  EXPECT_TRUE(ImportSummary::files(cancelled).wasCancelled);
  EXPECT_EQ(ImportSummary::files(mixed).errors, mixed.errors);
}

// An error with an empty what() is reported by its readable type name. The test expects that name
// with its namespaces, so renaming or moving this struct changes the expected text.
struct Undescribed : std::exception {
  const char* what() const noexcept override { return ""; }
};

TEST(ImportFailureTest, ErrorsAreWordedByTheirKind) {
  EXPECT_EQ(ImportFailure::from(std::make_exception_ptr(BearCLIError::notInstalled())).message,
            "bearcli is not installed or not executable");
  // Compared with the error's own message, so a new wording there does not break this test.
  // make_exception_ptr() keeps the type of what it is given, which is what the wording is chosen
  // by.
  EXPECT_EQ(ImportFailure::from(std::make_exception_ptr(AppleNotesError::notAuthorized())).message,
            AppleNotesError::notAuthorized().message());
  EXPECT_EQ(ImportFailure::from(std::make_exception_ptr(std::runtime_error("disk full"))).message,
            "disk full");
  EXPECT_EQ(ImportFailure::from(std::make_exception_ptr(Undescribed{})).message,
            "kivo::(anonymous namespace)::Undescribed");
}

class LiveImportServiceTest : public test::EnvironmentTest {
 protected:
  LiveImportServiceTest() { make(); }
  std::int64_t notes() {
    // count(*) without grouping gives one row even for an empty table, so there is a value to
    // dereference.
    return *test::scalar<std::int64_t>(environment_->database(), "SELECT count(*) FROM note");
  }
};

TEST_F(LiveImportServiceTest, ABearPathWithoutAToolFailsWithTheToolsText) {
  LiveImportService service(environment_->store(), paths_);
  const fs::path notExecutable = temp_.path() / "bearcli";
  // A file made by a stream gets no execute permission, so this one exists but cannot be run. The
  // loop thus covers an empty path, a missing file and a file that is not executable.
  std::ofstream(notExecutable) << "#!/bin/sh\n";
  for (const fs::path& path : {fs::path(), temp_.path() / "missing", notExecutable}) {
    SCOPED_TRACE(path.string());
    // Caught by hand because the message is checked and not just the type. ADD_FAILURE() records a
    // failure without throwing, so it does not end up in the handler below.
    try {
      service.bearPreview(path);
      ADD_FAILURE() << "no error";
    } catch (...) {
      EXPECT_EQ(ImportFailure::from(std::current_exception()).message,
                "bearcli is not installed or not executable");
    }
    EXPECT_THROW(service.importFromBear(path, false, {}, [] { return false; }), BearCLIError);
  }
}

TEST_F(LiveImportServiceTest, AppleNotesHasNoSourceOnThisSystem) {
  LiveImportService service(environment_->store(), paths_);
  for (const auto& attempt : std::vector<std::function<void()>>{
           [&] { service.appleNotesPreview(); },
           [&] { service.importFromAppleNotes({}, [] { return false; }); }}) {
    try {
      attempt();
      ADD_FAILURE() << "no error";
    } catch (...) {
      EXPECT_EQ(ImportFailure::from(std::current_exception()).message,
                "This program cannot run on this computer.");
    }
  }
  EXPECT_EQ(notes(), 0);
}

TEST_F(LiveImportServiceTest, FilesImportUntilCancelledAndKeepWhatCameIn) {
  const fs::path folder = temp_.path() / "in";
  fs::create_directories(folder);
  std::vector<fs::path> files;
  for (int i = 0; i < 5; ++i) {
    files.push_back(folder / ("n" + std::to_string(i) + ".md"));
    // The stream is a temporary, so the file is written and closed at the end of this statement,
    // before the service reads it.
    std::ofstream(files.back()) << "# Note " << i << "\n";
  }
  LiveImportService service(environment_->store(), paths_);
  CancelFlag flag;
  std::vector<std::int64_t> seen;
  const ImportSummary summary = service.importFiles(
      files, {}, FileImportMode::files,
      [&](std::int64_t done, std::int64_t) {
        seen.push_back(done);
        // The flag is set from inside the run, after the second file. The service has to ask for
        // cancellation before it takes the third, which leaves 2 of the 5 notes in the library.
        if (done == 2) flag.cancel();
      },
      [&] { return flag.isCancelled(); });
  EXPECT_TRUE(summary.wasCancelled);
  EXPECT_EQ(summary.title, "Import cancelled");
  EXPECT_EQ(summary.changedCount, 2);
  EXPECT_EQ(notes(), 2);

  // All five files go in again, including the two stored by the cancelled run, and all count as
  // created. An empty progress function is allowed.
  const ImportSummary all =
      service.importFiles(files, {}, FileImportMode::files, {}, [] { return false; });
  EXPECT_EQ(all.headline, "5 created.");
}

TEST_F(LiveImportServiceTest, AFolderLoopingOnItselfAndABadNameEndInAReport) {
  const fs::path folder = temp_.path() / "picked";
  fs::create_directories(folder);
  std::ofstream(folder / "kept.md") << "# Kept\n";
  // The link points back at its own parent, so a walk that followed it would find kept.md again as
  // loop/kept.md, loop/loop/kept.md and so on.
  fs::create_directory_symlink(folder, folder / "loop");
  // The bytes 0xff and 0xfe never occur in valid UTF-8. Whether this file comes in is left open by
  // the check for at least 1, but the reported count must match the rows stored.
  std::ofstream(folder / std::string("bad\xff\xfe.md")) << "# Bad name\n";
  LiveImportService service(environment_->store(), paths_);
  const ImportSummary summary =
      service.importFiles({folder}, {}, FileImportMode::files, {}, [] { return false; });
  EXPECT_FALSE(summary.wasCancelled);
  EXPECT_GE(summary.changedCount, 1);
  EXPECT_EQ(notes(), summary.changedCount);
}

TEST_F(LiveImportServiceTest, WorkStaysInTheLibrarysPrivateFolderAndALaunchClearsWhatAKillLeft) {
  const fs::path note = temp_.path() / "n.md";
  std::ofstream(note) << "# Note\n";
  const fs::path work = paths_.root / "Imports";
  // The error_code forms keep a missing folder from throwing: it gives an empty list, just as an
  // empty folder does. increment(ec) is used because ++ could throw.
  const auto names = [](const fs::path& folder) {
    std::vector<std::string> found;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
      found.push_back(it->path().filename().string());
    return found;
  };
  std::vector<std::string> inSystemTemporary, inWork;
  mode_t workMode = 0;
  LiveImportService service(environment_->store(), paths_);
  service.importFiles(
      {note}, {}, FileImportMode::files,
      [&](std::int64_t, std::int64_t) {
        // Looked at from the progress callback, since the work folder holds something only while
        // the import runs. The system's temporary folder must be empty at that moment, so the test
        // needs one that nothing else writes to.
        inSystemTemporary = names(fs::temp_directory_path());
        inWork = names(work);
        struct stat info {};
        // lstat() describes the entry itself and not what a link points to. The mask drops the
        // file type and keeps the permission bits, to be compared with 0700, access for the owner
        // alone.
        if (::lstat(work.c_str(), &info) == 0) workMode = info.st_mode & 07777;
      },
      [] { return false; });
  EXPECT_TRUE(inSystemTemporary.empty());
  EXPECT_EQ(inWork.size(), 1u);
  EXPECT_EQ(workMode, 0700u);
  EXPECT_TRUE(names(work).empty());
  EXPECT_EQ(notes(), 1);

  // What a killed import leaves goes at the next launch; a link there goes, not its target.
  const fs::path outside = temp_.path() / "outside.md";
  std::ofstream(outside) << "keep\n";
  fs::create_directories(work / "morvelin-import-left" / "0");
  std::ofstream(work / "morvelin-import-left" / "0" / "half.md") << "# Half\n";
  fs::create_symlink(outside, work / "morvelin-import-link");
  // The old environment has to be closed before the library is opened again, and the leftovers go
  // during that opening.
  environment_.reset();
  make();
  EXPECT_TRUE(names(work).empty());
  EXPECT_TRUE(fs::exists(outside));

  // A link in the folder's place is refused, never followed.
  const fs::path elsewhere = temp_.path() / "elsewhere";
  fs::create_directories(elsewhere);
  // remove() deletes a directory only when it is empty, which it is after the clearing just
  // checked. The link then takes the same name.
  fs::remove(work);
  fs::create_directory_symlink(elsewhere, work);
  LiveImportService again(environment_->store(), paths_);
  EXPECT_THROW(again.importFiles({note}, {}, FileImportMode::files, {}, [] { return false; }),
               FileError);
  EXPECT_TRUE(names(elsewhere).empty());
  // Opening the library with the link in place must neither remove the link nor touch the folder
  // behind it.
  environment_.reset();
  make();
  EXPECT_TRUE(fs::is_symlink(work));
  EXPECT_TRUE(fs::exists(elsewhere));
}

}  // namespace
}  // namespace kivo
