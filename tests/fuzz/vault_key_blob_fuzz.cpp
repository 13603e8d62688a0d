// Input: the bytes of a keyring item holding a cached notes key. Any process of the user can
// write the item, so decoding ends in a key with its envelope or in corrupt, never elsewhere;
// what decodes encodes back to the very same bytes' key and envelope.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vault/vault_key_cache.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view blob(reinterpret_cast<const char*>(data), size);
  kivo::CachedVaultKey cached;
  try {
    cached = kivo::VaultKeyBlob::decode(blob);
  } catch (const kivo::VaultKeyCacheError& error) {
    if (error.kind() != kivo::VaultKeyCacheError::Kind::corrupt) std::abort();
    return 0;
  }
  if (size <= 37 || blob.substr(0, 5) != std::string_view("MVK1\x20", 5)) std::abort();
  if (cached.key->count() != 32) std::abort();
  if (!(kivo::VaultKeyBlob::decode(kivo::VaultKeyBlob::encode(cached)) == cached)) std::abort();
  return 0;
}
