// Three devices of one account through the local sync service, playing seeded random histories.
// KIVO_SYNC_HISTORIES, KIVO_SYNC_HISTORY_LENGTH and KIVO_SYNC_HISTORY_SEED make a longer run
// (bench/sync_histories.sh); a failure prints its seed and a shortest history that fails.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "engine_fixture.h"
#include "random_history.h"
#include "test_support/temp_dir.h"

namespace kivo::test {
namespace {

int fromEnvironment(const char* name, int fallback) {
  const char* value = std::getenv(name);
  return value && *value ? std::stoi(value) : fallback;
}

TEST(SyncRandomHistoryTest, ThreeDevicesThroughTheLocalServiceConverge) {
  SyncTestService service;
  TempDir temp;
  HistoryPlayer player(3, [&](int history) {
    EngineAccount account(service);
    std::vector<std::unique_ptr<HistoryDevice>> devices;
    for (int d = 0; d < 3; ++d) {
      const DeviceSpec spec = account.join(temp.path() / ("h" + std::to_string(history)) /
                                           ("d" + std::to_string(d)));
      auto library = std::make_unique<EngineLibrary>(service, spec);
      auto inner = library->transport;
      devices.push_back(std::make_unique<LibraryDevice<EngineLibrary>>(
          std::move(library), inner, spec.accountId, account.vaultKey));
    }
    return devices;
  });
  player.check(static_cast<std::uint64_t>(fromEnvironment("KIVO_SYNC_HISTORY_SEED", 1)),
               fromEnvironment("KIVO_SYNC_HISTORIES", 6),
               fromEnvironment("KIVO_SYNC_HISTORY_LENGTH", 60));
}

}  // namespace
}  // namespace kivo::test
