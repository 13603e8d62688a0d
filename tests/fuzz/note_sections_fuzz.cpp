// Note texts and addresses come from assistants and scripts: any text, any address and any
// batch of edits either fail with an automation error or give sections, entries and offsets
// that lie within the text and on scalar boundaries.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "automation/base/automation_error.h"
#include "automation/text/edit_engine.h"
#include "automation/text/note_sections.h"
#include "automation/text/text_occurrences.h"
#include "foundation/utf8.h"

namespace {

using kivo::ByteRange;

void require(bool condition) {
  if (!condition) std::abort();
}

bool onBoundary(std::size_t offset, std::string_view text) {
  return offset <= text.size() &&
         kivo::utf8IndexRoundingDown(static_cast<std::int64_t>(offset), text) == offset;
}

void requireRange(ByteRange range, std::string_view text) {
  require(range.lower <= range.upper && range.upper <= text.size());
}

void requireEntry(const kivo::OutlineEntry& entry, std::string_view text) {
  require(entry.offset >= 0 && entry.length >= 0);
  require(static_cast<std::size_t>(entry.offset + entry.length) <= text.size());
}

// Pieces separated by NUL: the text, an address, then pairs of find text and action text.
std::vector<std::string_view> pieces(std::string_view input) {
  std::vector<std::string_view> out;
  std::size_t from = 0;
  while (from <= input.size()) {
    const std::size_t end = std::min(input.find('\0', from), input.size());
    out.push_back(input.substr(from, end - from));
    from = end + 1;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::string_view> parts =
      pieces(std::string_view(reinterpret_cast<const char*>(data), size));
  const std::string_view text = parts[0];
  const kivo::NoteSections tree = kivo::NoteSections::parse(text);
  for (const auto& entry : tree.outline()) requireEntry(entry, text);
  for (std::size_t offset = 0; offset <= text.size(); offset += 1 + text.size() / 16)
    if (const auto entry = tree.entryContaining(offset)) requireEntry(*entry, text);

  std::optional<kivo::NoteSections::Target> target;
  if (parts.size() > 1) {
    try {
      target = tree.resolve(kivo::SectionAddress::parse(parts[1]));
      requireRange(tree.targetRange(*target), text);
      for (const auto& entry : tree.outline(target)) requireEntry(entry, text);
    } catch (const kivo::AutomationError&) {
    }
  }
  for (std::size_t i = 0; i < tree.sections.size(); ++i)
    require(tree.resolve(kivo::SectionAddress::parse(tree.sections[i].address)) ==
            kivo::NoteSections::Target::section(i));

  std::vector<kivo::EditSpec> edits;
  for (std::size_t k = 2; k + 1 < parts.size(); k += 2) {
    const std::size_t bits = parts[k].size() + parts[k + 1].size() + k;
    const std::string action(parts[k + 1]);
    kivo::EditSpec edit{std::string(parts[k]), kivo::EditAction::replace(action), (bits & 4) != 0,
                        (bits & 8) != 0, (bits & 16) != 0};
    switch (bits % 4) {
      case 1:
        edit.action = kivo::EditAction::insertAfter(action);
        break;
      case 2:
        edit.action = kivo::EditAction::insertBefore(action);
        break;
      case 3:
        edit.action = kivo::EditAction::delete_();
        break;
    }
    for (const ByteRange& r :
         kivo::findTextOccurrences(edit.find, text, std::nullopt, edit.ignoreCase, edit.word)) {
      requireRange(r, text);
      require(onBoundary(r.lower, text) && onBoundary(r.upper, text));
    }
    edits.push_back(std::move(edit));
  }
  try {
    const auto result = kivo::EditEngine::apply(edits, text, target);
    for (const auto& applied : result.applied) require(onBoundary(applied.offset, result.text));
  } catch (const kivo::AutomationError& error) {
    bool illFormed = false;
    for (const auto& edit : edits)
      illFormed = illFormed || !kivo::detail::isValidUtf8(edit.find) ||
                  !kivo::detail::isValidUtf8(edit.action.text);
    require(error.code() == (illFormed ? kivo::ErrorCode::usage : kivo::ErrorCode::notFound));
  }
  for (const bool atEnd : {false, true}) {
    const auto inserted = kivo::insertIntoNote(parts.size() > 1 ? parts[1] : "x", atEnd, target,
                                               text, kivo::TagPosition::bottom);
    require(inserted.offset <= inserted.text.size());
  }
  try {
    (void)kivo::replaceSectionText(parts.size() > 2 ? parts[2] : "", text, target);
  } catch (const kivo::AutomationError& error) {
    require(error.code() == kivo::ErrorCode::usage);
  }
  return 0;
}
