#pragma once

// What the gateway's source files share: the exclusive section that orders its calls.

#include "clouddb/cloud_database_gateway.h"

namespace kivo::cloud_database_gateway_section {

// Holds the exclusive section for a scope.
class Section {
 public:
  explicit Section(CloudDatabaseGateway& gateway) : gateway_(gateway) { gateway_.acquire(); }
  ~Section() { gateway_.release(); }
  Section(const Section&) = delete;
  Section& operator=(const Section&) = delete;

 private:
  CloudDatabaseGateway& gateway_;
};

}  // namespace kivo::cloud_database_gateway_section
