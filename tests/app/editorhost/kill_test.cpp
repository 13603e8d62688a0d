// Nothing acknowledged is lost when the editor's process dies: a typist types into one note
// through the real host and page and is killed at points spread over its stream; after each
// death the library holds every acknowledged text, at most the batch in flight beyond it, and a
// sound database.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "app/app_test_support.h"

extern char** environ;

namespace kivo {
namespace {
namespace fs = std::filesystem;

std::string unhex(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2)
    out += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
  return out;
}

struct TypistLog {
  std::optional<std::string> shown;
  std::vector<std::string> states;  // the page's text after each step
  std::vector<std::string> acked;
  std::vector<std::string> pendingSinceAck;  // texts of batches given to the session since

  static TypistLog read(const fs::path& file) {
    TypistLog log;
    std::ifstream in(file);
    std::stringstream whole;
    whole << in.rdbuf();
    std::string line;
    // The kill may cut the last line short (a write is stopped between pages): only whole lines
    // count.
    for (std::string rest = whole.str(); rest.find('\n') != std::string::npos;) {
      line = rest.substr(0, rest.find('\n'));
      rest.erase(0, line.size() + 1);
      const auto space = line.find(' ');
      if (space == std::string::npos) continue;
      const std::string kind = line.substr(0, space);
      const std::string text = unhex(line.substr(space + 1));
      if (kind == "shown") log.shown = text;
      if (kind == "state") log.states.push_back(text);
      if (kind == "pending") log.pendingSinceAck.push_back(text);
      if (kind == "acked") {
        log.acked.push_back(text);
        log.pendingSinceAck.clear();
      }
    }
    return log;
  }
};

class Typist {
 public:
  Typist(const std::vector<std::string>& args) {
    std::vector<std::string> store{KIVO_TYPIST};
    store.insert(store.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : store) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // Its own process group, so that the kill takes the page's processes with it.
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    if (::posix_spawn(&pid_, argv[0], nullptr, &attributes, argv.data(), environ) != 0) pid_ = -1;
    posix_spawnattr_destroy(&attributes);
  }
  ~Typist() { kill(); }
  void kill() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

class KillTest : public test::EnvironmentTest {};

TEST_F(KillTest, EveryAcknowledgedEditSurvivesTheProcessDying) {
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  ::setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
  const char* override = std::getenv("KIVO_EDITOR_KILL_POINTS");
  const int points = override ? std::atoi(override) : 200;
  make();
  const std::string id = insert("Start\n");
  environment_.reset();

  std::mt19937 random(20261219);
  int ackedTotal = 0;
  std::string expectedAtLeast = "Start\n";
  for (int point = 0; point < points; ++point) {
    SCOPED_TRACE("kill point " + std::to_string(point));
    const fs::path logFile = temp_.path() / ("typist-" + std::to_string(point) + ".log");
    Typist typist({paths_.root.string(), id, logFile.string(), std::to_string(random())});
    ASSERT_TRUE(typist.started());
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (!TypistLog::read(logFile).shown) {
      ASSERT_LT(std::chrono::steady_clock::now(), limit) << "the typist never showed the note";
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // A third of the kills fall right after an acknowledgement; the rest anywhere.
    if (point % 3 == 0) {
      const std::size_t wanted = 1 + random() % 6;
      while (TypistLog::read(logFile).acked.size() < wanted &&
             std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(random() % 1500));
    }
    typist.kill();

    const TypistLog log = TypistLog::read(logFile);
    ASSERT_TRUE(log.shown);
    EXPECT_EQ(*log.shown, expectedAtLeast) << "the last run's surviving text was not shown";
    ackedTotal += static_cast<int>(log.acked.size());

    // Launching again replays the journal into the library.
    AppEnvironment& environment = make(false);
    const std::string text = environment.openSession(id)->text();
    EXPECT_EQ(test::scalar<std::string>(environment.database(), "PRAGMA integrity_check"), "ok");
    // The surviving text is the last acknowledged one, or the text of the batch that was in
    // flight when the process died.
    const std::string lastAcked = log.acked.empty() ? *log.shown : log.acked.back();
    bool accounted = text == lastAcked;
    for (const std::string& pending : log.pendingSinceAck) accounted |= pending == text;
    EXPECT_TRUE(accounted) << "survived " << text.size() << " bytes: " << text << "\nlast acked "
                           << lastAcked.size() << " bytes: " << lastAcked << "\n"
                           << log.states.size() << " states, " << log.acked.size() << " acked";
    if (!accounted) {
      // Kept for a person to read.
      fs::copy_file(logFile, fs::path(KIVO_TEST_OUTPUT) / "unaccounted-typist.log",
                    fs::copy_options::overwrite_existing);
      break;
    }
    expectedAtLeast = text;
    environment_.reset();
  }
  // Kills after acknowledgements only count when there were some.
  EXPECT_GT(ackedTotal, points);
}

}  // namespace
}  // namespace kivo
