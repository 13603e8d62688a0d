#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include <sys/stat.h>

#include "app/app_process.h"
#include "automation/socket/app_socket_client.h"
#include "app/app_test_support.h"
#include "foundation/app_identity.h"
#include "foundation/app_socket.h"
#include "gettingstarted/getting_started_notes.h"
#include "store/settings.h"
#include "test_support/file_bytes.h"

namespace kivo::test {
namespace {

namespace fs = std::filesystem;

std::size_t countOf(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// Waits until `text` was written to the file `times` times.
bool logMentionsTimes(const fs::path& log, const std::string& text, std::size_t times) {
  for (int attempt = 0; attempt < 3000; ++attempt) {
    if (countOf(bytesOf(log), text) >= times) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::string outputOf(const std::string& command) {
  std::string output;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return output;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
  ::pclose(pipe);
  return output;
}

// A machine that never ran the application: HOME and XDG folders in the test's folder and no
// test-run guard, so the real default library is made there.
class FreshMachineTest : public ::testing::Test {
 protected:
  FreshMachineTest() {
    confineToFolder(temp_.path());
    ::unsetenv("KIVONOTES_TEST_RUN");
    ::unsetenv("KIVONOTES_TEST_HOST");
  }
  fs::path library() const {
    return temp_.path() / "data" / AppIdentity::current().libraryFolderName();
  }
  fs::path caches() const { return temp_.path() / "cache"; }
  AppSocketResponse ask(const AppSocketRequest& request) const {
    return AppSocketClient::send(request, library(), caches(), std::chrono::seconds(10),
                                 std::chrono::seconds(30));
  }
  TempDir temp_;
};

TEST_F(FreshMachineTest, TheFirstLaunchMakesTheDefaultLibraryWithTheGettingStartedNotes) {
  ASSERT_EQ(library().filename(), "Kivo Notes Dev") << "the default build is the development one";
  const fs::path log = library() / "Logs" / "kivonotes-app.log";
  const fs::path socket = AppSocket::socketPath(library(), caches());
  {
    AppProcess app({}, temp_.path() / "errors.txt");
    ASSERT_TRUE(app.started());
    ASSERT_TRUE(logMentions(log, "launch finished"));
    struct stat info {};
    ASSERT_EQ(::lstat(socket.c_str(), &info), 0) << socket;
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(ask(AppSocketRequest{1, "ping", {}}), AppSocketResponse::success(1));
    OpenParams open;
    open.noteId = GettingStartedNotes::noteIds().front();
    const AppSocketResponse opened = ask(AppSocketRequest{2, "open", open});
    EXPECT_FALSE(opened.error) << "the main window shows the note";
    ASSERT_TRUE(opened.result);
    EXPECT_EQ(opened.result->noteId, open.noteId);
    const std::string listing = outputOf(std::string(KIVONOTES_EXECUTABLE) + " list 2>&1");
    for (const auto& note : GettingStartedNotes::load()) {
      EXPECT_NE(listing.find(note.title), std::string::npos) << note.title << "\n" << listing;
    }
    EXPECT_EQ(app.terminate(), 0);
    EXPECT_FALSE(fs::exists(socket));
  }
  {
    AppDatabase db = AppDatabase::openExisting(library() / "Morvelin.sqlite");
    EXPECT_EQ(*scalar<std::int64_t>(db, "SELECT count(*) FROM note"), 12);
    EXPECT_TRUE(Settings(db).value(GettingStartedNotes::seededKey));
  }
  {
    AppProcess again({}, temp_.path() / "errors.txt");
    ASSERT_TRUE(logMentionsTimes(log, "launch finished", 2));
    EXPECT_EQ(again.terminate(), 0);
  }
  AppDatabase db = AppDatabase::openExisting(library() / "Morvelin.sqlite");
  EXPECT_EQ(*scalar<std::int64_t>(db, "SELECT count(*) FROM note"), 12) << "a second launch adds none";
}

TEST_F(FreshMachineTest, ATestHostOpensNothingAndWaitsToBeQuit) {
  ::setenv("KIVONOTES_TEST_HOST", "", 1);
  const fs::path errors = temp_.path() / "errors.txt";
  AppProcess app({}, errors);
  ASSERT_TRUE(app.started());
  ASSERT_TRUE(logMentions(errors, "launched as a test host"));
  EXPECT_TRUE(app.running());
  EXPECT_EQ(app.terminate(), 0);
  EXPECT_FALSE(fs::exists(library()));
  EXPECT_FALSE(fs::exists(AppSocket::socketPath(library(), caches())));
  EXPECT_TRUE(fs::is_empty(temp_.path() / "data"));
}

}  // namespace
}  // namespace kivo::test
