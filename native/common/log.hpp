// Logging of the generator and the runtimes: one finished line per call through the
// module's `logger` global (looked up by the caller at each use, so tests can replace it).
//
// loguru names a record after the Python frame that called it; a call from C++ has no
// frame of its own, so the host's frame would name it. Here each record carries the
// logging module's own name instead, and is dropped when that name is disabled
// (`logger.disable("velatrix")`), as loguru does for any Python module. Its function is
// the operation running on this thread ("Velatrix.set_model"), not loguru's "<unknown>".
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace vx {
namespace py = pybind11;

// level: "debug", "info", "warning" or "error". The text is passed with no arguments,
// so braces in it are never taken for format placeholders.
void log(py::handle logger, const char* module_name, const char* level, const std::string& text);
// The same for a text already held by the interpreter (it may hold what UTF-8 cannot,
// such as a path's surrogate escapes).
void log(py::handle logger, const char* module_name, const char* level, py::str text);

// Names the operation that records logged on this thread belong to, for its lifetime
// (innermost wins). Set around every method of a plain class (def_method), every step
// of a coroutine and every item of a lazy iterator; `name` must outlive the scope.
class LogOperation {
public:
    explicit LogOperation(const char* name);
    ~LogOperation();
    LogOperation(const LogOperation&) = delete;
    LogOperation& operator=(const LogOperation&) = delete;

private:
    const char* previous_;
};

// The innermost operation of this thread, or nullptr outside any.
const char* current_operation();

}  // namespace vx
