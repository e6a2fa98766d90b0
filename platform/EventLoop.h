// The message loop as the transport's waits see it: one wait turn delivers
// the notification messages that wait (Notifications.h), or else sleeps until
// an event arrives, 2 ms at most; then it processes what is pending. Also the
// place where an exception that must not cross the event loop (a timer
// handler's, say) is handed to the application.
//
// Assumes a QCoreApplication exists on the calling (GUI) thread; without one a
// turn only sleeps.
#pragma once

#include <exception>
#include <functional>

namespace platform {

// One turn of every transport wait: deliver the waiting notification
// messages or, when there are none, wait for an event (2 ms at most); then
// process all pending messages.
void WaitTurn();

// Processes the pending messages without waiting.
void ProcessMessages();

// The application's default exception handling (the error box in the program).
// Without a handler the text goes to standard error.
using ExceptionHandler = std::function<void(const std::exception&)>;
void SetExceptionHandler(ExceptionHandler handler);
void HandleException(const std::exception& error);

} // namespace platform
