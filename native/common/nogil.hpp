// Letting go of the GIL for native work, in a way that survives interpreter exit.
//
// At exit the interpreter ends a thread that asks for the GIL back with pthread_exit,
// whose forced unwind must never start in a destructor (that terminates the process)
// nor run past frames that hold Python objects without the GIL. So a scope that gave
// the GIL away and finds the interpreter ending keeps its thread parked instead: the
// process ends around it, and nothing of Python is touched again from this thread.
#pragma once

#include <Python.h>

#include <chrono>
#include <cstddef>
#include <thread>
#ifdef __GLIBCXX__
#include <cxxabi.h>
#endif

namespace vx {

inline bool interpreter_ending() {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing();
#else
    return _Py_IsFinalizing();
#endif
}

// Never returns: the thread waits for the process to end.
[[noreturn]] inline void park_thread() {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

// Takes the GIL back on a thread that let go of it; parks the thread when the
// interpreter is ending, also when the end begins while this waits for the GIL (the
// interpreter's forced unwind is caught here and goes no further).
inline void restore_gil(PyThreadState* state) noexcept {
    if (interpreter_ending()) park_thread();
#ifdef __GLIBCXX__
    try {
        PyEval_RestoreThread(state);
    } catch (abi::__forced_unwind&) {
        park_thread();
    }
#else
    PyEval_RestoreThread(state);
#endif
}

// Releases the GIL for one scope (use instead of pybind11's gil_scoped_release, whose
// destructor may not let the forced unwind out).
class NoGil {
public:
    NoGil() : state_(PyEval_SaveThread()) {}
    ~NoGil() {
        if (state_) restore_gil(state_);
    }
    NoGil(const NoGil&) = delete;
    NoGil& operator=(const NoGil&) = delete;

protected:
    explicit NoGil(bool release) : state_(release ? PyEval_SaveThread() : nullptr) {}

private:
    PyThreadState* state_;
};

// Lets go of the GIL only for work big enough to pay for getting it back. With many
// threads busy in one process, a thread that releases the GIL may wait milliseconds
// for it while other threads take it in turn, so a copy of a few microseconds keeps it.
// About 25 microseconds of copying.
constexpr std::size_t kReleaseMinBytes = 256 * 1024;

class ReleaseForBytes : public NoGil {
public:
    explicit ReleaseForBytes(std::size_t bytes) : NoGil(bytes >= kReleaseMinBytes) {}
};

}  // namespace vx
