#pragma once

// Row helpers shared by the store's source files; not for other callers.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/connection.h"
#include "db/statement.h"

namespace kivo::cloud_store_detail {

// Byte fields are bound as blobs, never as text, so that SQL compares them as bytes.
Bytes blob(std::string_view bytes);
std::optional<Bytes> optionalBlob(const std::optional<std::string>& bytes);
std::string bytesColumn(const Statement& row, std::string_view name);
std::optional<std::string> optionalBytesColumn(const Statement& row, std::string_view name);
// A list column read leniently.
std::vector<std::string> listColumn(const Statement& row, std::string_view name);

// accountFenced while ck_state.fenced is set.
void requireUnfenced(Connection& db);
// staleAccountGeneration (expected: stored, actual: given) when they differ.
void requireGeneration(Connection& db, std::int64_t given);

}  // namespace kivo::cloud_store_detail
