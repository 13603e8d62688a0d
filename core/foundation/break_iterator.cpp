#include "foundation/break_iterator.h"

#include <array>
#include <memory>

namespace kivo {

namespace {

struct BreakIteratorCloser {
  void operator()(UBreakIterator* it) const { ubrk_close(it); }
};

constexpr std::array<UBreakIteratorType, 4> kKinds = {UBRK_CHARACTER, UBRK_WORD, UBRK_LINE,
                                                      UBRK_SENTENCE};

}  // namespace

UBreakIterator* threadBreakIterator(UBreakIteratorType kind) {
  thread_local std::array<std::unique_ptr<UBreakIterator, BreakIteratorCloser>, kKinds.size()>
      iterators;
  for (std::size_t i = 0; i < kKinds.size(); ++i) {
    if (kKinds[i] != kind) continue;
    if (!iterators[i]) {
      UErrorCode status = U_ZERO_ERROR;
      UBreakIterator* it = ubrk_open(kind, "", nullptr, 0, &status);
      if (U_FAILURE(status)) return nullptr;
      iterators[i].reset(it);
    }
    return iterators[i].get();
  }
  return nullptr;
}

}  // namespace kivo
