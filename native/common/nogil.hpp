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

// Never returns: the thread waits for the process to end.
[[noreturn]] inline void park_thread() {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

// Takes the GIL back on a thread that let go of it. A thread that the ending
// interpreter refuses (it ends it with pthread_exit) is parked: the forced unwind is
// caught here and goes no further. The thread that ends the interpreter gets it back.
inline void restore_gil(PyThreadState* state) noexcept {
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

// Holds the GIL for one scope on any thread, a worker thread of our own included (use
// instead of pybind11's gil_scoped_acquire, which lets the ending interpreter's forced
// unwind run through the frames below it).
class WithGil {
public:
    WithGil() noexcept {
#ifdef __GLIBCXX__
        try {
            state_ = PyGILState_Ensure();
        } catch (abi::__forced_unwind&) {
            park_thread();
        }
#else
        state_ = PyGILState_Ensure();
#endif
    }
    ~WithGil() { PyGILState_Release(state_); }
    WithGil(const WithGil&) = delete;
    WithGil& operator=(const WithGil&) = delete;

private:
    PyGILState_STATE state_;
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
