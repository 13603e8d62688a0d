// app_open_note and app_get_selection in process, against a test server on the library.
#include <gtest/gtest.h>

#include "automation/socket/app_socket_test_server.h"
#include "automation/service/automation_service_fixture.h"
#include "automation/base/library_provider.h"
#include "automation/mcp/mcp_tools.h"

namespace kivo::test {
namespace {

class MCPAppToolsTest : public AutomationServiceTest {
 protected:
  MCPAppToolsTest() : app_(paths_.root, temp_.path() / "cache") {
    insert("in", "Inside\n#work\nsome text");
    insert("out", "Outside\n#home");
    insert("locked", "Secret\n#work");
    exec("UPDATE note SET isLocked = 1 WHERE id = 'locked'");
  }
  MCPTools tools(NoteScope scope = {}) {
    AutomationContext context;
    context.home = temp_.path() / "home";
    auto provider = std::make_shared<LibraryProvider>([this] {
      return AutomationLibrary{paths_, db_, store_};
    });
    return MCPTools(std::move(provider), std::move(context), std::move(scope));
  }
  MCPToolOutcome call(MCPTools& tools, const std::string& name, const std::string& arguments) {
    return tools.callTool(name, JSONValue::parse(arguments));
  }
  JSONValue result(MCPTools& tools, const std::string& name, const std::string& arguments) {
    MCPToolOutcome outcome = call(tools, name, arguments);
    if (const auto* error = std::get_if<AutomationError>(&outcome)) {
      ADD_FAILURE() << name << ": " << error->what();
      return {};
    }
    return std::get<JSONValue>(outcome);
  }
  void selectInApp(SelectionResult selection) {
    app_.answerWith([selection](const AppSocketRequest& request, std::stop_token) {
      return AppSocketResponse::success(request.id, selection);
    });
  }

  RecordingAppServer app_;
};

TEST_F(MCPAppToolsTest, OpenSendsOnlyNotesInsideTheScope) {
  MCPTools mcp = tools(scopeOf({"work"}));
  const auto notRunning = call(mcp, "app_open_note", R"({"id":"in"})");
  ASSERT_TRUE(std::holds_alternative<AutomationError>(notRunning));
  EXPECT_EQ(
      std::get<AutomationError>(notRunning),
      AutomationError(ErrorCode::appUnavailable, "Kivo Notes is not running with this library"));

  app_.server().start();
  EXPECT_EQ(result(mcp, "app_open_note", R"({"id":"in","selectionLength":5,"newWindow":true})"),
            JSONValue::object());
  EXPECT_EQ(result(mcp, "app_open_note", R"({"title":"Inside","selectionOffset":0})"),
            JSONValue::object());
  const auto outside = call(mcp, "app_open_note", R"({"id":"out"})");
  ASSERT_TRUE(std::holds_alternative<AutomationError>(outside));
  EXPECT_EQ(std::get<AutomationError>(outside).code(), ErrorCode::outOfScope);

  OpenParams first;
  first.noteId = "in";
  first.newWindow = true;
  OpenParams second;
  second.noteId = "in";
  second.selectionOffset = 0;
  EXPECT_EQ(app_.requests(),
            (std::vector<AppSocketRequest>{{2, "open", first}, {2, "open", second}}));
}

TEST_F(MCPAppToolsTest, SelectionReportsWhatTheScopeAndTheLockAllow) {
  MCPTools mcp = tools(scopeOf({"work"}));
  EXPECT_EQ(result(mcp, "app_get_selection", "{}"), JSONValue::object());
  app_.server().start();
  EXPECT_EQ(result(mcp, "app_get_selection", "{}"), JSONValue::object());
  ASSERT_EQ(app_.requests().size(), 1u);

  selectInApp({"in", 7, 4, "some"});
  const JSONValue selected = result(mcp, "app_get_selection", R"({"includeContent":true})");
  EXPECT_EQ(selected.keys(), (std::vector<std::string>{"metadata", "selection", "content"}));
  EXPECT_EQ(*selected.member("selection"),
            JSONValue::object({{"length", 4}, {"offset", 7}, {"text", "some"}}));
  EXPECT_EQ(selected.member("content")->stringValue(), "Inside\n#work\nsome text");
  EXPECT_EQ(selected.member("metadata")->member("id")->stringValue(), "in");

  selectInApp({"in", 7, 0, ""});
  EXPECT_EQ(result(mcp, "app_get_selection", "{}").keys(), std::vector<std::string>{"metadata"});
  selectInApp({"locked", 0, 6, "Secret"});
  EXPECT_EQ(result(mcp, "app_get_selection", R"({"includeContent":true})").keys(),
            std::vector<std::string>{"metadata"});
  selectInApp({"out", 0, 3, "Out"});
  EXPECT_EQ(result(mcp, "app_get_selection", "{}"), JSONValue::object());
  selectInApp({"gone", 0, 3, "Out"});
  const auto gone = call(mcp, "app_get_selection", "{}");
  ASSERT_TRUE(std::holds_alternative<AutomationError>(gone));
  EXPECT_EQ(std::get<AutomationError>(gone).code(), ErrorCode::noteNotFound);

  app_.answerWith([](const AppSocketRequest& request, std::stop_token) {
    return AppSocketResponse::failure(request.id, {"app_locked", "Kivo Notes is locked."});
  });
  const auto locked = call(mcp, "app_get_selection", "{}");
  ASSERT_TRUE(std::holds_alternative<AutomationError>(locked));
  EXPECT_EQ(std::get<AutomationError>(locked),
            AutomationError(ErrorCode::appLocked, "Kivo Notes is locked."));
}

}  // namespace
}  // namespace kivo::test
