/*
 * Encrypts a stream of plaintext pieces into a chunked file and reads it back one authenticated
 * chunk at a time. Writing goes through encrypt(), which pulls pieces from a callback, and
 * decryption goes through a VerifiedReader, so re-encrypting is a reader plugged in as the
 * callback. Both directions stay one read ahead, because each tag covers whether its chunk is the
 * final one, and that is known only when the next read comes back empty. A reader moves strictly
 * forward: its constructor unwraps the file key and loads the first chunk, then each call opens
 * the current chunk and moves the lookahead into its place.
 */
#include "crypto/chunked_cipher.h"

#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "crypto/aes_gcm.h"
#include "crypto/crypto_error.h"
#include "crypto/note_privacy_error.h"
#include "foundation/error.h"

namespace kivo {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kPrefixSize = 8;
constexpr std::size_t kTagSize = AesGcmSealedBox::kTagSize;
// The counter fills the last 4 nonce bytes. Counting past this value would wrap to 0 and repeat a
// nonce under the same file key.
constexpr std::uint32_t kLastCounter = std::numeric_limits<std::uint32_t>::max();
// The 60 bytes are the boxed file key: 12 of nonce, 32 of key, 16 of tag.
static_assert(ChunkedCipher::headerSize == 4 + kPrefixSize + 60);

// Most significant byte first: 258 (0x00000102) becomes 00 00 01 02.
std::string bigEndian(std::uint32_t value) {
  std::string bytes(4, '\0');
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>((value >> (24 - 8 * i)) & 0xff);
  return bytes;
}

std::string chunkNonce(std::string_view prefix, std::uint32_t counter) {
  std::string nonce(prefix);
  nonce += bigEndian(counter);
  return nonce;
}

// The header ties a chunk to its file, the counter to its position and the last byte to its role,
// so a chunk that is moved, swapped between files or cut off from its successors fails to open.
std::string chunkData(std::string_view header, std::uint32_t counter, bool final) {
  std::string data(header);
  data += bigEndian(counter);
  data.push_back(final ? '\x01' : '\x00');
  return data;
}

// No separator is needed between the parts: magic and prefix are always 12 bytes, so the context
// starts at a fixed place.
std::string headerData(std::string_view magicAndPrefix, std::string_view context) {
  std::string data(magicAndPrefix);
  data.append(context);
  return data;
}

// Up to `count` bytes into `into` (its memory reused), fewer only at the end of the file.
void readUpTo(int fd, std::size_t count, const fs::path& path, std::string& into) {
  into.resize(count);
  std::size_t filled = 0;
  // read() may return fewer bytes than asked before the end of the file. Callers take a short
  // result as the end, so the loop goes on until the count is met or read() returns 0.
  while (filled < count) {
    ssize_t n = ::read(fd, into.data() + filled, count - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      into.clear();
      throw FileError("read", path, errno);
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  into.resize(filled);
}

std::string readUpTo(int fd, std::size_t count, const fs::path& path) {
  std::string bytes;
  readUpTo(fd, count, path, bytes);
  return bytes;
}

UniqueFd openForReading(const fs::path& path) {
  UniqueFd fd(openRegularFile(path, /*writable=*/false));
  if (fd.get() < 0) throw FileError("open", path, ENOENT);
  return fd;
}

}  // namespace

// ---- writing

void ChunkedCipher::encrypt(const fs::path& destination, const SymmetricKey& key,
                            std::string_view context, const NextPiece& nextPiece) {
  const std::string prefix = randomBytes(kPrefixSize);
  // The caller's key seals only this file key. As each file has its own, chunk counters can start
  // at 0 every time without repeating a nonce under one key.
  const SymmetricKey fileKey = SymmetricKey::random();
  std::string header(magic);
  header += prefix;
  // The box authenticates the 12 bytes present so far plus the context; from here on `header` is
  // the full 72 bytes that every chunk authenticates.
  header += aesGcmSeal(key, fileKey.bytes(), headerData(header, context)).combined();

  writeFileDurably(destination, [&](int fd, const fs::path& temporary) {
    writeAllBytes(fd, header, temporary);
    // Empty input still gives one chunk: this piece and the lookahead are both empty, so a lone
    // 16-byte tag is written and the file is 88 bytes long.
    std::string current = nextPiece();
    std::string sealed;
    for (std::uint32_t counter = 0;; ++counter) {
      std::string lookahead = nextPiece();
      const bool final = lookahead.empty();
      // A short piece before the end would be misread as the final chunk: the file would not
      // read back, so such a stream is refused rather than written.
      if (current.size() > chunkSize || (!final && current.size() != chunkSize))
        throw CryptoError(CryptoError::Kind::malformed);
      sealed.resize(current.size() + kTagSize);
      aesGcmSealInto(fileKey, chunkNonce(prefix, counter), current,
                     chunkData(header, counter, final), sealed.data());
      writeAllBytes(fd, sealed, temporary);
      if (final) return;
      // Checked after the final return, so the last counter value may still seal a final chunk;
      // only a stream that needs one more is refused.
      if (counter == kLastCounter) throw CryptoError(CryptoError::Kind::malformed);
      current = std::move(lookahead);
    }
  });
}

std::string ChunkedCipher::readChunk(int fd, const fs::path& path) {
  return readUpTo(fd, chunkSize, path);
}

void ChunkedCipher::encryptFile(const fs::path& source, const fs::path& destination,
                                const SymmetricKey& key, std::string_view context) {
  // Opened before encrypt() runs, so an unreadable source fails before any output is begun.
  UniqueFd fd = openForReading(source);
  encrypt(destination, key, context, [&] { return readChunk(fd.get(), source); });
}

void ChunkedCipher::encryptData(std::string_view plaintext, const fs::path& destination,
                                const SymmetricKey& key, std::string_view context) {
  std::size_t offset = 0;
  encrypt(destination, key, context, [&] {
    // At offset == size substr() gives an empty piece, which ends the stream. 100,000 bytes come
    // out as 65,536, then 34,464, then empty.
    std::string piece(plaintext.substr(offset, chunkSize));
    offset += piece.size();
    return piece;
  });
}

// An empty final chunk is skipped because encrypt() would take it for the end; the next call to
// the reader gives nullopt, and the result is the same empty piece.
std::string ChunkedCipher::nextPlaintext(VerifiedReader& reader) {
  while (auto chunk = reader.nextChunk())
    if (!chunk->empty()) return std::move(*chunk);
  return {};
}

void ChunkedCipher::reencrypt(const fs::path& source, const fs::path& destination,
                              const SymmetricKey& key, std::string_view sourceContext,
                              std::string_view destinationContext) {
  reencrypt(source, destination, key, key, sourceContext, destinationContext);
}

void ChunkedCipher::reencrypt(const fs::path& source, const fs::path& destination,
                              const SymmetricKey& sourceKey, const SymmetricKey& destinationKey,
                              std::string_view sourceContext, std::string_view destinationContext) {
  VerifiedReader reader(source, sourceKey, sourceContext);
  encrypt(destination, destinationKey, destinationContext, [&] { return nextPlaintext(reader); });
}

// ---- reading

ChunkedCipher::VerifiedReader::VerifiedReader(const fs::path& url, const SymmetricKey& key,
                                              std::string_view context)
    : reader_(openForReading(url)), path_(url) {
  header_ = readUpTo(reader_.get(), headerSize, path_);
  if (header_.size() < headerSize || header_.compare(0, magic.size(), magic) != 0)
    throw CryptoError(CryptoError::Kind::malformed);
  prefix_ = header_.substr(magic.size(), kPrefixSize);
  // A view into header_, split below into 12 bytes of nonce, 32 of key and 16 of tag.
  const std::string_view wrapped = std::string_view(header_).substr(magic.size() + kPrefixSize);
  std::string fileKey =
      aesGcmOpen(key, wrapped.substr(0, AesGcmSealedBox::kNonceSize),
                 wrapped.substr(AesGcmSealedBox::kNonceSize, SymmetricKey::kSize),
                 wrapped.substr(AesGcmSealedBox::kNonceSize + SymmetricKey::kSize),
                 headerData(header_.substr(0, magic.size() + kPrefixSize), context),
                 CryptoError::Kind::tampered);
  key_.emplace(SymmetricKey::takingBytes(fileKey));
  current_ = readUpTo(reader_.get(), sealedChunkSize, path_);
  // Even an empty plaintext has a 16-byte chunk, so a file that stops after the header has lost
  // something.
  if (current_.empty()) throw CryptoError(CryptoError::Kind::truncated);
}

// Needs current_ to hold at least a tag, or the subtraction wraps; nextChunkInto() checks that
// first. `plaintext` must have room for current_.size() - 16 bytes.
void ChunkedCipher::VerifiedReader::openChunk(bool final, char* plaintext) const {
  const std::string_view sealed(current_);
  aesGcmOpenInto(*key_, chunkNonce(prefix_, counter_), sealed.substr(0, sealed.size() - kTagSize),
                 sealed.substr(sealed.size() - kTagSize), chunkData(header_, counter_, final),
                 CryptoError::Kind::tampered, plaintext);
}

std::optional<std::string> ChunkedCipher::VerifiedReader::nextChunk() {
  std::string plaintext;
  if (!nextChunkInto(plaintext)) return std::nullopt;
  return plaintext;
}

bool ChunkedCipher::VerifiedReader::nextChunkInto(std::string& out) {
  if (done_) return false;
  // This overwrites the lookahead before the current chunk is opened, so after a throw the
  // reader's place in the file no longer matches its counter.
  readUpTo(reader_.get(), sealedChunkSize, path_, lookahead_);
  const bool final = lookahead_.empty();
  if (current_.size() < kTagSize)
    throw CryptoError(final ? CryptoError::Kind::truncated : CryptoError::Kind::tampered);

  // Existing content of `out` is kept; everything from this offset on is undone if the chunk
  // fails.
  const std::size_t before = out.size();
  out.resize(before + current_.size() - kTagSize);
  try {
    try {
      openChunk(final, out.data() + before);
    } catch (const CryptoError& error) {
      if (error.kind() != CryptoError::Kind::tampered || !final) throw;
      // A chunk sealed as not final at the very end: the file was cut after a whole chunk.
      try {
        // If the chunk opens with the other final byte, it is genuine but was followed by more. A
        // three-chunk file cut after its second chunk ends up here and is reported as truncated,
        // not tampered.
        openChunk(/*final=*/false, out.data() + before);
      } catch (const CryptoError& retry) {
        if (retry.kind() == CryptoError::Kind::tampered) throw error;
        throw;
      }
      throw CryptoError(CryptoError::Kind::truncated);
    }
    if (!final && counter_ == kLastCounter) throw CryptoError(CryptoError::Kind::malformed);
  } catch (...) {
    ::explicit_bzero(out.data() + before, out.size() - before);
    // Shrinking does not clear memory, so the wipe has to come before it.
    out.resize(before);
    throw;
  }
  if (final) {
    done_ = true;
  } else {
    ++counter_;
    // Swapping keeps both buffers' memory for the next read.
    std::swap(current_, lookahead_);
  }
  return true;
}

void ChunkedCipher::decryptFile(VerifiedReader& reader, const fs::path& destination) {
  std::string chunk;
  try {
    writeFileDurably(
        destination,
        [&](int fd, const fs::path& temporary) {
          while (reader.nextChunkInto(chunk)) {
            writeAllBytes(fd, chunk, temporary);
            // nextChunkInto() appends, so without this the next write would repeat the previous
            // chunk.
            chunk.clear();
          }
        },
        0600);
  } catch (...) {
    wipe(chunk);
    throw;
  }
}

void ChunkedCipher::decryptFile(const fs::path& source, const SymmetricKey& key,
                                std::string_view context, const fs::path& destination) {
  VerifiedReader reader(source, key, context);
  decryptFile(reader, destination);
}

std::uint64_t ChunkedCipher::plaintextSize(const fs::path& url) {
  struct stat info {};
  if (::stat(url.c_str(), &info) != 0) throw FileError("examine", url, errno);
  const auto size = static_cast<std::uint64_t>(info.st_size);
  if (info.st_size < 0 || size < minimumFileSize) throw CryptoError(CryptoError::Kind::truncated);
  const std::uint64_t body = size - headerSize;
  // Rounds up, since a short last chunk carries a tag too. A 100,104-byte file has a body of
  // 100,032, so 2 chunks and 100,000 bytes of plaintext. Nothing is authenticated here.
  const std::uint64_t chunks = (body + sealedChunkSize - 1) / sealedChunkSize;
  return body - kTagSize * chunks;
}

std::string ChunkedCipher::decryptData(const fs::path& url, const SymmetricKey& key,
                                       std::string_view context, std::uint64_t maximumBytes) {
  const std::uint64_t size = plaintextSize(url);
  if (size > maximumBytes) throw NotePrivacyError(NotePrivacyError::Kind::attachmentTooLarge);
  VerifiedReader reader(url, key, context);
  std::string plaintext;
  // With the whole size reserved, appending does not move the plaintext and leave copies behind in
  // freed memory, as long as the file keeps its size.
  plaintext.reserve(static_cast<std::size_t>(size));
  try {
    while (reader.nextChunkInto(plaintext)) {
      // The file may have been replaced by a longer one since its size was read.
      if (plaintext.size() > maximumBytes)
        throw NotePrivacyError(NotePrivacyError::Kind::attachmentTooLarge);
    }
  } catch (...) {
    // Chunks before the failure did authenticate, but a caller must never see part of a file.
    wipe(plaintext);
    throw;
  }
  return plaintext;
}

std::string ChunkedCipher::verifyPlaintextDigest(VerifiedReader& reader, Sha256& digest,
                                                 std::uint64_t& count, std::uint64_t expectedCount,
                                                 std::string_view expectedDigest, bool& finished,
                                                 std::stop_token stop) {
  // `digest`, `count` and `finished` belong to the caller and carry over between calls. For empty
  // content encrypt() asks again after the first empty piece, and this keeps the digest from being
  // finished twice.
  if (finished) return {};
  for (;;) {
    throwIfCancelled(stop);
    std::optional<std::string> chunk = reader.nextChunk();
    if (!chunk) {
      if (count == expectedCount && hexDigest(digest.digest()) == expectedDigest) {
        finished = true;
        return {};
      }
      throw CryptoError(CryptoError::Kind::tampered);
    }
    // Comparing with what remains avoids overflow in a sum, and the first test keeps the
    // subtraction from wrapping. With 100,000 expected and 65,536 counted, a chunk over 34,464
    // bytes is refused.
    if (count > expectedCount || chunk->size() > expectedCount - count)
      throw CryptoError(CryptoError::Kind::tampered);
    count += chunk->size();
    digest.update(*chunk);
    // An empty chunk must not be returned, as it would look like the end before the digest was
    // compared; the loop goes round to the check above.
    if (!chunk->empty()) return std::move(*chunk);
  }
}

}  // namespace kivo
