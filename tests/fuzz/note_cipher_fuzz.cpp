// Input: a sealed note box from a row, a sync peer or a backup. Opening it under a fixed key
// must end in a plaintext or a CryptoError, never a crash; a box that opens reseals and opens
// to the same plaintext.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "crypto/crypto_error.h"
#include "crypto/note_cipher.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const kivo::SymmetricKey key(std::string(32, 'k'));
  const std::string_view box(reinterpret_cast<const char*>(data), size);
  std::string plaintext;
  try {
    plaintext = kivo::NoteCipher::open(box, key, "fuzz-note");
  } catch (const kivo::CryptoError&) {
    return 0;
  }
  if (box.size() != plaintext.size() + kivo::NoteCipher::overhead) std::abort();
  const std::string again = kivo::NoteCipher::seal(plaintext, key, "fuzz-note");
  if (kivo::NoteCipher::open(again, key, "fuzz-note") != plaintext) std::abort();
  return 0;
}
