// Note texts and attachment names are anything: cutting the links to a name never crashes,
// only ever takes bytes away, and leaves no link to that name behind.
#include <cstdint>
#include <string>
#include <string_view>

#include "automation/base/automation_error.h"
#include "automation/text/markdown_link_removal.h"
#include "automation/text/text_occurrences.h"
#include "foundation/filename_key.h"
#include "fuzz_check.h"
#include "parser/note_parser.h"

namespace {

bool isSubsequence(std::string_view part, std::string_view whole) {
  std::size_t i = 0;
  for (const char c : whole)
    if (i < part.size() && part[i] == c) ++i;
  return i == part.size();
}

bool linksTo(std::string_view text, const std::string& key) {
  for (const auto& link : kivo::NoteParser::attachmentReferences(text))
    if (kivo::FilenameKey::make(link.filename) == key) return true;
  return false;
}

}  // namespace

// The first line is the name, the rest the note text.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input =
      kivo::replacingInvalidUtf8(std::string_view(reinterpret_cast<const char*>(data), size));
  const std::size_t newline = input.find('\n');
  const std::string name = input.substr(0, newline);
  const std::string text = newline == std::string::npos ? "" : input.substr(newline + 1);
  const std::string key = kivo::FilenameKey::make(name);
  std::optional<std::string> result;
  try {
    result = kivo::removeAttachmentLinks(name, text);
  } catch (const kivo::AutomationError& error) {
    // A link the parser reports but the scanner cannot read is refused as a whole.
    kivo::fuzz::check(error.code() == kivo::ErrorCode::internal);
    return 0;
  }
  if (!result) {
    kivo::fuzz::check(!linksTo(text, key));
    return 0;
  }
  kivo::fuzz::check(result->size() < text.size());
  kivo::fuzz::check(isSubsequence(*result, text));
  kivo::fuzz::check(!linksTo(*result, key));
  return 0;
}
