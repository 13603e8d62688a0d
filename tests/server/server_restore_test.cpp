// A library that goes back in time, through the real server: an older backup restored over it,
// and a cursor past the account's history (the cases of tests/syncengine, on the double there).
#include <gtest/gtest.h>

#include "server_library.h"
#include "syncengine/restored_library_cases.h"
#include "test_support/temp_dir.h"

namespace kivo::test {
namespace {

class ServerRestoreTest : public ::testing::Test {
 protected:
  std::unique_ptr<ServerLibrary> library(ServerAccount& account, const std::string& name) {
    return std::make_unique<ServerLibrary>(fixture_, account, account.join(),
                                           fixture_.ready.at("url").get<std::string>(),
                                           temp_.path() / name);
  }
  ServerFixture fixture_;
  TempDir temp_;
};

TEST_F(ServerRestoreTest, AnOlderBackupRestoredOverTheLibraryMergesTheAccountsNewerState) {
  ServerAccount account(fixture_);
  auto a = library(account, "A");
  auto b = library(account, "B");
  restoredOlderBackupMergesTheAccountsNewerState(*a, *b, temp_.path() / "scratch");
}

TEST_F(ServerRestoreTest, ACursorTheServiceNoLongerKnowsStartsThePullOver) {
  ServerAccount account(fixture_);
  auto a = library(account, "A");
  auto b = library(account, "B");
  aCursorTheServiceNoLongerKnowsStartsThePullOver(*a, *b);
}

}  // namespace
}  // namespace kivo::test
