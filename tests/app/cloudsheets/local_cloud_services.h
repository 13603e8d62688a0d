#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "cloudkeys/in_memory_cloud_key_seed_store.h"
#include "cloudsyncui/cloud_sync_services.h"

namespace kivo::test {

// Cloud sync through a cloud folder of the test's own, its keys kept in `keychain`, on `clock`.
inline CloudSyncServices localCloudServices(const std::filesystem::path& folder,
                                            std::shared_ptr<InMemoryCloudKeyring> keychain,
                                            Clock& clock) {
  CloudSyncServices s;
  s.configuration = CloudDatabaseConfiguration{CloudSyncServices::localContainer, "KivoNotes"};
  s.gateway = [folder, configuration = s.configuration](const CloudSyncGatewayRequest& request) {
    return CloudSyncServices::makeGateway(configuration, folder, request);
  };
  s.keychain = [keychain](const std::string& nameSpace) {
    auto store = std::make_shared<InMemoryCloudKeySeedStore>(keychain, nameSpace);
    return CloudKeyringParts{store, store};
  };
  s.clock = &clock;
  // A stop waits for nothing in flight longer than this.
  s.drainTimeout = 1;
  return s;
}

}  // namespace kivo::test
