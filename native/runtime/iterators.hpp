// The lazy iterator types of process() and run(), registered once at import.
#pragma once

#include <pybind11/pybind11.h>

namespace runtime {
namespace py = pybind11;

void register_message_frames(py::module_& m);
void register_frame_loop(py::module_& m);

inline void register_iterators(py::module_& m) {
    register_message_frames(m);
    register_frame_loop(m);
}

}  // namespace runtime
