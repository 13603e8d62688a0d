#pragma once

#include <string>
#include <string_view>

#include "crypto/symmetric_key.h"

namespace kivo {

// Seals one piece of data under a key and binds it to a context text naming what it belongs to
// (for a locked note, the note's id). Box: "MNC1", the 60-byte AES-GCM box of a fresh item key
// under the caller's key, then the AES-GCM box of the data under the item key (nonce,
// ciphertext, tag). Both boxes authenticate contextData(context). The format is stored and
// synced: never change it.
struct NoteCipher {
  NoteCipher() = delete;

  static constexpr std::string_view magic = "MNC1";
  // Magic, wrapped item key and the item box's nonce and tag.
  static constexpr std::size_t overhead = 4 + 60 + 28;

  static std::string seal(std::string_view plaintext, const SymmetricKey& key,
                          std::string_view context);
  // The plaintext. CryptoError malformed for a box shorter than 92 bytes or without the magic;
  // tampered for a wrong key, a wrong context or any altered byte.
  static std::string open(std::string_view box, const SymmetricKey& key, std::string_view context);
  // The magic followed by the context's bytes, with nothing between.
  static std::string contextData(std::string_view context);
};

}  // namespace kivo
