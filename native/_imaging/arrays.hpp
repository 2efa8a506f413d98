// NumPy image arguments of the _imaging bindings: height x width x 3 arrays of uint8.
#pragma once

#include "image.hpp"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

namespace imaging {
namespace py = pybind11;

// An image argument that is only read: any ndarray of uint8 with shape (h, w, 3). One
// whose pixels are not packed rows is copied first. `array` keeps the pixels alive.
struct InImage {
    py::array array;
    ImageView view;
};
InImage arg_image(py::handle obj, const char* where, const char* name);

// An image argument written in place: as above, and also C-contiguous and writable.
struct OutImage {
    py::array array;
    MutableImageView view;
};
OutImage arg_writable_image(py::handle obj, const char* where, const char* name);

// A new, uninitialised C-contiguous image.
OutImage new_image(int height, int width);

// Whether the bytes of two images may overlap.
bool overlaps(ImageView a, ImageView b);

}  // namespace imaging
