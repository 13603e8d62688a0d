#include "vault/vault_key_cache.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "crypto/crypto_error.h"
#include "crypto/note_privacy_error.h"
#include "db/store_error.h"
#include "foundation/error.h"
#include "test_support/error_of.h"
#include "vault/note_lock_change_error.h"
#include "vault/privacy_error_code.h"

namespace kivo::test {
namespace {

using Kind = VaultKeyCacheError::Kind;

CachedVaultKey cachedKey(std::string bytes = std::string(32, '\x5a')) {
  auto [envelope, key] = CryptoEnvelope::create("pw", CryptoEnvelope::minimumIterations);
  return CachedVaultKey{envelope, std::make_shared<SecretBytes>(bytes)};
}

TEST(VaultKeyBlobTest, RoundTripsAndRefusesEveryOtherShape) {
  const CachedVaultKey cached = cachedKey();
  const std::string blob = VaultKeyBlob::encode(cached);
  EXPECT_EQ(blob.substr(0, 5), std::string("MVK1\x20", 5));
  EXPECT_EQ(blob.substr(5, 32), std::string(32, '\x5a'));
  EXPECT_EQ(blob.substr(37), cached.envelope.encode());
  EXPECT_EQ(VaultKeyBlob::decode(blob), cached);

  std::string length31 = blob;
  length31[4] = 31;
  const std::vector<std::pair<const char*, std::string>> cases{
      {"empty", ""},
      {"header only", blob.substr(0, 5)},
      {"37 bytes", blob.substr(0, 37)},
      {"length byte 31", length31},
      {"wrong magic", "MVK0" + blob.substr(4)},
      {"JSON cut short", blob.substr(0, blob.size() - 1)},
      {"JSON of another shape", blob.substr(0, 37) + "[1,2]"},
      {"not JSON", blob.substr(0, 37) + "\xff"},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(
        errorOf<VaultKeyCacheError>([&bytes = bytes] { VaultKeyBlob::decode(bytes); })->kind(),
        Kind::corrupt);
  }
}

TEST(VaultKeyBlobTest, SecretBytesCompareByContentAndWipeToZero) {
  SecretBytes a(std::string(32, '\x01'));
  SecretBytes b(std::string(32, '\x01'));
  SecretBytes shorter(std::string(16, '\x01'));
  EXPECT_TRUE(a == b);
  EXPECT_FALSE(a == shorter);
  a.wipe();
  EXPECT_TRUE(a.isWiped());
  a.withBytes([](std::string_view bytes) { EXPECT_EQ(bytes, std::string(32, '\0')); });
  EXPECT_FALSE(a == b);
  EXPECT_EQ(SecretBytes(std::string_view()).count(), 0);
}

TEST(InMemoryVaultKeyCacheTest, StoresPerAccountAndRemovesBeforeStoring) {
  InMemoryVaultKeyCache cache;
  const CachedVaultKey first = cachedKey();
  cache.store(first, "library-a");
  cache.store(cachedKey(std::string(32, '\x07')), "library-b");
  EXPECT_EQ(cache.read("library-a", "prompt"), first);
  EXPECT_FALSE(cache.read("library-c", "prompt").has_value());
  cache.remove("library-c");

  // A key of the wrong size is refused after the old item is already gone.
  EXPECT_EQ(errorOf<VaultKeyCacheError>([&] {
              cache.store(cachedKey(std::string(16, '\x01')), "library-a");
            })->kind(),
            Kind::corrupt);
  EXPECT_FALSE(cache.contains("library-a"));
  EXPECT_TRUE(cache.contains("library-b"));
}

TEST(PrivacyErrorCodeTest, NamesEachFamilyWithoutItsPayload) {
  struct Case {
    std::exception_ptr error;
    const char* code;
  };
  const std::vector<Case> cases{
      {std::make_exception_ptr(VaultKeyCacheError::failed(-2)), "cacheStatus-2"},
      {std::make_exception_ptr(VaultKeyCacheError::failed(25)), "cacheStatus25"},
      {std::make_exception_ptr(VaultKeyCacheError(Kind::cancelled)), "cacheCancelled"},
      {std::make_exception_ptr(VaultKeyCacheError(Kind::notRemoved)), "cacheNotRemoved"},
      {std::make_exception_ptr(NoteLockChangeError(NoteLockChangeError::Kind::notFound)),
       "lockNoteNotFound"},
      {std::make_exception_ptr(NoteLockChangeError(NoteLockChangeError::Kind::unsavedText)),
       "unsavedText"},
      {std::make_exception_ptr(NotePrivacyError::attachmentMissing("secret plan.pdf")),
       "attachmentMissing"},
      {std::make_exception_ptr(CryptoError(CryptoError::Kind::wrongPassword)), "wrongPassword"},
      {std::make_exception_ptr(StoreError::noteNotFound("0190-secret-id")), "noteNotFound"},
      {std::make_exception_ptr(StoreError::tagIntoOwnSubtree("a", "a/b")), "tagIntoOwnSubtree"},
      {std::make_exception_ptr(Cancelled()), "cancelled"},
      {std::make_exception_ptr(std::runtime_error("note text")), "other"},
      {std::make_exception_ptr(42), "other"},
      {nullptr, "other"},
  };
  for (const auto& c : cases) EXPECT_EQ(privacyErrorCode(c.error), c.code);
}

}  // namespace
}  // namespace kivo::test
