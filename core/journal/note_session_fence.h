#pragma once

#include <compare>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>

#include "foundation/error.h"

namespace kivo {

// Proof that the sessions of a set of notes did not move between the moment a destructive
// step was planned and the moment it runs. A value, so that journal recovery below the
// sessions can carry one in its plans; the session registry takes them.
struct NoteSessionFence {
  struct Stamp {
    std::string registrationID;
    std::string noteID;
    std::int64_t revision = 0;
    std::int64_t committedStoreRevision = 0;
    auto operator<=>(const Stamp&) const = default;
  };

  std::filesystem::path directory;  // canonical journal folder
  std::set<std::string> noteIDs;
  std::set<Stamp> stamps;

  bool operator==(const NoteSessionFence&) const = default;
};

class NoteSessionFenceError : public Error {
 public:
  enum class Kind { stale };
  static NoteSessionFenceError stale();
  Kind kind() const noexcept { return kind_; }

 private:
  NoteSessionFenceError(Kind kind, std::string message) : Error(std::move(message)), kind_(kind) {}
  Kind kind_;
};

}  // namespace kivo
