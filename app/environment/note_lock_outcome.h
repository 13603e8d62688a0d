#pragma once

#include <cstddef>
#include <exception>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace kivo {

// What a request to lock notes did: the notes it locked, in the order asked, and why each other
// note was left as it was.
struct NoteLockOutcome {
  struct Skip {
    enum class Kind { failed, notFound, alreadyLocked, inTrash, busy };
    Kind kind = Kind::failed;
    std::string code;  // failed only: the error's log-safe code, never its text

    static Skip failed(std::string code) { return {Kind::failed, std::move(code)}; }
    static Skip of(Kind kind) { return {kind, {}}; }
    bool operator==(const Skip&) const = default;
  };

  std::vector<std::string> locked;
  std::map<std::string, Skip> skipped;

  std::size_t inTrashCount() const;
  // Missing, busy and failed notes; notes locked already count nowhere.
  std::size_t otherSkipCount() const;
  // The reason recorded for a note whose change failed with `error`.
  static Skip skipReason(const std::exception_ptr& error);

  bool operator==(const NoteLockOutcome&) const = default;
};

}  // namespace kivo
