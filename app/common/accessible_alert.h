#pragma once

class QWidget;

namespace kivo {

// Puts a message that just appeared (a failure, a wrong password) to assistive technologies as
// an alert, read at once wherever the keyboard is: Qt 6.4 has no announcement of its own.
void alertAssistiveTechnologies(QWidget* message);

// How many alerts were sent in this process: the offscreen platform of the tests delivers no
// accessibility events to look at.
int assistiveAlertsSent() noexcept;

}  // namespace kivo
