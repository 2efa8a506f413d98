// What velatrix.runtime offers the other extension modules in C++. Every module links
// its own copy of the shared code, so the runtime's state and functions are reached
// only through this table, published once as the capsule below. The functions take
// and return plain C types: no C++ exception crosses between modules. Each is called
// with the GIL held and returns 0 (or a new reference), or -1 (or null) with the
// Python error set.
#pragma once

#include <Python.h>

namespace pybind11 {
class module_;
}

namespace runtime {

inline constexpr const char* kExportsCapsule = "velatrix.runtime._cpp_exports";

struct Exports {
    // Rings the runtime's wake signal (see loop_state.hpp).
    int (*ring_frame_loop)(PyObject* runtime);
    // Notes on it that the runtime's consumer took a frame.
    int (*note_frame_taken)(PyObject* runtime);
    // The two halves of a put into the runtime's input buffer, around the buffer's own
    // (awaited) put: the stamp an interrupt reads, then the ring (or, when the put
    // failed, `put` 0, the stamp forgotten). See put_begins in bind_control.hpp.
    int (*put_begins)(PyObject* runtime, PyObject* control);
    int (*put_ends)(PyObject* runtime, PyObject* control, int put);
    // push's test of a control message, and push_audio's of a sample rate (a new
    // reference to its int), on the caller's thread (control_checks.hpp).
    int (*check_control)(PyObject* control);
    PyObject* (*check_sample_rate)(PyObject* sample_rate);
    // A consumer's test for run() (consumer_test in bind_loop.hpp); `stopping` may be
    // None. A new reference.
    PyObject* (*consumer_test)(PyObject* test, int rings, PyObject* stopping);
    // Adds a stop of the producer threads a module started to the first stage of the
    // exit sequence (exit_sequence.cpp); `stop` gets the seconds left of the budget
    // and reports its own failures.
    int (*add_exit_stop)(void (*stop)(double seconds_left));
    // The model's records that only the runtime writes (model_lifecycle.hpp): the path
    // set_model loads when given none, and that the model's data is loaded.
    int (*record_model_path)(PyObject* runtime, PyObject* path);
    int (*record_data_loaded)(PyObject* runtime);
};

// Publishes the table as the module's capsule (exports.cpp); module.cpp calls it once.
void register_exports(pybind11::module_& m);

}  // namespace runtime
