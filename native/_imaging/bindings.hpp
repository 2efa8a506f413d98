// Registration of the _imaging bindings, one function per binding file.
#pragma once

#include <pybind11/pybind11.h>

namespace imaging {

void register_codecs(pybind11::module_& m);
void register_image_ops(pybind11::module_& m);

}  // namespace imaging
