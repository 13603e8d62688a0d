// The suffix the server tells devices to check its presigned URLs against.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "server/blobs/blob_store.h"

namespace kivo {
namespace {

TEST(BlobHostSuffixTest, IsTheHostWithoutItsFirstLabelAndNoneWhereNoSuffixCanNameIt) {
  const struct {
    const char* host;
    std::optional<std::string> suffix;
  } cases[] = {
      {"blobs.example.org", ".example.org"},
      {"notes-bucket.s3.eu-west-1.example.com", ".s3.eu-west-1.example.com"},
      {"kivo.local", ".local"},
      {"localhost", std::nullopt},
      {"127.0.0.1", std::nullopt},
      {".example.org", std::nullopt},
      {"example.", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hostSuffixOf(c.host), c.suffix) << c.host;
    // What a device accepts: a longer host that ends with the suffix.
    if (c.suffix) {
      EXPECT_TRUE(std::string(c.host).ends_with(*c.suffix)) << c.host;
    }
  }
}

}  // namespace
}  // namespace kivo
