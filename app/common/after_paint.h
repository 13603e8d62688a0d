#pragma once

#include <QPointer>
#include <QWidget>
#include <functional>

namespace kivo {

// Runs `work` once the window of `widget` has painted what is pending, so that what a person
// asked to see reaches the screen before slower work that can follow it; at once (on the next
// turn) when the window shows nothing to paint. `work` runs once, and not after `widget` is gone.
void runAfterNextPaint(QWidget& widget, std::function<void()> work);

}  // namespace kivo
