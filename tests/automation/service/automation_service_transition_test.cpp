// Writes that meet a lock or unlock of their note that another process (the application's sync,
// most often) committed and has not finished yet.

#include <filesystem>
#include <fstream>
#include <functional>

#include "automation_service_fixture.h"
#include "db/note_privacy.h"

namespace kivo {
namespace {

using test::AutomationServiceTest;

const NoteSelector kUnlocking = NoteSelector::id("n");

class AutomationTransitionTest : public AutomationServiceTest {
 protected:
  // The note as an unlock leaves it between its commit and its finish: open, its row still
  // there.
  void unlockLeftUnfinished() {
    db_.write([](Connection& c) { NotePrivacy::recordTransition("n", false, {}, c); });
  }
  bool transitionLeft() {
    return scalar<std::int64_t>("SELECT COUNT(*) FROM privacy_transition WHERE noteId = 'n'") == 1;
  }
  struct Write {
    const char* name;
    std::function<void(const AutomationService&)> write;
    std::function<bool(AutomationTransitionTest&)> written;
  };
  static std::vector<Write> writes() {
    return {
        {"an append",
         [](const AutomationService& s) {
           s.appendText(kUnlocking, "ours", InsertPosition::end, std::nullopt, false);
         },
         [](AutomationTransitionTest& t) { return t.text("n") == "Title\nbody\nours\n"; }},
        {"a tag added",
         [](const AutomationService& s) { s.updateTags(kUnlocking, {"home"}, TagOperation::add); },
         [](AutomationTransitionTest& t) {
           return t.text("n").find("#home") != std::string::npos;
         }},
    };
  }
};

TEST_F(AutomationTransitionTest, AWriteFinishesTheUnlockLeftUnfinishedAndGoesThrough) {
  for (const Write& write : writes()) {
    SCOPED_TRACE(write.name);
    exec("DELETE FROM note");
    insert("n", "Title\nbody");
    unlockLeftUnfinished();
    write.write(service());
    EXPECT_TRUE(write.written(*this)) << text("n");
    EXPECT_FALSE(transitionLeft());
  }
}

// An unlock that cannot finish (the note's journal still holds edits) refuses the write with
// that cause, and nothing is written.
TEST_F(AutomationTransitionTest, AnUnlockThatCannotFinishRefusesTheWriteWithItsCause) {
  std::filesystem::create_directories(paths_.journalURL());
  for (const Write& write : writes()) {
    SCOPED_TRACE(write.name);
    exec("DELETE FROM note");
    insert("n", "Title\nbody");
    unlockLeftUnfinished();
    std::ofstream(paths_.journalURL() / "n.jsonl") << "{}\n";
    const auto error = failure([&] { write.write(service()); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->message(),
              "The library could not be written: This note has edits that are not saved yet.");
    EXPECT_EQ(text("n"), "Title\nbody");
    EXPECT_TRUE(transitionLeft());
  }
}

}  // namespace
}  // namespace kivo
