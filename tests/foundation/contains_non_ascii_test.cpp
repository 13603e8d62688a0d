#include <gtest/gtest.h>

#include "foundation/search_fold.h"

namespace kivo {
namespace {

TEST(ContainsNonASCII, LooksAtBytes) {
  EXPECT_FALSE(containsNonASCII(""));
  EXPECT_FALSE(containsNonASCII("plain ASCII ~\x7F"));
  EXPECT_TRUE(containsNonASCII("caf\xC3\xA9"));
  EXPECT_TRUE(containsNonASCII("\xFF"));  // ill-formed bytes count too
}

}  // namespace
}  // namespace kivo
