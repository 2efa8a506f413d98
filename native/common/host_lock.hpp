// Holds a host lock (threading.Lock, whose acquire waits without the GIL) for one
// scope. Used where the lock must span calls into Python, which a C++ mutex must not.
#pragma once

#include "common/exit_safe_ref.hpp"

#include <pybind11/pybind11.h>

#include <utility>

namespace vx {
namespace py = pybind11;

// Hidden like pybind11's own types, whose objects it holds.
class __attribute__((visibility("hidden"))) HostLockHold {
public:
    explicit HostLockHold(py::object lock) : lock_(std::move(lock)) { lock_->attr("acquire")(); }
    ~HostLockHold() {
        // Unwound by the ending interpreter, without the GIL: nothing of Python is touched.
        if (!PyGILState_Check()) return;
        try {
            lock_->attr("release")();
        } catch (py::error_already_set& e) {
            e.discard_as_unraisable(lock_.get());
        }
    }
    HostLockHold(const HostLockHold&) = delete;
    HostLockHold& operator=(const HostLockHold&) = delete;

private:
    ExitSafeRef lock_;
};

}  // namespace vx
