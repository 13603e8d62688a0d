#include "server/program/journal_log.h"

#include <syslog.h>
#include <systemd/sd-journal.h>

#include <cstdlib>
#include <string>

#include "foundation/log.h"

namespace kivo {

namespace {

int priority(LogLevel level) {
  switch (level) {
    case LogLevel::debug:
      return LOG_DEBUG;
    case LogLevel::info:
      return LOG_INFO;
    case LogLevel::notice:
      return LOG_NOTICE;
    case LogLevel::error:
      return LOG_ERR;
    case LogLevel::fault:
      return LOG_CRIT;
  }
  return LOG_NOTICE;
}

}  // namespace

void logToJournalWhenThere() {
  if (std::getenv("JOURNAL_STREAM") == nullptr) return;
  Log::setSink([](LogLevel level, std::string_view category, std::string_view message) {
    const std::string text(message);
    const std::string name(category);
    sd_journal_send("MESSAGE=%s", text.c_str(), "PRIORITY=%d", priority(level), "KIVO_CATEGORY=%s",
                    name.c_str(), "SYSLOG_IDENTIFIER=kivonotes-sync-server", nullptr);
  });
}

}  // namespace kivo
