// Input: the bytes of a next-up card file, which other programs read and may find replaced by
// anything. Decoding either fails with the publication's own error or gives a publication that
// encodes and decodes back to itself.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "focus/card_publication.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  kivo::CardPublication publication;
  try {
    publication = kivo::CardPublication::decode(bytes);
  } catch (const kivo::CardPublicationError&) {
    return 0;
  }
  const auto again = kivo::CardPublication::decode(kivo::CardPublication::encode(publication));
  if (!(again == publication)) std::abort();
  return 0;
}
