// Titles, tags and note texts come from users, sync and imports: the export rewrites and the
// file stem must take any bytes. A stem is never empty, never starts with "." and stays within
// 180 bytes; the bundle text is the same on every call.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "export/export_naming.h"
#include "export/export_text.h"
#include "export/note_export.h"
#include "export/plain_text_export.h"
#include "fuzz_check.h"

using kivo::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kivo;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const std::string stem = ExportNaming::stem(text);
  check(!stem.empty() && stem.front() != '.' && stem.size() <= 180);
  check(stem.find('/') == std::string::npos && stem.find(':') == std::string::npos);
  const std::string batchStem = NoteExport::fileStem(text);
  check(!batchStem.empty() && batchStem.front() != '.' && batchStem.find('/') == std::string::npos);

  ExportText::removingTags(text);
  ExportText::prefixingAttachmentLinks(text, "assets/");
  PlainTextExport::convert(text);
  check(NoteExport::textBundleMarkdown(text) == NoteExport::textBundleMarkdown(text));
  return 0;
}
