// Feeds arbitrary bytes to the download rules as a Content-Disposition value, a URL typed by a
// user and a redirect target; checks that every file name they give is one safe name.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "automation/base/automation_error.h"
#include "automation/net/download_url.h"
#include "fuzz_check.h"

using kivo::fuzz::check;

namespace {

void checkSafe(const std::optional<std::string>& name) {
  if (!name) return;
  check(!name->empty() && *name != "." && *name != "..");
  for (const char c : *name) {
    const auto byte = static_cast<unsigned char>(c);
    check(c != '/' && c != '\\' && byte >= 0x20 && byte != 0x7F);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kivo;
  const std::string text(reinterpret_cast<const char*>(data), size);

  checkSafe(contentDispositionFilename(text));
  checkSafe(contentDispositionFilename("attachment; filename*=UTF-8''" + text));
  checkSafe(safeAttachmentFilename(text));

  try {
    const DownloadURL url = parseAttachmentURL(text);
    check(url.scheme == "https" && !url.host.empty() && url.absolute.size() <= 2048);
    checkSafe(urlPathFilename(url));
  } catch (const AutomationError& e) {
    check(e.code() == ErrorCode::invalidURL || e.code() == ErrorCode::usage);
  }

  // As a redirect target read against an address.
  static const DownloadURL base = *DownloadURL::parse("https://files.example.com/a/b.txt");
  if (const auto target = base.resolving(text)) {
    checkSafe(urlPathFilename(*target));
    try {
      validateDownloadURL(*target);
    } catch (const AutomationError& e) {
      check(e.code() == ErrorCode::invalidURL || e.code() == ErrorCode::usage);
    }
  }
  return 0;
}
