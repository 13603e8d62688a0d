#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "automation/cli/tool_process.h"
#include "db/app_database.h"
#include "foundation/app_paths.h"
#include "store/note_rows.h"
#include "test_support/db_test_support.h"
#include "test_support/temp_dir.h"

namespace kivo::test {

// A small library in a private folder and the built kivonotes run against it as a user runs
// it: no shell between, a private home, both streams and the exit status captured.
class ToolLibraryTest : public ::testing::Test {
 protected:
  ToolLibraryTest()
      : paths_{temp_.path() / "Library"},
        db_((paths_.createDirectories(), AppDatabase(paths_.databaseURL()))) {}

  // A note with its derived rows (title, tags, statistics), created and modified `minutes`
  // after a fixed moment.
  void add(const std::string& id, const std::string& text, int minutes = 0) {
    const Timestamp when = Timestamp(std::chrono::seconds(1'765'000'000 + 60 * minutes));
    db_.write([&](Connection& c) { NoteRows::insertNote(c, id, text, when); });
  }
  template <class... Args>
  void sql(const char* statement, const Args&... args) {
    exec(db_, statement, args...);
  }
  template <class T, class... Args>
  std::optional<T> value(const char* statement, const Args&... args) {
    return scalar<T>(db_, statement, args...);
  }

  // kivonotes with the arguments, then "--data-dir" and this library; `input` on standard input.
  ProcessResult run(std::vector<std::string> arguments, std::string input = {},
                    bool terminalOutput = false) const {
    arguments.push_back("--data-dir");
    arguments.push_back(paths_.root.string());
    ProcessOptions options = toolProcessOptions(temp_.path() / "user", std::move(input));
    options.terminalOutput = terminalOutput;
    return runProcess(KIVONOTES_EXECUTABLE, arguments, options);
  }

  struct Expected {
    std::vector<std::string> arguments;
    int status = 0;
    std::string out;
    std::string err;
    std::string input = {};
  };
  // Runs every case and compares the exit status and both streams.
  void expectRuns(const std::vector<Expected>& cases) const {
    for (const Expected& c : cases) {
      SCOPED_TRACE(::testing::PrintToString(c.arguments));
      const ProcessResult result = run(c.arguments, c.input);
      EXPECT_TRUE(result.exited);
      EXPECT_EQ(result.status, c.status);
      EXPECT_EQ(result.out, c.out);
      EXPECT_EQ(result.err, c.err);
    }
  }

  TempDir temp_;
  AppPaths paths_;
  AppDatabase db_;
};

}  // namespace kivo::test
