/*
 * Builds the missing-note error through a named factory.
 */
#include "db/indexer_error.h"

#include <utility>

namespace kivo {

// The base initializes first, so the message reads `id` before it is moved.
IndexerError::IndexerError(Kind kind, std::string id)
    : Error("note " + id + " not found"), kind_(kind), id_(std::move(id)) {}

IndexerError IndexerError::noteNotFound(std::string id) {
  return IndexerError(Kind::noteNotFound, std::move(id));
}

}  // namespace kivo
