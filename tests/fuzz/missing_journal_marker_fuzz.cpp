// Retirement and discard markers are read back from the journal folder after crashes, copies and
// damage. The first byte picks the file name the bytes are found under; the rest is the marker.
// Decoding and the checks may refuse the bytes only with the recovery's own errors; anything else
// escapes and stops the run, and a marker taken as proper must name a safe pair.
#include <stdlib.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "fuzz_library.h"
#include "recovery/journal_variant_recovery.h"
#include "recovery/missing_journal_recovery.h"
#include "store/journal_recovery_generation.h"
#include "store/note_rows.h"

namespace {

using Recovery = kivo::MissingJournalRecovery;

kivo::fuzz::Library& library() {
  return kivo::fuzz::library("kivo-retirement-fuzz", [](kivo::Connection& c) {
    c.execute("INSERT INTO setting(key, value) VALUES(?, ?)", Recovery::stateKey("n", ""),
              std::string(R"({"generation":2,"journalHash":"j","baseHash":"b","recoveryID":"r"})"));
    // A note whose row exists: no discard marker of it may pass.
    kivo::NoteRows::insertNote(c, "live", "text", kivo::Timestamp(), std::nullopt);
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  kivo::fuzz::Library& lib = library();
  const std::uint8_t control = data[0];
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  const auto folder = lib.paths.journalURL();
  const std::string suffix = (control & 2) ? ".unreplayed" : "";
  const std::string retirementName =
      (control & 1) ? Recovery::retirementMarkerURL(folder, "n", suffix).filename().string()
                    : std::string(".retirement-0.json");
  const std::string discardName =
      (control & 1) ? Recovery::discardMarkerURL(folder, "n", suffix).filename().string()
                    : std::string(".discard-0.json");

  try {
    const auto marker = Recovery::Marker::decode(bytes);
    // What decodes must encode to bytes that decode to the same marker.
    if (Recovery::Marker::decode(marker.encode()) != marker) abort();
    if (!Recovery::isUnassociatedMarker(bytes, retirementName, folder) &&
        !Recovery::isSafePair(marker.noteId, marker.suffix))
      abort();
  } catch (const kivo::JournalVariantRecovery::DecodingError&) {
    if (!Recovery::isUnassociatedMarker(bytes, retirementName, folder)) abort();
  }
  try {
    const auto marker = Recovery::DiscardMarker::decode(bytes);
    if (Recovery::DiscardMarker::decode(marker.encode()) != marker) abort();
    const bool foreign = Recovery::isForeignDiscardMarker(bytes, discardName, folder);
    if (!foreign && !Recovery::isSafePair(marker.noteId, marker.suffix)) abort();
    lib.db.read([&](kivo::Connection& c) { Recovery::validateDiscardMarker(marker, c); });
    // A marker that passes names a pair of this folder, under its own state key, whose note is
    // gone: only then may a discard act on it.
    if (!Recovery::isSafePair(marker.noteId, marker.suffix) ||
        marker.stateKey != Recovery::stateKey(marker.noteId, marker.suffix) ||
        marker.noteId == "live")
      abort();
  } catch (const kivo::JournalVariantRecovery::DecodingError&) {
  } catch (const Recovery::RetirementError&) {
  } catch (const kivo::JournalRecoveryStateDecodingError&) {
  }
  return 0;
}
