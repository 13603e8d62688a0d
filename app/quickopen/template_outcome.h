#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kivo {

// How starting a note from a template ended.
struct TemplateOutcome {
  enum class Kind {
    created,      // the note exists; `caret` is where typing continues (UTF-16), if anywhere
    cancelled,    // the title prompt was dismissed or answered with nothing: no note
    unavailable,  // the template is missing or locked
    failed,       // anything else (logged)
  };

  Kind kind = Kind::failed;
  std::string noteId;
  std::optional<std::int64_t> caret;

  static TemplateOutcome created(std::string noteId, std::optional<std::int64_t> caret) {
    return {Kind::created, std::move(noteId), caret};
  }
  static TemplateOutcome cancelled() { return {Kind::cancelled, {}, {}}; }
  static TemplateOutcome unavailable() { return {Kind::unavailable, {}, {}}; }
  static TemplateOutcome failed() { return {Kind::failed, {}, {}}; }

  bool operator==(const TemplateOutcome&) const = default;
};

}  // namespace kivo
