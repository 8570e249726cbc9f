#pragma once
// Running one piece of work on a worker thread while the starting thread
// waits for it and still handles the front end's pending events, so the
// window stays alive and its stop button works during a fetch.

#include <exception>
#include <functional>
#include <string>

namespace pelmo {

// Runs the method on a worker thread and waits for it, processing pending
// front-end events meanwhile; returns the exception that escaped the
// method, or null.
std::exception_ptr RunAndWait(std::function<void()> method);

// The text of an escaped exception.
std::string ExceptionText(std::exception_ptr error);

}  // namespace pelmo
