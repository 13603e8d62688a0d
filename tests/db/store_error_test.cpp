#include "db/store_error.h"

#include <gtest/gtest.h>

using namespace kivo;

TEST(StoreError, EqualOnlyWithSameCaseAndPayload) {
  EXPECT_EQ(StoreError::revisionConflict(2), StoreError::revisionConflict(2));
  EXPECT_EQ(StoreError::noteNotTagged("n", "a/b"), StoreError::noteNotTagged("n", "a/b"));
  EXPECT_NE(StoreError::revisionConflict(2), StoreError::revisionConflict(3));
  EXPECT_NE(StoreError::noteNotFound("n"), StoreError::noteLocked("n"));
  EXPECT_NE(StoreError::noteNotTagged("n", "a"), StoreError::noteNotTagged("n", "b"));
  EXPECT_NE(StoreError::tagNotFound("x"), StoreError::invalidTag("x"));
  EXPECT_EQ(StoreError::revisionConflict(7).current(), 7);
  EXPECT_EQ(StoreError::externalRefTombstoned("bear", "42").externalId(), "42");
}
