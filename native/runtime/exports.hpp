// What velatrix.runtime offers the other extension modules in C++. Every module links
// its own copy of the shared code, so the runtime's state and functions are reached
// only through this table, published once as the capsule below. The functions take
// and return plain C types: no C++ exception crosses between modules.
#pragma once

#include <Python.h>

namespace runtime {

inline constexpr const char* kExportsCapsule = "velatrix.runtime._cpp_exports";

struct Exports {
    // Rings the runtime's wake signal (see loop_state.hpp). GIL held; 0, or -1 with the
    // Python error set.
    int (*ring_frame_loop)(PyObject* runtime);
    // Notes on it that the runtime's consumer took a frame. GIL held; 0, or -1 with the
    // Python error set.
    int (*note_frame_taken)(PyObject* runtime);
    // After a put into the runtime's input buffer: rings the wake signal unless the
    // buffer's own put did. GIL held; 0, or -1 with the Python error set.
    int (*after_input_put)(PyObject* runtime);
    // Adds a stop of the producer threads a module started to the first stage of the
    // exit sequence (exit_sequence.cpp); `stop` gets the seconds left of the budget
    // and reports its own failures. GIL held; 0, or -1 with the Python error set.
    int (*add_exit_stop)(void (*stop)(double seconds_left));
    // The model's records that only the runtime writes (model_lifecycle.hpp): the path
    // set_model loads when given none, and that the model's data is loaded. GIL held;
    // 0, or -1 with the Python error set.
    int (*record_model_path)(PyObject* runtime, PyObject* path);
    int (*record_data_loaded)(PyObject* runtime);
};

}  // namespace runtime
