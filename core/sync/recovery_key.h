#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/symmetric_key.h"
#include "foundation/app_identity.h"

namespace kivo {

// The 32-byte recovery secret of a sync account, which the user keeps as 24 words of the
// bundled English mnemonic list: the secret's 256 bits and the first 8 bits of its SHA-256, in
// 11-bit groups. The words stand for the secret itself; nothing else is derived from them here.
struct RecoveryKey {
  SymmetricKey secret;

  bool operator==(const RecoveryKey&) const = default;

  static constexpr std::string_view kWordListResource = "recovery-english.txt";
  // SHA-256 of the published list's file, which the bundled file must match byte for byte.
  static constexpr std::string_view kWordListSHA256 =
      "2f5eed53a4727b4bf8880d8f3f199efc90e58503646d9ff8eff3a2ed3b24dbda";
  static constexpr std::size_t kWordCount = 24;

  // A fresh secret from the system's secure random source.
  static RecoveryKey generate();

  // The 2,048 words in file order, read and checked again on every call: AccountKeyError
  // invalidRecoveryKey when the file is missing or differs from the published list; a read
  // error of the file passes on as FileError.
  static std::vector<std::string> wordList(const ResourceBundle& bundle = ResourceBundle::main());

  // The 24 words, lower case, joined by single spaces. Fails as wordList does.
  std::string words(const ResourceBundle& bundle = ResourceBundle::main()) const;

  // The key the typed words stand for: any case, separated by any white space. Exactly 24 words
  // of the list with the right checksum, else AccountKeyError invalidRecoveryKey; fails as
  // wordList does. Words that parse need not belong to the account: the envelope decides that.
  static RecoveryKey fromWords(std::string_view typed,
                               const ResourceBundle& bundle = ResourceBundle::main());
};

namespace detail {

// `count` words of `list` indexed by consecutive 11-bit groups of `bits` (most significant bit
// of each byte first), joined by single spaces. `bits` holds at least 11 * count bits.
std::string mnemonicWords(std::string_view bits, std::size_t count,
                          const std::vector<std::string>& list);

}  // namespace detail

}  // namespace kivo
