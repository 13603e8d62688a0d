#include <unicode/locid.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>

#include "automation/base/automation_context.h"
#include "automation/net/https_fetcher.h"
#include "foundation/app_identity.h"
#include "foundation/uuid_v7.h"
#include "search/search_compiler.h"

namespace kivo {
namespace {

// One fetcher for the process: its lookups share the process-wide gate.
const std::shared_ptr<URLFetcher>& sharedFetcher() {
  static const std::shared_ptr<URLFetcher> fetcher = std::make_shared<HTTPSFetcher>();
  return fetcher;
}

}  // namespace

const AutomationContext& AutomationContext::productionContext() {
  static const AutomationContext context = [] {
    // One look at the environment serves every field, and the home folder is found once.
    Environment environment = processEnvironment();
    const std::filesystem::path support = AppPaths::applicationSupportURL(environment);
    std::filesystem::path home = AppPaths::homeDirectory(environment);
    return AutomationContext{
        .now = [] { return std::chrono::system_clock::now(); },
        .timeZone =
            Deferred<std::string>::computed([] { return SearchCalendar::current().timeZone; }),
        .locale = Deferred<std::string>::computed(
            [] { return std::string(icu::Locale::getDefault().getName()); }),
        .environment = std::move(environment),
        .fetcher = sharedFetcher(),
        .maxAttachmentBytes = defaultMaxAttachmentBytes,
        .production = AppPaths{AppPaths::libraryURL(support, AppIdentity::current())},
        .home = std::move(home),
        .launcher = systemLauncher,
    };
  }();
  return context;
}

AutomationContext AutomationContext::isolated(Timestamp now) {
  std::string uuid = newRandomUUID();
  std::transform(uuid.begin(), uuid.end(), uuid.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  AutomationContext c;
  c.now = [now] { return now; };
  c.timeZone = "UTC";
  c.locale = "en_US_POSIX";
  c.fetcher = sharedFetcher();
  c.maxAttachmentBytes = defaultMaxAttachmentBytes;
  // Never created, so nothing can be read or written there; the folder need not exist.
  const char* temporary = std::getenv("TMPDIR");
  const std::filesystem::path base = temporary && *temporary ? temporary : "/tmp";
  c.production = AppPaths{base / ("morvelin-nowhere-" + uuid) / "Morvelin"};
  c.home = "/nonexistent/h";
  c.launcher = failingLauncher;
  return c;
}

}  // namespace kivo
