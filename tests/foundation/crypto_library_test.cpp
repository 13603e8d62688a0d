#include "foundation/crypto_library.h"

#include <gtest/gtest.h>

#include <string>

namespace kivo {
namespace {

TEST(CryptoLibrary, ResolvesEveryEntryAndReportsItselfLoaded) {
  const CryptoLibrary& crypto = CryptoLibrary::get();
#define KIVO_EXPECT_RESOLVED(name) EXPECT_NE(crypto.name, nullptr) << #name;
  KIVO_CRYPTO_FUNCTIONS(KIVO_EXPECT_RESOLVED)
#undef KIVO_EXPECT_RESOLVED
  EXPECT_EQ(CryptoLibrary::ifLoaded(), &crypto);
  EXPECT_EQ(&CryptoLibrary::get(), &crypto);

  // The entries are the library's own: a known SHA-256 ("abc").
  unsigned char digest[SHA256_DIGEST_LENGTH];
  crypto.SHA256(reinterpret_cast<const unsigned char*>("abc"), 3, digest);
  EXPECT_EQ(digest[0], 0xba);
  EXPECT_EQ(digest[31], 0xad);
}

TEST(CryptoLibrary, ConstantTimeEqualComparesEveryByte) {
  struct Case {
    std::string a, b;
    bool equal;
  } cases[] = {
      {"", "", true},
      {"secret", "secret", true},
      {"Secret", "secret", false},
      {"secreT", "secret", false},
      {std::string("se\0ret", 6), std::string("se\1ret", 6), false},
      {std::string(1000, 'x'), std::string(1000, 'x'), true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(constantTimeEqual(c.a.data(), c.b.data(), c.a.size()), c.equal) << c.a;
}

}  // namespace
}  // namespace kivo
