// Three devices of one account through the real server, playing seeded random histories (those
// of the local service's test, its attachment steps passed over: the fixture's server keeps no
// objects; bench/sync_histories.sh runs long ones of both).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "server_library.h"
#include "syncengine/random_history.h"
#include "test_support/temp_dir.h"

namespace kivo::test {
namespace {

int fromEnvironment(const char* name, int fallback) {
  const char* value = std::getenv(name);
  return value && *value ? std::stoi(value) : fallback;
}

TEST(ServerHistoryTest, ThreeDevicesThroughTheServerConverge) {
  ServerFixture fixture;
  TempDir temp;
  const std::string url = fixture.ready.at("url");
  HistoryPlayer player(3, [&](int history) {
    ServerAccount account(fixture);
    std::vector<std::unique_ptr<HistoryDevice>> devices;
    for (int d = 0; d < 3; ++d) {
      auto library = std::make_unique<ServerLibrary>(
          fixture, account, account.join(), url,
          temp.path() / ("h" + std::to_string(history)) / ("d" + std::to_string(d)));
      auto inner = library->http;
      devices.push_back(std::make_unique<LibraryDevice<ServerLibrary>>(
          std::move(library), inner, account.accountId, account.vaultKey));
    }
    return devices;
  }, /*attachments=*/false);
  player.check(static_cast<std::uint64_t>(fromEnvironment("KIVO_SYNC_HISTORY_SEED", 1)),
               fromEnvironment("KIVO_SYNC_HISTORIES", 4),
               fromEnvironment("KIVO_SYNC_HISTORY_LENGTH", 60));
}

}  // namespace
}  // namespace kivo::test
