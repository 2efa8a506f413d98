// Velatrix's construction, warm-up, finaliser and factory (bind_construction.cpp).
#pragma once

#include <pybind11/pybind11.h>

namespace runtime {
namespace py = pybind11;

void define_construction(py::handle cls);  // __init__, set_idle_timeout
void define_warmup(py::handle cls);        // _warmup
void define_lifecycle(py::handle cls);     // __del__, create

}  // namespace runtime
