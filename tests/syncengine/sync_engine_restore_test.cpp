// A library that goes back in time on the test double: an older backup restored over it, and a
// cursor past the account's history. The real server plays the same cases (tests/server).
#include <gtest/gtest.h>

#include "engine_fixture.h"
#include "restored_library_cases.h"
#include "test_support/temp_dir.h"

namespace kivo::test {
namespace {

class SyncEngineRestoreTest : public ::testing::Test {
 protected:
  SyncEngineRestoreTest() : account_(service_) {}
  std::unique_ptr<EngineLibrary> library(const std::string& name) {
    return std::make_unique<EngineLibrary>(service_, account_.join(temp_.path() / name));
  }
  SyncTestService service_;
  EngineAccount account_;
  TempDir temp_;
};

TEST_F(SyncEngineRestoreTest, AnOlderBackupRestoredOverTheLibraryMergesTheAccountsNewerState) {
  auto a = library("A");
  auto b = library("B");
  restoredOlderBackupMergesTheAccountsNewerState(*a, *b, temp_.path() / "scratch");
}

TEST_F(SyncEngineRestoreTest, ARestoredLockedNoteStaysLockedBesideItsNewerVersion) {
  auto a = library("A");
  auto b = library("B");
  aRestoredLockedNoteStaysLockedBesideItsNewerVersion(*a, *b, temp_.path() / "scratch");
}

TEST_F(SyncEngineRestoreTest, ACursorTheServiceNoLongerKnowsStartsThePullOver) {
  auto a = library("A");
  auto b = library("B");
  aCursorTheServiceNoLongerKnowsStartsThePullOver(*a, *b);
}

}  // namespace
}  // namespace kivo::test
