#include "vault/keyring_vault_key_cache.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "foundation/app_identity.h"
#include "test_support/error_of.h"

namespace kivo::test {
namespace {

using Kind = VaultKeyCacheError::Kind;

// Machines without a desktop session (CI) have no Secret Service: the keyring cache must then
// offer nothing and refuse every write, never pretend to have stored a key.
TEST(KeyringVaultKeyCacheTest, WithoutASecretServiceNothingIsOfferedOrStored) {
  // A bus address that leads nowhere, so no real keyring is ever reached.
  ASSERT_EQ(::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kivo-test-bus", 1), 0);
  KeyringVaultKeyCache cache{std::string(AppIdentity::noteVaultKeychainService)};
  EXPECT_FALSE(cache.requiresBiometry());
  EXPECT_FALSE(cache.isAvailable());
  EXPECT_FALSE(cache.contains("library-000102030405060708090a0b"));
  EXPECT_EQ(errorOf<VaultKeyCacheError>([&] {
              cache.read("library-000102030405060708090a0b", "prompt");
            })->kind(),
            Kind::unavailableNow);
  EXPECT_EQ(errorOf<VaultKeyCacheError>([&] {
              cache.remove("library-000102030405060708090a0b");
            })->kind(),
            Kind::notRemoved);
  CachedVaultKey cached{CryptoEnvelope{}, std::make_shared<SecretBytes>(std::string(32, '\x01'))};
  EXPECT_EQ(errorOf<VaultKeyCacheError>([&] {
              cache.store(cached, "library-000102030405060708090a0b");
            })->kind(),
            Kind::notRemoved);
  cache.cancelPendingReads();
}

}  // namespace
}  // namespace kivo::test
