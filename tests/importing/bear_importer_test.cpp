#include "importing/bear_importer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "importing/import_failure_text.h"
#include "test_support/file_bytes.h"
#include "test_support/script_file.h"
#include "test_support/store_fixture.h"

namespace kivo::test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// Bear's tool as a script over files the test writes: the list, the read-only ids and one
// folder of attachment files per note. Every call is logged.
class BearImporterTest : public StoreTest {
 protected:
  BearImporterTest() {
    const fs::path tool = temp_.path() / "tool";
    putScript(tool / "bearcli", "echo \"$*\" >> " + (tool / "calls").string() +
                                    "\n"
                                    "case \"$1 $2\" in\n"
                                    "'list --location') cat " +
                                    (tool / "list.json").string() +
                                    ";;\n"
                                    "'search @readonly') cat " +
                                    (tool / "readonly.json").string() +
                                    ";;\n"
                                    "'attachments save') cat \"" +
                                    (tool / "files").string() +
                                    "/$3/$5\" || exit 3;;\n"
                                    "*) exit 9;;\n"
                                    "esac");
    putBytes(tool / "readonly.json", "[]");
  }

  static json note(const std::string& id, const std::string& content) {
    return {{"id", id},
            {"title", id},
            {"created", "2024-01-02T03:04:05Z"},
            {"modified", "2024-01-03T03:04:05Z"},
            {"content", content}};
  }
  void publish() { putBytes(temp_.path() / "tool" / "list.json", bear_.dump()); }
  void putAttachment(const std::string& id, const std::string& name, const std::string& bytes) {
    putBytes(temp_.path() / "tool" / "files" / id / name, bytes);
  }
  std::vector<std::string> calls(const std::string& prefix = "") {
    std::vector<std::string> out;
    std::istringstream lines(bytesOf(temp_.path() / "tool" / "calls"));
    for (std::string line; std::getline(lines, line);)
      if (line.starts_with(prefix)) out.push_back(line);
    return out;
  }

  BearImportReport pull(std::function<bool()> cancel = {}) {
    publish();
    ProcessBearCLI cli(temp_.path() / "tool" / "bearcli", 30, 30);
    BearImporter importer(store_, paths_, cli, [] { return at(86'400); });
    return importer.pull({}, cancel);
  }

  std::map<std::string, std::string> references() {
    std::map<std::string, std::string> out;
    db_.read([&](Connection& c) {
      auto statement =
          c.prepare("SELECT externalId, noteId FROM external_ref WHERE source = 'bear'");
      while (statement.step())
        out[statement.columnText(0)] =
            statement.isNull(1) ? "<tombstone>" : statement.columnText(1);
    });
    return out;
  }
  std::string noteOf(const std::string& id) { return references().at(id); }
  std::int64_t revisions() { return *scalar<std::int64_t>("SELECT sum(revision) FROM note"); }
  std::int64_t notes() { return *scalar<std::int64_t>("SELECT count(*) FROM note"); }

  json bear_ = json::array();
};

TEST_F(BearImporterTest, ASecondPullWithNothingChangedWritesAndFetchesNothing) {
  bear_.push_back(note("N1", "# Trip\n![](a.png)"));
  bear_.back()["attachments"] = {"a.png"};
  bear_.push_back(note("N2", "# Plain"));
  bear_.push_back(note("N3", "secret"));
  bear_.back()["locked"] = "yes";
  bear_.back()["title"] = "My #1 secret";
  putAttachment("N1", "a.png", "png bytes");

  const BearImportReport first = pull();
  EXPECT_EQ(first.created, 3);
  EXPECT_EQ(first.lockedStubs, 1);
  EXPECT_EQ(first.attachmentsCopied, 1);
  EXPECT_EQ(first.errors, std::vector<std::string>{});
  EXPECT_EQ(text(noteOf("N3")),
            "# My \\#1 secret\n\nThis note is locked in Bear and could not be imported.");
  EXPECT_EQ(calls("attachments"), std::vector<std::string>{"attachments save N1 --filename a.png"});

  // Edits in the library do not matter while Bear is unchanged.
  store_.commitText(noteOf("N2"), "# Plain\nmine", revision(noteOf("N2")), at(50), false);
  const std::int64_t before = revisions();
  const BearImportReport second = pull();
  EXPECT_EQ(second.unchanged, 3);
  EXPECT_EQ(second.created + second.updated + second.conflicts, 0);
  EXPECT_EQ(revisions(), before);
  EXPECT_EQ(calls("attachments").size(), 1u);
}

TEST_F(BearImporterTest, ChangesInBearUpdateOrCopyByWhatTheLibraryDid) {
  bear_.push_back(note("untouched", "# Untouched"));
  bear_.push_back(note("edited", "# Edited"));
  bear_.push_back(note("pinned", "# Pinned #work"));
  pull();
  const std::string edited = noteOf("edited");
  store_.commitText(edited, "# Edited\nmine", revision(edited), at(50), false);
  bear_[0]["content"] = "# Untouched\nnew in Bear";
  bear_[1]["content"] = "# Edited\nnew in Bear";
  bear_[2]["pins"] = {"#work", "#home"};

  const BearImportReport report = pull();
  EXPECT_EQ(report.updated, 2);
  EXPECT_EQ(report.conflicts, 1);
  EXPECT_EQ(report.warnings,
            std::vector<std::string>{"pinned: pin in tag 'home' skipped (the note does not carry "
                                     "that tag)"});
  EXPECT_EQ(text(noteOf("untouched")), "# Untouched\nnew in Bear");
  EXPECT_EQ(pinKeys(noteOf("pinned")), std::vector<std::string>{"work"});
  EXPECT_EQ(text(edited), "# Edited\nmine");
  ASSERT_NE(noteOf("edited"), edited);
  EXPECT_EQ(text(noteOf("edited")), "# Edited (Bear conflict " +
                                        conflictDateStamp(at(86'400), currentTimeZone()) +
                                        ")\nnew in Bear");

  // The next change lands in the copy, never in the edited note.
  bear_[1]["content"] = "# Edited\nnewer";
  const std::string copy = noteOf("edited");
  EXPECT_EQ(pull().updated, 1);
  EXPECT_EQ(text(edited), "# Edited\nmine");
  EXPECT_EQ(noteOf("edited"), copy);
  EXPECT_EQ(text(copy), "# Edited\nnewer");
}

TEST_F(BearImporterTest, UnreadableEntriesAndFailedNotesAreLinesOfTheReport) {
  bear_.push_back(note("N1", "# One"));
  bear_.push_back(json{{"id", "N2"}, {"modified", "2024-01-03T03:04:05Z"}});
  bear_.push_back(note("N3", "# Three"));
  bear_.back()["attachments"] = {"ok.png", "-x.png"};
  bear_.push_back(note("N4", ""));
  bear_.back().erase("content");
  bear_.push_back(note("N5", "# Five"));
  bear_.back()["attachments"] = {"missing.png"};
  putAttachment("N3", "ok.png", "ok");

  const BearImportReport report = pull();
  EXPECT_EQ(report.total, 5);
  EXPECT_EQ(report.created, 1);
  ASSERT_EQ(report.errors.size(), 4u);
  EXPECT_EQ(report.errors[0], "N2: missing field 'Index 1.created'");
  EXPECT_TRUE(report.errors[1].starts_with("N3: bearcli argument not allowed")) << report.errors[1];
  EXPECT_EQ(report.errors[2], "N4: bearcli returned no content for an unlocked note");
  EXPECT_EQ(report.errors[3], "N5: bearcli exited with code 3: cat: " +
                                  (temp_.path() / "tool/files/N5/missing.png").string() +
                                  ": No such file or directory");
  // The unsafe name stopped its note before anything ran for it.
  EXPECT_EQ(calls("attachments"),
            (std::vector<std::string>{"attachments save N3 --filename ok.png",
                                      "attachments save N5 --filename missing.png"}));
  EXPECT_EQ(notes(), 1);
  EXPECT_EQ(references().size(), 1u);
}

TEST_F(BearImporterTest, DeletedAndVanishedNotesAreOnlyCounted) {
  bear_.push_back(note("N1", "# One"));
  bear_.push_back(note("N2", "# Two"));
  pull();
  store_.deletePermanently({noteOf("N1")});
  bear_[0]["content"] = "# One\nchanged";
  bear_.erase(1);

  const BearImportReport report = pull();
  EXPECT_EQ(report.deletedInKivoNotes, 1);
  EXPECT_EQ(report.missingInBear, 1);
  EXPECT_EQ(notes(), 1);
  EXPECT_EQ(text(noteOf("N2")), "# Two");
  EXPECT_EQ(pull().deletedInKivoNotes, 1);
}

TEST_F(BearImporterTest, ANoteLockedSinceTheLastPullBecomesTheStubWithAWarning) {
  bear_.push_back(note("N1", "# One"));
  pull();
  bear_[0]["locked"] = "yes";
  const BearImportReport report = pull();
  EXPECT_EQ(report.lockedStubs, 1);
  EXPECT_EQ(
      report.warnings,
      std::vector<std::string>{
          "N1: locked in Bear since the last pull; the text was replaced by the locked stub"});
  EXPECT_TRUE(text(noteOf("N1")).ends_with(BearImporter::lockedText));
}

TEST_F(BearImporterTest, CancellingAfterTheFirstNoteKeepsIt) {
  bear_.push_back(note("N1", "# One"));
  bear_.push_back(note("N2", "# Two"));
  int asked = 0;
  const BearImportReport report = pull([&] { return ++asked > 1; });
  EXPECT_TRUE(report.wasCancelled);
  EXPECT_EQ(report.created, 1);
  EXPECT_EQ(notes(), 1);
}

}  // namespace
}  // namespace kivo::test
