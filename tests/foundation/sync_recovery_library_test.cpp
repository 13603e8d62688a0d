/*
 * Checks how activeLibrary follows a selection file in an origin library to a recovery copy beside
 * it, and when it refuses to. The fixture creates both folders and the copy's marker; select then
 * writes the origin's selection. Tests change these files or folders before resolving, so each
 * resolve works from what is on disk at that moment. A selection that breaks the rules ends in
 * RecoveryLibraryError, while one whose text does not decode ends in RecoveryFileDecodeError.
 */
#include "foundation/sync_recovery_library.h"

#include <gtest/gtest.h>

#include <fstream>

#include "test_support/temp_dir.h"

using namespace kivo;
namespace fs = std::filesystem;

namespace {

// The same id stands in the copy's folder name and in its marker, and the two must agree for the
// copy to be accepted.
constexpr const char* kId = "0f8fad5b-d9cb-469f-a165-70867728950e";

// An origin library "Kivo Notes" with one recovery copy beside it.
struct RecoveryFixture {
  // Members are initialised in this order, and the paths below are built from dir and
  // recoveryName, so those must stay ahead of their users.
  test::TempDir dir;
  fs::path origin = dir.path() / "Kivo Notes";
  std::string recoveryName = std::string("Kivo Notes-Recovery-") + kId;
  fs::path recovery = dir.path() / recoveryName;

  RecoveryFixture() {
    fs::create_directory(origin);
    fs::create_directory(recovery);
    write(recovery / ".sync-recovery-library.json",
          R"({"version":1,"id":")" + std::string(kId) + R"(","origin":"Kivo Notes"})");
  }
  // The temporary stream closes at the end of the statement, so the text is on file before the
  // library reads it. Opening also truncates, so a second write replaces the first.
  static void write(const fs::path& file, const std::string& text) { std::ofstream(file) << text; }
  // The name is written unchecked, which lets the cases below select folders that are wrong or
  // absent.
  void select(const std::string& name, int version = 1) {
    write(origin / ".active-recovery-library.json",
          R"({"name":")" + name + R"(","version":)" + std::to_string(version) + "}");
  }
};

}  // namespace

TEST(SyncRecoveryLibrary, ActiveSelectionRedirectsTheOriginAndTheCopyAlike) {
  RecoveryFixture f;
  EXPECT_EQ(SyncRecoveryLibrary::activeLibrary(AppPaths{f.origin}).root, f.origin);
  // A copy named at launch goes through its origin, which has no selection yet.
  EXPECT_EQ(SyncRecoveryLibrary::activeLibrary(AppPaths{f.recovery}).root, f.origin);
  EXPECT_EQ(SyncRecoveryLibrary::originLibrary(AppPaths{f.recovery}).root, f.origin);

  // From here both starting points must lead to the copy: the origin directly, and the copy by way
  // of its origin's selection.
  f.select(f.recoveryName);
  EXPECT_EQ(SyncRecoveryLibrary::activeLibrary(AppPaths{f.origin}).root, f.recovery);
  EXPECT_EQ(SyncRecoveryLibrary::activeLibrary(AppPaths{f.recovery}).root, f.recovery);
}

TEST(SyncRecoveryLibrary, RefusesSelectionsThatDoNotLeadToAVerifiedSibling) {
  struct Case {
    const char* name;
    std::function<void(RecoveryFixture&)> setUp;
  } cases[] = {
      {"another origin's copy",
       [](RecoveryFixture& f) { f.select(std::string("Other-Recovery-") + kId); }},
      {"climbs out of the parent",
       [](RecoveryFixture& f) { f.select("Kivo Notes-Recovery-/../../etc"); }},
      {"version 2", [](RecoveryFixture& f) { f.select(f.recoveryName, 2); }},
      {"empty selection file",
       [](RecoveryFixture& f) {
         // An empty file is not the same as no file: without one the origin stays active, but an
         // empty one is refused.
         RecoveryFixture::write(f.origin / ".active-recovery-library.json", "");
       }},
      {"selection of 4,097 bytes",
       [](RecoveryFixture& f) {
         // The JSON is valid and names the good copy, and the padding is only spaces, so size
         // alone causes the refusal. One byte less is accepted in the next test.
         std::string text = R"({"version":1,"name":")" + f.recoveryName + R"("})";
         RecoveryFixture::write(f.origin / ".active-recovery-library.json",
                                text + std::string(4097 - text.size(), ' '));
       }},
      {"selection is a link",
       [](RecoveryFixture& f) {
         // The linked file holds a selection that would be accepted in place, leaving the link as
         // the only reason to refuse.
         RecoveryFixture::write(f.dir.path() / "sel.json",
                                R"({"version":1,"name":")" + f.recoveryName + R"("})");
         fs::create_symlink(f.dir.path() / "sel.json", f.origin / ".active-recovery-library.json");
       }},
      {"copy without marker",
       [](RecoveryFixture& f) {
         fs::remove(f.recovery / ".sync-recovery-library.json");
         f.select(f.recoveryName);
       }},
      {"marker names another origin",
       [](RecoveryFixture& f) {
         RecoveryFixture::write(
             f.recovery / ".sync-recovery-library.json",
             R"({"version":1,"id":")" + std::string(kId) + R"(","origin":"Elsewhere"})");
         f.select(f.recoveryName);
       }},
      {"marker id is not a UUID",
       [](RecoveryFixture& f) {
         std::string name = "Kivo Notes-Recovery-not-a-uuid";
         // Folder, marker and selection all agree on this id, so the refusal can come only from
         // its form.
         fs::create_directory(f.dir.path() / name);
         RecoveryFixture::write(f.dir.path() / name / ".sync-recovery-library.json",
                                R"({"version":1,"id":"not-a-uuid","origin":"Kivo Notes"})");
         f.select(name);
       }},
      {"folder named with another id",
       [](RecoveryFixture& f) {
         std::string name = "Kivo Notes-Recovery-11111111-2222-3333-4444-555555555555";
         // The marker moves along with the folder and still holds kId, which no longer matches the
         // id in the new name.
         fs::rename(f.recovery, f.dir.path() / name);
         f.select(name);
       }},
      {"copy is a link to a sibling",
       [](RecoveryFixture& f) {
         fs::rename(f.recovery, f.dir.path() / "real copy");
         // The link has the right name and leads to a folder with a matching marker, so it is
         // refused for being a link.
         fs::create_directory_symlink(f.dir.path() / "real copy", f.recovery);
         f.select(f.recoveryName);
       }},
  };
  for (const auto& c : cases) {
    // A new fixture for each case keeps one case's renames and removals from affecting the next.
    RecoveryFixture f;
    c.setUp(f);
    try {
      SyncRecoveryLibrary::activeLibrary(AppPaths{f.origin});
      // Reached only when nothing was thrown. An exception of another type is not caught here and
      // fails the test, ending the remaining cases.
      ADD_FAILURE() << c.name << " was accepted";
    } catch (const RecoveryLibraryError& error) {
      EXPECT_EQ(error.kind(), RecoveryLibraryError::Kind::invalidSelection) << c.name;
      // Every cause gives this same text, so changing the wording means changing it here too.
      EXPECT_STREQ(error.what(),
                   "The recovery library selection is invalid. Your original library has been "
                   "kept.");
    }
  }
}

TEST(SyncRecoveryLibrary, ReadsSelectionsUpToFourKilobytesAndPassesDecodeErrorsOn) {
  RecoveryFixture f;
  std::string text = R"({"version":1,"name":")" + f.recoveryName + R"("})";
  // Exactly 4,096 bytes, padding included, is the largest selection that is still read.
  RecoveryFixture::write(f.origin / ".active-recovery-library.json",
                         text + std::string(4096 - text.size(), ' '));
  EXPECT_EQ(SyncRecoveryLibrary::activeLibrary(AppPaths{f.origin}).root, f.recovery);

  for (const char* malformed : {"{not json", R"({"version":1})", R"({"version":"1","name":"x"})"}) {
    RecoveryFixture::write(f.origin / ".active-recovery-library.json", malformed);
    EXPECT_THROW(SyncRecoveryLibrary::activeLibrary(AppPaths{f.origin}), RecoveryFileDecodeError)
        << malformed;
  }
}

TEST(SyncRecoveryLibrary, FolderNameRule) {
  // Counted in UTF-8 bytes: 127 two-byte letters and one more byte make 255.
  std::string accented;
  for (int i = 0; i < 127; ++i) accented += "\xC3\xA9";
  EXPECT_TRUE(SyncRecoveryLibrary::isValidFolderName(std::string(255, 'a')));
  EXPECT_TRUE(SyncRecoveryLibrary::isValidFolderName(accented + "a"));
  // This makes 256 bytes although it is only 129 characters, so a limit counted in characters
  // would wrongly accept it.
  EXPECT_FALSE(SyncRecoveryLibrary::isValidFolderName(accented + "ab"));
  for (const std::string& bad : {std::string(256, 'a'), std::string("."), std::string(".."),
                                 std::string(""), std::string("a\\b"), std::string("a/b")})
    EXPECT_FALSE(SyncRecoveryLibrary::isValidFolderName(bad)) << bad;
}
