#include <algorithm>
#include <set>
#include <stdexcept>

#include "journal/journal_error.h"
#include "recovery/variant_recovery_fixture.h"

namespace fs = std::filesystem;

namespace kivo::test {
namespace {

using Recovery = JournalVariantRecovery;

class VariantRetirementTest : public VariantRecoveryTest {
 public:
  const std::string n = kNote;
  const std::vector<std::string> sources{n + ".base", n + ".base.unreplayed.4", n + ".jsonl",
                                         n + ".jsonl.unreplayed.4"};

  bool anySourceLeft() const {
    return std::any_of(sources.begin(), sources.end(),
                       [&](const std::string& name) { return exists(name); });
  }
  bool confirmationMarkerExists(const std::string& noteId = kNote) const {
    return fs::exists(Recovery::confirmationMarkerURL(noteId, folder()));
  }
  // Recovers the four pairs, then retires them and stops, as a crash would, at the count-th
  // time the retirement reaches `step`.
  Recovery::Result recoverAndStopRetirementAt(std::string_view step, int count = 1) {
    putFourPairs();
    const auto result = recoverPlain();
    int reached = 0;
    JournalVariantRecovery::setStepHook([&](std::string_view at, const fs::path&) {
      if (at == step && ++reached == count) throw std::runtime_error("stopped");
    });
    EXPECT_THROW(Recovery::retire(result.retirement, store_, nullptr), std::runtime_error);
    JournalVariantRecovery::setStepHook(nullptr);
    return result;
  }
};

TEST_F(VariantRetirementTest, RetireRemovesTheSourcesAndKeepsTheState) {
  putFourPairs();
  const auto result = recoverPlain();
  const auto state = stateValue();
  std::vector<std::string> removed;
  JournalVariantRecovery::setStepHook([&](std::string_view step, const fs::path& path) {
    if (step == "removed") removed.push_back(path.filename().string());
  });
  Recovery::retire(result.retirement, store_, nullptr);
  EXPECT_FALSE(anySourceLeft());
  EXPECT_FALSE(confirmationMarkerExists());
  EXPECT_EQ(removed, (std::vector<std::string>{n + ".jsonl", n + ".jsonl.unreplayed.4", n + ".base",
                                               n + ".base.unreplayed.4"}));
  EXPECT_EQ(stateValue(), state);
  EXPECT_EQ(noteCount(), 4);
}

TEST_F(VariantRetirementTest, ARetirementStoppedAfterOneRemovalIsFinishedByTheNextResume) {
  recoverAndStopRetirementAt("removed");
  EXPECT_TRUE(confirmationMarkerExists());
  EXPECT_FALSE(exists(n + ".jsonl"));
  EXPECT_TRUE(exists(n + ".jsonl.unreplayed.4"));
  // While the marker stands no editing session of the note may open.
  EXPECT_EQ(failureOf([&] { Recovery::hasMarker(n, folder()); }), VariantKind::requiresKey);

  std::vector<std::string> order;
  JournalVariantRecovery::setStepHook([&](std::string_view step, const fs::path& path) {
    if (step == "removed") order.push_back(path.filename().string());
  });
  EXPECT_TRUE(Recovery::resumeMarkers(store_, nullptr, {}).empty());
  EXPECT_EQ(order, (std::vector<std::string>{n + ".jsonl.unreplayed.4", n + ".base",
                                             n + ".base.unreplayed.4"}));
  EXPECT_FALSE(anySourceLeft());
  EXPECT_FALSE(confirmationMarkerExists());
  EXPECT_TRUE(stateValue());
  Recovery::hasMarker(n, folder());
}

TEST_F(VariantRetirementTest, RetirementRefusesFilesThatMovedAndRemovesNothing) {
  const struct {
    const char* name;
    std::function<void(VariantRetirementTest&)> change;
    VariantKind failure;
  } cases[] = {
      {"a source rewritten after the recovery",
       [](VariantRetirementTest& t) { t.putJournal(t.n + ".jsonl.unreplayed.4", "Z", 4); },
       VariantKind::changed},
      {"a source replaced by a link to the same bytes",
       [](VariantRetirementTest& t) {
         const auto path = t.file(t.n + ".base");
         fs::rename(path, t.file("kept"));
         fs::create_symlink(t.file("kept"), path);
       },
       VariantKind::unavailable},
      {"a source grown past 64 MiB",
       [](VariantRetirementTest& t) { fs::resize_file(t.file(t.n + ".base"), 67'108'865); },
       VariantKind::unavailable},
      {"a missing source", [](VariantRetirementTest& t) { fs::remove(t.file(t.n + ".jsonl")); },
       VariantKind::unavailable},
      {"the state setting edited",
       [](VariantRetirementTest& t) {
         t.exec("UPDATE setting SET value = value || ' ' WHERE key LIKE 'journal.variants.%'");
       },
       VariantKind::changed},
      {"the source note's row came back", [](VariantRetirementTest& t) { t.insert(t.n, "back"); },
       VariantKind::changed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder());
    fs::create_directories(folder());
    exec("DELETE FROM note");
    exec("DELETE FROM setting");
    putFourPairs();
    const auto result = recoverPlain();
    c.change(*this);
    std::set<std::string> before;
    for (const auto& entry : fs::directory_iterator(folder()))
      before.insert(entry.path().filename().string());
    EXPECT_EQ(failureOf([&] { Recovery::retire(result.retirement, store_, nullptr); }), c.failure);
    std::set<std::string> after;
    for (const auto& entry : fs::directory_iterator(folder()))
      after.insert(entry.path().filename().string());
    EXPECT_EQ(after, before);
    EXPECT_FALSE(confirmationMarkerExists());
  }
}

// Each source is checked again just before it goes: one rewritten after the others were checked
// (here once the marker is written) stays with its new bytes, and the retirement fails.
TEST_F(VariantRetirementTest, ASourceRewrittenDuringTheRemovalsStays) {
  putFourPairs();
  const auto result = recoverPlain();
  JournalVariantRecovery::setStepHook([&](std::string_view step, const fs::path&) {
    if (step == "marker") putBase(n + ".base", "rewritten meanwhile");
  });
  const std::string before = bytesOf(file(n + ".base"));
  EXPECT_EQ(failureOf([&] { Recovery::retire(result.retirement, store_, nullptr); }),
            VariantKind::changed);
  ASSERT_TRUE(exists(n + ".base"));
  EXPECT_NE(bytesOf(file(n + ".base")), before);
  EXPECT_TRUE(exists(n + ".base.unreplayed.4"));
}

TEST_F(VariantRetirementTest, ProtectedGroupsNeedTheKeyAndTheirOwnFolder) {
  auto access = unlockedAccess();
  putFourPairs();
  const auto result = recoverPlain(access.get());
  EXPECT_EQ(errorOf<JournalProtectionError>([&] {
              Recovery::retire(result.retirement, store_, nullptr);
            })->kind(),
            JournalProtectionError::Kind::keyRequired);
  auto elsewhere = result.retirement;
  elsewhere.directory = temp_.path() / "OtherJournal";
  EXPECT_EQ(failureOf([&] { Recovery::retire(elsewhere, store_, access.get()); }),
            VariantKind::changed);
  EXPECT_TRUE(anySourceLeft());
  Recovery::retire(result.retirement, store_, access.get());
  EXPECT_FALSE(anySourceLeft());
}

TEST_F(VariantRetirementTest, ACopiedMarkerIsUnassociatedAndNeverResumed) {
  putFourPairs();
  const auto result = recoverPlain();
  const std::string markerBytes = result.retirement.marker().encode();
  const auto copied = Recovery::confirmationMarkerURL("another-note", folder());
  put(copied.filename().string(), markerBytes);
  EXPECT_TRUE(Recovery::isUnassociatedConfirmationMarker(markerBytes, copied.filename().string(),
                                                         folder()));
  EXPECT_FALSE(Recovery::isUnassociatedConfirmationMarker(
      markerBytes, Recovery::confirmationMarkerURL(n, folder()).filename().string(), folder()));
  EXPECT_TRUE(
      Recovery::isUnassociatedConfirmationMarker("{", copied.filename().string(), folder()));

  EXPECT_EQ(failureOf([&] { Recovery::resumeMarkers(store_, nullptr, {}); }), VariantKind::changed);
  EXPECT_EQ(bytesOf(copied), markerBytes);
  EXPECT_TRUE(anySourceLeft());
  EXPECT_EQ(failureOf([&] { Recovery::confirmationMarkers(store_); }), VariantKind::changed);
}

TEST_F(VariantRetirementTest, NotesInUseAreDeferredWithTheirMarkersUntouched) {
  recoverAndStopRetirementAt("marker");
  const std::string markerBytes = bytesOf(Recovery::confirmationMarkerURL(n, folder()));
  const Recovery::Aborted aborted{"other", {"other.base"}};
  put(Recovery::abortedMarkerURL("other", folder()).filename().string(), aborted.encode());
  put("other.base", "x");

  EXPECT_EQ(Recovery::resumeMarkers(store_, nullptr, {n, "other"}),
            (std::set<std::string>{n, "other"}));
  EXPECT_EQ(bytesOf(Recovery::confirmationMarkerURL(n, folder())), markerBytes);
  EXPECT_TRUE(anySourceLeft());
  EXPECT_EQ(Recovery::confirmationMarkers(store_), std::vector<std::string>{n});
  EXPECT_EQ(Recovery::abortedMarkers(store_), std::vector<std::string>{"other"});

  // Without the skip: the confirmation is carried through; the aborted marker stays while its
  // file exists and goes once it is gone.
  EXPECT_TRUE(Recovery::resumeMarkers(store_, nullptr, {}).empty());
  EXPECT_FALSE(anySourceLeft());
  EXPECT_EQ(failureOf([&] { Recovery::hasMarker("other", folder()); }),
            VariantKind::partialReplayBlocked);
  fs::remove(file("other.base"));
  Recovery::resumeMarkers(store_, nullptr, {});
  Recovery::hasMarker("other", folder());
}

TEST_F(VariantRetirementTest, AResumedGroupWhoseNoteCameBackIsListedInAnAbortedMarker) {
  recoverAndStopRetirementAt("removed");
  insert(n, "the note is back");

  EXPECT_TRUE(Recovery::resumeMarkers(store_, nullptr, {}).empty());
  EXPECT_FALSE(confirmationMarkerExists());
  const auto aborted = Recovery::Aborted::decode(bytesOf(Recovery::abortedMarkerURL(n, folder())));
  EXPECT_EQ(aborted.files, (std::vector<std::string>{n + ".base", n + ".base.unreplayed.4",
                                                     n + ".jsonl.unreplayed.4"}));
  EXPECT_EQ(Recovery::abortedMarkerFiles(n, store_), aborted.files);
  EXPECT_EQ(failureOf([&] { Recovery::removeAbortedMarker(n, store_); }), VariantKind::changed);
}

TEST_F(VariantRetirementTest, AMarkerWhoseRecoveredNoteVanishedIsRecoveredAgainFromItsBases) {
  const auto result = recoverAndStopRetirementAt("removed", 2);
  ASSERT_FALSE(exists(n + ".jsonl.unreplayed.4"));
  exec("DELETE FROM note WHERE id = ?", result.notes[2].id);

  EXPECT_TRUE(Recovery::resumeMarkers(store_, nullptr, {}).empty());
  EXPECT_FALSE(anySourceLeft());
  EXPECT_FALSE(confirmationMarkerExists());
  const auto state = Recovery::State::decode(*stateValue());
  EXPECT_EQ(state.generation, 1);
  ASSERT_EQ(state.ids.size(), 2u);
  EXPECT_TRUE(store_.note(state.ids[0])->text.ends_with("\n\naaaa"));
  EXPECT_TRUE(store_.note(state.ids[1])->text.ends_with("\n\nbbbb"));
}

TEST_F(VariantRetirementTest, AMarkerWithAVanishedNoteAndAJournalLeftStays) {
  const auto result = recoverAndStopRetirementAt("marker");
  exec("DELETE FROM note WHERE id = ?", result.notes[0].id);
  const std::string markerBytes = bytesOf(Recovery::confirmationMarkerURL(n, folder()));
  EXPECT_EQ(failureOf([&] { Recovery::resumeMarkers(store_, nullptr, {}); }), VariantKind::changed);
  EXPECT_EQ(bytesOf(Recovery::confirmationMarkerURL(n, folder())), markerBytes);
  EXPECT_EQ(failureOf([&] { Recovery::hasMarker(n, folder()); }), VariantKind::requiresKey);
  // The quarantine's check refuses it while a journal of it is still there, and takes it as
  // stuck once only bases are left.
  const std::string markerName = Recovery::confirmationMarkerURL(n, folder()).filename().string();
  auto verify = [&] {
    return store_.db().read([&](Connection& c) {
      return Recovery::verifyMarker(markerBytes, markerName, folder(), c, false);
    });
  };
  EXPECT_EQ(failureOf([&] { verify(); }), VariantKind::changed);
  fs::remove(file(n + ".jsonl"));
  fs::remove(file(n + ".jsonl.unreplayed.4"));
  const auto verified = verify();
  EXPECT_EQ(verified.remainingFiles,
            (std::vector<std::string>{n + ".base", n + ".base.unreplayed.4"}));
  EXPECT_EQ(verified.sourceNames.size(), 4u);
  EXPECT_FALSE(verified.sourceMustExist);
  EXPECT_EQ(failureOf([&] {
              store_.db().read([&](Connection& c) {
                Recovery::verifyMarker(markerBytes, "renamed.json", folder(), c, false);
              });
            }),
            VariantKind::changed);
}

TEST_F(VariantRetirementTest, SessionGuardAnswersByMarker) {
  const auto confirm = Recovery::confirmationMarkerURL(n, folder()).filename().string();
  const auto aborted = Recovery::abortedMarkerURL(n, folder()).filename().string();
  Recovery::hasMarker(n, folder());
  put(aborted, "{}");
  EXPECT_EQ(failureOf([&] { Recovery::hasMarker(n, folder()); }),
            VariantKind::partialReplayBlocked);
  put(confirm, "{}");
  EXPECT_EQ(failureOf([&] { Recovery::hasMarker(n, folder()); }), VariantKind::requiresKey);
}

}  // namespace
}  // namespace kivo::test
