#pragma once

#include <string>

#include "foundation/error.h"

namespace kivo {

// The indexer's error: the note it was asked to index has no row. What() is a short
// description for logs.
class IndexerError : public Error {
 public:
  enum class Kind { noteNotFound };

  static IndexerError noteNotFound(std::string id);

  Kind kind() const noexcept { return kind_; }
  const std::string& id() const noexcept { return id_; }

  friend bool operator==(const IndexerError& a, const IndexerError& b) noexcept {
    return a.kind_ == b.kind_ && a.id_ == b.id_;
  }

 private:
  IndexerError(Kind kind, std::string id);

  Kind kind_;
  std::string id_;
};

}  // namespace kivo
