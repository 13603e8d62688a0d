#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "crypto/protocol_labels.h"
#include "crypto/symmetric_key.h"

namespace kivo {

// How the lines and the base of a locked note's journal are sealed and chained.
struct JournalSealing {
  JournalSealing() = delete;

  // The label and the two tags are part of every sealed journal on disk: changing any of them
  // makes every existing sealed journal unreadable. Never change them.
  static constexpr std::string_view kContextLabel = ProtocolLabels::journal;
  static constexpr std::string_view kBaseTag = "base";
  static constexpr std::string_view kEntryTag = "entry:";

  static constexpr std::string_view kEntryMagic = "MJE1:";
  static constexpr std::string_view kBaseMagic = "MJB1:";

  // The authenticated data of one sealed value: ["label","noteId","tag"] as compact JSON with
  // every "/" written as "\/".
  static std::string context(std::string_view noteId, std::string_view contextTag);

  // Context tag of entry line `index`: entry tag, base digest, index and the previous line's
  // digest, so a line opens only at its own place on its own base.
  static std::string entryTag(std::string_view baseDigest, std::int64_t index,
                              std::string_view previousDigest);

  // Base64 of the SHA-256 of stored bytes (44 characters).
  static std::string digest(std::string_view storedBytes);

  // magic + base64(nonce + ciphertext + tag).
  static std::string seal(const SymmetricKey& key, std::string_view magic, std::string_view noteId,
                          std::string_view contextTag, std::string_view plaintext);

  // Opens a stored value that begins with `magic`; every failure is the protection error
  // authenticationFailed.
  static std::string open(const SymmetricKey& key, std::string_view stored, std::string_view magic,
                          std::string_view noteId, std::string_view contextTag);
};

static_assert(JournalSealing::kContextLabel.size() == 19);
static_assert(JournalSealing::kBaseTag.size() == 4);
static_assert(JournalSealing::kEntryTag.size() == 6 && JournalSealing::kEntryTag.back() == ':');

}  // namespace kivo
