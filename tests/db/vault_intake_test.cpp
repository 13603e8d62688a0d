#include <gtest/gtest.h>

#include "crypto/note_cipher.h"
#include "db/app_database.h"
#include "db/note.h"
#include "db/vault_intake_locked_notes_mismatch.h"
#include "foundation/timestamp.h"

using namespace kivo;

namespace {

class VaultIntakeTest : public ::testing::Test {
 protected:
  AppDatabase db_ = AppDatabase::inMemory();
  const SymmetricKey keyA_ = SymmetricKey::random();
  const SymmetricKey keyB_ = SymmetricKey::random();

  void addNote(const std::string& id, bool locked, const std::optional<std::string>& payload) {
    Note note;
    note.id = id;
    note.title = id;
    note.titleKey = id;
    note.createdAt = note.modifiedAt = Timestamp(std::chrono::seconds(1'765'000'000));
    note.isLocked = locked;
    if (payload) note.encryptedPayload = Bytes(payload->begin(), payload->end());
    db_.write([&](Connection& c) { note.insert(c); });
  }
  std::pair<std::int64_t, std::int64_t> check(const SymmetricKey& key) {
    return db_.read([&](Connection& c) { return VaultIntakeLockedNotesMismatch::check(key, c); });
  }
};

TEST_F(VaultIntakeTest, CountsTheLockedNotesACandidateKeyCannotOpen) {
  EXPECT_EQ(check(keyA_), std::make_pair(std::int64_t{0}, std::int64_t{0}));
  for (const char* id : {"n1", "n2", "n3"}) addNote(id, true, NoteCipher::seal("{}", keyA_, id));
  addNote("plain", false, std::nullopt);
  addNote("no-payload", true, std::nullopt);
  EXPECT_EQ(check(keyA_), std::make_pair(std::int64_t{0}, std::int64_t{3}));
  EXPECT_EQ(check(keyB_), std::make_pair(std::int64_t{3}, std::int64_t{3}));

  // Sealed for another note, or damaged: tried, and counted as not opening.
  addNote("moved", true, NoteCipher::seal("{}", keyA_, "n1"));
  addNote("damaged", true, std::string("MNC1"));
  EXPECT_EQ(check(keyA_), std::make_pair(std::int64_t{2}, std::int64_t{5}));
}

TEST(VaultIntakeLockedNotesMismatch, SentencesFollowTheCount) {
  const std::string rest =
      " protected by a different notes password or key. To continue, find and permanently delete "
      "those notes, including any in Trash. Their contents will be lost.";
  EXPECT_EQ(std::string(VaultIntakeLockedNotesMismatch(1).what()), "1 locked note is" + rest);
  EXPECT_EQ(std::string(VaultIntakeLockedNotesMismatch(0).what()), "0 locked notes are" + rest);
  EXPECT_EQ(std::string(VaultIntakeLockedNotesMismatch(1200).what()),
            "1200 locked notes are" + rest);
  EXPECT_EQ(VaultIntakeLockedNotesMismatch(2).count(), 2);
  EXPECT_EQ(VaultIntakeLockedNotesMismatch::unopenedMessage(1),
            "1 protected note cannot be opened with the current notes password. Their encrypted "
            "contents are kept.");
  EXPECT_EQ(VaultIntakeLockedNotesMismatch::unopenedMessage(2),
            "2 protected notes cannot be opened with the current notes password. Their encrypted "
            "contents are kept.");
}

}  // namespace
