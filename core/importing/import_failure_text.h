#pragma once

#include <exception>
#include <string>
#include <string_view>

#include "foundation/timestamp.h"

namespace kivo {

// The text with every "#" written "\#", so that a title cannot read as a tag or a heading mark.
std::string escapedHashes(std::string_view text);

// The short text of an import failure, written after the item's label and ": " in a report line.
std::string importErrorDescription(const std::exception& error);

// The calendar date of `date` in the time zone with the IANA name `timeZone`, as "yyyy-MM-dd".
// An unknown zone name reads as UTC.
std::string conflictDateStamp(Timestamp date, std::string_view timeZone);
// The IANA name of this computer's time zone, for conflictDateStamp.
std::string currentTimeZone();

// The text of a conflict copy: "label stamp" worked into the title line, line endings
// normalised, the rest of the text unchanged.
std::string conflictCopyText(std::string_view text, std::string_view stamp, std::string_view label);

}  // namespace kivo
