/*
 * Sends socket requests to the automation handler and compares complete responses, while a
 * recorder in place of the window side keeps what the model was asked to show. Offsets in requests
 * and responses are UTF-8 bytes, whereas the selections passed to the model count UTF-16 units, so
 * the texts include two-byte characters to tell the two apart. Each test calls start first,
 * because that builds the environment and the model the requests go to.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "app/app_test_support.h"
#include "app/qt_test_application.h"
#include "appmodel/app_automation_handler.h"
#include "appmodel/app_model.h"
#include "store/settings.h"

namespace kivo::test {
namespace {

// The handler over a model whose window side records what it was asked to show.
class AutomationHandlerTest : public EnvironmentTest {
 protected:
  // The lock setting is written before the environment and model are built, so they start with it
  // in place. The raw pointer is taken before the move: afterwards environment_ is empty and the
  // model owns the environment, so environment is valid only until the model is reset.
  void start(bool locked = false) {
    Settings(openDatabase()).set(SettingKeys::appLockEnabled, locked);
    make();
    environment = environment_.get();
    model = std::make_unique<AppModel>(std::move(environment_), defaults, true);
    model->openNote = [this](const OpenNoteRequest& request) {
      opened.push_back(request);
      return accepts;
    };
  }
  // A new handler serves each request, so nothing can carry over inside it. The id is fixed at 7,
  // the same id failure() uses, so the comparisons also check that the response repeats the
  // request's id.
  AppSocketResponse ask(const std::string& method, std::optional<OpenParams> params = {},
                        bool cancelled = false) {
    AppAutomationHandler handler(*model);
    return handler.handle(AppSocketRequest{7, method, std::move(params)},
                          [cancelled] { return cancelled; });
  }
  static OpenParams note(const std::string& id) {
    OpenParams params;
    params.noteId = id;
    return params;
  }

  QtApplication qt_;
  // Declared before the model, so it is destroyed after it.
  UserDefaults defaults{temp_.path() / "config", "com.saltfernstudio.kivonotes.dev"};
  AppEnvironment* environment = nullptr;
  std::unique_ptr<AppModel> model;
  std::vector<OpenNoteRequest> opened;
  // The answer the recorder gives the model. False stands for a window side that cannot show the
  // note, which the handler reports as busy.
  bool accepts = true;
};

AppSocketResponse failure(const std::string& code, const std::string& message) {
  return AppSocketResponse::failure(7, AppSocketError{code, message});
}

// The cases fix the order of the checks. Ping succeeds even when locked or abandoned; the lock is
// reported before an unknown method is, so "close" gives app_locked when locked and usage when
// not. Method names are case-sensitive.
TEST_F(AutomationHandlerTest, RequestsThatAreRefusedBeforeTheyReachANote) {
  struct Case {
    const char* name;
    bool locked;
    bool cancelled;
    std::string method;
    std::optional<OpenParams> params;
    AppSocketResponse expected;
  };
  const std::string locked = "Kivo Notes is locked. Unlock it, then try again.";
  const std::vector<Case> cases = {
      {"ping while locked", true, false, "ping", {}, AppSocketResponse::success(7)},
      {"ping once abandoned", false, true, "ping", {}, AppSocketResponse::success(7)},
      {"open while locked", true, false, "open", note("n"), failure("app_locked", locked)},
      {"selection while locked", true, false, "getSelection", {}, failure("app_locked", locked)},
      {"unknown while locked", true, false, "close", {}, failure("app_locked", locked)},
      {"abandoned", false, true, "open", note("n"),
       failure("app_unavailable", "Kivo Notes did not answer in time")},
      {"unknown", false, false, "close", {}, failure("usage", "Unknown request: close")},
      {"case matters", false, false, "Ping", {}, failure("usage", "Unknown request: Ping")},
      {"open without a note", false, false, "open", {}, failure("usage", "open needs a note")},
      {"missing note", false, false, "open", note("0190ffff-0000-7000-8000-000000000009"),
       failure("note_not_found", "Note not found: 0190ffff-0000-7000-8000-000000000009")},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A folder of the fixture's, so the confinement never points at a removed one.
    const std::filesystem::path fresh = temp_.path() / ("case-" + std::to_string(index++));
    confineToFolder(fresh);
    paths_ = AppPaths{fresh / "Library"};
    start(c.locked);
    EXPECT_EQ(ask(c.method, c.params, c.cancelled), c.expected);
    EXPECT_TRUE(opened.empty());
    // Destroys this case's model, and with it the environment, before the next case builds new
    // ones in another folder.
    model.reset();
  }
}

TEST_F(AutomationHandlerTest, OpenResolvesTheSelectionInTheTextTheUserSees) {
  start();
  const std::string id = insert("# Plan\n\u00e9t\u00e9 aaa\n## Next steps\n");
  auto session = environment->openSession(id);
  // Typed, not committed: the handler reads the session's text. Change sets count UTF-16 units,
  // and each "\u00e9" is two bytes but one unit.
  const auto units = static_cast<std::int64_t>(session->text().size()) - 2;
  // The text is 31 bytes but 29 units, so the insertion goes at unit 29. With the five added
  // characters the session holds 36 bytes and 34 units, which is why the cases below write the end
  // in units as end - 2.
  ASSERT_EQ(session->apply("tx-tail", session->revision(), insertAt(units, " tail", units)).kind,
            ApplyResult::Kind::acked);
  struct Case {
    const char* name;
    std::optional<std::string> text;
    std::optional<std::int64_t> offset;
    std::optional<std::int64_t> length;
    std::optional<SelectionRange> expected;
    std::optional<AppSocketResponse> error;
  };
  const std::string outside = "Selection is outside the note";
  const std::int64_t end = static_cast<std::int64_t>(session->text().size());
  // Text takes precedence over offsets, and matches may overlap, so "aa" is found twice in "aaa".
  // Without text, offset 7 and length 5 cover the five bytes of the accented word, which are units
  // 7 to 10. Offset 8 falls between the two bytes of its first letter and is refused. The largest
  // length added to offset 1 must be refused, not wrap around. A length without an offset is
  // ignored, and the note opens with no selection.
  const std::vector<Case> cases = {
      {"text once", "t\u00e9 a", {}, {}, SelectionRange{8, 12}, {}},
      {"text and offsets", "tail", 0, 1, SelectionRange{end - 6, end - 2}, {}},
      {"overlapping", "aa", {}, {}, {}, failure("ambiguous", "Selection text matches 2 times")},
      {"absent", "zz", {}, {}, {}, failure("not_found", "Selection text not found")},
      {"empty text", "", {}, {}, {}, failure("not_found", "Selection text not found")},
      {"bytes", {}, 7, 5, SelectionRange{7, 10}, {}},
      {"caret at the end", {}, end, {}, SelectionRange{end - 2, end - 2}, {}},
      {"inside a character", {}, 8, {}, {}, failure("usage", outside)},
      {"negative", {}, -1, {}, {}, failure("usage", outside)},
      {"negative length", {}, 0, -1, {}, failure("usage", outside)},
      {"overflowing", {}, 1, std::numeric_limits<std::int64_t>::max(), {}, failure("usage", outside)},
      {"past the end", {}, end + 1, {}, {}, failure("usage", outside)},
      {"length alone", {}, {}, 3, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one model and recorder, so requests from the previous case are dropped
    // first.
    opened.clear();
    OpenParams params = note(id);
    params.selectionText = c.text;
    params.selectionOffset = c.offset;
    params.selectionLength = c.length;
    params.edit = true;
    const AppSocketResponse response = ask("open", params);
    if (c.error) {
      EXPECT_EQ(response, *c.error);
      EXPECT_TRUE(opened.empty());
      continue;
    }
    SelectionResult result;
    result.noteId = id;
    EXPECT_EQ(response, AppSocketResponse::success(7, result));
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0].selection, c.expected);
    EXPECT_TRUE(opened[0].edit);
    EXPECT_TRUE(opened[0].showWindow);
  }
}

TEST_F(AutomationHandlerTest, OpenFindsTheHeadingAndReportsAModelThatCannotShowIt) {
  start();
  const std::string id = insert("# Plan\ntext\n## Next  Steps\n");
  OpenParams params = note(id);
  // Matches "Next  Steps" despite the different case and the doubled space. Headings are counted
  // from 0, so after "# Plan" it has index 1.
  params.header = "next steps";
  params.newWindow = true;
  params.floating = true;
  EXPECT_EQ(ask("open", params).error, std::nullopt);
  // An unknown heading is not an error: the note still opens, only without a heading index.
  params.header = "no such heading";
  EXPECT_EQ(ask("open", params).error, std::nullopt);
  ASSERT_EQ(opened.size(), 2u);
  EXPECT_EQ(opened[0].headingIndex, 1);
  EXPECT_TRUE(opened[0].newWindow);
  EXPECT_TRUE(opened[0].floating);
  EXPECT_EQ(opened[1].headingIndex, std::nullopt) << "opens at the top";

  accepts = false;
  EXPECT_EQ(ask("open", note(id)),
            failure("busy", "Kivo Notes is still starting; try again"));
}

TEST_F(AutomationHandlerTest, GetSelectionReportsTheFrontEditorInBytes) {
  start();
  const std::string id = insert("a\u00e9 rest");
  auto session = environment->openSession(id);
  std::optional<FrontEditor> front;
  // Captures front by reference, so the assignments below change what the handler sees without
  // setting the callback again.
  model->frontEditor = [&] { return front; };
  EXPECT_EQ(ask("getSelection"), AppSocketResponse::success(7)) << "no window";

  front = FrontEditor{session, std::nullopt};
  SelectionResult justTheNote;
  justTheNote.noteId = id;
  EXPECT_EQ(ask("getSelection"), AppSocketResponse::success(7, justTheNote));

  // A backward selection, whose end comes before its start. Units 0 to 2 hold a one-byte and a
  // two-byte character, so the response gives offset 0 and length 3.
  front->selection = SelectionRange{2, 0};
  SelectionResult selected = justTheNote;
  selected.selectionOffset = 0;
  selected.selectionLength = 3;
  selected.selectionText = "a\u00e9";
  EXPECT_EQ(ask("getSelection"), AppSocketResponse::success(7, selected));

  // The text has only 7 units. The stale range is dropped and the note is still reported, without
  // an error.
  front->selection = SelectionRange{99, 99};
  EXPECT_EQ(ask("getSelection"), AppSocketResponse::success(7, justTheNote))
      << "a selection the text no longer holds";
}

}  // namespace
}  // namespace kivo::test
