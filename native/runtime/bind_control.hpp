// Velatrix's control operations and the puts made on the host's behalf (bind_control.cpp).
#pragma once

#include <pybind11/pybind11.h>

namespace runtime {
namespace py = pybind11;

// get_first_frame, get_frame_size, interrupt, set_muted, push_audio, flush, push.
void define_control(py::handle cls);

// Every put into the input buffer on the host's behalf (push, push_audio, flush of
// either runtime) goes between these two, around the buffer's own put, blocking or
// awaited: the message is stamped first, so that an interrupt that comes while the put
// waits for room still counts for it; after it the frame loop is rung, or, when the
// put failed, the stamp is forgotten.
void put_begins(py::handle runtime, py::handle control);
void put_ends(py::handle runtime, py::handle control, bool put);

}  // namespace runtime
