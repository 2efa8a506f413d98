// The action debouncer (bind_debouncer.cpp).
#pragma once

#include <pybind11/pybind11.h>

namespace runtime {
namespace py = pybind11;

void register_debouncer(py::module_& m);  // _ActionDebouncer

}  // namespace runtime
