// The frame loop, run() (bind_loop.cpp).
#pragma once

#include <pybind11/pybind11.h>

namespace runtime {
namespace py = pybind11;

// Registers run()'s lazy iterator; define_loop adds run.
void register_frame_loop(py::module_& m);
void define_loop(py::handle cls);

// What a frame producer hands run() as its consumer's test: `test` itself; whether the
// consumer notes every frame it takes on the wake signal (`rings`), so that a loop
// finding frames still held may sleep until then; and the producer's stop test
// (`stopping`, or None), which ends the loop's waits at once.
py::object consumer_test(py::object test, bool rings, py::object stopping);

}  // namespace runtime
