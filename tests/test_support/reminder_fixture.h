#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "reminders/ping.h"
#include "test_support/store_fixture.h"

namespace kivo::test {

// A library with notes to set reminders on, and a store that counts its write transactions.
class ReminderTest : public StoreTest {
 protected:
  ReminderTest()
      : writes_(std::make_shared<int>(0)),
        counting_(store_.withWriteGuard([writes = writes_](Connection&, WriteStage stage) {
          if (stage == WriteStage::begin) ++*writes;
        })) {}

  // Store write transactions so far.
  int storeWrites() const { return *writes_; }

  void archiveNote(const std::string& id) {
    exec("UPDATE note SET location = 'archive' WHERE id = ?", id);
  }
  void trashNote(const std::string& id) {
    exec("UPDATE note SET location = 'trash' WHERE id = ?", id);
  }
  void markDeleted(const std::string& id) {
    exec("UPDATE note SET deletedAt = ? WHERE id = ?", at(0), id);
  }
  std::int64_t pingRows() { return *scalar<std::int64_t>("SELECT COUNT(*) FROM note_ping"); }

  std::shared_ptr<int> writes_;
  NoteStore counting_;
};

}  // namespace kivo::test
