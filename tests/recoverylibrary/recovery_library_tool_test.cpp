// The built command-line tool of a user whose default library has a recovery copy: it lists
// the notes of the library a launch of the application would open.
#include <gtest/gtest.h>

#include "automation/cli/tool_process.h"
#include "foundation/app_identity.h"
#include "recoverylibrary/recovery_libraries.h"
#include "recoverylibrary/recovery_library_fixture.h"

namespace kivo {
namespace {

namespace fs = std::filesystem;

constexpr const char* kInvalid =
    "The recovery library selection is invalid. Your original library has been kept.";

// "Lib" is the default library of a home in the test's folder; the tool runs there without the
// test-run mark, which would keep it off a default library.
class RecoveryLibraryToolTest : public test::RecoveryLibraryTest {
 protected:
  RecoveryLibraryToolTest()
      : RecoveryLibraryTest(fs::path("user") / "data" /
                            AppIdentity::current().libraryFolderName()) {}

  test::ProcessResult run(std::vector<std::string> arguments) const {
    test::ProcessOptions options = test::toolProcessOptions(temp_.path() / "user");
    options.environment.erase("KIVONOTES_TEST_RUN");
    return test::runProcess(KIVONOTES_EXECUTABLE, arguments, options);
  }
  // Whether `list` names the note only the copy has; fails the test when it does not run.
  bool listsTheCopy(std::vector<std::string> arguments = {}) const {
    arguments.insert(arguments.begin(), "list");
    const auto result = run(arguments);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.out.find("First"), std::string::npos) << result.out;
    return result.out.find("Only in the copy") != std::string::npos;
  }
};

TEST_F(RecoveryLibraryToolTest, ListingFollowsTheSelectionOfTheDefaultLibrary) {
  RecoveryLibraries::CreateOptions options{tmp(), {}};
  const PreparedRecoveryLibrary prepared = RecoveryLibraries::create(origin_, backup_, options);
  addNote(AppDatabase(prepared.paths.databaseURL()), "55555555-5555-4555-8555-555555555555",
          "# Only in the copy");

  EXPECT_FALSE(listsTheCopy()) << "prepared only";
  RecoveryLibraries::select(prepared);
  EXPECT_TRUE(listsTheCopy());
  EXPECT_TRUE(listsTheCopy({"--data-dir", prepared.paths.root.string()}));
  RecoveryLibraries::returnToOrigin(prepared.paths);
  EXPECT_FALSE(listsTheCopy());

  const fs::path active = origin_.root / ".active-recovery-library.json";
  const std::string selection =
      R"({"version":1,"name":")" + prepared.paths.root.filename().string() + R"("})";
  struct Case {
    const char* name;
    std::function<void()> write;
  } cases[] = {
      {"empty", [&] { test::putBytes(active, ""); }},
      {"4,097 bytes",
       [&] { test::putBytes(active, selection + std::string(4097 - selection.size(), ' ')); }},
      {"a link",
       [&] {
         test::putBytes(temp_.path() / "selection.json", selection);
         fs::create_symlink(temp_.path() / "selection.json", active);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.write();
    const auto result = run({"list"});
    EXPECT_NE(result.status, 0);
    EXPECT_NE(result.err.find(kInvalid), std::string::npos) << result.err;
    EXPECT_EQ(result.out, "");
    fs::remove(active);
  }
  // At exactly 4,096 bytes the selection is read.
  test::putBytes(active, selection + std::string(4096 - selection.size(), ' '));
  EXPECT_TRUE(listsTheCopy());
}

// A folder named at launch opens itself, whatever it selected.
TEST_F(RecoveryLibraryToolTest, ANamedLibraryFollowsNoSelection) {
  const fs::path other = temp_.path() / "Other";
  fs::copy(origin_.root, other, fs::copy_options::recursive);
  const AppPaths named{other};
  const auto backup =
      BackupPackage(LibraryBackup{AppDatabase(named.databaseURL()), named}, tmp()).createRolling();
  const PreparedRecoveryLibrary prepared =
      RecoveryLibraries::create(named, backup, RecoveryLibraries::CreateOptions{tmp(), {}});
  addNote(AppDatabase(prepared.paths.databaseURL()), "55555555-5555-4555-8555-555555555555",
          "# Only in the copy");
  RecoveryLibraries::select(prepared);
  EXPECT_FALSE(listsTheCopy({"--data-dir", other.string()}));
  EXPECT_TRUE(listsTheCopy({"--data-dir", prepared.paths.root.string()}));
}

}  // namespace
}  // namespace kivo
