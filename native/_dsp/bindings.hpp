// Registration of the _dsp bindings, one function per binding file.
#pragma once

#include <pybind11/pybind11.h>

namespace dsp {

void register_mel(pybind11::module_& m);
void register_nearest(pybind11::module_& m);
void register_samples(pybind11::module_& m);

}  // namespace dsp
