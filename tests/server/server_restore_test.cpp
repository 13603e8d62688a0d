// A library that goes back in time, through the real server (its pictures kept at its own
// address): an older backup restored over it, and a cursor past the account's history (the
// cases of tests/syncengine, on the double there).
#include <gtest/gtest.h>

#include "own_server_test.h"
#include "server_library.h"
#include "syncengine/restored_library_cases.h"
#include "test_support/temp_dir.h"

namespace kivo::test {
namespace {

class ServerRestoreTest : public OwnServerTest {};

TEST_F(ServerRestoreTest, AnOlderBackupRestoredOverTheLibraryMergesTheAccountsNewerState) {
  ServerAccount account(fixture_);
  auto a = library(account, "A");
  auto b = library(account, "B");
  restoredOlderBackupMergesTheAccountsNewerState(*a, *b, temp_.path() / "scratch");
}

TEST_F(ServerRestoreTest, ARestoredLockedNoteStaysLockedBesideItsNewerVersion) {
  ServerAccount account(fixture_);
  auto a = library(account, "A");
  auto b = library(account, "B");
  aRestoredLockedNoteStaysLockedBesideItsNewerVersion(*a, *b, temp_.path() / "scratch");
}

TEST_F(ServerRestoreTest, ACursorTheServiceNoLongerKnowsStartsThePullOver) {
  ServerAccount account(fixture_);
  auto a = library(account, "A");
  auto b = library(account, "B");
  aCursorTheServiceNoLongerKnowsStartsThePullOver(*a, *b);
}

}  // namespace
}  // namespace kivo::test
