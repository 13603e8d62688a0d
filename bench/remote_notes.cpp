/*
 * Builds the synthetic notes and sync payloads, and times the note store writing a list of texts.
 * The payload takes its title and tags from the real note parser, so they agree with whatever text
 * is passed in.
 */
#include "remote_notes.h"

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "bench_store.h"
#include "paired_samples.h"
#include "parser/note_parser.h"

namespace kivo::bench {

std::string remoteNoteText(std::size_t i, std::size_t bytes) {
  std::string text = "# Field notes " + std::to_string(i) + "\n#travel/log\n";
  const std::string line = "Wind from the west, tide turning at noon, gulls over the pier.\n";
  while (text.size() + line.size() <= bytes) text += line;
  // For note 0 at 2,048 bytes, 28 bytes of heading and tag and 32 lines of 63 leave four x to add.
  // The min keeps the unsigned subtraction from wrapping when the heading alone exceeds the size.
  text.append(bytes - std::min(bytes, text.size()), 'x');
  return text;
}

SyncNotePayload remoteNotePayload(std::size_t i, const std::string& text) {
  SyncNotePayload p;
  p.id = "note-" + std::to_string(i);
  p.text = text;
  const NoteMetadata metadata = NoteParser::metadata(p.text);
  p.title = metadata.title;
  p.directTags = metadata.tags;
  p.createdAt = p.modifiedAt = 1'700'000'000'000 + static_cast<std::int64_t>(i);
  p.location = "notes";
  return p;
}

double millisecondsCreatingNotes(const std::string& libraryPrefix,
                                 const std::vector<std::string>& texts) {
  // The library is opened before the clock starts, so only the writes are timed.
  BenchStore library(libraryPrefix);
  const NoteStore& store = library.store();
  const Timestamp date = std::chrono::system_clock::now();
  return millisecondsOf([&] {
    for (const std::string& text : texts) store.createNote(text, date);
  });
}

}  // namespace kivo::bench
