// The notes key cache in a real desktop keyring: a private session bus with gnome-keyring of its
// own (never the user's), changed between reads by other programs.
#include <gtest/gtest.h>

#include <string>

#include "foundation/app_identity.h"
#include "foundation/uuid_v7.h"
#include "test_support/error_of.h"
#include "test_support/private_keyring.h"
#include "vault/keyring_vault_key_cache.h"

namespace kivo::test {
namespace {

const std::string kService(AppIdentity::noteVaultKeychainService);

const CryptoEnvelope& envelope() {
  static const CryptoEnvelope shared =
      CryptoEnvelope::create("pw", CryptoEnvelope::minimumIterations).first;
  return shared;
}

// A key whose 32 bytes are all `fill`.
CachedVaultKey keyOf(char fill) {
  return CachedVaultKey{envelope(), std::make_shared<SecretBytes>(std::string(32, fill))};
}

// A read key as the `fill` it was made of: "none" when there is none.
std::string fillOf(const std::optional<CachedVaultKey>& key) {
  if (!key) return "none";
  if (!(key->envelope == envelope())) return "another envelope";
  return key->key->withBytes([](std::string_view bytes) {
    return bytes == std::string(32, bytes[0]) ? std::string(1, bytes[0]) : std::string("mixed");
  });
}

PrivateKeyring::Attributes itemOf(const std::string& account) {
  return {{"xdg:schema", kService}, {"account", account}};
}

// Reads that follow one another find each library's key as the keyring holds it now: another
// program's replacement; another library's key beside it; none once another program gave the
// item to another library or removed it.
TEST(KeyringVaultKeyCacheLiveTest, EachReadFindsTheKeyAsTheKeyringHoldsItNow) {
  const PrivateKeyring& keyring = PrivateKeyring::shared();
  KeyringVaultKeyCache cache(kService);
  const std::string library = "library-" + newRandomUUID();
  const std::string other = "library-" + newRandomUUID();
  const std::string renamed = "library-" + newRandomUUID();
  const auto read = [&](const std::string& account) {
    return fillOf(cache.read(account, "prompt"));
  };

  EXPECT_EQ(read(library), "none");
  cache.store(keyOf('a'), library);
  EXPECT_TRUE(cache.contains(library));
  EXPECT_EQ(read(library), "a");
  EXPECT_EQ(read(library), "a");

  keyring.storeFromOutside(itemOf(library), VaultKeyBlob::encode(keyOf('b')));
  EXPECT_EQ(read(library), "b");

  cache.store(keyOf('c'), other);
  EXPECT_EQ(read(other), "c");
  EXPECT_EQ(read(library), "b") << "another library's key was read as this one's";
  EXPECT_EQ(read(other), "c");

  keyring.renameFromOutside(itemOf(library), itemOf(renamed));
  EXPECT_EQ(read(library), "none") << "another library's key was read as this one's";
  EXPECT_EQ(read(renamed), "b");
  EXPECT_EQ(read(other), "c");

  const ProcessResult cleared =
      keyring.secretTool({"clear", "xdg:schema", kService, "account", renamed});
  ASSERT_TRUE(cleared.exited && cleared.status == 0) << cleared.err;
  EXPECT_EQ(read(renamed), "none");
  cache.store(keyOf('d'), library);
  EXPECT_EQ(read(library), "d");
  cache.remove(other);
  EXPECT_EQ(read(other), "none");
  EXPECT_EQ(read(library), "d");
}

// Removing a library's key takes the item whoever stored it, right after a read found it there
// too, and leaves every other library's; with nothing to remove it succeeds. In a locked keyring
// the item stays, and the removal says so.
TEST(KeyringVaultKeyCacheLiveTest, RemovingTakesTheKeyWhoeverStoredItAndFailsWhereItStays) {
  const PrivateKeyring& keyring = PrivateKeyring::shared();
  KeyringVaultKeyCache cache(kService);
  const std::string kept = "library-" + newRandomUUID();
  cache.store(keyOf('k'), kept);
  const struct {
    const char* name;
    char storedFromOutside;  // 0: stored through the cache
    bool readFirst;          // a read found the item before the removal
  } cases[] = {
      {"nothing stored", '\0', false},
      {"stored through the cache", '\0', true},
      {"stored by another program", 'o', false},
      {"stored by another program and read", 'r', true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string library = "library-" + newRandomUUID();
    if (c.storedFromOutside != '\0') {
      keyring.storeFromOutside(itemOf(library), VaultKeyBlob::encode(keyOf(c.storedFromOutside)));
    } else if (c.readFirst) {
      cache.store(keyOf('c'), library);
    }
    if (c.readFirst) {
      EXPECT_NE(fillOf(cache.read(library, "prompt")), "none");
    }
    cache.remove(library);
    EXPECT_FALSE(cache.contains(library));
    EXPECT_EQ(fillOf(cache.read(library, "prompt")), "none");
    // Stored again at another path, the item is found there.
    keyring.storeFromOutside(itemOf(library), VaultKeyBlob::encode(keyOf('n')));
    EXPECT_EQ(fillOf(cache.read(library, "prompt")), "n");
    cache.remove(library);
    EXPECT_EQ(fillOf(cache.read(library, "prompt")), "none");
  }
  EXPECT_TRUE(cache.contains(kept));
  EXPECT_EQ(fillOf(cache.read(kept, "prompt")), "k");

  keyring.lockFromOutside();
  EXPECT_EQ(kindOf<VaultKeyCacheError>([&] { cache.remove(kept); }),
            VaultKeyCacheError::Kind::notRemoved);
  EXPECT_TRUE(cache.contains(kept));
}

// A locked keyring asks to be unlocked; with no one to answer, the read is cancelled, also right
// after a read that found the key, and the key stays.
TEST(KeyringVaultKeyCacheLiveTest, ALockedKeyringThatStaysLockedCancelsTheRead) {
  const PrivateKeyring& keyring = PrivateKeyring::shared();
  KeyringVaultKeyCache cache(kService);
  const std::string library = "library-" + newRandomUUID();
  cache.store(keyOf('a'), library);
  EXPECT_EQ(fillOf(cache.read(library, "prompt")), "a");
  keyring.lockFromOutside();
  EXPECT_EQ(kindOf<VaultKeyCacheError>([&] { cache.read(library, "prompt"); }),
            VaultKeyCacheError::Kind::cancelled);
  EXPECT_TRUE(cache.contains(library));
}

}  // namespace
}  // namespace kivo::test
