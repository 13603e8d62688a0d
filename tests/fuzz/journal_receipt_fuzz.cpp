// Quarantine receipts are read back from the library folder after crashes, copies and damage.
// Decoding may refuse the bytes only with a decoding error, and the validity check only with
// invalidPath; anything else escapes and stops the run. A receipt that decodes encodes to bytes
// that decode to the same receipt.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "quarantine/journal_quarantine.h"
#include "recovery/journal_variant_recovery.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using Quarantine = kivo::JournalQuarantine;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  Quarantine::Receipt receipt;
  try {
    receipt = Quarantine::Receipt::decode(bytes);
  } catch (const kivo::JournalVariantRecovery::DecodingError&) {
    return 0;
  }
  if (Quarantine::Receipt::decode(receipt.encode()) != receipt) std::abort();
  for (bool expectVariant : {false, true}) {
    try {
      receipt.validate(expectVariant);
    } catch (const Quarantine::Failure& failure) {
      if (failure.kind() != Quarantine::Failure::Kind::invalidPath) std::abort();
    }
  }
  return 0;
}
