#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "sync/sync_payloads.h"

namespace kivo::bench {

// The notes another library sends in the apply benches of both sync backends, and the limit
// those benches share: the note store writing the same texts.

// Note `i`: a title, a tag and prose, exactly `bytes` long (2 KiB unless told).
std::string remoteNoteText(std::size_t i, std::size_t bytes = 2'048);
// The payload another library would have sent for note `i` with `text`, id "note-<i>".
SyncNotePayload remoteNotePayload(std::size_t i, const std::string& text);
// Milliseconds the note store takes to create the texts, one write each, in a fresh library.
double millisecondsCreatingNotes(const std::string& libraryPrefix,
                                 const std::vector<std::string>& texts);

}  // namespace kivo::bench
