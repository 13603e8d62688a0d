/*
 * Checks how the journal files of one note are judged: nothing there, recoverable, in need of a
 * key, or eligible for quarantine with a reason and a list of files. The tests lay out files in
 * folder() and compare the Assessment, or the failure thrown when files or names cannot be used.
 * Plain files are judged by whether a base and a journal replay together, sealed ones also by the
 * access passed in.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "crypto/note_privacy_error.h"
#include "db/note_privacy.h"
#include "quarantine/quarantine_fixture.h"

namespace kivo::test {
namespace {

using Eligibility = JournalQuarantineEligibility;
namespace fs = std::filesystem;

class EligibilityTest : public QuarantineTest {
 public:
  static constexpr const char* kId = "n";
  // Plain files can be judged without an access; for sealed ones a null access leads to
  // requiresKey.
  Assessment assess(const LockedNoteAccess* access = nullptr) {
    return Eligibility::assess(kId, folder(), access);
  }
};

TEST_F(EligibilityTest, PlainFilesAreJudgedByWhatReplays) {
  struct Case {
    const char* name;
    std::function<void(EligibilityTest&)> arrange;
    Assessment expected;
  };
  const std::string n = kId;
  const Case cases[] = {
      {"no file of the note, only look-alikes",
       [&](EligibilityTest& t) {
         // Both names start with the id but miss the pattern: .json is not a journal ending, and a
         // set-aside file ends in .unreplayed or in a number after it, not in x.
         t.put(n + ".json", "{}");
         t.put(n + ".jsonl.unreplayed.x", "x\n");
       },
       Assessment::of(Assessment::Kind::none)},
      {"a pair that replays", [&](EligibilityTest& t) { t.putPlainPair(n); },
       Assessment::of(Assessment::Kind::recoverablePlain)},
      {"a pair whose last line is cut",
       [&](EligibilityTest& t) {
         // encode() gives the line without its newline, and that missing end is what makes the
         // line count as cut.
         t.putBase(n + ".base", "aaaa");
         t.put(n + ".jsonl", insertion("tx", 1, "X", 4).encode());
       },
       Assessment::eligible(Reason::damaged, {n + ".base", n + ".jsonl"})},
      {"a pair with an undecodable middle line",
       [&](EligibilityTest& t) {
         t.putBase(n + ".base", "aaaa");
         // A valid line follows the broken one, so the damage cannot pass for a cut-off tail.
         const std::string line = insertion("tx", 1, "X", 4).encode() + "\n";
         t.put(n + ".jsonl", line + "{not json\n" + line);
       },
       Assessment::eligible(Reason::damaged, {n + ".base", n + ".jsonl"})},
      {"a pair whose journal is empty",
       [&](EligibilityTest& t) {
         t.putBase(n + ".base", "aaaa");
         t.put(n + ".jsonl", "");
       },
       Assessment::eligible(Reason::damaged, {n + ".base", n + ".jsonl"})},
      {"a lone journal", [&](EligibilityTest& t) { t.putJournal(n + ".jsonl", "X", 4); },
       Assessment::eligible(Reason::ambiguous, {n + ".jsonl"})},
      {"a lone base", [&](EligibilityTest& t) { t.putBase(n + ".base.unreplayed.2", "a"); },
       Assessment::eligible(Reason::ambiguous, {n + ".base.unreplayed.2"})},
      {"two pairs, four pairings replay",
       [&](EligibilityTest& t) {
         t.putPlainPair(n);
         t.putPlainPair(n, ".unreplayed");
       },
       Assessment::of(Assessment::Kind::recoverablePlain)},
      {"three journals and two bases, the count reaches five",
       [&](EligibilityTest& t) {
         // Two bases with two journals make 2 x 2 = 4 pairings and stay recoverable; a third
         // journal raises that to 2 x 3 = 6, past the limit, and the five files are reported as
         // ambiguous.
         t.putPlainPair(n);
         t.putPlainPair(n, ".unreplayed");
         t.putJournal(n + ".jsonl.unreplayed.2", "Z", 4);
       },
       Assessment::eligible(Reason::ambiguous,
                            {n + ".base", n + ".base.unreplayed", n + ".jsonl",
                             n + ".jsonl.unreplayed", n + ".jsonl.unreplayed.2"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The folder is rebuilt because a file left by an earlier case would change the number of
    // pairings.
    fs::remove_all(folder());
    fs::create_directories(folder());
    c.arrange(*this);
    EXPECT_EQ(assess(), c.expected);
  }
}

TEST_F(EligibilityTest, SealedFilesNeedTheKeyToBeJudged) {
  auto access = unlockedAccess();
  const std::string n = kId;
  putSealedPair(n, access->requireKey());
  EXPECT_EQ(assess(), Assessment::of(Assessment::Kind::requiresKey)) << "no access";
  // The right key does not change the verdict: a pair that opens is not eligible for quarantine.
  EXPECT_EQ(assess(access.get()), Assessment::of(Assessment::Kind::requiresKey)) << "key opens";

  // The envelope is the stored one but the key is random, so the access is usable and still cannot
  // open the pair.
  const auto other = std::make_shared<LockedNoteAccess>(store_, SymmetricKey::random(),
                                                        *NotePrivacy(store_).envelope());
  EXPECT_EQ(assess(other.get()), Assessment::eligible(Reason::damaged, {n + ".base", n + ".jsonl"}))
      << "a key that does not open the pair";

  // A plain base under one sealed line, with the key at hand.
  putBase(n + ".base", "aaaa");
  EXPECT_EQ(assess(access.get()), Assessment::eligible(Reason::mixed, {n + ".base", n + ".jsonl"}));

  // A sealed base under plain lines.
  put(n + ".base", "MJB1:sealed");
  putJournal(n + ".jsonl", "X", 4);
  // This base is no real ciphertext, yet the reason is mixed and not damaged. Without an access
  // the same files only give requiresKey.
  EXPECT_EQ(assess(access.get()), Assessment::eligible(Reason::mixed, {n + ".base", n + ".jsonl"}));
  EXPECT_EQ(assess(), Assessment::of(Assessment::Kind::requiresKey));

  access->revoke();
  // A revoked access is an error, not the same as passing none, which would return requiresKey.
  EXPECT_TRUE(errorOf<NotePrivacyError>([&] { assess(access.get()); }));
}

TEST_F(EligibilityTest, FilesThatCannotBeReadFailTheAssessment) {
  const std::string n = kId;
  EXPECT_EQ(readFailureOf([&] { Eligibility::assess("", root() / "missing", nullptr); }),
            ReadKind::invalidFileName)
      << "refused before the folder is listed";
  // The id becomes the start of file names, so a leading dot or either kind of path separator is
  // refused.
  for (const char* id : {".hidden", "a/b", "a\\b"})
    EXPECT_EQ(readFailureOf([&] { Eligibility::assess(id, folder(), nullptr); }),
              ReadKind::invalidFileName)
        << id;

  putBase(n + ".base", "aaaa");
  // The link's target exists and is readable, so noSuchFile shows that links are not followed.
  fs::create_symlink(file(n + ".base"), file(n + ".jsonl"));
  EXPECT_EQ(readFailureOf([&] { assess(); }), ReadKind::noSuchFile);
  // A real journal has to replace the link, or its failure could hide the size check below.
  fs::remove(file(n + ".jsonl"));
  putJournal(n + ".jsonl", "X", 4);

  // The limit is 64 x 1024 x 1024 = 67,108,864 bytes and this is one more. truncate() extends the
  // file with zero bytes, so no large write is needed.
  ASSERT_EQ(::truncate(file(n + ".base").c_str(), 67'108'865), 0);
  EXPECT_EQ(readFailureOf([&] { assess(); }), ReadKind::tooLarge);
  ASSERT_EQ(::truncate(file(n + ".base").c_str(), 67'108'864), 0);
  EXPECT_NO_THROW(assess()) << "a base of exactly the limit is read";
}

TEST_F(EligibilityTest, AssessFilesTakesOnlyTheExpectedFiles) {
  const std::string n = kId;
  putPlainPair(n, ".unreplayed");
  // The folder also holds the base of this note, which the list leaves out; an incomplete list
  // fails instead of being judged in part.
  EXPECT_EQ(readFailureOf(
                [&] { Eligibility::assessFiles(n, folder(), {n + ".jsonl.unreplayed"}, nullptr); }),
            ReadKind::unknown);
  // These lists are refused for what they say: no name, one name twice, and a file of another
  // note.
  for (const auto& expected : std::vector<std::vector<std::string>>{
           {}, {n + ".jsonl.unreplayed", n + ".jsonl.unreplayed"}, {"m.jsonl.unreplayed"}})
    EXPECT_EQ(readFailureOf([&] { Eligibility::assessFiles(n, folder(), expected, nullptr); }),
              ReadKind::invalidFileName);
  // The journal is named before the base here, so the order of the expected names does not matter.
  EXPECT_EQ(Eligibility::assessFiles(n, folder(), {n + ".jsonl.unreplayed", n + ".base.unreplayed"},
                                     nullptr),
            Assessment::of(Assessment::Kind::recoverablePlain));
}

}  // namespace
}  // namespace kivo::test
