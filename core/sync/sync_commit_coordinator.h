#pragma once

#include <functional>
#include <string>
#include <variant>

namespace kivo {

// What one local write of a sync apply path touches.
struct SyncCommitScope {
  struct Note {
    std::string id;
    bool operator==(const Note&) const = default;
  };
  struct GlobalPrivacy {
    bool operator==(const GlobalPrivacy&) const = default;
  };
  struct Unrelated {
    bool operator==(const Unrelated&) const = default;
  };
  struct Unknown {
    bool operator==(const Unknown&) const = default;
  };
  std::variant<Note, GlobalPrivacy, Unrelated, Unknown> value;

  static SyncCommitScope note(std::string id) { return {Note{std::move(id)}}; }
  static SyncCommitScope globalPrivacy() { return {GlobalPrivacy{}}; }
  static SyncCommitScope unrelated() { return {Unrelated{}}; }
  static SyncCommitScope unknown() { return {Unknown{}}; }
  bool operator==(const SyncCommitScope&) const = default;
};

// How a sync apply path hands its local writes to the application: the coordinator runs the
// operation exactly once and passes its error through, first bringing every open editing
// session to a committed state, refuses (Cancelled, without running it) once the application
// has closed sync, and afterwards reacts to a changed notes-password envelope.
class SyncCommitCoordinator {
 public:
  using Operation = std::function<void()>;
  virtual ~SyncCommitCoordinator() = default;
  virtual void commit(const Operation& operation) = 0;
  virtual void commitInScope(const SyncCommitScope& scope, const Operation& operation) = 0;
};

}  // namespace kivo
