// Imported files arrive in any encoding: decoding any bytes either fails with the undecodable
// error or gives valid UTF-8.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "foundation/utf8.h"
#include "importing/file_importer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  try {
    const kivo::FileImporter::DecodedText decoded = kivo::FileImporter::decodeText(bytes);
    if (!kivo::detail::isValidUtf8(decoded.text)) {
      std::fprintf(stderr, "file_import_decode_fuzz: decoded text is not UTF-8\n");
      std::abort();
    }
  } catch (const kivo::FileImportError& error) {
    if (error.kind() != kivo::FileImportError::Kind::undecodable) std::abort();
  }
  return 0;
}
