/*
 * Checks that privacy errors compare by value and that each kind has its own sentence for the
 * user.
 */
#include "crypto/note_privacy_error.h"

#include <gtest/gtest.h>

#include <set>

using namespace kivo;

// Only attachmentMissing carries data; it takes part in equality and in the sentence.
TEST(NotePrivacyError, CasesCompareByKindAndMissingName) {
  using Kind = NotePrivacyError::Kind;
  EXPECT_EQ(NotePrivacyError::attachmentMissing("a.png"),
            NotePrivacyError::attachmentMissing("a.png"));
  EXPECT_FALSE(NotePrivacyError::attachmentMissing("a.png") ==
               NotePrivacyError::attachmentMissing("b.png"));
  EXPECT_NE(std::string(NotePrivacyError::attachmentMissing("a.png").what()).find("a.png"),
            std::string::npos);
  // The named factory and the constructor taking a kind must give equal errors.
  EXPECT_EQ(NotePrivacyError::cleanupPending(), NotePrivacyError(Kind::cleanupPending));

  std::set<std::string> sentences;
  // A new kind has to be added to this list by hand, and the count below raised with it.
  for (Kind kind : {Kind::attachmentMissing, Kind::passwordAlreadySet, Kind::passwordNotSet,
                    Kind::accessRevoked, Kind::pendingEdits, Kind::pendingAttachments,
                    Kind::cleanupPending, Kind::invalidPayload, Kind::attachmentTooLarge}) {
    const NotePrivacyError error(kind);
    EXPECT_EQ(error.kind(), kind);
    sentences.insert(error.what());
  }
  // The set drops duplicates, so nine entries remain only if no two kinds share a sentence.
  EXPECT_EQ(sentences.size(), 9u);
}
