/*
 * Starts the application as a separate process and judges it from outside, by its log, its socket,
 * its exit status and the files it leaves. The fixture first points HOME and the XDG variables
 * into a temporary folder, and library() and caches() name places under it. Each test waits for a
 * line of text in a file before it looks further, because the launch runs in parallel with the
 * test. Final counts are taken after the process has quit, so they no longer move.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "app/app_process.h"
#include "app/app_test_support.h"
#include "automation/socket/app_socket_client.h"
#include "diagnostics/diagnostics_collector.h"
#include "diagnostics/diagnostics_store.h"
#include "foundation/app_identity.h"
#include "foundation/app_socket.h"
#include "gettingstarted/getting_started_notes.h"
#include "store/settings.h"
#include "test_support/file_bytes.h"

namespace kivo::test {
namespace {

namespace fs = std::filesystem;

// The search resumes one character after the last hit, so overlapping matches count too: "aa" in
// "aaa" gives 2.
std::size_t countOf(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// Waits until `text` was written to the file `times` times.
bool logMentionsTimes(const fs::path& log, const std::string& text, std::size_t times) {
  // Gives up after 3000 rounds of 20 ms, about a minute plus the reading time. The whole file is
  // read again in each round, and a count above `times` passes as well.
  for (int attempt = 0; attempt < 3000; ++attempt) {
    if (countOf(bytesOf(log), text) >= times) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Runs the command through the shell and gathers its standard output until end of file. A pipe
// that cannot be opened gives an empty string.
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
  // The names "data" here and "cache" below must match those confineToFolder gives XDG_DATA_HOME
  // and XDG_CACHE_HOME, or the tests would look where the application does not write.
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
    // The socket is examined only after this line appears; an earlier look could come before the
    // application has made it.
    ASSERT_TRUE(logMentions(log, "launch finished"));
    struct stat info {};
    // lstat does not follow symbolic links, so a link that leads to a socket would fail the next
    // check.
    ASSERT_EQ(::lstat(socket.c_str(), &info), 0) << socket;
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    // The mask drops the file type and keeps the permission, setuid, setgid and sticky bits, so
    // exactly read and write for the owner passes.
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(ask(AppSocketRequest{1, "ping", {}}), AppSocketResponse::success(1));
    OpenParams open;
    open.noteId = GettingStartedNotes::noteIds().front();
    const AppSocketResponse opened = ask(AppSocketRequest{2, "open", open});
    EXPECT_FALSE(opened.error) << "the main window shows the note";
    ASSERT_TRUE(opened.result);
    EXPECT_EQ(opened.result->noteId, open.noteId);
    // Error output is merged into the listing, so a failed command shows its reason in the
    // messages below.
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
    // The log still holds the first launch's line, so waiting for one mention would return at
    // once; the second mention belongs to this launch.
    ASSERT_TRUE(logMentionsTimes(log, "launch finished", 2));
    EXPECT_EQ(again.terminate(), 0);
  }
  AppDatabase db = AppDatabase::openExisting(library() / "Morvelin.sqlite");
  EXPECT_EQ(*scalar<std::int64_t>(db, "SELECT count(*) FROM note"), 12) << "a second launch adds none";
}

// A new account has no diagnostics folder yet: the first crash still leaves its report, which
// the next launch stores, and Help's summary lists it.
TEST_F(FreshMachineTest, AFirstCrashLeavesOneReportThatTheNextLaunchStores) {
  const fs::path log = library() / "Logs" / "kivonotes-app.log";
  const fs::path folder = DiagnosticsLocation::defaultFolder();
  // Guards the rest of the test: the crash report must land in the temporary folder, not in a real
  // account's.
  ASSERT_EQ(folder.parent_path(), temp_.path() / "data");
  ASSERT_FALSE(fs::exists(folder));
  // The sanitizers' own fatal-signal handlers would stand in front of the application's, and
  // the crash leaves no core file in the test's folder.
  const char* asan = std::getenv("ASAN_OPTIONS");
  // Copied before setenv, which may invalidate the pointer getenv returned.
  const std::string saved = asan != nullptr ? asan : "";
  ::setenv("ASAN_OPTIONS", (saved + ":handle_segv=0:handle_abort=0").c_str(), 1);
  struct rlimit core {};
  ::getrlimit(RLIMIT_CORE, &core);
  // Only the soft limit drops to 0. The hard limit stays, because a process without privileges
  // could not raise it again when the old value is restored below.
  const struct rlimit none = {0, core.rlim_max};
  ::setrlimit(RLIMIT_CORE, &none);
  {
    AppProcess app({}, temp_.path() / "errors.txt");
    ASSERT_TRUE(app.started());
    ASSERT_TRUE(logMentions(log, "launch finished"));
    ASSERT_EQ(::kill(app.pid(), SIGSEGV), 0);
    EXPECT_EQ(app.wait(), -1) << "ended by the signal";
  }
  ::setrlimit(RLIMIT_CORE, &core);
  ::setenv("ASAN_OPTIONS", saved.c_str(), 1);
  // The crashed process leaves this behind, and the next launch turns it into a stored report; its
  // absence is checked at the end.
  ASSERT_TRUE(fs::exists(folder / "pending-crash"));

  const DiagnosticsStore store(folder, DiagnosticsRetention::standard);
  {
    AppProcess again({}, temp_.path() / "errors.txt");
    ASSERT_TRUE(logMentionsTimes(log, "launch finished", 2));
    // The collector stores it off the main thread: wait for the file, bounded.
    for (int attempt = 0; attempt < 3000 && store.entries().empty(); ++attempt)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(again.terminate(), 0);
  }
  // Read afresh after the quit, so a second report stored late would also be counted.
  const auto entries = store.entries();
  ASSERT_EQ(entries.size(), 1u);
  ASSERT_TRUE(entries[0].record);
  EXPECT_EQ(entries[0].record->kind, DiagnosticsRecord::Kind::crash);
  // Facts are stored as text; 11 is the number of SIGSEGV on Linux.
  EXPECT_EQ(entries[0].record->facts.at("signal"), "11");
  EXPECT_FALSE(fs::exists(folder / "pending-crash"));
  const std::string summary = DiagnosticsSummary::text("Kivo Notes Dev", "1.0", "Linux", entries);
  EXPECT_EQ(summary.find("No reports have been recorded."), std::string::npos) << summary;
  EXPECT_NE(summary.find("Reports: 1\n\n1. crash, "), std::string::npos) << summary;
}

TEST_F(FreshMachineTest, ATestHostOpensNothingAndWaitsToBeQuit) {
  ::setenv("KIVONOTES_TEST_HOST", "", 1);
  const fs::path errors = temp_.path() / "errors.txt";
  AppProcess app({}, errors);
  ASSERT_TRUE(app.started());
  // The message is sought in the error output, since a test host makes no library and so has no
  // log folder there.
  ASSERT_TRUE(logMentions(errors, "launched as a test host"));
  EXPECT_TRUE(app.running());
  EXPECT_EQ(app.terminate(), 0);
  EXPECT_FALSE(fs::exists(library()));
  EXPECT_FALSE(fs::exists(AppSocket::socketPath(library(), caches())));
  // confineToFolder made this folder itself, so it exists and must still be empty.
  EXPECT_TRUE(fs::is_empty(temp_.path() / "data"));
}

}  // namespace
}  // namespace kivo::test
