#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "db/app_database.h"
#include "db/connection.h"
#include "db/note_privacy.h"
#include "foundation/app_paths.h"
#include "gettingstarted/getting_started_notes.h"
#include "privacy/locked_note_access.h"
#include "store/note_store.h"
#include "syncwire/sync_wire.h"
#include "test_support/local_cloud_listing.h"
#include "test_support/private_keyring.h"
#include "test_support/run_process.h"
#include "test_support/temp_dir.h"

namespace kivo::test {

inline bool e2eProgramsPresent() {
  for (const char* program : {"/usr/bin/dbus-daemon", "/usr/bin/gnome-keyring-daemon",
                              "/usr/bin/secret-tool"})
    if (::access(program, X_OK) != 0) return false;
  return true;
}

#define REQUIRE_E2E_KEYRING()    \
  if (!e2eProgramsPresent())     \
  GTEST_SKIP() << "gnome-keyring, libsecret-tools or dbus is missing (scripts/bootstrap)"

// What one run of the driver said: its "name: value" lines, how it ended.
struct DriverRun {
  bool killed = false;
  int status = -1;
  std::map<std::string, std::string> values;
  std::string out;
  std::string err;

  std::string operator[](const std::string& name) const {
    const auto found = values.find(name);
    return found == values.end() ? std::string() : found->second;
  }
  std::string state() const { return (*this)["state"]; }
  std::string describe() const {
    return "status " + std::to_string(status) + (killed ? " (killed)" : "") + "\n" + out + err;
  }

  static DriverRun of(const ProcessResult& result) {
    DriverRun run;
    run.killed = !result.exited && result.status == SIGKILL;
    run.status = result.status;
    run.out = result.out;
    run.err = result.err;
    std::istringstream lines(result.out);
    for (std::string line; std::getline(lines, line);) {
      const auto colon = line.find(": ");
      if (colon != std::string::npos) run.values[line.substr(0, colon)] = line.substr(colon + 2);
    }
    return run;
  }
};

// The rows of a query, columns joined by "|".
inline std::vector<std::string> rowsOf(const AppDatabase& db, const std::string& sql) {
  return db.read([&](Connection& c) {
    std::vector<std::string> out;
    auto statement = c.prepare(sql);
    while (statement.step()) {
      std::string row;
      for (int i = 0; i < statement.columnCount(); ++i) {
        if (i > 0) row += "|";
        row += statement.isNull(i) ? "<null>" : statement.columnText(i);
      }
      out.push_back(row);
    }
    return out;
  });
}

// One library folder on a simulated computer (its desktop keyring), synced through the cloud
// folder by runs of the driver program.
class Computer {
 public:
  Computer(std::string name, std::filesystem::path library, std::filesystem::path cloud,
           const PrivateKeyring& keyring)
      : name_(std::move(name)),
        paths_{std::move(library)},
        cloud_(std::move(cloud)),
        keyring_(&keyring) {}

  const std::string& name() const { return name_; }
  const AppPaths& paths() const { return paths_; }

  std::vector<std::string> arguments(const std::vector<std::string>& command) const {
    std::vector<std::string> args{"--library", paths_.root.string(), "--cloud", cloud_.string()};
    if (password) args.insert(args.end(), {"--password", *password});
    args.insert(args.end(), extraOptions.begin(), extraOptions.end());
    args.insert(args.end(), command.begin(), command.end());
    return args;
  }
  std::map<std::string, std::string> environment(
      const std::map<std::string, std::string>& extra = {}) const {
    std::map<std::string, std::string> env = keyring_->environment();
    env["KIVONOTES_TEST_RUN"] = "1";
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TMPDIR"})
      if (const char* value = std::getenv(name)) env[name] = value;
    for (const auto& [key, value] : extra) env[key] = value;
    return env;
  }

  // One run of the driver, to its end.
  DriverRun run(const std::vector<std::string>& command,
                const std::map<std::string, std::string>& extra = {}) const {
    ProcessOptions options;
    options.environment = environment(extra);
    return DriverRun::of(runProcess(KIVO_CLOUD_SYNC_DRIVER, arguments(command), options));
  }
  // A run that must end with its output; fails the test otherwise.
  DriverRun expect(const std::vector<std::string>& command, const std::string& state) const {
    DriverRun result = run(command);
    EXPECT_EQ(result.state(), state) << name_ << " " << command[0] << ": " << result.describe();
    return result;
  }

  // The library as the application writes to it, for edits between runs.
  struct Open {
    explicit Open(const AppPaths& paths)
        : db(paths.databaseURL()), store(db, nullptr, paths), paths(paths) {}
    AppDatabase db;
    NoteStore store;
    AppPaths paths;
    std::vector<std::string> rows(const std::string& sql) const { return rowsOf(db, sql); }
    std::int64_t count(const std::string& sql) const {
      return std::stoll(rowsOf(db, sql).at(0));
    }
  };
  Open open() const { return Open(paths_); }

  std::optional<std::string> password;
  std::vector<std::string> extraOptions;

 private:
  std::string name_;
  AppPaths paths_;
  std::filesystem::path cloud_;
  const PrivateKeyring* keyring_;
};

// Everything both libraries must agree on.
struct LibraryContent {
  std::vector<std::string> notes;
  std::vector<std::string> lockedTexts;
  std::vector<std::string> attachments;  // note, file name and the file's SHA-256
  std::vector<std::string> tags;
  std::vector<std::string> settings;
  bool operator==(const LibraryContent&) const = default;
};

inline LibraryContent contentOf(const Computer& computer,
                                const std::optional<std::string>& password) {
  const Computer::Open library = computer.open();
  LibraryContent content;
  content.notes = library.rows(
      "SELECT id, CASE WHEN isLocked=1 THEN '' ELSE text END, location, isPinnedGlobal, isLocked "
      "FROM note ORDER BY id");
  const std::vector<std::string> locked =
      library.rows("SELECT id FROM note WHERE isLocked=1 ORDER BY id");
  if (!locked.empty() && password) {
    auto access = NotePrivacy(library.store).unlock(*password);
    for (const std::string& id : locked) {
      const std::optional<Note> note = access->note(id);
      content.lockedTexts.push_back(id + "|" + (note ? note->text : "<unreadable>"));
    }
    access->revoke();
  }
  for (const std::string& row : library.rows(
           "SELECT noteId, filename FROM attachment WHERE deletedAt IS NULL ORDER BY noteId, "
           "filename")) {
    const auto bar = row.find('|');
    const auto file = library.paths.attachmentsURL() / row.substr(0, bar) / row.substr(bar + 1);
    std::string hash = "<missing>";
    if (std::filesystem::exists(file)) hash = sha256OfFile(file).first;
    content.attachments.push_back(row + "|" + hash);
  }
  content.tags =
      library.rows("SELECT pathKey, displayPath, iconName, isPinned FROM tag ORDER BY pathKey");
  content.settings = library.rows(
      "SELECT key, value FROM setting WHERE key IN ('hideMarkdown','showNoteCounts',"
      "'autoSortTodos','showHeadingLevels','autocomplete','startNoteTemplate','tagPosition',"
      "'noteSort') ORDER BY key");
  return content;
}

inline std::string integrityOf(const std::filesystem::path& database) {
  const AppDatabase db(database);
  return rowsOf(db, "PRAGMA integrity_check").at(0);
}

// Each getting-started note exactly once, wherever it is.
inline void expectGettingStartedOnce(const Computer& computer) {
  const Computer::Open library = computer.open();
  for (const std::string& id : GettingStartedNotes::noteIds())
    EXPECT_EQ(library.count("SELECT COUNT(*) FROM note WHERE id='" + id + "'"), 1)
        << computer.name() << " " << id;
}

// Alternate runs of `sync` until both report upToDate with the same content; false when they
// never do within `rounds`.
inline bool syncUntilConverged(const Computer& a, const Computer& b,
                               const std::optional<std::string>& password, int rounds = 4) {
  for (int round = 0; round < rounds; ++round) {
    const DriverRun ra = a.run({"sync"});
    const DriverRun rb = b.run({"sync"});
    if (ra.state() == "upToDate" && rb.state() == "upToDate" &&
        contentOf(a, password) == contentOf(b, password))
      return true;
    if (round + 1 == rounds)
      ADD_FAILURE() << a.name() << ": " << ra.describe() << "\n" << b.name() << ": "
                    << rb.describe();
  }
  return false;
}

inline std::string readFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::string bytesOf(char fill, std::size_t size) { return std::string(size, fill); }

inline std::vector<std::string> wordsOf(const std::string& text) {
  std::vector<std::string> words;
  std::istringstream split(text);
  for (std::string word; split >> word;) words.push_back(word);
  return words;
}

// A, B (one keyring) and the cloud folder they share.
class CloudE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_E2E_KEYRING();
    keyring_.emplace();
    a_.emplace("A", temp_.path() / "A", cloud(), *keyring_);
    b_.emplace("B", temp_.path() / "B", cloud(), *keyring_);
  }

  std::filesystem::path cloud() const { return temp_.path() / "Cloud"; }
  Computer& a() { return *a_; }
  Computer& b() { return *b_; }

  // Both switched on, A first with saved words; A's words.
  std::string switchBothOn() {
    const DriverRun first = a().expect({"switch-on", "--words-saved"}, "upToDate");
    b().expect({"switch-on", "--skip"}, "upToDate");
    EXPECT_EQ(wordsOf(first["words"]).size(), 24u) << first.describe();
    return first["words"];
  }

  ProcessResult localCloud(const std::vector<std::string>& args) {
    std::vector<std::string> all{cloud().string()};
    all.insert(all.end(), args.begin(), args.end());
    return runProcess(KIVO_LOCALCLOUD_TOOL, all);
  }
  // The names of the folder's records of one type, in change order.
  std::vector<std::string> recordsOfType(const std::string& type) {
    return recordNamesOfType(localCloud({"records"}).out, type);
  }

  TempDir temp_;
  std::optional<PrivateKeyring> keyring_;
  std::optional<Computer> a_;
  std::optional<Computer> b_;
};

}  // namespace kivo::test
