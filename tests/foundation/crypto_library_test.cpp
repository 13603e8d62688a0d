#include "foundation/crypto_library.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "foundation/shared_library.h"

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
  unsigned int length = 0;
  ASSERT_EQ(crypto.EVP_Digest("abc", 3, digest, &length, crypto.EVP_sha256(), nullptr), 1);
  EXPECT_EQ(length, sizeof digest);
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

TEST(SharedLibrary, SaysWhatNeedsAMissingLibraryOrFunction) {
  try {
    SharedLibrary("libkivo-absent.so.1", "tests");
    ADD_FAILURE() << "a missing library opened";
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::string(error.what()).rfind("tests need libkivo-absent.so.1: ", 0), 0u)
        << error.what();
  }
  const SharedLibrary crypto("libcrypto.so.3", "tests");
  void (*entry)() = nullptr;
  try {
    crypto.resolve("kivo_absent_function", entry);
    ADD_FAILURE() << "a missing function resolved";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "libcrypto.so.3 has no kivo_absent_function");
  }
  EXPECT_EQ(entry, nullptr);
  crypto.resolve("OPENSSL_version_major", entry);
  EXPECT_NE(entry, nullptr);
}

}  // namespace
}  // namespace kivo
