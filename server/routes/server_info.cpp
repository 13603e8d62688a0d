#include "server/routes/server_info.h"

#include <nlohmann/json.hpp>

#include "syncwire/sync_wire.h"

namespace kivo {

void addServerInfo(SyncService& service,
                   const std::optional<std::string>& objectStorageHostSuffix) {
  nlohmann::ordered_json info = {{"service", kServerInfoService},
                                 {"objectStorageHostSuffix", nullptr},
                                 {"protocol", SyncWire::serverProtocol}};
  if (objectStorageHostSuffix) info["objectStorageHostSuffix"] = *objectStorageHostSuffix;
  service.addPage(std::string(kServerInfoPath), ServiceAnswer::json(info.dump()));
}

}  // namespace kivo
