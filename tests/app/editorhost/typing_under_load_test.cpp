// The real application on an X server of its own, typed into through the X server (xdotool) while
// every core is kept busy by this test: the editor page falls far behind the keys, and still every
// character ends up in the note it was typed into, also across a switch to another note.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "test_support/temp_dir.h"

namespace kivo::test {
namespace {
// The build under test; another one (an older build, to see what it kept) through the variable.
const char* appUnderTest() {
  const char* other = std::getenv("KIVO_EDITOR_LOAD_APP");
  return other != nullptr && *other != '\0' ? other : KIVO_BUILT_APP;
}
}  // namespace
}  // namespace kivo::test
#define KIVO_APP_BINARY ::kivo::test::appUnderTest()
#include "app/app_process.h"
#include "app/app_test_support.h"
#include "app/window_manager_desktop.h"

namespace kivo::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// What a command printed on its standard output, and whether it ended well.
struct Ran {
  bool ok = false;
  std::string out;
};

Ran run(const std::string& command) {
  Ran ran;
  FILE* pipe = ::popen((command + " 2>/dev/null").c_str(), "r");
  if (pipe == nullptr) return ran;
  char buffer[4096];
  std::size_t read = 0;
  while ((read = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) ran.out.append(buffer, read);
  ran.ok = ::pclose(pipe) == 0;
  return ran;
}

std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

template <typename Condition>
bool waitUntil(Condition condition, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(250ms);
  }
  return true;
}

// Two busy loops on every core, for as long as it lives: each of the application's threads gets
// a third of a core at most.
class BusyCores {
 public:
  BusyCores() {
    const unsigned cores = std::max(2u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < 2 * cores; ++i)
      loops_.emplace_back([this] {
        std::uint64_t spin = 0;
        while (!stop_.load(std::memory_order_relaxed)) spin = spin * 6364136223846793005u + 1;
        sink_.fetch_add(spin, std::memory_order_relaxed);
      });
  }
  ~BusyCores() { stop(); }
  void stop() {
    stop_ = true;
    for (auto& loop : loops_) loop.join();
    loops_.clear();
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> sink_{0};
  std::vector<std::thread> loops_;
};

// Lower-case words of nine letters and a space: nothing the editor turns into markup.
std::string words(int count, char first) {
  std::string text;
  for (int i = 0; i < count; ++i)
    text += i % 10 == 9 ? ' ' : static_cast<char>('a' + (first - 'a' + i) % 26);
  return text;
}

class TypingUnderLoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::system("command -v xdotool >/dev/null") != 0) GTEST_SKIP() << "needs xdotool";
    desktop_ = std::make_unique<WindowManagerDesktop>("1280x900x24");
    if (!desktop_->ready()) GTEST_SKIP() << "needs Xvfb and openbox";
    confineToFolder(temp_.path());
    library_ = temp_.path() / "library";
    fs::create_directories(library_);
    // The page is drawn in software, as on a machine without a GPU.
    ::setenv("QT_XCB_GL_INTEGRATION", "none", 1);
    ::setenv("QT_QUICK_BACKEND", "software", 1);
  }

  Ran cli(const std::string& arguments) {
    return run(std::string(KIVONOTES_EXECUTABLE) + " --data-dir " + quoted(library_.string()) +
               " " + arguments);
  }
  std::string create(const std::string& title) {
    const Ran made =
        cli("create " + quoted(title) + " --content " + quoted(title) + " --format json");
    const auto parsed = nlohmann::json::parse(made.out, nullptr, false);
    return made.ok && parsed.is_object() ? parsed.value("id", "") : "";
  }
  std::string text(const std::string& id) { return cli("cat " + id).out; }
  // Two notes, the first of them open in the editor, and how many notes the library holds.
  struct TwoNotes {
    std::string first, second, count;
  };
  void openTwoNotes(TwoNotes& notes) {
    notes.first = create("Xray");
    notes.second = create("Yankee");
    ASSERT_FALSE(notes.first.empty());
    ASSERT_FALSE(notes.second.empty());
    notes.count = cli("list --count").out;
    ASSERT_TRUE(cli("app open " + notes.first + " --edit").ok);
  }
  std::string log() { return bytesOf(library_ / "Logs" / "kivonotes-app.log"); }
  static bool type(const std::string& keys, int delay) {
    return std::system(
               ("xdotool type --delay " + std::to_string(delay) + " " + quoted(keys)).c_str()) == 0;
  }

  TempDir temp_;
  fs::path library_;
  std::unique_ptr<WindowManagerDesktop> desktop_;
};

// Two bursts at 500 keys a second with a pause between them, then the next note asked for, all
// while each core is busy: the page takes the keys far slower than they come and is still taking
// them when the switch comes. The page used to send nothing more after its first batch (the
// answers it waited for queue behind its own keys), the host found it silent, loaded it again
// and everything it held was gone; now it hands the keys over in batches as it takes them, the
// host waits for a page that is behind, and the switch waits for what it holds.
TEST_F(TypingUnderLoadTest, BurstsOnABusyMachineThenASwitchKeepEveryCharacter) {
  AppProcess app({"-platform", "xcb", "--data-dir", library_.string()},
                 temp_.path() / "errors.log");
  ASSERT_TRUE(app.started());
  ASSERT_TRUE(waitUntil([&] { return desktop_->clientTitled("Notes") != 0; }, 120s))
      << "the main window did not come";
  const std::uint32_t window = desktop_->clientTitled("Notes");
  ASSERT_TRUE(waitUntil([&] { return desktop_->activeWindow() == window; }, 60s))
      << "the window manager did not give the main window the keyboard";
  TwoNotes two;
  ASSERT_NO_FATAL_FAILURE(openTwoNotes(two));
  const std::string& first = two.first;
  const std::string& second = two.second;
  const std::string& notes = two.count;
  // The editor takes keys once a key typed reaches the note; the caret then goes to the end.
  ASSERT_TRUE(waitUntil(
      [&] {
        if (text(first) == "Xray") type(".", 50);
        std::this_thread::sleep_for(2s);
        return text(first).size() == 5;
      },
      120s))
      << text(first) << "\n"
      << log();
  std::system("xdotool key ctrl+End");
  std::this_thread::sleep_for(1s);
  const std::string before = text(first);

  std::string typed;
  {
    BusyCores busy;
    for (char round : {'a', 'k', 'u'}) {
      const std::string keys = words(1800, round);
      ASSERT_TRUE(type(keys, 2));
      typed += keys;
      std::this_thread::sleep_for(2s);
    }
    ASSERT_TRUE(cli("app open " + second).ok);
    std::this_thread::sleep_for(3s);
  }
  // However far behind the page is, it gets there.
  const std::string expected = before + typed;
  const bool kept = waitUntil([&] { return text(first) == expected; }, 300s);
  EXPECT_EQ(app.terminate(), 0);
  const std::string stored = text(first);
  EXPECT_TRUE(kept) << "kept " << static_cast<long>(stored.size() - before.size()) << " of "
                    << typed.size() << " characters";
  EXPECT_EQ(stored, expected);
  EXPECT_EQ(text(second), "Yankee");
  EXPECT_EQ(cli("list --count").out, notes) << "a copy of a note was made";
  const std::string written = log();
  for (const char* line : {"the editor page stopped answering", "gave up no text",
                           "replacing the web view", "answered late"})
    EXPECT_EQ(written.find(line), std::string::npos) << line;
}

// Busy processes of their own, all on the few cores the application was started on: the page
// then takes keys far slower than they come, as on a machine busy with a build.
class PinnedSpinners {
 public:
  PinnedSpinners(const cpu_set_t& cores, int count) {
    for (int i = 0; i < count; ++i) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::sched_setaffinity(0, sizeof cores, &cores);
        std::uint64_t spin = 0;
        for (;;) {
          spin = spin * 6364136223846793005u + 1;
          asm volatile("" : "+r"(spin));
        }
      }
      if (pid > 0) pids_.push_back(pid);
    }
  }
  ~PinnedSpinners() { stop(); }
  void stop() {
    for (pid_t pid : pids_) ::kill(pid, SIGKILL);
    for (pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
    pids_.clear();
  }

 private:
  std::vector<pid_t> pids_;
};

// The last two cores this test may use.
cpu_set_t twoCores() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ::sched_getaffinity(0, sizeof allowed, &allowed);
  cpu_set_t chosen;
  CPU_ZERO(&chosen);
  int taken = 0;
  for (int core = CPU_SETSIZE - 1; core >= 0 && taken < 2; --core)
    if (CPU_ISSET(core, &allowed)) {
      CPU_SET(core, &chosen);
      ++taken;
    }
  return chosen;
}

// How a person leaves the note right after a burst.
enum class Leave { appOpen, quickOpen, quit, closeWindow, terminate };

class LeavingTest : public TypingUnderLoadTest {
 protected:
  // The application on two cores only; the spinners join it there.
  std::unique_ptr<AppProcess> launch() {
    cpu_set_t all;
    CPU_ZERO(&all);
    ::sched_getaffinity(0, sizeof all, &all);
    ::sched_setaffinity(0, sizeof cores_, &cores_);
    auto app = std::make_unique<AppProcess>(
        std::vector<std::string>{"-platform", "xcb", "--data-dir", library_.string()},
        temp_.path() / "errors.log");
    ::sched_setaffinity(0, sizeof all, &all);
    return app;
  }
  bool mainWindowActive() {
    if (!waitUntil([&] { return desktop_->clientTitled("Notes") != 0; }, 120s)) return false;
    const std::uint32_t window = desktop_->clientTitled("Notes");
    return waitUntil([&] { return desktop_->activeWindow() == window; }, 60s);
  }
  // Clicks into the editor and types a dot until one reaches the note (the pane takes keys again,
  // and the note keeps what it is given once typing pauses). Returns the note's text then.
  std::string typeUntilTaken(const std::string& id, const std::string& before) {
    std::string text = before;
    const std::string window = std::to_string(desktop_->clientTitled("Notes"));
    // Until the note holds more than `before`: it may still be taking what it is short of.
    for (int attempt = 0; attempt < 40 && text.size() <= before.size(); ++attempt) {
      // Into the editor's text, as a person clicks into it.
      std::system(("xdotool mousemove --window " + window + " 800 600 click 1").c_str());
      type(".", 50);
      waitUntil([&] { return (text = this->text(id)).size() > before.size(); }, 15s);
    }
    return text;
  }
  // Launched again, the application shows the first note holding `expected`, the second as it
  // was, no copy of either, and nothing in its log of a page that gave trouble.
  void expectKeptAfterRelaunch(const TwoNotes& two, const std::string& expected) {
    auto app = launch();
    ASSERT_TRUE(app->started());
    ASSERT_TRUE(waitUntil([&] { return desktop_->clientTitled("Notes") != 0; }, 120s));
    EXPECT_EQ(app->terminate(), 0);
    const std::string stored = text(two.first);
    EXPECT_EQ(stored.size(), expected.size()) << "characters lost";
    EXPECT_EQ(stored, expected);
    EXPECT_EQ(text(two.second), "Yankee");
    EXPECT_EQ(cli("list --count").out, two.count) << "a copy of a note was made";
    const std::string written = log();
    for (const char* line :
         {"the editor page stopped answering", "gave up no text", "replacing the web view",
          "loadNote failed", "the X server did not answer"})
      EXPECT_EQ(written.find(line), std::string::npos) << line << "\n" << written;
  }

  cpu_set_t cores_ = twoCores();
};

class LeavingUnderLoadTest : public LeavingTest, public ::testing::WithParamInterface<Leave> {
 protected:
  void leave(Leave how, const std::string& other, AppProcess& app) {
    switch (how) {
      case Leave::appOpen:
        ASSERT_TRUE(cli("app open " + other).ok);
        break;
      case Leave::quickOpen:
        std::system("xdotool key ctrl+o");
        ASSERT_TRUE(waitUntil([&] { return desktop_->clientTitled("Quick Open") != 0; }, 120s))
            << "Quick Open did not come";
        type("Yankee", 20);
        std::this_thread::sleep_for(1s);
        std::system("xdotool key Return");
        break;
      case Leave::quit:
        std::system("xdotool key ctrl+q");
        break;
      case Leave::closeWindow:
        std::system("xdotool key alt+F4");
        break;
      case Leave::terminate:
        ::kill(app.pid(), SIGTERM);
        break;
    }
  }
};

std::string leaveName(const ::testing::TestParamInfo<Leave>& info) {
  switch (info.param) {
    case Leave::appOpen:
      return "AppOpen";
    case Leave::quickOpen:
      return "QuickOpen";
    case Leave::quit:
      return "Quit";
    case Leave::closeWindow:
      return "CloseWindow";
    case Leave::terminate:
      return "Terminate";
  }
  return "Unknown";
}

// A burst of 3,000 keys at up to 300 a second with nine busy processes on the application's two
// cores, then at once a switch to another note, back, and 3,000 more: the note used to refuse
// the page's batches while it was being loaded again, the page held them unsaved until it got to
// that load, far behind its keys, and a quit first lost them. Now a load waits for the one before
// it, the pane takes no keys until it shows its note, and every character is kept, also after a
// relaunch. A quit or a closed window right after a burst waits for the page's text.
TEST_P(LeavingUnderLoadTest, EveryCharacterTypedIsKept) {
  const Leave how = GetParam();
  const bool quits = how == Leave::quit || how == Leave::closeWindow || how == Leave::terminate;
  auto app = launch();
  ASSERT_TRUE(app->started());
  ASSERT_TRUE(mainWindowActive()) << "the main window did not get the keyboard";
  TwoNotes two;
  ASSERT_NO_FATAL_FAILURE(openTwoNotes(two));
  const std::string& first = two.first;
  const std::string& second = two.second;
  std::string expected = typeUntilTaken(first, "Xray");
  ASSERT_NE(expected, "Xray") << "the editor took no key";
  std::system("xdotool key ctrl+End");
  {
    PinnedSpinners busy(cores_, 9);
    const std::string keys = words(3000, 'a');
    ASSERT_TRUE(type(keys, 4));
    expected += keys;
    leave(how, second, *app);
    if (!quits) {
      ASSERT_TRUE(cli("app open " + first + " --edit").ok);
      expected = typeUntilTaken(first, expected);
      std::system("xdotool key ctrl+End");
      const std::string more = words(3000, 'k');
      ASSERT_TRUE(type(more, 4));
      expected += more;
    }
  }
  if (quits) {
    EXPECT_EQ(app->wait(600s), 0) << "the application did not quit by itself";
  } else {
    waitUntil([&] { return text(first) == expected; }, 600s);
    EXPECT_EQ(app->terminate(), 0);
  }
  ASSERT_NO_FATAL_FAILURE(expectKeptAfterRelaunch(two, expected));
}

// SIGTERM while the keys typed before it still wait on the application's X connection: the
// application is stopped while they are typed and the signal is sent, so both wait for it when
// it goes on. Its cores are left free, so that the first of its threads to run takes the signal
// at once, before its X connection is read. The quit used to begin before the keys were read and
// the pane it closed dropped them; now the signal is handled behind every key the X server sent
// before it, as Ctrl+Q is.
TEST_F(LeavingTest, KeysStillOnTheXConnectionWhenSIGTERMComesAreKept) {
  auto app = launch();
  ASSERT_TRUE(app->started());
  ASSERT_TRUE(mainWindowActive()) << "the main window did not get the keyboard";
  TwoNotes two;
  ASSERT_NO_FATAL_FAILURE(openTwoNotes(two));
  std::string expected = typeUntilTaken(two.first, "Xray");
  ASSERT_NE(expected, "Xray") << "the editor took no key";
  std::system("xdotool key ctrl+End");
  ASSERT_EQ(::kill(app->pid(), SIGSTOP), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(app->pid(), &status, WUNTRACED), app->pid());
  ASSERT_TRUE(WIFSTOPPED(status));
  // xdotool ends with a round trip: the X server has sent every key on before it returns.
  const std::string keys = words(300, 'a');
  ASSERT_TRUE(type(keys, 1));
  expected += keys;
  ASSERT_EQ(::kill(app->pid(), SIGTERM), 0);
  ASSERT_EQ(::kill(app->pid(), SIGCONT), 0);
  EXPECT_EQ(app->wait(600s), 0) << "the application did not quit by itself";
  ASSERT_NO_FATAL_FAILURE(expectKeptAfterRelaunch(two, expected));
}

INSTANTIATE_TEST_SUITE_P(Leaving, LeavingUnderLoadTest,
                         ::testing::Values(Leave::appOpen, Leave::quickOpen, Leave::quit,
                                           Leave::closeWindow, Leave::terminate),
                         leaveName);

}  // namespace
}  // namespace kivo::test
