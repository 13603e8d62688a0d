#include "crypto/chunked_cipher.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "crypto/crypto_error.h"
#include "crypto/note_privacy_error.h"
#include "foundation/error.h"
#include "test_support/error_of.h"
#include "test_support/file_bytes.h"
#include "test_support/temp_dir.h"

using namespace kivo;
using test::bytesOf;
using test::errorOf;
using test::fileErrorCode;
using test::putBytes;
namespace fs = std::filesystem;

namespace {

using Kind = CryptoError::Kind;

std::string pattern(std::size_t size, unsigned seed = 7) {
  std::string bytes(size, '\0');
  std::uint32_t state = seed;
  for (char& c : bytes) {
    state = state * 1'103'515'245u + 12'345u;
    c = static_cast<char>(state >> 24);
  }
  return bytes;
}

// What a reader makes of a file: the size of each chunk it hands out, then "end" or the error
// it stopped with ("open:" for one of the reader's opening).
std::string readTrace(const fs::path& file, const SymmetricKey& key, std::string_view context) {
  std::string trace;
  try {
    ChunkedCipher::VerifiedReader reader(file, key, context);
    try {
      while (auto chunk = reader.nextChunk()) trace += std::to_string(chunk->size()) + " ";
      return trace + "end";
    } catch (const CryptoError& e) {
      return trace + CryptoError::code(e.kind());
    }
  } catch (const CryptoError& e) {
    return std::string("open:") + CryptoError::code(e.kind());
  }
}

std::vector<std::string> temporarySiblings(const fs::path& folder) {
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator(folder))
    if (entry.path().filename().string().find(".tmp") != std::string::npos)
      found.push_back(entry.path().filename());
  return found;
}

class ChunkedCipherTest : public ::testing::Test {
 protected:
  test::TempDir dir_;
  const SymmetricKey key_ = SymmetricKey::random();
  fs::path file(const char* name) const { return dir_.path() / name; }
};

TEST_F(ChunkedCipherTest, FileSizesAndChunksFollowThePlaintextLength) {
  struct Case {
    std::size_t plaintext;
    std::uintmax_t file;
    const char* chunks;
  };
  const Case cases[] = {
      {0, 88, "0 end"},
      {1, 89, "1 end"},
      {65'536, 65'624, "65536 end"},
      {65'537, 65'641, "65536 1 end"},
      {131'072, 131'176, "65536 65536 end"},
      {200'000, 200'000 + 72 + 4 * 16, "65536 65536 65536 3392 end"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.plaintext);
    const std::string plaintext = pattern(c.plaintext);
    ChunkedCipher::encryptData(plaintext, file("a.mch"), key_, "note/a");
    EXPECT_EQ(fs::file_size(file("a.mch")), c.file);
    EXPECT_EQ(bytesOf(file("a.mch")).substr(0, 4), "MCH1");
    EXPECT_EQ(readTrace(file("a.mch"), key_, "note/a"), c.chunks);
    EXPECT_EQ(ChunkedCipher::plaintextSize(file("a.mch")), c.plaintext);
    EXPECT_EQ(ChunkedCipher::decryptData(file("a.mch"), key_, "note/a", c.plaintext), plaintext);
  }
  EXPECT_EQ(temporarySiblings(dir_.path()), std::vector<std::string>{});
}

// Damage to a two-chunk file is found at the chunk it touches, never later.
TEST_F(ChunkedCipherTest, ReadingNoticesEveryKindOfDamage) {
  ChunkedCipher::encryptData(pattern(131'072), file("whole.mch"), key_, "ctx");
  const std::string whole = bytesOf(file("whole.mch"));
  ASSERT_EQ(whole.size(), 131'176u);
  const std::string header = whole.substr(0, 72);
  const std::string first = whole.substr(72, 65'552);
  const std::string second = whole.substr(72 + 65'552);

  struct Case {
    const char* name;
    std::string bytes;
    const char* trace;
  };
  auto flip = [](std::string bytes, std::size_t at) {
    bytes[at] ^= 0x40;
    return bytes;
  };
  const Case cases[] = {
      {"cut after the first chunk", header + first, "truncated"},
      {"cut inside the last chunk", whole.substr(0, whole.size() - 100), "65536 tampered"},
      {"15 bytes of the last chunk left", header + first + second.substr(0, 15), "65536 truncated"},
      {"chunks swapped", header + second + first, "tampered"},
      {"one byte appended", whole + "x", "65536 tampered"},
      {"a whole chunk appended", whole + second, "65536 tampered"},
      {"a bit flipped in the second chunk", flip(whole, 72 + 65'552 + 9), "65536 tampered"},
      {"a bit flipped in the first tag", flip(whole, 72 + 65'551), "tampered"},
      {"a bit flipped in the prefix", flip(whole, 5), "open:tampered"},
      {"a bit flipped in the wrapped key", flip(whole, 40), "open:tampered"},
      {"another magic", flip(whole, 3), "open:malformed"},
      {"71 bytes", whole.substr(0, 71), "open:malformed"},
      {"the header alone", header, "open:truncated"},
  };
  for (const Case& c : cases) {
    putBytes(file("damaged.mch"), c.bytes);
    EXPECT_EQ(readTrace(file("damaged.mch"), key_, "ctx"), c.trace) << c.name;
  }
  EXPECT_EQ(readTrace(file("whole.mch"), SymmetricKey::random(), "ctx"), "open:tampered");
  EXPECT_EQ(readTrace(file("whole.mch"), key_, "ctx2"), "open:tampered");
  EXPECT_EQ(fileErrorCode([&] { ChunkedCipher::VerifiedReader(file("missing.mch"), key_, "ctx"); }),
            ENOENT);
}

TEST_F(ChunkedCipherTest, EveryFileIsFreshAndReadsBack) {
  const std::string plaintext = pattern(70'000);
  ChunkedCipher::encryptData(plaintext, file("1.mch"), key_, "ctx");
  ChunkedCipher::encryptData(plaintext, file("2.mch"), key_, "ctx");
  const std::string one = bytesOf(file("1.mch"));
  const std::string two = bytesOf(file("2.mch"));
  EXPECT_NE(one.substr(4, 8), two.substr(4, 8));
  EXPECT_NE(one.substr(12, 60), two.substr(12, 60));
  EXPECT_NE(one.substr(72), two.substr(72));
  EXPECT_EQ(ChunkedCipher::decryptData(file("1.mch"), key_, "ctx", 70'000), plaintext);
  EXPECT_EQ(ChunkedCipher::decryptData(file("2.mch"), key_, "ctx", 70'000), plaintext);
}

TEST_F(ChunkedCipherTest, AFailedWriteLeavesNoTraceAndTheOldFile) {
  putBytes(file("dest.mch"), "the file that was there");
  int calls = 0;
  auto failing = [&]() -> std::string {
    if (++calls == 3) throw std::runtime_error("source went away");
    return pattern(ChunkedCipher::chunkSize, calls);
  };
  EXPECT_THROW(ChunkedCipher::encrypt(file("dest.mch"), key_, "ctx", failing), std::runtime_error);
  // A producer whose short piece is not its last would make a file that cannot be read back.
  int pieces = 0;
  auto shortThenMore = [&]() -> std::string {
    ++pieces;
    return pieces <= 2 ? pattern(1000, pieces) : std::string();
  };
  EXPECT_EQ(errorOf<CryptoError>([&] {
              ChunkedCipher::encrypt(file("dest.mch"), key_, "ctx", shortThenMore);
            })->kind(),
            Kind::malformed);
  auto oversized = [] { return pattern(ChunkedCipher::chunkSize + 1); };
  EXPECT_EQ(errorOf<CryptoError>([&] {
              ChunkedCipher::encrypt(file("dest.mch"), key_, "ctx", oversized);
            })->kind(),
            Kind::malformed);
  // Decrypting a damaged source into the destination leaves it as well.
  ChunkedCipher::encryptData(pattern(131'072), file("src.mch"), key_, "ctx");
  std::string damaged = bytesOf(file("src.mch"));
  damaged[72 + 65'552 + 1] ^= 1;
  putBytes(file("src.mch"), damaged);
  EXPECT_EQ(errorOf<CryptoError>([&] {
              ChunkedCipher::decryptFile(file("src.mch"), key_, "ctx", file("dest.mch"));
            })->kind(),
            Kind::tampered);

  EXPECT_EQ(bytesOf(file("dest.mch")), "the file that was there");
  EXPECT_EQ(temporarySiblings(dir_.path()), std::vector<std::string>{});
  // A source that cannot be opened creates nothing at all.
  EXPECT_THROW(ChunkedCipher::decryptFile(file("none.mch"), key_, "ctx", file("new.bin")),
               FileError);
  EXPECT_FALSE(fs::exists(file("new.bin")));
}

TEST_F(ChunkedCipherTest, FilesMoveBetweenPlainAndEncryptedFormsAndKeys) {
  const std::string plaintext = pattern(150'000);
  putBytes(file("plain.bin"), plaintext);
  ChunkedCipher::encryptFile(file("plain.bin"), file("a.mch"), key_, "ctx-a");
  EXPECT_EQ(ChunkedCipher::plaintextSize(file("a.mch")), plaintext.size());

  ChunkedCipher::reencrypt(file("a.mch"), file("b.mch"), key_, "ctx-a", "ctx-b");
  EXPECT_NE(bytesOf(file("b.mch")).substr(0, 72), bytesOf(file("a.mch")).substr(0, 72));
  EXPECT_EQ(readTrace(file("b.mch"), key_, "ctx-a"), "open:tampered");

  const SymmetricKey other = SymmetricKey::random();
  ChunkedCipher::reencrypt(file("b.mch"), file("c.mch"), key_, other, "ctx-b", "ctx-c");
  EXPECT_EQ(readTrace(file("c.mch"), key_, "ctx-c"), "open:tampered");

  ChunkedCipher::decryptFile(file("c.mch"), other, "ctx-c", file("out.bin"));
  EXPECT_EQ(bytesOf(file("out.bin")), plaintext);
  EXPECT_EQ(fs::status(file("out.bin")).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // An empty file survives every step as one empty final chunk.
  putBytes(file("empty.bin"), "");
  ChunkedCipher::encryptFile(file("empty.bin"), file("e.mch"), key_, "e");
  ChunkedCipher::reencrypt(file("e.mch"), file("e2.mch"), key_, "e", "e2");
  EXPECT_EQ(readTrace(file("e2.mch"), key_, "e2"), "0 end");
}

TEST_F(ChunkedCipherTest, SizesComeFromTheFileAloneAndLimitTheInMemoryRead) {
  putBytes(file("87"), std::string(87, 'x'));
  putBytes(file("88"), std::string(88, 'x'));
  EXPECT_EQ(errorOf<CryptoError>([&] { ChunkedCipher::plaintextSize(file("87")); })->kind(),
            Kind::truncated);
  EXPECT_EQ(ChunkedCipher::plaintextSize(file("88")), 0u);
  EXPECT_EQ(fileErrorCode([&] { ChunkedCipher::plaintextSize(file("missing")); }), ENOENT);

  ChunkedCipher::encryptData(pattern(70'000), file("a.mch"), key_, "ctx");
  // Under another key the file would fail to open: the limit is applied before any reading.
  auto tooLarge = errorOf<NotePrivacyError>(
      [&] { ChunkedCipher::decryptData(file("a.mch"), SymmetricKey::random(), "ctx", 69'999); });
  ASSERT_TRUE(tooLarge);
  EXPECT_EQ(tooLarge->kind(), NotePrivacyError::Kind::attachmentTooLarge);
}

TEST_F(ChunkedCipherTest, DigestCheckedReencryptionAcceptsOnlyTheExpectedPlaintext) {
  const std::string plaintext = pattern(140'000);
  ChunkedCipher::encryptData(plaintext, file("download.mch"), key_, "blob");
  const std::string digest = sha256Hex(plaintext);
  std::string upper = digest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  struct Case {
    const char* name;
    std::uint64_t count;
    std::string digest;
    bool accepted;
  };
  const Case cases[] = {
      {"the expected bytes", plaintext.size(), digest, true},
      {"upper-case digest", plaintext.size(), upper, false},
      {"fewer bytes expected", plaintext.size() - 1, digest, false},
      {"more bytes expected", plaintext.size() + 1, digest, false},
      {"another digest", plaintext.size(), sha256Hex("other"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(file("cache.mch"));
    ChunkedCipher::VerifiedReader reader(file("download.mch"), key_, "blob");
    Sha256 running;
    std::uint64_t count = 0;
    bool finished = false;
    auto next = [&] {
      return ChunkedCipher::verifyPlaintextDigest(reader, running, count, c.count, c.digest,
                                                  finished);
    };
    if (c.accepted) {
      ChunkedCipher::encrypt(file("cache.mch"), key_, "cache", next);
      EXPECT_TRUE(finished);
      EXPECT_EQ(ChunkedCipher::decryptData(file("cache.mch"), key_, "cache", 1 << 20), plaintext);
      EXPECT_EQ(next(), "");
    } else {
      auto error = errorOf<CryptoError>(
          [&] { ChunkedCipher::encrypt(file("cache.mch"), key_, "cache", next); });
      EXPECT_EQ(error ? error->kind() : Kind::malformed, Kind::tampered);
      EXPECT_FALSE(fs::exists(file("cache.mch")));
    }
  }

  std::stop_source stop;
  stop.request_stop();
  ChunkedCipher::VerifiedReader reader(file("download.mch"), key_, "blob");
  Sha256 running;
  std::uint64_t count = 0;
  bool finished = false;
  EXPECT_THROW(ChunkedCipher::verifyPlaintextDigest(reader, running, count, plaintext.size(),
                                                    digest, finished, stop.get_token()),
               Cancelled);
}

}  // namespace
