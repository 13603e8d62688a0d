#pragma once

// What a benchmark launching the application against the local sync service prepares first.

#include <stdlib.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "app/sync/sync_service_account.h"
#include "foundation/app_identity.h"
#include "foundation/user_defaults.h"
#include "test_support/private_keyring.h"

namespace kivo::bench {

// The one keyring of a benchmark program. The Secret Service client of this process stays
// connected to the first session bus it reached: a keyring made later, on a bus of its own (for
// the next library size), was never reached and its items could not be read.
inline const test::PrivateKeyring& programKeyring() {
  static const test::PrivateKeyring keyring;
  return keyring;
}

// The launches' variables under `home`, the keyring on its private bus, and the service's
// address in every build's defaults; answers the service's description.
inline nlohmann::json prepareSyncingLaunches(const std::filesystem::path& home,
                                            const test::PrivateKeyring& keyring) {
  ::setenv("XDG_RUNTIME_DIR", (home / "runtime").c_str(), 1);
  std::filesystem::create_directories(home / "runtime");
  std::filesystem::permissions(home / "runtime", std::filesystem::perms::owner_all);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", keyring.busAddress().c_str(), 1);
  ::setenv("KIVONOTES_TEST_RUN", "1", 1);
  ::setenv("KIVONOTES_SYNC_TEST_LIBRARY", "1", 1);
  ::unsetenv("KIVONOTES_TEST_HOST");
  nlohmann::json ready = test::useLocalSyncService();
  for (const AppIdentity::Value identity : AppIdentity::allCases) {
    UserDefaults defaults(home / "XDG_CONFIG_HOME" / "kivonotes",
                          AppIdentity(identity).bundleIdentifier());
    defaults.set("SyncServiceURL", ready.at("url").get<std::string>());
    defaults.set("SyncObjectStorageHostSuffix",
                 ready.at("objectStore").at("hostSuffix").get<std::string>());
  }
  return ready;
}

}  // namespace kivo::bench
