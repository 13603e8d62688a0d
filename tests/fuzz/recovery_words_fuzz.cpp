// Input: what a person typed as the 24 recovery words. It ends in a key or invalidRecoveryKey;
// a key's own words read back to it.
#include <cstdint>
#include <string_view>

#include "fuzz_check.h"
#include "sync/account_key_error.h"
#include "sync/recovery_key.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kivo;
  const std::string_view typed(reinterpret_cast<const char*>(data), size);
  try {
    const RecoveryKey key = RecoveryKey::fromWords(typed);
    fuzz::check(RecoveryKey::fromWords(key.words()) == key);
  } catch (const AccountKeyError& e) {
    fuzz::check(e.kind() == AccountKeyError::Kind::invalidRecoveryKey);
  }
  return 0;
}
