#include "journal/note_session_fence.h"

namespace kivo {

NoteSessionFenceError NoteSessionFenceError::stale() {
  return NoteSessionFenceError(
      Kind::stale, "The notes being edited changed. Review the recovery again and retry.");
}

}  // namespace kivo
