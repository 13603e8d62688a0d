// Variant markers are read back from the journal folder after crashes, copies and damage. The
// first byte picks the file name and whether the files count as moved aside; the rest is the
// marker. Decoding and every check of verifyMarker may refuse the bytes only with a recovery
// failure or a decoding error; anything else escapes and stops the run.
#include <stdlib.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "fuzz_library.h"
#include "recovery/journal_variant_recovery.h"

namespace {

using Recovery = kivo::JournalVariantRecovery;

// The state stored for note "n", which the seeds' markers record.
constexpr std::string_view kState =
    R"({"generation":0,"sources":[{"name":"n.base","hash":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="},{"name":"n.jsonl","hash":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="}],"ids":["gone"]})";

kivo::fuzz::Library& library() {
  return kivo::fuzz::library("kivo-marker-fuzz", [](kivo::Connection& c) {
    c.execute("INSERT INTO setting(key, value) VALUES(?, ?)", Recovery::stateKey("n"),
              std::string(kState));
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  kivo::fuzz::Library& lib = library();
  const std::uint8_t control = data[0];
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  const auto folder = lib.paths.journalURL();
  const std::string fileName =
      (control & 1) ? Recovery::confirmationMarkerURL("n", folder).filename().string()
                    : std::string(".variant-confirm-0.json");
  const bool movedAside = (control & 2) != 0;

  Recovery::isUnassociatedConfirmationMarker(bytes, fileName, folder);
  Recovery::isUnassociatedAbortedMarker(bytes, fileName, folder);
  try {
    Recovery::Aborted::decode(bytes);
  } catch (const Recovery::DecodingError&) {
  }
  try {
    const auto marker = Recovery::Marker::decode(bytes);
    // What decodes must encode to bytes that decode to the same marker.
    if (Recovery::Marker::decode(marker.encode()) != marker) abort();
  } catch (const Recovery::DecodingError&) {
  }
  try {
    lib.db.read([&](kivo::Connection& c) {
      Recovery::verifyMarker(bytes, fileName, folder, c, movedAside);
    });
  } catch (const Recovery::Failure&) {
  } catch (const Recovery::DecodingError&) {
  }
  return 0;
}
