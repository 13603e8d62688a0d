#include <gtest/gtest.h>

#include "journal/edit_journal.h"
#include "journal/journal_sealing.h"
#include "test_support/journal_test_support.h"
#include "test_support/temp_dir.h"

using namespace kivo;
using namespace kivo::test;
namespace fs = std::filesystem;

namespace {

using Kind = JournalProtectionError::Kind;

std::vector<std::string> linesOf(const std::string& bytes) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t lf; (lf = bytes.find('\n', start)) != std::string::npos; start = lf + 1)
    lines.push_back(bytes.substr(start, lf - start));
  return lines;
}

std::string joinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& line : lines) out += line + "\n";
  return out;
}

class SealedJournalTest : public ::testing::Test {
 protected:
  TempDir temp;
  fs::path folder = temp.path() / "Journal";
  SymmetricKey key = SymmetricKey::random();
  fs::path file(const std::string& name) const { return folder / name; }

  // A sealed journal of `noteId` with a base and `count` entries, closed again.
  void writeJournal(const std::string& noteId, int count, const std::string& baseText = "abc") {
    EditJournal journal(folder, noteId, key);
    journal.reset();
    journal.writeBase(JournalBase(3, baseText));
    for (int i = 0; i < count; ++i)
      journal.append(insertion("t" + std::to_string(i), i, "x",
                               static_cast<std::int64_t>(baseText.size()) + i));
  }

  std::vector<JournalEntry> read(const std::string& noteId) {
    return EditJournal::openExisting(folder, noteId, "", key, false)->readEntries();
  }
};

TEST_F(SealedJournalTest, SealsEveryLineAndTheBaseAndReadsThemBack) {
  std::vector<JournalEntry> written;
  {
    EditJournal journal(folder, "n1", key);
    journal.writeBase(JournalBase(3, "abc"));
    for (int i = 0; i < 2; ++i) {
      written.push_back(insertion("t" + std::to_string(i), i, "x/\n", 3 + 3 * i));
      journal.append(written.back());
    }
  }
  const std::string base = bytesOf(file("n1.base"));
  EXPECT_TRUE(base.starts_with("MJB1:"));
  EXPECT_EQ(base.find('\n'), std::string::npos);
  for (const auto& line : linesOf(bytesOf(file("n1.jsonl"))))
    EXPECT_TRUE(line.starts_with("MJE1:"));

  // Reopened for writing, the chain continues behind the lines on disk.
  {
    EditJournal journal(folder, "n1", key);
    EXPECT_EQ(journal.loadBase(), JournalBase(3, "abc"));
    written.push_back(insertion("t2", 2, "y", 9));
    journal.append(written.back());
    EXPECT_EQ(journal.readEntries(), written);
  }
  EXPECT_EQ(read("n1"), written);
  // With baseOnly the lines are not even looked at.
  putBytes(file("n1.jsonl"), "MJE1:damaged\n");
  auto baseOnly = EditJournal::openExisting(folder, "n1", "", key, true);
  EXPECT_EQ(baseOnly->loadBase(), JournalBase(3, "abc"));
}

TEST_F(SealedJournalTest, LinesOpenOnlyAtTheirOwnPlace) {
  writeJournal("n1", 3);
  writeJournal("n2", 3);
  const auto own = linesOf(bytesOf(file("n1.jsonl")));
  const auto other = linesOf(bytesOf(file("n2.jsonl")));
  const std::string ownBase = bytesOf(file("n1.base"));
  // An earlier journal of the same note, on an earlier base.
  writeJournal("n1", 2);
  const auto earlier = linesOf(bytesOf(file("n1.jsonl")));
  const std::string earlierBase = bytesOf(file("n1.base"));

  struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::string base;
    std::optional<std::size_t> entries;  // nullopt: authenticationFailed
  } cases[] = {
      {"intact", own, ownBase, 3},
      {"two lines swapped", {own[1], own[0], own[2]}, ownBase, std::nullopt},
      {"middle line removed", {own[0], own[2]}, ownBase, std::nullopt},
      {"line from another note", {own[0], other[1], own[2]}, ownBase, std::nullopt},
      {"line from an earlier journal", {own[0], earlier[1], own[2]}, ownBase, std::nullopt},
      {"base rewritten under the lines", own, earlierBase, std::nullopt},
      {"trailing lines removed", {own[0]}, ownBase, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    putBytes(file("n1.jsonl"), joinLines(c.lines));
    putBytes(file("n1.base"), c.base);
    if (c.entries) {
      EXPECT_EQ(read("n1").size(), *c.entries);
    } else {
      EXPECT_EQ(protectionErrorOf([&] { read("n1"); }), Kind::authenticationFailed);
    }
  }

  // A last line torn inside its base64 text reads as the lines before it, and opening for
  // writing cuts it.
  putBytes(file("n1.jsonl"), joinLines({own[0], own[1]}) + own[2].substr(0, 30));
  EXPECT_EQ(read("n1").size(), 2u);
  EditJournal journal(folder, "n1", key);
  EXPECT_EQ(bytesOf(file("n1.jsonl")), joinLines({own[0], own[1]}));
}

TEST_F(SealedJournalTest, NeedsTheRightKey) {
  writeJournal("n1", 1);
  EXPECT_EQ(protectionErrorOf([&] { EditJournal(folder, "n1"); }), Kind::keyRequired);
  EXPECT_EQ(
      protectionErrorOf([&] { EditJournal::openExisting(folder, "n1", "", std::nullopt, false); }),
      Kind::keyRequired);
  EXPECT_EQ(protectionErrorOf([&] { EditJournal(folder, "n1", SymmetricKey::random()); }),
            Kind::authenticationFailed);

  // A sealed journal line without a sealed base also gives keyRequired, before anything is cut.
  const std::string lines = bytesOf(file("n1.jsonl"));
  fs::remove(file("n1.base"));
  putBytes(file("n1.jsonl"), lines + "torn");
  EXPECT_EQ(protectionErrorOf([&] { EditJournal(folder, "n1"); }), Kind::keyRequired);
  EXPECT_EQ(bytesOf(file("n1.jsonl")), lines + "torn");

  // A plain line or base where sealed ones belong.
  writeJournal("n2", 0);
  putBytes(file("n2.jsonl"), R"({"v":1,"txId":"t","baseRevision":0,"changeSet":[3]})"
                             "\n");
  EXPECT_EQ(protectionErrorOf([&] { read("n2"); }), Kind::plaintextInEncryptedJournal);
  putBytes(file("n2.base"), R"({"v":1,"storeRevision":1,"baseText":""})");
  EXPECT_EQ(protectionErrorOf([&] { EditJournal(folder, "n2", key); }),
            Kind::plaintextInEncryptedJournal);
}

TEST_F(SealedJournalTest, KeepsTheChainStartingAtTheBaseOnDisk) {
  EditJournal journal(folder, "n1", key);
  EXPECT_EQ(protectionErrorOf([&] { journal.append(insertion("t0", 0, "x")); }), Kind::missingBase);
  EXPECT_EQ(bytesOf(file("n1.jsonl")), "");

  journal.writeBase(JournalBase(1, ""));
  journal.append(insertion("t0", 0, "x"));
  EXPECT_EQ(protectionErrorOf([&] { journal.writeBase(JournalBase(2, "x")); }),
            Kind::baseHasPendingEntries);

  // After a reset the chain starts again on a new base.
  journal.reset();
  EXPECT_EQ(protectionErrorOf([&] { journal.append(insertion("t1", 0, "y")); }), Kind::missingBase);
  journal.writeBase(JournalBase(2, "x"));
  journal.append(insertion("t1", 0, "y", 1));
  EXPECT_EQ(read("n1"), std::vector<JournalEntry>{insertion("t1", 0, "y", 1)});
}

TEST_F(SealedJournalTest, AuthenticatesTheFixedContext) {
  EXPECT_EQ(JournalSealing::context("n1", "entry:ab/c+=:0:"),
            R"(["kivo.edit-journal.1","n1","entry:ab\/c+=:0:"])");
  EXPECT_EQ(JournalSealing::entryTag("B", 4, "P"), "entry:B:4:P");

  // Written once with a fixed key: a change to the label, the tags, the context or the chain
  // leaves journals already on disk unreadable, and this fixture with them.
  std::string keyBytes;
  for (int i = 1; i <= 32; ++i) keyBytes.push_back(static_cast<char>(i));
  auto journal = EditJournal::openExisting(fs::path(KIVO_TEST_DATA) / "fixtures", "sealed-note", "",
                                           SymmetricKey(keyBytes), false);
  ChangeSet first, second;
  first.sections = {ChangeSet::Replace{0, "A "}, ChangeSet::Retain{9}};
  second.sections = {ChangeSet::Retain{11}, ChangeSet::Replace{0, "\nmore/"}};
  EXPECT_EQ(journal->loadBase(), JournalBase(5, "base text"));
  EXPECT_EQ(journal->readEntries(), (std::vector<JournalEntry>{JournalEntry("t1", 0, first),
                                                               JournalEntry("t2", 1, second)}));
}

}  // namespace
