#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "crypto/digest.h"
#include "crypto/symmetric_key.h"
#include "foundation/durable_file.h"

namespace kivo {

// Encrypted files of any size, written and read in 64 KiB chunks so neither side holds more than
// two chunks. Header (72 bytes): "MCH1", an 8-byte random prefix, and the 60-byte AES-GCM box
// of a fresh file key under the caller's key, authenticating magic + prefix + context. Then
// chunk i: the AES-GCM ciphertext (65,536 bytes, the final one 0 to 65,536) and tag of its
// piece, nonce prefix + i (4 bytes big-endian), authenticating header + i + a final-chunk byte.
// The format is stored, synced and backed up: never change it.
//
// Errors: CryptoError, the file layer's FileError, and NotePrivacyError attachmentTooLarge from
// decryptData. Files are written through a temporary sibling: the destination is either the
// whole new file or untouched.
struct ChunkedCipher {
  ChunkedCipher() = delete;

  static constexpr std::string_view magic = "MCH1";
  static constexpr std::size_t chunkSize = 65'536;
  static constexpr std::size_t sealedChunkSize = chunkSize + 16;
  static constexpr std::size_t headerSize = 72;
  static constexpr std::size_t minimumFileSize = headerSize + 16;

  // The next plaintext piece: exactly chunkSize bytes except the last, then empty for good.
  using NextPiece = std::function<std::string()>;

  // Reads one file front to back, handing out only authenticated chunks.
  class VerifiedReader {
   public:
    // Opens the file and authenticates its header. CryptoError malformed for a short header, a
    // wrong magic or an unusable file key; tampered for a wrong key or context or an altered
    // header; truncated when no chunk follows. A missing file is the file layer's error.
    VerifiedReader(const std::filesystem::path& url, const SymmetricKey& key,
                   std::string_view context);

    // The next chunk's plaintext (possibly empty for the final one), or nullopt after the final
    // chunk. A reader that has thrown is not to be read further.
    std::optional<std::string> nextChunk();
    // The same, appending the plaintext to `out`; false after the final chunk. On a failure
    // `out` is as it was.
    bool nextChunkInto(std::string& out);
    bool done() const noexcept { return done_; }

   private:
    void openChunk(bool final, char* plaintext) const;

    UniqueFd reader_;
    std::filesystem::path path_;
    std::string header_;
    std::string prefix_;
    std::optional<SymmetricKey> key_;
    std::string current_;
    std::string lookahead_;
    std::uint32_t counter_ = 0;
    bool done_ = false;
  };

  static void encrypt(const std::filesystem::path& destination, const SymmetricKey& key,
                      std::string_view context, const NextPiece& nextPiece);
  static void encryptFile(const std::filesystem::path& source,
                          const std::filesystem::path& destination, const SymmetricKey& key,
                          std::string_view context);
  static void encryptData(std::string_view plaintext, const std::filesystem::path& destination,
                          const SymmetricKey& key, std::string_view context);
  // A new file (new prefix and file key) holding the source's verified plaintext.
  static void reencrypt(const std::filesystem::path& source,
                        const std::filesystem::path& destination, const SymmetricKey& key,
                        std::string_view sourceContext, std::string_view destinationContext);
  static void reencrypt(const std::filesystem::path& source,
                        const std::filesystem::path& destination, const SymmetricKey& sourceKey,
                        const SymmetricKey& destinationKey, std::string_view sourceContext,
                        std::string_view destinationContext);

  // Writes the reader's remaining plaintext to `destination` (mode 0600).
  static void decryptFile(VerifiedReader& reader, const std::filesystem::path& destination);
  // Opens the reader first: nothing is created when the source cannot be read.
  static void decryptFile(const std::filesystem::path& source, const SymmetricKey& key,
                          std::string_view context, const std::filesystem::path& destination);
  // The whole plaintext; NotePrivacyError attachmentTooLarge, without reading the file, when it
  // would be longer than `maximumBytes`.
  static std::string decryptData(const std::filesystem::path& url, const SymmetricKey& key,
                                 std::string_view context, std::uint64_t maximumBytes);
  // The plaintext length from the file's size alone; truncated below 88 bytes.
  static std::uint64_t plaintextSize(const std::filesystem::path& url);

  // Up to chunkSize bytes from an open file, fewer only at its end (empty there).
  static std::string readChunk(int fd, const std::filesystem::path& path);
  // The reader's next non-empty chunk, or an empty piece after the final one.
  static std::string nextPlaintext(VerifiedReader& reader);
  // A NextPiece over the reader that also proves the plaintext is `expectedCount` bytes with the
  // SHA-256 `expectedDigest` (lower-case hex): tampered as soon as it is longer, or at the end
  // when it is shorter or differs. `finished` is set once it has matched.
  static std::string verifyPlaintextDigest(VerifiedReader& reader, Sha256& digest,
                                           std::uint64_t& count, std::uint64_t expectedCount,
                                           std::string_view expectedDigest, bool& finished,
                                           std::stop_token stop = {});
};

}  // namespace kivo
