// app open and app get-selection: the built tool against a test server on its library, and the
// shared operations in process against a listener that records every connection.
#include <gtest/gtest.h>

#include "automation/socket/app_requests.h"
#include "automation/socket/app_socket_test_server.h"
#include "automation/cli/tool_library_fixture.h"

namespace kivo {
namespace {

using test::LineRecorder;
using test::RecordingAppServer;
using test::ToolLibraryTest;

class AppCommandsTest : public ToolLibraryTest {
 protected:
  AppCommandsTest() : app_(paths_.root, temp_.path() / "user" / "cache") {
    add("A1", "Moons\n## Rings\ntext #sky", 1);
    add("K1", "Kept secret\nthe launch code is 0000", 2);
    sql("UPDATE note SET isLocked = 1 WHERE id = 'K1'");
  }
  RecordingAppServer app_;
};

TEST_F(AppCommandsTest, OpenSendsTheNoteAfterAPing) {
  app_.server().start();
  expectRuns({
      {{"app", "open", "A1", "--edit", "--float", "--header", "Rings", "--selection-offset", "2",
        "--selection-length", "3"},
       0,
       "",
       ""},
      // A length without an offset is dropped.
      {{"app", "open", "--title", "moons", "--selection-length", "5"}, 0, "", ""},
      {{"app", "open", "--title", "Nowhere"},
       1,
       "",
       "Error: No active note has the title Nowhere. Trashed and archived notes can only be named "
       "by ID.\n"},
      {{"app", "open", "A1", "--selection-text", "x", "--selection-offset", "1"},
       64,
       "",
       "Error: Provide selection text or selection offset, not both\n"},
      {{"app", "open", "A1", "--selection-text", ""},
       64,
       "",
       "Error: Selection text must not be empty\n"},
      {{"app", "open", "A1", "--selection-length=-1"},
       64,
       "",
       "Error: Selection length must be non-negative\n"},
      {{"app", "open", "A1", "--selection-offset=-1"},
       64,
       "",
       "Error: Selection offset must be non-negative\n"},
  });
  OpenParams first;
  first.noteId = "A1";
  first.header = "Rings";
  first.edit = true;
  first.floating = true;
  first.selectionOffset = 2;
  first.selectionLength = 3;
  OpenParams second;
  second.noteId = "A1";
  const std::vector<AppSocketRequest> expected{{2, "open", first}, {2, "open", second}};
  EXPECT_EQ(app_.requests(), expected);

  app_.answerWith([](const AppSocketRequest& request, std::stop_token) {
    return AppSocketResponse::failure(
        request.id, {"app_locked", "Kivo Notes is locked. Unlock it, then try again."});
  });
  expectRuns({{{"app", "open", "A1"},
               1,
               "",
               "Error: Kivo Notes is locked. Unlock it, then try again.\n"}});

  app_.server().stop();
  // Not the default library: nothing is launched.
  expectRuns(
      {{{"app", "open", "A1"}, 1, "", "Error: Kivo Notes is not running with this library\n"}});
}

TEST_F(AppCommandsTest, EveryConnectionOfTheToolCarriesOneRequest) {
  LineRecorder recorder(paths_.root);
  expectRuns({{{"app", "open", "A1", "--new-window"}, 0, "", ""}});
  EXPECT_EQ(recorder.lines(),
            (std::vector<std::string>{
                R"({"id":1,"method":"ping"})",
                R"({"id":2,"method":"open","params":{"noteId":"A1","edit":false,)"
                R"("newWindow":true,"float":false}})"}));
  const auto unknown = run({"app", "open", "--title", "Nowhere"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(recorder.lines().size(), 3u);
  EXPECT_EQ(recorder.lines().back(), R"({"id":1,"method":"ping"})");
  expectRuns({{{"app", "get-selection", "--format", "json"}, 0, "{}\n", ""}});
  EXPECT_EQ(recorder.lines().back(), R"({"id":1,"method":"getSelection"})");
}

TEST_F(AppCommandsTest, GetSelectionPrintsTheRecordAndKeepsALockedNotesSelection) {
  expectRuns({
      {{"app", "get-selection", "--format", "json"}, 0, "{}\n", ""},
      {{"app", "get-selection", "--format", "csv"}, 0, "", ""},
      {{"app", "get-selection"}, 0, "", ""},
  });
  app_.server().start();
  std::string front = "A1";
  app_.answerWith([&front](const AppSocketRequest& request, std::stop_token) {
    return AppSocketResponse::success(request.id, {front, 6, 2, "##"});
  });
  expectRuns({
      {{"app", "get-selection"}, 0, "A1\tMoons\t6\t2\t##\n", ""},
      {{"app", "get-selection", "--format", "csv", "--fields", "id,selectionText,tags"},
       0,
       "id,selectionText,tags\nA1,##,#sky\n",
       ""},
      {{"app", "get-selection", "--fields", "nope"},
       64,
       "",
       "Error: Unknown field: nope (valid: id, title, locked, tags, length, created, modified, "
       "pins, location, todos, done, attachments, selectionOffset, selectionLength, "
       "selectionText)\n"},
  });
  front = "K1";
  expectRuns({
      {{"app", "get-selection", "--format", "json", "--fields",
        "id,locked,selectionOffset,"
        "selectionLength,selectionText"},
       0,
       R"({"id":"K1","locked":"yes","selectionOffset":null,"selectionLength":null,)"
       R"("selectionText":null})"
       "\n",
       ""},
  });
  // Nothing open in front.
  app_.answerWith([](const AppSocketRequest& request, std::stop_token) {
    return AppSocketResponse::success(request.id);
  });
  expectRuns({{{"app", "get-selection", "--format", "json"}, 0, "{}\n", ""}});
}

class AppRequestsTest : public ::testing::Test {
 protected:
  AppRequestsTest() {
    std::filesystem::create_directories(library_);
    context_.home = temp_.path() / "home";
    context_.production = AppPaths{library_};
    context_.launcher = [this](const std::string& url) { launched_.push_back(url); };
  }
  NoteResolver resolver(std::vector<NoteSelector>& asked) {
    return [&asked](const NoteSelector& selector) {
      asked.push_back(selector);
      if (selector.text == "missing")
        throw AutomationError(ErrorCode::noteNotFound, "Note not found: missing");
      Note note;
      note.id = "n-" + selector.text;
      return note;
    };
  }

  test::TempDir temp_;
  std::filesystem::path library_ = temp_.path() / "Kivo Notes";
  AutomationContext context_;
  std::vector<std::string> launched_;
};

TEST_F(AppRequestsTest, OneConnectionForThePingAndOneForTheOpen) {
  LineRecorder recorder(library_);
  std::vector<NoteSelector> asked;
  AppOpenRequest request;
  request.selector = NoteSelector::title("Moons");
  request.newWindow = true;
  openNoteInApp(request, library_, context_, resolver(asked));
  EXPECT_EQ(recorder.lines(),
            (std::vector<std::string>{
                R"({"id":1,"method":"ping"})",
                R"({"id":2,"method":"open","params":{"noteId":"n-Moons","edit":false,)"
                R"("newWindow":true,"float":false}})"}));

  request.selector = NoteSelector::id("missing");
  EXPECT_THROW(openNoteInApp(request, library_, context_, resolver(asked)), AutomationError);
  EXPECT_EQ(recorder.lines().size(), 3u);
  EXPECT_EQ(recorder.lines().back(), R"({"id":1,"method":"ping"})");
  EXPECT_TRUE(launched_.empty());
  EXPECT_EQ(asked.size(), 2u);
}

TEST_F(AppRequestsTest, TheDefaultLibraryIsOpenedByALinkWhenNothingServesIt) {
  std::vector<NoteSelector> asked;
  AppOpenRequest request;
  request.selector = NoteSelector::id("7");
  request.header = "Moons & Rings";
  request.edit = true;
  request.selectionText = "ä/b";
  openNoteInApp(request, library_, context_, resolver(asked));
  ASSERT_EQ(launched_.size(), 1u);
  EXPECT_EQ(launched_[0],
            "kivonotes://x-callback-url/open-note?id=n-7&header=Moons%20%26%20Rings&edit=yes&"
            "selection_text=%C3%A4%2Fb");

  // A note that cannot be found fails before anything is launched.
  request.selector = NoteSelector::id("missing");
  EXPECT_THROW(openNoteInApp(request, library_, context_, resolver(asked)), AutomationError);
  EXPECT_EQ(launched_.size(), 1u);

  context_.launcher = [](const std::string&) { throw std::runtime_error("no xdg-open"); };
  request.selector = NoteSelector::id("7");
  try {
    openNoteInApp(request, library_, context_, resolver(asked));
    ADD_FAILURE() << "a failed launch went unreported";
  } catch (const AutomationError& error) {
    EXPECT_EQ(error,
              AutomationError(ErrorCode::appUnavailable, "Kivo Notes could not be launched"));
  }
  EXPECT_FALSE(selectionFromApp(library_, context_));
}

}  // namespace
}  // namespace kivo
