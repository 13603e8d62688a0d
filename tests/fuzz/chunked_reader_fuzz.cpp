// Input: the bytes of an encrypted attachment file. A verified reader under a fixed key must
// hand out only whole authenticated chunks and end in the final chunk or a CryptoError, never a
// crash; a file read to its end holds exactly the plaintext its size promises.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "crypto/chunked_cipher.h"
#include "crypto/crypto_error.h"

namespace {

// One private folder per run for the input file, removed when the run ends.
struct Scratch {
  std::filesystem::path folder;
  Scratch() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kivo-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    folder = pattern;
  }
  ~Scratch() {
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
  }
  std::filesystem::path file() const { return folder / "input.mch"; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const kivo::SymmetricKey key(std::string(32, 'k'));
  static const Scratch scratch;
  const std::filesystem::path file = scratch.file();
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (!out) std::abort();
  }
  std::uint64_t total = 0;
  try {
    kivo::ChunkedCipher::VerifiedReader reader(file, key, "fuzz-file");
    while (auto chunk = reader.nextChunk()) {
      if (chunk->size() > kivo::ChunkedCipher::chunkSize) std::abort();
      total += chunk->size();
    }
    if (!reader.done() || reader.nextChunk()) std::abort();
  } catch (const kivo::CryptoError&) {
    return 0;
  }
  if (kivo::ChunkedCipher::plaintextSize(file) != total) std::abort();
  return 0;
}
