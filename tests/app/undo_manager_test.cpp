#include "environment/undo_manager.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kivo {
namespace {

// A value whose every change registers its inverse, the way the window's commands do.
struct Counter {
  int value = 0;
  void set(UndoManager& undo, int next, const std::string& name) {
    int previous = value;
    value = next;
    undo.registerUndo(this, [this, &undo, previous, name] { set(undo, previous, name); });
    undo.setActionName(name);
  }
};

TEST(UndoManagerTest, UndoAndRedoAlternateThroughTheInverseEachActionRegisters) {
  UndoManager undo;
  Counter counter;
  counter.set(undo, 1, "Pin");
  counter.set(undo, 2, "Archive");
  EXPECT_EQ(undo.undoMenuItemTitle(), "Undo Archive");
  EXPECT_FALSE(undo.canRedo());

  undo.undo();
  EXPECT_EQ(counter.value, 1);
  EXPECT_EQ(undo.undoMenuItemTitle(), "Undo Pin");
  EXPECT_EQ(undo.redoMenuItemTitle(), "Redo Archive");

  undo.redo();
  EXPECT_EQ(counter.value, 2);
  EXPECT_EQ(undo.undoMenuItemTitle(), "Undo Archive");

  undo.undo();
  undo.undo();
  EXPECT_EQ(counter.value, 0);
  EXPECT_FALSE(undo.canUndo());
  EXPECT_EQ(undo.undoMenuItemTitle(), "Undo");

  // Something new done after undoing ends what could be redone.
  undo.redo();
  counter.set(undo, 5, "Trash");
  EXPECT_FALSE(undo.canRedo());
  undo.undo();
  EXPECT_EQ(counter.value, 1);
}

TEST(UndoManagerTest, OneGroupIsUndoneAtOnceLastActionFirst) {
  std::vector<std::string> order;
  std::vector<std::function<void()>> posted;
  UndoManager undo([&posted](std::function<void()> step) { posted.push_back(std::move(step)); });

  // Two registrations within one event form one implicit group...
  undo.registerUndo(nullptr, [&] { order.push_back("a"); });
  undo.registerUndo(nullptr, [&] { order.push_back("b"); });
  undo.setActionName("Update Links");
  EXPECT_EQ(undo.groupingLevel(), 1);
  for (auto& step : posted) step();
  posted.clear();
  EXPECT_EQ(undo.groupingLevel(), 0);

  // ...and an explicit group nests without splitting.
  undo.beginUndoGrouping();
  undo.registerUndo(nullptr, [&] { order.push_back("c"); });
  undo.beginUndoGrouping();
  undo.registerUndo(nullptr, [&] { order.push_back("d"); });
  undo.endUndoGrouping();
  undo.endUndoGrouping();
  undo.setActionName("Set Type");

  undo.undo();
  EXPECT_EQ(order, (std::vector<std::string>{"d", "c"}));
  EXPECT_EQ(undo.undoMenuItemTitle(), "Undo Update Links");
  undo.undo();
  EXPECT_EQ(order, (std::vector<std::string>{"d", "c", "b", "a"}));
  // Nothing registered inverses, so nothing is left to redo.
  EXPECT_FALSE(undo.canRedo());
  EXPECT_FALSE(undo.canUndo());
}

TEST(UndoManagerTest, RemovingATargetsActionsLeavesTheOthersAndDropsEmptyGroups) {
  UndoManager undo;
  int a = 0;
  int b = 0;
  undo.registerUndo(&a, [&] { a = 1; });
  undo.setActionName("Links");
  undo.registerUndo(&b, [&] { b = 1; });
  undo.setActionName("Pin");
  undo.registerUndo(&a, [&] { a = 2; });
  undo.setActionName("Links Again");

  undo.removeAllActions(&a);
  EXPECT_EQ(undo.undoMenuItemTitle(), "Undo Pin");
  undo.undo();
  EXPECT_EQ(b, 1);
  EXPECT_EQ(a, 0);
  EXPECT_FALSE(undo.canUndo());
}

TEST(UndoManagerTest, ADeferredCloseAfterTheManagerIsGoneDoesNothing) {
  std::vector<std::function<void()>> posted;
  {
    UndoManager undo([&posted](std::function<void()> step) { posted.push_back(std::move(step)); });
    undo.registerUndo(nullptr, [] {});
  }
  ASSERT_EQ(posted.size(), 1u);
  posted.front()();  // must not touch the destroyed manager (ASan would report it)
}

}  // namespace
}  // namespace kivo
