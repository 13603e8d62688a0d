#include "mainwindow/main_window_state.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "editorhost/qt_editor_bridge_controller.h"

namespace kivo::test {
namespace {

TEST(MainWindowScopeCodecTest, EveryScopeHasItsTextAndOnlyExactTextsDecode) {
  struct Case {
    SidebarScope scope;
    std::string text;
  };
  const Case cases[] = {
      {SidebarScope::notes(), "notes"},
      {SidebarScope::inbox(), "inbox"},
      {SidebarScope::pinned(), "pinned"},
      {SidebarScope::untagged(), "untagged"},
      {SidebarScope::todo(), "todo"},
      {SidebarScope::today(), "today"},
      {SidebarScope::locked(), "locked"},
      {SidebarScope::archive(), "archive"},
      {SidebarScope::trash(), "trash"},
      {SidebarScope::type(NoteType::idea), "type-idea"},
      {SidebarScope::type(NoteType::log), "type-log"},
      {SidebarScope::type(NoteType::reference), "type-reference"},
      {SidebarScope::tag("work/projects"), "tag:work/projects"},
      // The path is kept as written, spaces, case and further colons included.
      {SidebarScope::tag("Home Life/a:b"), "tag:Home Life/a:b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(MainWindowState::encodeScope(c.scope), c.text);
    EXPECT_EQ(MainWindowState::decodeScope(c.text), c.scope);
  }
  for (const char* bad : {"tag:", "type-Idea", "Notes", "notes ", "", "type-", "pinned\n"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(MainWindowState::decodeScope(bad), std::nullopt);
  }
}

TEST(MainWindowLayoutTest, TheStoredTextOfALayoutIsItsCaseName) {
  EXPECT_EQ(layoutText(MainWindowLayout::editorOnly), "editorOnly");
  EXPECT_EQ(layoutText(MainWindowLayout::notesAndEditor), "notesAndEditor");
  EXPECT_EQ(layoutText(MainWindowLayout::all), "all");
}

TEST(EditorZoomTest, ZoomSnapsToTheNearestStepWithTiesGoingToTheSmallerOne) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::pair<double, double> cases[] = {
      {1.3, 1.25}, {1.375, 1.25}, {1.625, 1.5}, {1.875, 1.75}, {1.9, 2.0},  {0.5, 0.8},
      {-2.0, 0.8}, {3.0, 2.0},    {nan, 1.0},   {inf, 1.0},    {-inf, 1.0}, {1.1, 1.1},
  };
  for (const auto& [zoom, snapped] : cases) {
    SCOPED_TRACE(zoom);
    EXPECT_EQ(snapEditorZoom(zoom), snapped);
  }
}

}  // namespace
}  // namespace kivo::test
