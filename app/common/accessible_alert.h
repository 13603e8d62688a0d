#pragma once

class QWidget;

namespace kivo {

// Puts a message that just appeared (a failure, a wrong password) to assistive technologies as
// an alert, read at once wherever the keyboard is: Qt 6.4 has no announcement of its own.
void alertAssistiveTechnologies(QWidget* message);

// Puts the keyboard on a message that just appeared, so that a screen reader reads it: Qt 6.4's
// accessibility bridge passes no alert on. Typing on the message goes on in `retry` (a field
// emptied for another try), which takes the keyboard back with the first key.
void putKeyboardOnMessage(QWidget* message, QWidget* retry = nullptr);

// How many alerts were sent in this process: the offscreen platform of the tests delivers no
// accessibility events to look at.
int assistiveAlertsSent() noexcept;

}  // namespace kivo
