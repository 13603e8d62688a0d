// The Notes scripts' output and Bear's list come from outside programs: any bytes give a listing,
// bodies or a list, or the one clear error of their decoder; never a crash. The first byte picks
// the decoder. A Bear list keeps one record or one error line per element.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "importing/apple_notes_client.h"
#include "importing/bear_cli_client.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  using kivo::ScriptingAppleNotesClient;
  switch (data[0] % 4) {
    case 0:
      try {
        const kivo::AppleNotesListing listing = ScriptingAppleNotesClient::decodeListing(input);
        for (const kivo::AppleNotesRecord& note : listing.notes) {
          listing.isRecentlyDeleted(note);
          kivo::fuzz::check(listing.folderPath(note.folderID).size() <= listing.folders.size());
        }
      } catch (const kivo::AppleNotesError& error) {
        kivo::fuzz::check(error.kind() == kivo::AppleNotesError::Kind::invalidOutput);
      }
      break;
    case 1:
      try {
        const kivo::AppleNotesBodies bodies = ScriptingAppleNotesClient::decodeBodies(input);
        for (const auto& [id, text] : bodies.errors)
          kivo::fuzz::check(text.starts_with("Notes") && text.size() <= 50);
      } catch (const kivo::AppleNotesError& error) {
        kivo::fuzz::check(error.kind() == kivo::AppleNotesError::Kind::invalidOutput);
      }
      break;
    case 2:
      try {
        const kivo::BearNoteList list = kivo::BearNoteList::decoding(input);
        const nlohmann::json array = nlohmann::json::parse(input);
        kivo::fuzz::check(list.records.size() + list.errors.size() == array.size());
        kivo::fuzz::check(list.undecodedIDs.size() <= list.errors.size());
      } catch (const nlohmann::json::exception&) {
      }
      break;
    default: {
      const kivo::AppleNotesError error = ScriptingAppleNotesClient::scriptError(input);
      kivo::fuzz::check(!error.message().empty());
      break;
    }
  }
  return 0;
}
