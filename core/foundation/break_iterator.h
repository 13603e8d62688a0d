#pragma once

#include <unicode/ubrk.h>

namespace kivo {

// This thread's break iterator of one kind (characters, words, lines or sentences), opened on
// first use and kept: opening one loads rule data. Null when ICU cannot open it. Callers set its
// text each time they use it.
UBreakIterator* threadBreakIterator(UBreakIteratorType kind);

}  // namespace kivo
