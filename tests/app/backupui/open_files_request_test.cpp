/*
 * Exercises a request to open files at two levels: its text form as one JSON line, encoded and
 * decoded, then the handler's verdict on its paths. The second test passes request objects
 * straight to the handler, with no socket between, and records what reaches the openFiles
 * callback. A request is taken or refused as a whole, so one bad path keeps the good ones from
 * being handed on too.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "app/notewindows/fixture.h"
#include "appmodel/app_automation_handler.h"
#include "automation/socket/app_socket_messages.h"

namespace kivo::test {
namespace {
namespace fs = std::filesystem;

TEST(OpenFilesRequestTest, PathsTravelAsOneLineOfStringsAndAnythingElseIsUnreadable) {
  AppSocketRequest request;
  request.id = 7;
  request.method = "openFiles";
  request.paths = std::vector<std::string>{"/home/a/note.md", "/home/a/Folder"};
  const std::string line = appSocketLine(request.jsonValue());
  EXPECT_EQ(line,
            "{\"id\":7,\"method\":\"openFiles\",\"paths\":[\"/home/a/note.md\",\"/home/a/"
            "Folder\"]}\n");
  EXPECT_EQ(AppSocketRequest::decode(line), request);
  // In turn: a number among the paths, a bare string in place of the array, an array cut off
  // before its end, and no JSON. Each yields nullopt, not a request with some paths dropped.
  for (const char* bad : {"{\"id\":1,\"method\":\"openFiles\",\"paths\":[1]}",
                          "{\"id\":1,\"method\":\"openFiles\",\"paths\":\"/a\"}",
                          "{\"id\":1,\"method\":\"openFiles\",\"paths\":[\"/a\"", "not json"})
    EXPECT_EQ(AppSocketRequest::decode(bad), std::nullopt) << bad;
}

class OpenFilesRequestAppTest : public NoteWindowsTest {};

TEST_F(OpenFilesRequestAppTest, OnlyAbsolutePathsOfFilesOrFoldersAreHandedOn) {
  const fs::path file = temp_.path() / "note.md";
  std::ofstream(file) << "# Note\n";
  // The repeated path is a valid one, so the count alone can be the ground for refusal.
  std::vector<std::string> many(10'000, file.string());
  struct Case {
    const char* name;
    std::vector<std::string> paths;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"a file and a folder", {file.string(), temp_.path().string()}, true},
      {"relative", {"note.md"}, false},
      {"device", {"/dev/null"}, false},
      {"missing", {(temp_.path() / "gone.md").string()}, false},
      {"one bad of two", {file.string(), "relative.md"}, false},
      {"none", {}, false},
      {"10,000 paths", many, false},
  };
  AppAutomationHandler handler(app());
  std::vector<std::vector<std::string>> handed;
  handler.openFiles = [&](const std::vector<std::string>& paths) { handed.push_back(paths); };
  for (const auto& c : cases) {
    handed.clear();
    AppSocketRequest request;
    request.id = 3;
    request.method = "openFiles";
    request.paths = c.paths;
    const AppSocketResponse response = handler.handle(request);
    EXPECT_EQ(response.id, 3) << c.name;
    EXPECT_EQ(response.error.has_value(), !c.accepted) << c.name;
    if (response.error) {
      EXPECT_EQ(response.error->code, "usage") << c.name;
    }
    // The callback runs once per accepted request, not once per path: the first case has two
    // paths, yet handed holds one entry.
    EXPECT_EQ(handed.size(), c.accepted ? 1u : 0u) << c.name;
  }
  // Without any paths member the request is refused too.
  AppSocketRequest bare;
  bare.method = "openFiles";
  EXPECT_TRUE(handler.handle(bare).error);
}

}  // namespace
}  // namespace kivo::test
