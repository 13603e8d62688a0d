#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "blob_server.h"
#include "server_library.h"
#include "test_support/temp_dir.h"

namespace kivo::test {

// A server of the test's own on the fixture's database, keeping pictures at its own address.
class OwnServerTest : public ::testing::Test {
 protected:
  std::unique_ptr<ServerLibrary> library(ServerAccount& account, const std::string& name) {
    return std::make_unique<ServerLibrary>(account, account.join(), server_.url(),
                                           temp_.path() / name, server_.serviceOptions(),
                                           server_.blobHostSuffix(), server_.blobOptions());
  }

  ServerFixture fixture_;
  TempDir temp_;
  BlobServer server_{fixture_, Backend::ownAddress, temp_.path() / "server"};
};

}  // namespace kivo::test
