// Model loading: set_model and load_data (bind_model.cpp).
#pragma once

#include <pybind11/pybind11.h>

namespace runtime {
namespace py = pybind11;

void define_model_loading(py::handle cls);

}  // namespace runtime
