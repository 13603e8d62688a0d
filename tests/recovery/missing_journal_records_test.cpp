#include <algorithm>

#include "foundation/base64.h"
#include "recovery/missing_journal_fixture.h"

namespace fs = std::filesystem;

namespace kivo::test {
namespace {

using Candidate = MissingJournalRecovery::Candidate;
using DiscardMarker = MissingJournalRecovery::DiscardMarker;

TEST_F(MissingJournalTest, CandidatesAreNotesWithOneJournalAndOneBaseOfOneSuffix) {
  putPair("a", "", "x", "y");
  putPair("b", ".unreplayed.3", "x", "y");
  putPair("c", ".unreplayed.", "x", "y");
  put("d.jsonl", "");  // an empty journal offers nothing
  putBase("d.base", "y");
  putJournal("e.jsonl", "x", 1);  // a zero-byte base still pairs
  put("e.base", "");
  putPair("f", "", "x", "y");
  putJournal("f.jsonl.unreplayed", "x", 1);  // two journals are for variant recovery
  auto found = MissingJournalRecovery::candidates(folder());
  std::sort(found.begin(), found.end(),
            [](const Candidate& l, const Candidate& r) { return l.noteId < r.noteId; });
  EXPECT_EQ(found, (std::vector<Candidate>{{"a", ""}, {"b", ".unreplayed.3"}, {"e", ""}}));
}

TEST_F(MissingJournalTest, SealedFilesAreCanonicalBoxesUnderTheirMagic) {
  struct Case {
    std::string name;
    std::string bytes;
    std::string magic;
    bool sealed;
  };
  const std::string padless = "MJB1:" + base64Encode(std::string(29, 'k')).substr(0, 39);
  const std::vector<Case> cases{
      {"a journal line", sealedLine(28), "MJE1:", true},
      {"two journal lines", sealedLine(28) + sealedLine(40), "MJE1:", true},
      {"no final line feed", sealedLine(28).substr(0, sealedLine(28).size() - 1), "MJE1:", false},
      {"a blank line between", sealedLine(28) + "\n" + sealedLine(28), "MJE1:", false},
      {"a base", sealedBase(28), "MJB1:", true},
      {"a base with a line feed", sealedBase(28) + "\n", "MJB1:", false},
      {"a box of 27 bytes", sealedBase(27), "MJB1:", false},
      {"Base64 without padding", padless, "MJB1:", false},
      {"plain text", JournalBase(1, "t").encode(), "MJB1:", false},
      {"empty", "", "MJB1:", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put("s", c.bytes);
    EXPECT_EQ(MissingJournalRecovery::isSealedFile(file("s"), c.magic), c.sealed);
  }
}

TEST_F(MissingJournalTest, NamesOfOnePairShareItsHash) {
  using R = MissingJournalRecovery;
  const std::string plain = R::stateKey("a", "");
  EXPECT_NE(plain, R::stateKey("a", ".unreplayed"));
  const std::string digits = plain.substr(std::string("journal.recovery.generation.").size());
  EXPECT_EQ(digits.size(), 64u);
  EXPECT_EQ(R::retirementMarkerURL(folder(), "a", "").filename(),
            ".retirement-" + digits + ".json");
  EXPECT_EQ(R::discardMarkerURL(folder(), "a", "").filename(), ".discard-" + digits + ".json");
}

class DiscardTest : public MissingJournalTest {
 public:
  DiscardMarker pendingDiscard(const std::string& noteId) {
    put(noteId + ".jsonl", sealedLine(40));
    put(noteId + ".base", sealedBase(40));
    const DiscardMarker marker{noteId,
                               "",
                               MissingJournalRecovery::stateKey(noteId, ""),
                               std::nullopt,
                               std::nullopt,
                               MissingJournalRecovery::FileIdentity::read(file(noteId + ".jsonl")),
                               MissingJournalRecovery::FileIdentity::read(file(noteId + ".base"))};
    MissingJournalRecovery::writeDiscardMarker(marker, discardURL(noteId));
    return marker;
  }
  fs::path discardURL(const std::string& noteId) {
    return MissingJournalRecovery::discardMarkerURL(folder(), noteId, "");
  }
  std::set<std::string> finish(const std::set<std::string>& busy = {}) {
    return MissingJournalRecovery::finishPendingDiscards(folder(), store_, busy);
  }
};

TEST_F(DiscardTest, ADiscardCutShortIsFinishedAndBusyNotesWait) {
  const auto marker = pendingDiscard("a");
  EXPECT_EQ(DiscardMarker::decode(bytesOf(discardURL("a"))), marker);
  EXPECT_NE(bytesOf(discardURL("a")).find("\"journal\":{\"device\":"), std::string::npos);
  pendingDiscard("b");
  fs::remove(file("b.jsonl"));  // cut after the journal went
  pendingDiscard("c");
  EXPECT_EQ(finish({"c"}), (std::set<std::string>{"c"}));
  for (const std::string name : {"a.jsonl", "a.base", "b.base"}) EXPECT_FALSE(exists(name));
  EXPECT_FALSE(fs::exists(discardURL("a")));
  EXPECT_FALSE(fs::exists(discardURL("b")));
  EXPECT_TRUE(exists("c.jsonl"));
  EXPECT_TRUE(fs::exists(discardURL("c")));
}

TEST_F(DiscardTest, DiscardsThatNoLongerMatchStayAndTheFirstFailureIsThrown) {
  struct Case {
    std::string name;
    std::function<void(DiscardMarker&)> change;
  };
  const std::vector<Case> cases{
      {"the journal was rewritten", [&](DiscardMarker&) { put("a.jsonl", sealedLine(28)); }},
      {"the note came back", [&](DiscardMarker&) { insert("a", "back"); }},
      {"a state row appeared",
       [&](DiscardMarker& m) {
         exec("INSERT INTO setting(key, value) VALUES(?, '{}')", m.stateKey);
       }},
      {"a recovery id without generation",
       [&](DiscardMarker& m) {
         m.recoveryID = "r";
         MissingJournalRecovery::writeDiscardMarker(m, discardURL("a"));
       }},
      {"a note id with a slash",
       [&](DiscardMarker& m) {
         fs::remove(discardURL("a"));
         m.noteId = "../a";
         MissingJournalRecovery::writeDiscardMarker(m, discardURL("../a"));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM note");
    exec("DELETE FROM setting");
    for (const auto& entry : fs::directory_iterator(folder())) fs::remove(entry.path());
    auto marker = pendingDiscard("a");
    c.change(marker);
    const auto before = treeSnapshot(folder());
    EXPECT_TRUE(errorOf<MissingJournalRecovery::RetirementError>([&] { finish(); }));
    EXPECT_EQ(treeSnapshot(folder()), before);
  }
  EXPECT_TRUE(MissingJournalRecovery::isForeignDiscardMarker(
      bytesOf(discardURL("../a")), discardURL("../a").filename().string(), folder()));
  EXPECT_TRUE(MissingJournalRecovery::isForeignDiscardMarker("[]", "x", folder()));
}

}  // namespace
}  // namespace kivo::test
