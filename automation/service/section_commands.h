#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "automation/base/json_value.h"
#include "automation/text/note_sections.h"
#include "automation/service/note_selector.h"
#include "db/connection.h"
#include "parser/note_parser.h"  // ByteRange

namespace kivo {

// Reads inside one note that the tool and the assistant tools share: byte slices, section
// ranges and the hits of a string in the note and in its attachments' recognised text. All
// offsets count UTF-8 bytes of the note's text and never split a character.
struct SectionCommands {
  SectionCommands() = delete;

  struct Hit {
    enum class Source { body, attachment };
    // Body: where the match starts in the note; attachment: where the attachment's link starts.
    std::int64_t offset = 0;
    // Bytes of the match, in the note or in the recognised text.
    std::int64_t length = 0;
    std::string snippet;
    std::optional<OutlineEntry> section;
    Source source = Source::body;
    bool operator==(const Hit&) const = default;
  };

  // One read of a note's text: the whole text or one section, each with the content hash of
  // exactly what is returned, or a byte slice without a hash.
  struct ContentRead {
    std::string content;
    std::optional<std::string> hash;
    std::optional<OutlineEntry> section;
    bool operator==(const ContentRead&) const = default;
  };

  // Recognised text by attachment file name key, for one note.
  using OCRTexts = std::map<std::string, std::string>;

  // One note read for its text.
  struct NoteText {
    Note note;
    std::optional<SectionAddress> address;
    OCRTexts ocrTexts;
  };

  // The bytes from `offset` for at most `limit`, both moved inward to character boundaries;
  // the empty text when nothing is left.
  static std::string byteSlice(std::string_view text, std::int64_t offset,
                               std::optional<std::int64_t> limit);
  // The section the address names (throws AutomationError when it names none or several);
  // else, when sliced, the byte slice; else the whole text.
  static ContentRead readContent(std::string_view text,
                                 const std::optional<SectionAddress>& address, bool sliced,
                                 std::int64_t offset, std::optional<std::int64_t> limit);
  // The text between two scalar boundaries that the section tree gave.
  static std::string byteRange(std::size_t start, std::size_t end, std::string_view text);
  // The match [start, end) with up to `halfContext` user-perceived characters on each side.
  static std::string snippet(std::string_view text, std::size_t start, std::size_t end,
                             std::size_t halfContext);
  // Case-insensitive, non-overlapping hits, sorted by offset (body before attachment at one
  // offset). Throws AutomationError when the address does not resolve.
  static std::vector<Hit> findHits(std::string_view needle, std::string_view text,
                                   const OCRTexts& ocrTexts,
                                   const std::optional<SectionAddress>& address,
                                   std::int64_t context);
  // Inside the caller's read: the note resolved in the scope, then `afterResolve` (a caller's
  // own parsing), the address parsed, a locked note refused (note_locked), and with
  // `readOCRTexts` the recognised attachment texts. Throws AutomationError.
  static NoteText readNote(Connection& connection, const NoteSelector& selector,
                           const NoteScope& scope, const std::optional<std::string>& address,
                           bool readOCRTexts, const std::function<void()>& afterResolve = {});
};

std::string_view rawValue(SectionCommands::Hit::Source source) noexcept;

// {"address", "offset", "length"}: a section as the tool and the assistant tools report it.
JSONValue sectionJSON(const OutlineEntry& entry);

// The recognised text of the note's live attachments whose recognition finished, by file name
// key; throws the database's errors.
SectionCommands::OCRTexts attachmentOCRTexts(const std::string& noteId, Connection& connection);

}  // namespace kivo
