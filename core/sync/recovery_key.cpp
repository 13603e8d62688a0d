#include "sync/recovery_key.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <cstdint>
#include <optional>
#include <unordered_map>

#include "crypto/digest.h"
#include "foundation/durable_file.h"
#include "sync/account_key_error.h"

namespace kivo {
namespace {

constexpr std::size_t kListSize = 2048;
constexpr std::size_t kBitsPerWord = 11;

[[noreturn]] void invalidRecoveryKey() {
  throw AccountKeyError(AccountKeyError::Kind::invalidRecoveryKey);
}

// The typed text lower-cased and cut at every run of white space, Unicode's both.
std::vector<std::string> typedPieces(std::string_view typed) {
  icu::UnicodeString text = icu::UnicodeString::fromUTF8(
      icu::StringPiece(typed.data(), static_cast<std::int32_t>(typed.size())));
  text.toLower(icu::Locale::getRoot());
  std::vector<std::string> pieces;
  std::int32_t start = 0;
  for (std::int32_t i = 0; i <= text.length();) {
    const bool atEnd = i == text.length();
    const UChar32 c = atEnd ? 0 : text.char32At(i);
    if (atEnd || u_isUWhiteSpace(c)) {
      if (i > start) {
        std::string piece;
        text.tempSubStringBetween(start, i).toUTF8String(piece);
        pieces.push_back(std::move(piece));
      }
      if (atEnd) break;
      i = text.moveIndex32(i, 1);
      start = i;
    } else {
      i = text.moveIndex32(i, 1);
    }
  }
  // The typed words are the secret in other letters.
  if (text.length() > 0) {
    UChar* buffer = text.getBuffer(-1);
    if (buffer) std::fill(buffer, buffer + text.length(), UChar{0});
    text.releaseBuffer(0);
  }
  return pieces;
}

}  // namespace

std::string detail::mnemonicWords(std::string_view bits, std::size_t count,
                                  const std::vector<std::string>& list) {
  std::string words;
  for (std::size_t w = 0; w < count; ++w) {
    std::size_t index = 0;
    for (std::size_t b = 0; b < kBitsPerWord; ++b) {
      const std::size_t at = w * kBitsPerWord + b;
      const auto byte = static_cast<unsigned char>(bits[at / 8]);
      index = (index << 1) | ((byte >> (7 - at % 8)) & 1u);
    }
    if (w > 0) words.push_back(' ');
    words.append(list.at(index));
  }
  return words;
}

RecoveryKey RecoveryKey::generate() { return RecoveryKey{SymmetricKey::random()}; }

std::vector<std::string> RecoveryKey::wordList(const ResourceBundle& bundle) {
  const std::optional<std::string> bytes = readFileIfExists(bundle.folder / kWordListResource);
  if (!bytes || sha256Hex(*bytes) != kWordListSHA256) invalidRecoveryKey();
  // The digest vouches for the published file: ASCII words, one per line, each ended by a line
  // feed.
  std::vector<std::string> words;
  words.reserve(kListSize);
  std::size_t start = 0;
  for (std::size_t i = 0; i < bytes->size(); ++i) {
    if ((*bytes)[i] != '\n') continue;
    if (i > start) words.emplace_back(*bytes, start, i - start);
    start = i + 1;
  }
  if (start < bytes->size()) words.emplace_back(*bytes, start);
  if (words.size() != kListSize) invalidRecoveryKey();
  return words;
}

std::string RecoveryKey::words(const ResourceBundle& bundle) const {
  const std::vector<std::string> list = wordList(bundle);
  std::string bits(secret.bytes());
  WipeOnExit wipeBits(bits);
  bits.push_back(sha256(secret.bytes())[0]);
  return detail::mnemonicWords(bits, kWordCount, list);
}

RecoveryKey RecoveryKey::fromWords(std::string_view typed, const ResourceBundle& bundle) {
  const std::vector<std::string> list = wordList(bundle);
  std::vector<std::string> pieces = typedPieces(typed);
  struct WipePieces {
    std::vector<std::string>& pieces;
    ~WipePieces() {
      for (std::string& piece : pieces) wipe(piece);
    }
  } wipePieces{pieces};
  if (pieces.size() != kWordCount) invalidRecoveryKey();

  std::unordered_map<std::string_view, std::size_t> positions;
  positions.reserve(list.size());
  for (std::size_t i = 0; i < list.size(); ++i) positions.emplace(list[i], i);

  std::string bits(kWordCount * kBitsPerWord / 8, '\0');
  WipeOnExit wipeBits(bits);
  for (std::size_t w = 0; w < kWordCount; ++w) {
    const auto found = positions.find(pieces[w]);
    if (found == positions.end()) invalidRecoveryKey();
    for (std::size_t b = 0; b < kBitsPerWord; ++b) {
      const std::size_t at = w * kBitsPerWord + b;
      if ((found->second >> (kBitsPerWord - 1 - b)) & 1u)
        bits[at / 8] = static_cast<char>(bits[at / 8] | (0x80 >> (at % 8)));
    }
  }
  const std::string_view secret = std::string_view(bits).substr(0, SymmetricKey::kSize);
  if (sha256(secret)[0] != bits[SymmetricKey::kSize]) invalidRecoveryKey();
  return RecoveryKey{SymmetricKey(secret)};
}

}  // namespace kivo
