#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "automation/base/deferred.h"
#include "foundation/app_paths.h"
#include "foundation/clock.h"
#include "foundation/timestamp.h"

namespace kivo {

// Downloads attachments given by URL.
class URLFetcher {
 public:
  struct Result {
    std::vector<std::uint8_t> body;
    std::optional<std::string> suggestedFilename;
  };
  virtual ~URLFetcher() = default;
  virtual Result fetch(const std::string& url) = 0;
};

// Everything an automation run takes from the world around it. Automation code reads the time,
// environment, home folder, downloads and process launching only from here. A plain value.
struct AutomationContext {
  // Asks the system to open a URL; throws on failure. Callable from any thread.
  using Launcher = std::function<void(const std::string& url)>;

  std::function<Timestamp()> now;
  // Calendar and locale of dates in templates: an IANA time zone name and an ICU locale
  // identifier (its calendar keyword, if any, is the calendar). The production context asks the
  // system for them when first read: most commands never read them.
  Deferred<std::string> timeZone = "UTC";
  Deferred<std::string> locale = "en_US_POSIX";
  Environment environment;
  std::shared_ptr<URLFetcher> fetcher;
  std::int64_t maxAttachmentBytes = 0;
  // The installed application's default library, which library resolution compares against.
  AppPaths production;
  std::filesystem::path home = AppPaths::homeDirectory();
  Launcher launcher = systemLauncher;
  // What a write waits on while another process finishes its change of the note.
  Clock* clock = &SystemClock::shared();

  // Runs "xdg-open <url>" and waits for it; a non-zero exit is appUnavailable, a failed start
  // throws the system's error.
  static void systemLauncher(const std::string& url);
  // Fails every link with appUnavailable.
  static void failingLauncher(const std::string& url);
  // Runs `program` (looked up in PATH) with the URL as its one argument, output discarded.
  static Launcher launcherRunning(std::string program);

  // The process's production context, built on first use and shared afterwards: the current time,
  // the user's time zone and locale, the environment as it was then, an HTTPS fetcher with the
  // default limits, the default library of this build and the system launcher.
  static const AutomationContext& productionContext();
  // A context that reads nothing of the user's: `now` always, UTC and the POSIX locale, no
  // environment, a library folder that does not exist, and no application to launch.
  static AutomationContext isolated(Timestamp now);
  // Attachment data taken from standard input or a request, and the downloads' limit.
  static constexpr std::int64_t defaultMaxAttachmentBytes = 104'857'600;
};

}  // namespace kivo
