#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <QCoreApplication>
#include <QDBusConnection>

#include "app/app_process.h"
#include "app/app_test_support.h"
#include "app/qt_test_application.h"
#include "shell/sign_in_link_bus.h"
#include "store/note_rows.h"

namespace kivo::test {
namespace {

namespace fs = std::filesystem;

// A session bus of the test's own, so that the applications it starts meet only each other.
class PrivateSessionBus {
 public:
  PrivateSessionBus() {
    int output[2];
    if (::pipe(output) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, output[0]);
    std::string program = "dbus-daemon";
    std::vector<std::string> args{program, "--session", "--nofork", "--print-address=1"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::posix_spawnp(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(output[1]);
    char c = 0;
    while (pid_ > 0 && ::read(output[0], &c, 1) == 1 && c != '\n') address_ += c;
    ::close(output[0]);
  }
  ~PrivateSessionBus() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  const std::string& address() const { return address_; }

 private:
  pid_t pid_ = -1;
  std::string address_;
};

std::int64_t notesWithText(const fs::path& library, const std::string& text) {
  AppDatabase database(AppPaths{library}.databaseURL());
  return scalar<std::int64_t>(database, "SELECT count(*) FROM note WHERE text = ?", text)
      .value_or(-1);
}

// Polls the running application's library; the child is a real process, so time passes.
bool eventuallyHolds(const fs::path& library, const std::string& text) {
  for (int attempt = 0; attempt < 1500; ++attempt) {
    if (notesWithText(library, text) == 1) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

class SecondLaunchTest : public ::testing::Test {
 protected:
  SecondLaunchTest() {
    confineToFolder(temp_.path());
    ::unsetenv("KIVONOTES_TEST_HOST");
    fs::create_directory(library_);
    if (!bus_.address().empty()) ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_.address().c_str(), 1);
  }
  ~SecondLaunchTest() override { ::unsetenv("DBUS_SESSION_BUS_ADDRESS"); }
  fs::path logOf(const fs::path& library) const { return library / "Logs" / "kivonotes-app.log"; }

  TempDir temp_;
  fs::path library_ = temp_.path() / "library";
  PrivateSessionBus bus_;
};

TEST_F(SecondLaunchTest, ALinkGivenToASecondLaunchIsHandledByTheRunningApplication) {
  ASSERT_FALSE(bus_.address().empty()) << "dbus-daemon did not start";
  AppProcess first({"--data-dir", library_.string()}, temp_.path() / "first.err");
  ASSERT_TRUE(first.started());
  ASSERT_TRUE(logMentions(logOf(library_), "launch finished"));

  AppProcess second(
      {"--data-dir", library_.string(), "kivonotes://x-callback-url/create?text=Handed%20over"},
      temp_.path() / "second.err");
  ASSERT_TRUE(second.started());
  EXPECT_EQ(second.wait(), 0);
  EXPECT_TRUE(eventuallyHolds(library_, "Handed over"));
  EXPECT_TRUE(first.running());

  // A launch for another library is not the running application's business: it runs itself.
  const fs::path other = temp_.path() / "other";
  fs::create_directory(other);
  AppProcess third(
      {"--data-dir", other.string(), "kivonotes://x-callback-url/create?text=Somewhere%20else"},
      temp_.path() / "third.err");
  ASSERT_TRUE(third.started());
  EXPECT_TRUE(eventuallyHolds(other, "Somewhere else"));
  EXPECT_EQ(notesWithText(library_, "Somewhere else"), 0);
  EXPECT_EQ(third.terminate(), 0);
  EXPECT_EQ(first.terminate(), 0);
}

// The application that holds the first name serves another library: a link for this library
// still reaches this library's application, and never opens the library a second time.
TEST_F(SecondLaunchTest, ALinkReachesItsLibrarysApplicationWhicheverHoldsTheFirstName) {
  ASSERT_FALSE(bus_.address().empty()) << "dbus-daemon did not start";
  const fs::path other = temp_.path() / "other";
  fs::create_directory(other);
  AppProcess first({"--data-dir", other.string()}, temp_.path() / "first.err");
  ASSERT_TRUE(first.started());
  ASSERT_TRUE(logMentions(logOf(other), "launch finished"));
  AppProcess second({"--data-dir", library_.string()}, temp_.path() / "second.err");
  ASSERT_TRUE(second.started());
  ASSERT_TRUE(logMentions(logOf(library_), "launch finished"));

  AppProcess third(
      {"--data-dir", library_.string(), "kivonotes://x-callback-url/create?text=To%20its%20own"},
      temp_.path() / "third.err");
  ASSERT_TRUE(third.started());
  EXPECT_EQ(third.wait(), 0) << "the launch opened the library a second time";
  EXPECT_TRUE(eventuallyHolds(library_, "To its own"));
  EXPECT_EQ(notesWithText(other, "To its own"), 0);
  EXPECT_TRUE(second.running());
  EXPECT_EQ(second.terminate(), 0);
  EXPECT_EQ(first.terminate(), 0);
}

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
    ++count;
  return count;
}

// Waits until the child has written `part` `count` times to `file`, bounded.
bool eventuallyWritten(const fs::path& file, const std::string& part, std::size_t count) {
  for (int attempt = 0; attempt < 3000; ++attempt) {
    if (occurrences(bytesOf(file), part) >= count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// What a bench times from outside: a test run that asks hears again each time the list has
// taken the rows of another scope and paints them.
TEST_F(SecondLaunchTest, ATestRunThatAsksHearsWhenTheListPaintsTheRowsOfAnotherScope) {
  ASSERT_FALSE(bus_.address().empty()) << "dbus-daemon did not start";
  {
    AppDatabase db(AppPaths{library_}.databaseURL());
    db.write([](Connection& c) {
      for (const char* text : {"# Plain\n", "# Tagged\n\n#errand\n"})
        NoteRows::insertNote(c, std::nullopt, text, Timestamp(std::chrono::hours(500'000)));
    });
  }
  const fs::path errors = temp_.path() / "first.err";
  const std::string line = "note list painted new rows\n";
  ::setenv("KIVONOTES_TEST_REPORT_FIRST_ROWS", "1", 1);
  AppProcess first({"--data-dir", library_.string()}, errors);
  ::unsetenv("KIVONOTES_TEST_REPORT_FIRST_ROWS");
  ASSERT_TRUE(first.started());
  ASSERT_TRUE(logMentions(logOf(library_), "launch finished"));
  ASSERT_TRUE(eventuallyWritten(errors, line, 1));
  const std::size_t before = occurrences(bytesOf(errors), line);

  AppProcess second(
      {"--data-dir", library_.string(), "kivonotes://x-callback-url/open-tag?name=errand"},
      temp_.path() / "second.err");
  ASSERT_TRUE(second.started());
  EXPECT_EQ(second.wait(), 0);
  EXPECT_TRUE(eventuallyWritten(errors, line, before + 1)) << bytesOf(errors);
  // The launch's own line stays the one of the first rows.
  EXPECT_EQ(occurrences(bytesOf(errors), "note list painted its first rows\n"), 1u);
  EXPECT_EQ(first.terminate(), 0);
}

TEST_F(SecondLaunchTest, WithoutASessionBusASecondLaunchRunsOnItsOwnAsBefore) {
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (temp_.path() / "no-bus").string()).c_str(),
           1);
  AppProcess first({"--data-dir", library_.string()}, temp_.path() / "first.err");
  ASSERT_TRUE(first.started());
  ASSERT_TRUE(logMentions(logOf(library_), "launch finished"));
  AppProcess second(
      {"--data-dir", library_.string(), "kivonotes://x-callback-url/create?text=On%20its%20own"},
      temp_.path() / "second.err");
  ASSERT_TRUE(second.started());
  // It handles its link itself, and only the first serves the app socket.
  EXPECT_TRUE(eventuallyHolds(library_, "On its own"));
  EXPECT_TRUE(second.running());
  EXPECT_TRUE(logMentions(logOf(library_), "automation socket not started"));
  EXPECT_EQ(second.terminate(), 0);
  EXPECT_EQ(first.terminate(), 0);
}

TEST_F(SecondLaunchTest, ASignInLinkGoesToTheLibraryWhoseSignInWaitsForItsFlow) {
  ASSERT_FALSE(bus_.address().empty()) << "dbus-daemon did not start";
  const QtApplication qt;
  // This process stands for a library opened with its own folder, whose sign-in waits, while
  // another library's application holds the application's name.
  QDBusConnection waiting =
      QDBusConnection::connectToBus(QString::fromStdString(bus_.address()), "waiting-library");
  ASSERT_TRUE(waiting.isConnected());
  std::vector<std::string> received;
  const std::shared_ptr<void> waiter = SignInLinkBus::await(
      "flow-7", [&](const std::vector<std::string>& urls) { received = urls; },
      AppIdentity::current(), waiting);
  ASSERT_TRUE(waiter);
  AppProcess other({"--data-dir", library_.string()}, temp_.path() / "other.err");
  ASSERT_TRUE(other.started());
  ASSERT_TRUE(logMentions(logOf(library_), "launch finished"));

  // The desktop entry's launch with the link names no library.
  const std::string link = "morvelin://sync-auth?flow=flow-7&code=one-time";
  AppProcess browser({link}, temp_.path() / "browser.err");
  ASSERT_TRUE(browser.started());
  for (int i = 0; i < 1500 && (browser.running() || received.empty()); ++i) {
    QCoreApplication::processEvents();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(browser.wait(), 0);
  EXPECT_EQ(received, std::vector<std::string>{link});
  EXPECT_TRUE(other.running());
  EXPECT_EQ(other.terminate(), 0);
}

}  // namespace
}  // namespace kivo::test
