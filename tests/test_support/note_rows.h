#pragma once

#include <string>

#include "db/app_database.h"

namespace kivo::test {

// A note row as a bare insert writes it: one recorded change.
inline void addNote(Connection& c, const std::string& id) {
  c.execute("INSERT INTO note (id, createdAt, modifiedAt) VALUES (?, 'x', 'x')", id);
}

}  // namespace kivo::test
