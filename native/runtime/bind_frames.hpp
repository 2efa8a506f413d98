// One message's frames (bind_frames.cpp).
#pragma once

#include <pybind11/pybind11.h>

namespace runtime {
namespace py = pybind11;

// Registers process()'s lazy iterator; define_frames adds process,
// _process_talking_frame, _process_idle_frame and silent_mel_chunk.
void register_message_frames(py::module_& m);
void define_frames(py::handle cls);

}  // namespace runtime
