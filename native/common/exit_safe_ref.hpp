// A Python reference held by a frame that the ending interpreter may unwind.
//
// At exit the interpreter ends a thread that asks for the GIL back with pthread_exit;
// the forced unwind runs the destructors of every frame on the way out, without the
// GIL. A reference dropped there would touch Python unlocked, so this holder leaks it
// instead (the process is ending anyway). On any other path it is an ordinary reference.
#pragma once

#include <pybind11/pybind11.h>

#include <utility>

namespace vx {
namespace py = pybind11;

// Hidden like pybind11's own types, whose objects it holds.
class __attribute__((visibility("hidden"))) ExitSafeRef {
public:
    ExitSafeRef() = default;
    ExitSafeRef(py::object obj) : obj_(std::move(obj)) {}  // NOLINT: holds any object
    ~ExitSafeRef() {
        if (obj_ && !PyGILState_Check()) obj_.release();
    }
    ExitSafeRef(const ExitSafeRef&) = delete;
    ExitSafeRef& operator=(const ExitSafeRef&) = delete;
    ExitSafeRef& operator=(py::object obj) {
        obj_ = std::move(obj);
        return *this;
    }

    // Explicit: a holder handed to a Python call as it is would not convert.
    const py::object& get() const { return obj_; }
    const py::object* operator->() const { return &obj_; }

private:
    py::object obj_;
};

}  // namespace vx
