#include "cloudapply/cloud_starter_base.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "cloudapply/cloud_reconciler_fixture.h"
#include "crypto/crypto_error.h"
#include "gettingstarted/getting_started_notes.h"
#include "test_support/error_of.h"

namespace kivo::test {
namespace {

// A library seeded with the getting-started notes, as every new library is.
class StarterBaseTest : public ReconcilerTest {
 protected:
  StarterBaseTest() {
    db_.write([](Connection& c) { GettingStartedNotes::insert(c, GettingStartedNotes::load()); });
  }
  std::string seededPayload(const std::string& id) {
    return db_.read([&](Connection& c) {
      return SyncRemoteValue::loadEncoded({SyncEntityType::note, id, 1, false}, kApplyAccount,
                                          remote_.vaultKey(), c)
          ->json;
    });
  }
  SyncNotePayload opened(const std::string& sealed, const std::string& id) {
    return std::get<SyncNotePayload>(
        CloudRemoteReader(sealer_)
            .decodeValue(sealed, SyncEntityType::note, id, std::nullopt)
            .value);
  }
};

TEST_F(StarterBaseTest, BaseOfAStarterIsItsFreshlySeededPayloadSealedWithTheAccountsKey) {
  const std::vector<std::string> ids = GettingStartedNotes::noteIds();
  ASSERT_EQ(CloudStarterBase::bases().size(), ids.size());
  const auto firstContact = CloudStarterBase::firstContactBase(sealer_);
  for (const std::string& id : ids) {
    SCOPED_TRACE(id);
    EXPECT_TRUE(CloudStarterBase::isStarterNote(id));
    EXPECT_EQ(CloudStarterBase::bases().at(id), seededPayload(id));
    const std::optional<std::string> sealed = firstContact(SyncEntityType::note, id);
    ASSERT_TRUE(sealed);
    EXPECT_EQ(sealer_.open(*sealed, SyncEntityType::note, id),
              (OpenedPayload{OpenedPayload::Live{seededPayload(id)}}));
    // Any other key, the placeholder the table was encoded with included, cannot open it.
    const CloudPayloadSealer stranger(kApplyAccount, SymmetricKey::random());
    EXPECT_EQ(kindOf<CryptoError>([&] { stranger.open(*sealed, SyncEntityType::note, id); }),
              CryptoError::Kind::tampered);
  }
  EXPECT_FALSE(CloudStarterBase::isStarterNote("n-1"));
  EXPECT_FALSE(firstContact(SyncEntityType::note, "n-1"));
  EXPECT_FALSE(firstContact(SyncEntityType::tagPreference, ids[0]));
  EXPECT_FALSE(firstContact(SyncEntityType::attachment, ids[0]));
}

TEST_F(StarterBaseTest, ThrowAwayLibraryLeavesNoFolderAndAFailureGivesNoBases) {
  const std::filesystem::path runtime = temp_.path() / "runtime";
  std::filesystem::create_directories(runtime);
  const char* previous = std::getenv("XDG_RUNTIME_DIR");
  const std::optional<std::string> saved =
      previous ? std::optional<std::string>(previous) : std::nullopt;
  ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  const auto table = CloudStarterBase::computeBases(&AppDatabase::inMemory);
  const auto failed =
      CloudStarterBase::computeBases([]() -> AppDatabase { throw std::runtime_error("migrate"); });
  if (saved)
    ::setenv("XDG_RUNTIME_DIR", saved->c_str(), 1);
  else
    ::unsetenv("XDG_RUNTIME_DIR");

  EXPECT_EQ(table, CloudStarterBase::bases());
  EXPECT_TRUE(failed.empty());
  EXPECT_TRUE(std::filesystem::is_empty(runtime));
}

// The other library edited a getting-started note too, before the two ever synced: both edits
// survive when the seeded note is their common base; without it they collide.
TEST_F(StarterBaseTest, EditsOfAStarterOnTwoLibrariesMergeAgainstItsFirstContactBase) {
  const std::vector<std::string> ids = GettingStartedNotes::noteIds();
  const std::string merged = ids[0], stranger = ids[1];
  const auto accountBase = CloudStarterBase::firstContactBase(sealer_);
  for (const std::string& id : {merged, stranger}) {
    SyncNotePayload remote = opened(*accountBase(SyncEntityType::note, id), id);
    const std::string seeded = remote.text;
    const std::size_t firstLineEnd = seeded.find('\n');
    remote.text = seeded.substr(0, firstLineEnd) + "\n\nRemote line." + seeded.substr(firstLineEnd);
    remote.modifiedAt += 60'000;
    putNote(remote);
    editLocally(id, seeded + "\nLocal line.\n");
  }
  const std::int64_t notesBefore = count("SELECT COUNT(*) FROM note");

  CloudReconciler::Options options;
  options.firstContactBase = [&](SyncEntityType type, const std::string& id) {
    return id == merged ? accountBase(type, id) : std::nullopt;
  };
  const CloudApplyReport report = reconciler(std::move(options)).reconcile(8);
  EXPECT_EQ(report.applied.size(), 2u);
  EXPECT_EQ(remoteRows(), 0);

  const std::string mergedText = text(merged);
  EXPECT_NE(mergedText.find("Remote line."), std::string::npos) << mergedText;
  EXPECT_NE(mergedText.find("Local line."), std::string::npos) << mergedText;
  EXPECT_EQ(count("SELECT COUNT(*) FROM note"), notesBefore + 1)
      << "only the note without a base got a conflict copy";
  EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM note WHERE text LIKE '%Remote line.%' AND "
                                 "id NOT IN (?, ?)",
                                 merged, stranger),
            1);
}

}  // namespace
}  // namespace kivo::test
